# The Debian package zel-package_VERSION_ARCH.deb (cpack -G DEB, or
# scripts/make-deb): everything cmake --install installs, under /usr, with the
# Python module where Debian's python3 imports it. Configure with
# CMAKE_INSTALL_PREFIX=/usr and ZEL_PYTHON_INSTALL_DIR=lib/python3/dist-packages
# (the preset deb does).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-package)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Read, verify and map application packages for a tiled device")
set(CPACK_PACKAGE_DESCRIPTION
  "The zelpkg and segment_map tools with their manual pages, the static library
zel_package with its headers, CMake package and pkg-config file, and the
Python module zel_package for Debian's python3.")
set(CPACK_PACKAGE_CONTACT "zel_package developers <zel-package@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries that the tools and the Python module load, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What a program that links the static library needs (the CMake package and
# the pkg-config file look for these), and the interpreter the module is built
# for: an extension module is tied to one minor version of Python.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libcapnp-dev, libssl-dev, libfmt-dev, libzstd-dev, libabsl-dev, pkgconf | pkg-config")
if(ZEL_BUILD_PYTHON)
  execute_process(COMMAND "${ZEL_PYTHON}" -c "import sys; print(sys.version_info[0], sys.version_info[1])"
    OUTPUT_VARIABLE zel_python_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE " " ";" zel_python_parts "${zel_python_version}")
  list(GET zel_python_parts 0 zel_python_major)
  list(GET zel_python_parts 1 zel_python_minor)
  math(EXPR zel_python_next "${zel_python_minor} + 1")
  set(zel_python_version "${zel_python_major}.${zel_python_minor}")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", python3 (>= ${zel_python_version}), python3 (<< ${zel_python_major}.${zel_python_next})")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "man-db")
include(CPack)
