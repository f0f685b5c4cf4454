# The URL parser: no crash under ASan/UBSan, and a successful parse re-parses to itself.
ravelin_fuzz_target(url_fuzz SOURCES url_fuzz.cpp LIBS ravelin_url)
