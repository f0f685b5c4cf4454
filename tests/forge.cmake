# forge: the four tools end to end through the built executable against a fake Forgejo.
add_library(ravelin_forge_serve_process STATIC ${CMAKE_CURRENT_LIST_DIR}/forge_serve_process.cpp)
target_include_directories(ravelin_forge_serve_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ravelin_forge_serve_process PUBLIC ravelin_base)

if(TARGET ravelin)
  ravelin_unit_test(forge_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/forge_e2e_test.cpp
    LIBS ravelin_forge_serve_process ravelin_test_http_server ravelin_records)
  target_compile_definitions(forge_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(forge_e2e_test ravelin)
endif()
