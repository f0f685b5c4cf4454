# support: fixtures shared by tests and benchmarks. Include as "support/<name>.hpp".
add_library(ravelin_test_http_server STATIC ${CMAKE_CURRENT_LIST_DIR}/support/fake_http_server.cpp)
target_include_directories(ravelin_test_http_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ravelin_test_http_server PUBLIC ravelin_base)
# g++ 12 misreads the frame allocation of Asio coroutines once they are inlined (GCC PR 109224).
target_compile_options(ravelin_test_http_server PRIVATE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

ravelin_unit_test(fake_http_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support/fake_http_server_test.cpp
  LIBS ravelin_test_http_server)

# Raw HTTP bytes to a loopback server.
add_library(ravelin_test_raw_http STATIC ${CMAKE_CURRENT_LIST_DIR}/support/raw_http.cpp)
target_include_directories(ravelin_test_raw_http PUBLIC ${PROJECT_SOURCE_DIR}/tests)
