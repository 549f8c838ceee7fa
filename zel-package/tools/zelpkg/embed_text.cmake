# Writes the page INPUT as a C++ raw string literal to OUTPUT, for #include,
# with its stylesheet link and its script element replaced by the contents of
# STYLE and SCRIPT, so that the page written from it is one self-contained file.
function(inline_into page_var tag replacement)
  string(FIND "${${page_var}}" "${tag}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${INPUT} has no ${tag}")
  endif()
  string(REPLACE "${tag}" "${replacement}" page "${${page_var}}")
  set(${page_var} "${page}" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" content)
file(READ "${STYLE}" style)
file(READ "${SCRIPT}" script)
get_filename_component(style_name "${STYLE}" NAME)
get_filename_component(script_name "${SCRIPT}" NAME)
inline_into(content "<link rel=\"stylesheet\" href=\"${style_name}\">" "<style>\n${style}</style>")
inline_into(content "<script type=\"module\" src=\"${script_name}\"></script>" "<script type=\"module\">\n${script}</script>")
string(FIND "${content}" ")zelreport\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page holds the end of the raw string that embeds it")
endif()
file(WRITE "${OUTPUT}" "R\"zelreport(${content})zelreport\"\n")
