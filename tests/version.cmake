# version: the version commands end to end. `version update` is pointed at a fake registry
# with --url; `version check` takes no override, so it runs on a second executable, built
# from the same sources with its own identity whose registry lives at a name that only the
# test's proxy serves (the shipped executable keeps the configured RAVELIN_UPDATE_URL).
if(TARGET ravelin)
  set(RAVELIN_TEST_REGISTRY "http://registry.invalid/api/packages/lanternworks/generic/ravelin")
  ravelin_build_identity(ravelin_test_build_info "${RAVELIN_TEST_REGISTRY}")
  add_executable(ravelin_registry_build ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(ravelin_registry_build
    PRIVATE ravelin_app ravelin_test_build_info ravelin_http_client)

  # A fake package registry publishing a release, shared with release_update_test.
  add_library(ravelin_test_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_registry.cpp)
  target_include_directories(ravelin_test_registry PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(ravelin_test_registry
    PUBLIC ravelin_test_http_server ravelin_base GTest::gtest)

  # With the updates that race each other or are killed at every step
  # (version_update_race_test.cpp).
  ravelin_unit_test(version_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_e2e_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/version_update_race_test.cpp
    LIBS ravelin_cli_process ravelin_test_registry)
  target_compile_definitions(version_e2e_test PRIVATE
    RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>"
    RAVELIN_REGISTRY_BUILD="$<TARGET_FILE:ravelin_registry_build>"
    RAVELIN_TEST_REGISTRY="${RAVELIN_TEST_REGISTRY}")
  add_dependencies(version_e2e_test ravelin ravelin_registry_build)
endif()
