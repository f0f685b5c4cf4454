# bench/run's closing table (bench/summary.py) read from recorded outputs: the one piece of
# bench/ in the test suite, as it runs no benchmark.
find_program(RAVELIN_PYTHON3 python3)
if(RAVELIN_PYTHON3)
  add_test(NAME bench_summary COMMAND ${RAVELIN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/summary_test.py)
  set_tests_properties(bench_summary PROPERTIES LABELS bench_summary TIMEOUT 60)
endif()
