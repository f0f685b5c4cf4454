# mcp: pipelined tools/list over one in-process stdio connection, beside `cat` passing the same
# lines through the same kind of pipe. Run: build/bench/mcp_pipeline_bench [REQUESTS]
if(TARGET ravelin_mcp_testing)
  add_executable(mcp_pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_pipeline.cpp)
  target_link_libraries(mcp_pipeline_bench PRIVATE ravelin_mcp_testing)
endif()
