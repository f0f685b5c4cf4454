# get_issue end to end over stdio against a fake Forgejo, beside curl's one-connection-per-fetch
# floor. Run: build/bench/forge_bench build/src/ravelin [CALLS]
if(RAVELIN_BUILD_TESTS)
  add_executable(forge_bench ${CMAKE_CURRENT_LIST_DIR}/forge_bench.cpp)
  target_link_libraries(forge_bench PRIVATE ravelin_forge_serve_process ravelin_test_http_server)
  target_compile_definitions(forge_bench PRIVATE
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
endif()
