# Forge tool calls end to end over stdio against a fake Forgejo, beside the TypeScript SDK
# reference (bench/forge_reference.mjs, needs tests/interop/node_modules) and curl's kept-alive
# floor. Run: build/bench/forge_bench build/src/ravelin [CALLS]
if(RAVELIN_BUILD_TESTS)
  add_executable(forge_bench ${CMAKE_CURRENT_LIST_DIR}/forge_bench.cpp)
  target_link_libraries(forge_bench PRIVATE ravelin_forge_serve_process ravelin_bench_process_figures)
  target_compile_definitions(forge_bench PRIVATE
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    RAVELIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
