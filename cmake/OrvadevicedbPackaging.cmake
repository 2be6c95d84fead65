# Debian packages built by CPack (`cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr), one for each install component:
#   liborvadevicedb1     the shared libraries and the schema script
#   liborvadevicedb-dev  headers, library links, CMake and pkg-config files
#   orvadevicedb         the command-line tool, its manual page and completion
set(CPACK_PACKAGE_NAME "orvadevicedb")
set(CPACK_PACKAGE_VENDOR "liborvadevicedb developers")
set(CPACK_PACKAGE_CONTACT "liborvadevicedb developers <orvadevicedb@example.invalid>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_GENERATOR "DEB")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEB_COMPONENT_INSTALL ON)

# The first line of each description below is that package's synopsis.
# CPackDeb puts the package summary in front of every description unless the
# summary is CPack's own default, so the summary is left at that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)  # as Debian ships binaries
# Run-time dependencies are read from the binaries (dpkg-shlibdeps); the
# libraries built here are looked up in the package's own tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/platform")

set(_orvadevicedb_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(_orvadevicedb_runtime_package "liborvadevicedb${PROJECT_VERSION_MAJOR}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${_orvadevicedb_runtime_package}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Per-account user record database (shared library)
liborvadevicedb keeps one small SQLite database of user records for each
account of the host, sets it up, migrates its schema, and reads and changes
its records as JSON values.

This package holds the shared library, the stand-ins for the platform's
query library (liborvadbquery) and SDK (liborvasdk) that it links to, and
the schema script it reads.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "liborvadevicedb-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${_orvadevicedb_runtime_package} (= ${_orvadevicedb_deb_version}), libsoci-dev, libjsoncpp-dev, libboost-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Per-account user record database (development files)
liborvadevicedb keeps one small SQLite database of user records for each
account of the host.

This package holds the headers, the CMake package (find_package(orvadevicedb))
and the pkg-config file (orvadevicedb.pc).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "orvadevicedb")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${_orvadevicedb_runtime_package} (= ${_orvadevicedb_deb_version})")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "Per-account user record database (command-line tool)
orvadevicedb sets up an account's user record database and lists, reads,
adds, changes and removes its records, printing them as JSON.")

include(CPack)
