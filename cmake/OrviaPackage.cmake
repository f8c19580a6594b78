# The CMake package that outside plug-ins find, and the Debian package of the whole install.
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/OrviaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrviaConfig.cmake
  INSTALL_DESTINATION ${ORVIA_CMAKE_INSTALL_DIR})
# A plug-in declares the framework release it was built for: 4.3.x only satisfies 4.3.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/OrviaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/OrviaConfig.cmake
  ${PROJECT_BINARY_DIR}/OrviaConfigVersion.cmake
  DESTINATION ${ORVIA_CMAKE_INSTALL_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvia)
set(CPACK_PACKAGE_VENDOR "Orvia")
set(CPACK_PACKAGE_CONTACT "Orvia developers <orvia-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Orvia plug-in distribution tools (depotBuild, depotUpload), framework libraries and the Facebook import plug-in")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)
# Runtime dependencies come from the libraries the installed binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The framework's own libraries travel in this package; dpkg-shlibdeps must look there for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR})
# find_package(Orvia) pulls in Qt's CMake files; the tools themselves do not need them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qtbase5-dev, cmake")
include(CPack)
