# http: the Streamable HTTP transport end to end through the built executable, with libcurl as
# the client and a fake Forgejo behind the tools.
if(TARGET ravelin)
  add_library(ravelin_http_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/http_probe.cpp)
  target_include_directories(ravelin_http_probe PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(ravelin_http_probe PUBLIC ravelin_forge_serve_process ravelin_test_raw_http
    CURL::libcurl)

  ravelin_unit_test(http_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_e2e_test.cpp
    LIBS ravelin_http_probe ravelin_test_http_server)
  target_compile_definitions(http_e2e_test PRIVATE RAVELIN_EXECUTABLE="$<TARGET_FILE:ravelin>")
  # Requests are written as designated-free aggregates, their trailing members left out.
  target_compile_options(http_e2e_test PRIVATE -Wno-missing-field-initializers)
  add_dependencies(http_e2e_test ravelin)
endif()
