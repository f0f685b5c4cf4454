# conformance: the MCP conformance runner's server scenarios (installed into tests/conformance by
# `scripts/install-deps --test`) against the built executable over Streamable HTTP. Skipped when
# the runner is not installed.
# scripts/install-deps puts a newer Node.js in build-tools/node where the system's is too old.
find_program(RAVELIN_NODE node HINTS ${PROJECT_SOURCE_DIR}/build-tools/node/bin)
if(TARGET ravelin AND RAVELIN_NODE)
  add_test(NAME conformance_http COMMAND ${RAVELIN_NODE} ${CMAKE_CURRENT_LIST_DIR}/conformance/run.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/conformance)
  set_tests_properties(conformance_http PROPERTIES
    ENVIRONMENT "RAVELIN_EXECUTABLE=$<TARGET_FILE:ravelin>" TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
