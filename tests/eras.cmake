# eras: the modern (stateless) and session protocol revisions side by side through the built
# executable over stdio, against a fake Forgejo.
if(TARGET ravelin)
  ravelin_unit_test(eras_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/eras_e2e_test.cpp
    LIBS ravelin_forge_serve_process ravelin_test_http_server)
  target_compile_definitions(eras_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(eras_e2e_test ravelin)
endif()
