# The forge records and their JSON: table-driven streaming decoder and writer.
add_library(ravelin_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/records_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records_write.cpp)
target_link_libraries(ravelin_records PUBLIC ravelin_base ravelin_url)

ravelin_unit_test(records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  LIBS ravelin_records)
