# Records decode + write throughput; bench/records_bench.sh runs it beside Node's JSON.
add_executable(records_bench records_bench.cpp)
target_link_libraries(records_bench PRIVATE ravelin_records)
