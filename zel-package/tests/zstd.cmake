# Tests of the zstd frame walker, checked against a reference: the whole zstd
# decompressor with every legacy format (ZSTD_LEGACY_SUPPORT=1), built from the
# source the legacy decoders come from.
#
# The reference defines the same ZSTD_* symbols as the system libzstd that
# zel_package links, so the two cannot share one symbol namespace: whichever
# came first would serve both, and the test would compare a library with
# itself. The reference is therefore a shared library whose linker version
# script keeps every symbol local except the zstd_reference_* entry points
# (zstd_reference.h). Its internal calls bind within it at link time, and the
# test executable sees only the system's ZSTD_* symbols. This needs no renaming
# of zstd's many functions and no dlopen.

set(_zstd_lib "${ZEL_ZSTD_SOURCE_ROOT}/lib")
file(GLOB _zstd_reference_sources CONFIGURE_DEPENDS
  "${_zstd_lib}/common/*.c"
  "${_zstd_lib}/decompress/*.c"
  "${_zstd_lib}/legacy/*.c")

add_library(zstd_full_legacy1 SHARED zstd_reference.c ${_zstd_reference_sources})
target_include_directories(zstd_full_legacy1 BEFORE PRIVATE
  "${_zstd_lib}" "${_zstd_lib}/common" "${_zstd_lib}/legacy")
target_compile_definitions(zstd_full_legacy1 PRIVATE
  ZSTD_LEGACY_SUPPORT=1
  # The x86-64 Huffman assembly only speeds decoding up; C keeps the build simple.
  ZSTD_DISABLE_ASM)
set_target_properties(zstd_full_legacy1 PROPERTIES C_VISIBILITY_PRESET hidden)
target_link_options(zstd_full_legacy1 PRIVATE
  "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/zstd_reference.map")
set_property(TARGET zstd_full_legacy1 APPEND PROPERTY LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/zstd_reference.map")

add_executable(zstd_decoder_test zstd_decoder_test.cpp legacy_frames.cpp)
target_include_directories(zstd_decoder_test PRIVATE "${PROJECT_SOURCE_DIR}/zel-package/src")
target_link_libraries(zstd_decoder_test PRIVATE
  zel_package zstd_full_legacy1 zstd::libzstd_shared GTest::gtest_main zel_warnings)
gtest_discover_tests(zstd_decoder_test NO_PRETTY_VALUES)
