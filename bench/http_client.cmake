# http_client: concurrency figures of the HTTP client against a slow server in a child process.
if(TARGET ravelin_test_http_server)
  add_executable(http_client_concurrency_bench ${CMAKE_CURRENT_LIST_DIR}/http_client_concurrency.cpp)
  target_link_libraries(http_client_concurrency_bench PRIVATE ravelin_http_client
    ravelin_bench_process_figures)
  # g++ 12 misreads the frame allocation of Asio coroutines once they are inlined (GCC PR 109224).
  target_compile_options(http_client_concurrency_bench PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endif()

# What keeping connections gains over HTTPS: a local TLS server with a certificate made per run.
if(TARGET ravelin_http_client)
  add_executable(http_client_tls_bench ${CMAKE_CURRENT_LIST_DIR}/http_client_tls.cpp)
  target_link_libraries(http_client_tls_bench PRIVATE ravelin_http_client CURL::libcurl
    OpenSSL::SSL)
  target_compile_options(http_client_tls_bench PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endif()
