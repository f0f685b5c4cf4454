# creds: 1,000 concurrent resolve_client+GET sequences against a slow server, beside one call
# and beside 1,000 bare GETs measured in the same run. Run: build/bench/creds_bench
if(TARGET ravelin_test_http_server AND TARGET ravelin_tkl_client)
  add_executable(creds_bench ${CMAKE_CURRENT_LIST_DIR}/creds_bench.cpp)
  target_link_libraries(creds_bench PRIVATE ravelin_tkl_client ravelin_bench_process_figures)
  # g++ 12 misreads coroutine frames once inlined (GCC PR 109224) and results handed through
  # them as maybe uninitialised.
  target_compile_options(creds_bench PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete -Wno-maybe-uninitialized>)
endif()
