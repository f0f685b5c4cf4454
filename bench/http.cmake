# http: MCP over Streamable HTTP end to end through the executable: throughput beside the
# TypeScript SDK references (bench/http_reference.mjs; needs tests/interop/node_modules and
# bench/reference/node_modules, scripts/install-deps --bench) and curl's new-connection floor,
# 500 calls against a slow fake Forgejo, memory per idle session and per open GET stream.
# Run: build/bench/http_bench build/src/ravelin [ROUND_MS]
if(TARGET ravelin_http_probe AND TARGET ravelin_bench_process_figures)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE ravelin_http_probe ravelin_bench_process_figures)
  target_compile_definitions(http_bench PRIVATE
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    RAVELIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # g++ 12 misreads coroutine frames once inlined (GCC PR 109224) and results handed through
  # them as maybe uninitialised.
  target_compile_options(http_bench PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete -Wno-maybe-uninitialized>)
endif()
