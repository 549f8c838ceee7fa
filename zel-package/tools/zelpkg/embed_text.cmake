# Writes the file INPUT as a C++ raw string literal to OUTPUT, for #include.
file(READ "${INPUT}" content)
file(WRITE "${OUTPUT}" "R\"zelreport(${content})zelreport\"\n")
