# orvia_add_plugin(<target> FOLDER <name> SOURCES <files>...
#                  [FILES <files>...] [LIBRARIES <libs>...] [OUTPUT_DIRECTORY <dir>])
#
# Builds a plug-in library and lays out its plug-in folder the way depotBuild reads it:
#   <dir>/<name>/lib/orvia/lib<target>.so   the library
#   <dir>/<name>/<file>                      each of FILES, which travel in the data archive
# <dir> defaults to ${CMAKE_BINARY_DIR}/plugins, so `depotBuild <dir> <repository>` packages
# every plug-in of the project. The library links Orvia::Core and LIBRARIES; the folder is
# brought up to date by every build.
#
# Installed with the framework's CMake package: find_package(Orvia) makes it available.
function(orvia_add_plugin target)
  cmake_parse_arguments(ARG "" "FOLDER;OUTPUT_DIRECTORY" "SOURCES;FILES;LIBRARIES" ${ARGN})
  if(NOT ARG_FOLDER)
    message(FATAL_ERROR "orvia_add_plugin(${target}): FOLDER is required")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "orvia_add_plugin(${target}): SOURCES is required")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
  endif()

  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE Orvia::Core ${ARG_LIBRARIES})
  # Built beside its sources' build folder, never where a loader looks for installed plug-ins;
  # only the copy in the plug-in folder is packaged.
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/lib)

  set(folder ${ARG_OUTPUT_DIRECTORY}/${ARG_FOLDER})
  set(copies
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/lib/orvia
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${folder}/lib/orvia/)
  set(sources)
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(source ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${source})
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${folder}/)
  endforeach()
  add_custom_target(${target}_plugin_folder ALL ${copies}
    DEPENDS ${target} ${sources}
    COMMENT "Laying out the plug-in folder ${ARG_FOLDER}"
    VERBATIM)
  set_target_properties(${target} PROPERTIES ORVIA_PLUGIN_FOLDER ${folder})
endfunction()
