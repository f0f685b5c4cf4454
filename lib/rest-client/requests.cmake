# Forge requests: request description, URL forming, sending, status judging and forge errors.
add_library(ravelin_rest_requests STATIC ${CMAKE_CURRENT_LIST_DIR}/requests.cpp)
target_link_libraries(ravelin_rest_requests PUBLIC ravelin_base ravelin_url ravelin_http_client)

ravelin_unit_test(rest_requests_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/requests_test.cpp
  LIBS ravelin_rest_requests)
