# Shared pieces of the whole-process benchmarks (sorted first: the other lists link them).
if(TARGET ravelin_test_http_server)
  add_library(ravelin_bench_process_figures STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/process_figures.cpp)
  target_include_directories(ravelin_bench_process_figures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(ravelin_bench_process_figures PUBLIC ravelin_test_http_server)
endif()
# nginx on loopback (the fake Forgejo as static files, and the floor beside ravelin) and wrk.
if(TARGET ravelin_bench_process_figures)
  add_library(ravelin_bench_loopback STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/nginx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/wrk.cpp)
  target_link_libraries(ravelin_bench_loopback PUBLIC ravelin_bench_process_figures)
endif()
# ravelin over HTTP in front of that fake Forgejo, and the MCP requests of the benchmarks.
if(TARGET ravelin_bench_loopback AND TARGET ravelin_http_probe)
  add_library(ravelin_bench_mcp_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/support/mcp_loopback.cpp)
  target_link_libraries(ravelin_bench_mcp_loopback PUBLIC ravelin_bench_loopback ravelin_http_probe)
  target_compile_definitions(ravelin_bench_mcp_loopback PRIVATE
    RAVELIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
endif()
