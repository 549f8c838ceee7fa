# Installation of the library: headers, the static library with the private
# static libraries it is made of, a CMake package (find_package(zel_package
# CONFIG) gives zel_package::zel_package) and a pkg-config file.
#
# zel_package is static, so a program that links it also links every private
# static library of ours that it uses; they are installed and exported with
# it, under names that carry the project's (libzel_package_wire.a,
# libzel_package_zstd_legacy.a). Adding one is adding its name to this list.
set(ZEL_PACKAGE_PRIVATE_LIBRARIES
  application_capnp
  zstd_legacy_v01_v04
)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEL_PACKAGE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zel_package")

# A static library passes its private links on as $<LINK_ONLY:...>. The
# warning options of zel_warnings concern our build alone: they stay out of
# the exported targets, so no private library has to spell that out itself.
foreach(target IN ITEMS zel_package ${ZEL_PACKAGE_PRIVATE_LIBRARIES})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    list(TRANSFORM links REPLACE "^\\$<LINK_ONLY:zel_warnings>$" "$<LINK_ONLY:$<BUILD_INTERFACE:zel_warnings>>")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${links}")
  endif()
endforeach()

install(TARGETS zel_package ${ZEL_PACKAGE_PRIVATE_LIBRARIES}
  EXPORT zel_package_targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/include/zel_package"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${ZEL_PACKAGE_GENERATED_INCLUDE}/zel_package/version.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zel_package")
install(EXPORT zel_package_targets
  NAMESPACE zel_package::
  FILE zel_packageTargets.cmake
  DESTINATION "${ZEL_PACKAGE_CMAKE_DIR}")

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/zel_packageConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/zel_packageConfig.cmake"
  INSTALL_DESTINATION "${ZEL_PACKAGE_CMAKE_DIR}")
# Before 1.0 a minor version may break the interface.
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/zel_packageConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/zel_packageConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/zel_packageConfigVersion.cmake"
  DESTINATION "${ZEL_PACKAGE_CMAKE_DIR}")

# pkg-config: the prefix is found from the file's own place, so that the
# installed tree can be moved (cmake --install --prefix included). Every
# library is in Libs, not Libs.private: there is no shared zel_package.
file(RELATIVE_PATH ZEL_PACKAGE_PC_TO_PREFIX
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZEL_PACKAGE_PC_TO_PREFIX "${ZEL_PACKAGE_PC_TO_PREFIX}")
set(ZEL_PACKAGE_PC_LIBS "-lzel_package")
foreach(library IN LISTS ZEL_PACKAGE_PRIVATE_LIBRARIES)
  string(APPEND ZEL_PACKAGE_PC_LIBS " -l$<TARGET_FILE_BASE_NAME:${library}>")
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/zel_package.pc.in"
  "${CMAKE_CURRENT_BINARY_DIR}/zel_package.pc.configured" @ONLY)
file(GENERATE
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/zel_package.pc"
  INPUT "${CMAKE_CURRENT_BINARY_DIR}/zel_package.pc.configured")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/zel_package.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The wire schema, for decoding a package with the capnp tool.
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/src/wire/application.capnp"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zel_package")
