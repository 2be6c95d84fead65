# Install rules and the CMake and pkg-config packages of liborvadevicedb.
# Included by the top-level CMakeLists.txt once every target exists.
#
# Components (the Debian packages in debian/ take the same split):
#   runtime  the shared libraries and the schema script
#   dev      headers, the unversioned library links, CMake and pkg-config files
#   tool     the command-line tool, its manual page and bash completion
include(CMakePackageConfigHelpers)

set(ORVADEVICEDB_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvadevicedb"
    CACHE STRING "Where the CMake package goes, relative to the prefix")
mark_as_advanced(ORVADEVICEDB_CMAKE_DIR)

# Outside the system's library folders, installed binaries find the libraries
# next to them; inside them (/usr, the Debian packages) they carry no run path.
# The system's folders are the linker's own, which include the multiarch one
# (/usr/lib/x86_64-linux-gnu); CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES alone
# lacks it.
set(_orvadevicedb_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
    ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
list(FIND _orvadevicedb_system_libdirs "${CMAKE_INSTALL_FULL_LIBDIR}" _orvadevicedb_system_libdir)
if(_orvadevicedb_system_libdir EQUAL -1)
  file(RELATIVE_PATH _orvadevicedb_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(orvadevicedb orvadbquery orvasdk PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(orvadevicedb_tool PROPERTIES
    INSTALL_RPATH "$ORIGIN/${_orvadevicedb_bin_to_lib}")
endif()

set_target_properties(orvadbquery PROPERTIES EXPORT_NAME orvadbquery)
set_target_properties(orvasdk PROPERTIES EXPORT_NAME orvasdk)

install(TARGETS orvadevicedb orvadbquery orvasdk
  EXPORT orvadevicedbTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/orvadevicedb"
                  "${PROJECT_SOURCE_DIR}/platform/include/orvadbquery"
                  "${PROJECT_SOURCE_DIR}/platform/include/orvasdk"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

# The schema script goes where the library was built to read it: an absolute
# path, to which DESTDIR still applies.
get_filename_component(_orvadevicedb_schema_dir "${LOGINSERVICE_SCHEMA_FILE}" DIRECTORY)
get_filename_component(_orvadevicedb_schema_name "${LOGINSERVICE_SCHEMA_FILE}" NAME)
install(FILES "${PROJECT_SOURCE_DIR}/share/loginservice01.sql"
  DESTINATION "${_orvadevicedb_schema_dir}"
  RENAME "${_orvadevicedb_schema_name}"
  COMPONENT runtime)

# CMake package.
install(EXPORT orvadevicedbTargets
  NAMESPACE orvadevicedb::
  DESTINATION "${ORVADEVICEDB_CMAKE_DIR}"
  COMPONENT dev)
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/orvadevicedbConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/orvadevicedbConfig.cmake"
  INSTALL_DESTINATION "${ORVADEVICEDB_CMAKE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/orvadevicedbConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/orvadevicedbConfig.cmake"
  "${PROJECT_BINARY_DIR}/orvadevicedbConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/FindSOCI.cmake"
  DESTINATION "${ORVADEVICEDB_CMAKE_DIR}"
  COMPONENT dev)

# pkg-config file. Its prefix is the one in force when installing, so that
# `cmake --install --prefix DIR` gets a file that names DIR.
foreach(_orvadevicedb_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_orvadevicedb_dir}}")
    set(ORVADEVICEDB_PC_${_orvadevicedb_dir} "${CMAKE_INSTALL_${_orvadevicedb_dir}}")
  else()
    set(ORVADEVICEDB_PC_${_orvadevicedb_dir} "\${prefix}/${CMAKE_INSTALL_${_orvadevicedb_dir}}")
  endif()
endforeach()
set(ORVADEVICEDB_PC_PREFIX "@ORVADEVICEDB_PC_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/orvadevicedb.pc.in"
               "${PROJECT_BINARY_DIR}/orvadevicedb.pc.in" @ONLY)
install(CODE "
  set(ORVADEVICEDB_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/orvadevicedb.pc.in\"
                 \"${PROJECT_BINARY_DIR}/orvadevicedb.pc\" @ONLY)"
  COMPONENT dev)
install(FILES "${PROJECT_BINARY_DIR}/orvadevicedb.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT dev)
