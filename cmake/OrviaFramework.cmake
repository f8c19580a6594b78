# Install layout and the helper that turns a library into a part of the Orvia:: package.
include(GNUInstallDirs)
include(GenerateExportHeader)
include(CMakePackageConfigHelpers)

set(ORVIA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvia)
# Each Debian package's README and copyright live in share/doc/<package>.
set(ORVIA_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
# Fixed below the prefix, whatever the library folder: initOrviaLib looks there.
set(ORVIA_PLUGINS_INSTALL_DIR lib/orvia/plugins)
# Headers that the build writes (export macros, release): installed beside the hand-written ones.
set(ORVIA_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/framework/include)

# Installed programs and plug-ins find the framework's libraries relative to themselves,
# so that any prefix works.
file(RELATIVE_PATH ORVIA_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH ORVIA_PLUGINS_TO_LIB /${ORVIA_PLUGINS_INSTALL_DIR} /${CMAKE_INSTALL_LIBDIR})
set(ORVIA_PROGRAM_RPATH "$ORIGIN/${ORVIA_BIN_TO_LIB}")
set(ORVIA_PLUGIN_RPATH "$ORIGIN/${ORVIA_PLUGINS_TO_LIB}")

# orvia_framework_library(<target> <Component>)
# The library becomes Orvia::<Component>, in the build and once installed: versioned,
# exporting only what ORV_EXPORT marks, installed with its headers and its export set.
function(orvia_framework_library target component)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    # Plug-ins are bound to a framework release (major.minor), so is the ABI.
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    EXPORT_NAME ${component}
    INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${ORVIA_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(Orvia::${component} ALIAS ${target})

  # The shared object goes to the runtime package, its link name with the headers.
  install(TARGETS ${target} EXPORT Orvia${component}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/orv
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h")
  install(EXPORT Orvia${component}Targets
    NAMESPACE Orvia::
    DESTINATION ${ORVIA_CMAKE_INSTALL_DIR}
    COMPONENT dev)
endfunction()
