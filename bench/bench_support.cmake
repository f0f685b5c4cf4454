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
