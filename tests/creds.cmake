# creds: the key store and the refresh path through the built executable (standard error that
# nobody reads, secrets kept out of every output).
if(TARGET ravelin)
  ravelin_unit_test(creds_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/creds_e2e_test.cpp
    LIBS ravelin_forge_serve_process ravelin_test_http_server)
  target_compile_definitions(creds_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(creds_e2e_test ravelin)
endif()
