# URL parse + serialise throughput; bench/url_bench.sh runs it beside Node's URL.
add_executable(url_bench url_bench.cpp)
target_link_libraries(url_bench PRIVATE ravelin_url ravelin_base)
