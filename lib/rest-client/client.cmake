# ForgejoClient: construction from an authentication choice, default headers, the token call.
add_library(ravelin_rest_client STATIC ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
target_link_libraries(ravelin_rest_client PUBLIC ravelin_base ravelin_url ravelin_http_client)

ravelin_unit_test(rest_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
  LIBS ravelin_rest_client ravelin_test_http_server)
