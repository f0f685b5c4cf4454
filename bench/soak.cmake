# soak: rounds of mixed load (stateless calls, legacy sessions half abandoned, requests cut
# mid-way) on one server, its resting memory and descriptors after each.
# Run: build/bench/soak_bench build/src/ravelin [ROUND_SECONDS [ROUNDS]]
if(TARGET ravelin_bench_mcp_loopback)
  add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
  target_link_libraries(soak_bench PRIVATE ravelin_bench_mcp_loopback)
endif()
