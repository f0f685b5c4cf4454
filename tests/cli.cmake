# cli: the executable's command line, start-up and stdio basics over its real standard streams.
add_library(ravelin_cli_process STATIC ${CMAKE_CURRENT_LIST_DIR}/cli_process.cpp)
target_include_directories(ravelin_cli_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(TARGET ravelin)
  ravelin_unit_test(cli_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_e2e_test.cpp
    LIBS ravelin_cli_process Boost::headers ravelin_base)
  target_compile_definitions(cli_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  add_dependencies(cli_e2e_test ravelin)
endif()
