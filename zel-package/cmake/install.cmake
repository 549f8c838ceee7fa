# What cmake --install installs, in four components that can be installed
# alone with --component:
#   library  headers, the static library with the private static libraries it
#            is made of, a CMake package (find_package(zel_package CONFIG)
#            gives zel_package::zel_package), a pkg-config file, the schema
#   tools    zelpkg and segment_map
#   man      their manual pages (the zelpkg pages are written as zelpkg is built)
#   python   the Python module (python/CMakeLists.txt)
# The target installable builds all of them. An install first checks that
# what each of its components installs is built, so that it stops before
# copying anything rather than halfway.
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

add_custom_target(installable)
add_dependencies(installable zel_package ${ZEL_PACKAGE_PRIVATE_LIBRARIES} zelpkg segment_map)

# zel_require_built(COMPONENT TARGET FILE...): the install of COMPONENT stops
# unless every FILE, which building TARGET makes, is there.
function(zel_require_built component target)
  set(check "")
  foreach(file IN LISTS ARGN)
    string(APPEND check "if(NOT EXISTS [==[${file}]==])
  message(FATAL_ERROR [==[${file} is missing: build what the install installs first, with
  cmake --build ${PROJECT_BINARY_DIR} --target installable
or the component '${component}' alone (--target ${target}), or install only the components that are built (cmake --install ${PROJECT_BINARY_DIR} --component library|tools|man|python)]==])
endif()
")
  endforeach()
  install(CODE "${check}" COMPONENT ${component})
endfunction()

set(zel_package_archives "$<TARGET_FILE:zel_package>")
foreach(library IN LISTS ZEL_PACKAGE_PRIVATE_LIBRARIES)
  list(APPEND zel_package_archives "$<TARGET_FILE:${library}>")
endforeach()
zel_require_built(library zel_package ${zel_package_archives})
zel_require_built(tools "zelpkg segment_map" "$<TARGET_FILE:zelpkg>" "$<TARGET_FILE:segment_map>")
zel_require_built(man zelpkg "${ZELPKG_MAN_DIR}/zelpkg.1")
if(ZEL_BUILD_PYTHON)
  zel_require_built(python zel_package_python "$<TARGET_FILE:zel_package_python>")
endif()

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
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/include/zel_package"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT library)
install(FILES "${ZEL_PACKAGE_GENERATED_INCLUDE}/zel_package/version.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zel_package" COMPONENT library)
install(EXPORT zel_package_targets
  NAMESPACE zel_package::
  FILE zel_packageTargets.cmake
  DESTINATION "${ZEL_PACKAGE_CMAKE_DIR}" COMPONENT library)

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
  DESTINATION "${ZEL_PACKAGE_CMAKE_DIR}" COMPONENT library)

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
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT library)

# The wire schema, for decoding a package with the capnp tool.
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/src/wire/application.capnp"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zel_package" COMPONENT library)
