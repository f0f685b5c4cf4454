# tool_calls: 1,000 concurrent get_issue calls through the executable against a fake Forgejo
# that answers after one second. Run: build/bench/tool_calls_bench build/src/ravelin [CALLS]
if(TARGET ravelin_forge_serve_process AND TARGET ravelin_bench_process_figures)
  add_executable(tool_calls_bench ${CMAKE_CURRENT_LIST_DIR}/tool_calls_bench.cpp)
  target_link_libraries(tool_calls_bench PRIVATE ravelin_forge_serve_process
    ravelin_bench_process_figures)
  target_compile_definitions(tool_calls_bench PRIVATE
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
endif()
