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
  ${CMAKE_CURRENT_LIST_DIR}/OrviaPlugin.cmake
  DESTINATION ${ORVIA_CMAKE_INSTALL_DIR}
  COMPONENT dev)

# Debian packages split as Debian splits a library and its programs: the runtime libraries,
# their -dev package, each tool, and the plug-in, so that installing a tool pulls in only what
# that tool links (depotUpload needs no framework, depotBuild no QtWebKit).
set(ORVIA_RELEASE ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(ORVIA_PACKAGE_runtime liborvia${ORVIA_RELEASE})
set(ORVIA_PACKAGE_dev liborvia-dev)
set(ORVIA_PACKAGE_depotbuild orvia-depotbuild)
set(ORVIA_PACKAGE_depotupload orvia-depotupload)
set(ORVIA_PACKAGE_socialgraph orvia-socialgraph)
set(ORVIA_PACKAGE_pluginclient orvia-plugins)
set(ORVIA_PACKAGE_COMPONENTS runtime dev depotbuild depotupload socialgraph pluginclient)

# Each package carries the documents of its audience in share/doc/<package>.
set(ORVIA_DOCS_runtime README.md)
set(ORVIA_DOCS_dev README.md docs/plugin-authors.md docs/design.md)
set(ORVIA_DOCS_depotbuild README.md docs/publishing.md docs/site-operation.md)
set(ORVIA_DOCS_depotupload README.md docs/publishing.md docs/site-operation.md)
set(ORVIA_DOCS_socialgraph README.md docs/facebook-import.md)
set(ORVIA_DOCS_pluginclient README.md docs/signed-repositories.md)
foreach(component IN LISTS ORVIA_PACKAGE_COMPONENTS)
  set(docs)
  foreach(doc IN LISTS ORVIA_DOCS_${component})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
      list(APPEND docs ${PROJECT_SOURCE_DIR}/${doc})
    endif()
  endforeach()
  install(FILES ${docs} DESTINATION ${ORVIA_DOC_INSTALL_DIR}/${ORVIA_PACKAGE_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvia)
set(CPACK_PACKAGE_VENDOR "Orvia")
set(CPACK_PACKAGE_CONTACT "Orvia developers <orvia-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ORVIA_PACKAGE_COMPONENTS})
# Runtime dependencies come from the libraries the installed binaries link...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ...and our own libraries, which dpkg-shlibdeps cannot find in a package yet, are named here.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Orvia framework runtime libraries (core, gui, ogl, python, repository)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Orvia framework development files: headers and the CMake package with orvia_add_plugin()")
set(CPACK_COMPONENT_DEPOTBUILD_DESCRIPTION "depotBuild: packages plug-in folders into an Orvia plug-in repository")
set(CPACK_COMPONENT_DEPOTUPLOAD_DESCRIPTION "depotUpload: publishes an Orvia plug-in repository to a WebDAV server")
set(CPACK_COMPONENT_SOCIALGRAPH_DESCRIPTION "Orvia Facebook import plug-in (socialgraph)")
set(CPACK_COMPONENT_PLUGINCLIENT_DESCRIPTION "orviaPlugins: installs Orvia plug-ins from signed repositories")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEPOTBUILD_DEPENDS runtime)
set(CPACK_COMPONENT_SOCIALGRAPH_DEPENDS runtime)
set(CPACK_COMPONENT_PLUGINCLIENT_DEPENDS runtime)
foreach(component IN LISTS ORVIA_PACKAGE_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${ORVIA_PACKAGE_${component}})
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEPOTBUILD_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEPOTUPLOAD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SOCIALGRAPH_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PLUGINCLIENT_PACKAGE_SECTION utils)
# find_package(Orvia) pulls in Qt's CMake files.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qtbase5-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake")
include(CPack)
