# nginx: ravelin over HTTP beside nginx doing the same job in the same run (`return 200` of
# tools/list's exact answer, a reverse proxy with kept-alive upstream connections for the forge
# GET behind get_issue), wrk driving both. Run: build/bench/nginx_bench build/src/ravelin
# [ROUND_SECONDS [ROUNDS]]
if(TARGET ravelin_bench_mcp_loopback)
  add_executable(nginx_bench ${CMAKE_CURRENT_LIST_DIR}/nginx_bench.cpp)
  target_link_libraries(nginx_bench PRIVATE ravelin_bench_mcp_loopback)
  target_compile_definitions(nginx_bench PRIVATE
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
endif()
