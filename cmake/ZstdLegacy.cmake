# Decoders for the zstd frame formats 0.1 to 0.4, which the system libzstd
# does not decode. They are compiled from Debian's libzstd source package of
# the same upstream version as the system library, so that their error codes
# are the ones the system's ZSTD_getErrorName names. Everything else, current
# frames and the legacy formats the system knows, stays with the system library.
#
# Sets ZEL_ZSTD_SOURCE_ROOT to the source tree in use, for the tests.

set(ZEL_ZSTD_SOURCE_DIR "" CACHE PATH
  "Unpacked libzstd source tree to compile the legacy decoders from; fetched when empty")
set(ZEL_ZSTD_FETCH_DIR "${PROJECT_SOURCE_DIR}/build/zstd-source" CACHE PATH
  "Where scripts/fetch-zstd-source puts the source; shared between presets")

function(zel_locate_zstd_source out_var)
  if(ZEL_ZSTD_SOURCE_DIR)
    set(root "${ZEL_ZSTD_SOURCE_DIR}")
  else()
    # The script returns at once when an earlier configure fetched the source.
    execute_process(
      COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-zstd-source" "${ZEL_ZSTD_FETCH_DIR}"
      OUTPUT_VARIABLE fetched
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "scripts/fetch-zstd-source failed (${status}); "
                          "set ZEL_ZSTD_SOURCE_DIR to an unpacked libzstd source tree instead")
    endif()
    string(STRIP "${fetched}" fetched)
    string(REGEX REPLACE ".*\n" "" root "${fetched}")
  endif()
  if(NOT EXISTS "${root}/lib/legacy/zstd_v01.c")
    message(FATAL_ERROR "${root} is not a libzstd source tree: lib/legacy/zstd_v01.c is missing")
  endif()
  set(${out_var} "${root}" PARENT_SCOPE)
endfunction()

zel_locate_zstd_source(ZEL_ZSTD_SOURCE_ROOT)
message(STATUS "zstd legacy decoders from ${ZEL_ZSTD_SOURCE_ROOT}")

set(_zstd_lib "${ZEL_ZSTD_SOURCE_ROOT}/lib")
add_library(zstd_legacy_v01_v04 STATIC
  "${_zstd_lib}/legacy/zstd_v01.c"
  "${_zstd_lib}/legacy/zstd_v02.c"
  "${_zstd_lib}/legacy/zstd_v03.c"
  "${_zstd_lib}/legacy/zstd_v04.c"
  # ERR_getErrorString, used by the 0.4 buffered API; hidden in the system library.
  "${_zstd_lib}/common/error_private.c")
target_include_directories(zstd_legacy_v01_v04
  PRIVATE "${_zstd_lib}" "${_zstd_lib}/common" "${_zstd_lib}/legacy")
# Only the version headers: zstd.h and the common headers must come from the system.
target_include_directories(zstd_legacy_v01_v04 SYSTEM INTERFACE "$<BUILD_INTERFACE:${_zstd_lib}/legacy>")
target_compile_definitions(zstd_legacy_v01_v04 PRIVATE ZSTD_LEGACY_SUPPORT=1)
set_target_properties(zstd_legacy_v01_v04 PROPERTIES POSITION_INDEPENDENT_CODE ON)
