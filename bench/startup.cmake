# startup: whole-process figures of the executable (cold start to the initialize answer, resident
# memory, pipelined tools/list over stdio), each beside floors measured in the same run.
if(TARGET ravelin)
  add_executable(startup_floor ${CMAKE_CURRENT_LIST_DIR}/startup_floor.cpp)
  target_link_libraries(startup_floor PRIVATE CURL::libcurl ICU::uc fmt::fmt OpenSSL::Crypto)
  add_custom_target(bench_startup
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/startup_bench.sh $<TARGET_FILE:ravelin>
            $<TARGET_FILE:startup_floor>
    DEPENDS ravelin startup_floor
    USES_TERMINAL
    VERBATIM)
endif()
