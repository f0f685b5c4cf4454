# The tool bodies and what they link; included by src/CMakeLists.txt into ravelin_server.
target_sources(ravelin_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api.cpp)
target_link_libraries(ravelin_server PUBLIC ravelin_tkl_core ravelin_tkl_client)
