# The one way to add a test and to declare a fixture library; every test is named LABEL.NAME.
# Included from tests/CMakeLists.txt.

# Exit code of a test that cannot run here (no namespaces, not root): ctest reports it as skipped.
set(ORVIA_TEST_SKIP_CODE 77)

# orvia_add_test(NAME LABEL label
#   [SOURCES files...]        an executable NAME built from them (default NAME.cpp)
#   [EXECUTABLE target]       run an executable built already (a variant of another test)
#   [COMMAND args...]         run this command instead of an executable of ours
#   [LIBRARIES libs...] [DEFINITIONS defs...] [DEPENDS targets...]
#   [WRAPPER command...]      runs the test through it (a namespace wrapper: skip code 77)
#   [ENVIRONMENT VAR=value...] [TIMEOUT seconds] [SKIP_RETURN_CODE code])
# The test is LABEL.NAME in ctest; QT_QPA_PLATFORM=offscreen always.
function(orvia_add_test name)
  cmake_parse_arguments(T "" "LABEL;EXECUTABLE;TIMEOUT;SKIP_RETURN_CODE"
    "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;WRAPPER;COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "orvia_add_test(${name}): LABEL is required")
  endif()
  if(T_COMMAND)
    set(command ${T_COMMAND})
  else()
    set(target ${name})
    if(T_EXECUTABLE)
      set(target ${T_EXECUTABLE})
    else()
      if(NOT T_SOURCES)
        set(T_SOURCES ${name}.cpp)
      endif()
      add_executable(${name} ${T_SOURCES})
      set_target_properties(${name} PROPERTIES AUTOMOC ON)
      target_link_libraries(${name} PRIVATE Qt5::Test orvia-testsupport ${T_LIBRARIES})
      target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
      if(T_DEPENDS)
        add_dependencies(${name} ${T_DEPENDS})
      endif()
    endif()
    set(command $<TARGET_FILE:${target}>)
  endif()
  set(test ${T_LABEL}.${name})
  add_test(NAME ${test} COMMAND ${T_WRAPPER} ${command})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${test} PROPERTIES
    LABELS ${T_LABEL}
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENVIRONMENT}")
  if(T_SKIP_RETURN_CODE)
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
  elseif(T_WRAPPER)
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE ${ORVIA_TEST_SKIP_CODE})
  endif()
endfunction()

# orvia_add_fixture_library(target SOURCE file OUTPUT_DIRECTORY dir [OUTPUT_NAME name]
#   [LIBRARIES libs...] [UNRESOLVED])
# A plug-in library for tests only: linked to Orvia::Core, never installed, written to
# OUTPUT_DIRECTORY as lib<OUTPUT_NAME>.so. UNRESOLVED links although a symbol stays
# undefined (the failure belongs to load time).
function(orvia_add_fixture_library target)
  cmake_parse_arguments(F "UNRESOLVED" "SOURCE;OUTPUT_DIRECTORY;OUTPUT_NAME" "LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${F_SOURCE})
  target_link_libraries(${target} PRIVATE Orvia::Core ${F_LIBRARIES})
  target_include_directories(${target} PRIVATE ${ORVIA_TEST_SUPPORT_DIR})
  if(NOT F_OUTPUT_NAME)
    set(F_OUTPUT_NAME ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${F_OUTPUT_NAME}
    PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY "${F_OUTPUT_DIRECTORY}")
  if(F_UNRESOLVED)
    target_link_options(${target} PRIVATE -Wl,-z,undefs)
  endif()
endfunction()
