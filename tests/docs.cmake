# docs: what users read, checked against the built executable: the start lines an operator sees
# first, the README's commands, client configurations and troubleshooting rows, and the systemd
# unit under deploy/.
if(TARGET ravelin)
  ravelin_unit_test(start_line_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_line_e2e_test.cpp
    LIBS ravelin_forge_serve_process ravelin_test_raw_http)
  target_compile_definitions(start_line_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(start_line_e2e_test ravelin)

  ravelin_unit_test(readme_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/readme_test.cpp
    LIBS ravelin_http_probe ravelin_test_http_server)
  target_compile_definitions(readme_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(readme_test ravelin)
endif()
