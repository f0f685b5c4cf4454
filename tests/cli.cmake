# cli: the executable's command line, start-up and stdio basics over its real standard streams.
add_library(ravelin_cli_process STATIC ${CMAKE_CURRENT_LIST_DIR}/cli_process.cpp)
target_include_directories(ravelin_cli_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ravelin_cli_process PUBLIC ravelin_base)

if(TARGET ravelin)
  ravelin_unit_test(cli_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_e2e_test.cpp
    LIBS ravelin_cli_process Boost::headers ravelin_base ravelin_mcp)
  target_compile_definitions(cli_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(cli_e2e_test ravelin)
endif()

# Interoperability: the official MCP TypeScript SDK client (installed into tests/interop by
# scripts/install-deps) against the built executable; one CTest test per *.test.mjs file.
# scripts/install-deps puts a newer Node.js in build-tools/node where the system's is too old.
find_program(RAVELIN_NODE node HINTS ${PROJECT_SOURCE_DIR}/build-tools/node/bin)
if(TARGET ravelin AND RAVELIN_NODE)
  file(GLOB interop_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/interop/*.test.mjs)
  foreach(script ${interop_scripts})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME interop_${name} COMMAND ${RAVELIN_NODE} --test ${script}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/interop)
    set_tests_properties(interop_${name} PROPERTIES
      ENVIRONMENT "RAVELIN_EXECUTABLE=$<TARGET_FILE:ravelin>" TIMEOUT 120)
  endforeach()
endif()
