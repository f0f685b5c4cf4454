# ravelin_unit_test(NAME SOURCES... LIBS ...): a GoogleTest executable registered with CTest.
function(ravelin_unit_test name)
  if(NOT RAVELIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RAVELIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  # Labelled with the executable's name, so a run can pick whole executables (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

# ravelin_fuzz_target(NAME SOURCES... LIBS ...): a libFuzzer executable (RAVELIN_FUZZ builds only).
function(ravelin_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # scripts/fuzz builds this one target: every fuzz target and nothing else.
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
endfunction()
