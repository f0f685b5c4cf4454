# The URL parser: no crash under ASan/UBSan, a successful parse re-parses to itself, and the
# short route for normal-form URLs agrees with the general parser.
ravelin_fuzz_target(url_fuzz SOURCES url_fuzz.cpp LIBS ravelin_url)
