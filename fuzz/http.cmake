# The Streamable HTTP service, fed raw requests in process: no crash, and every answer a whole
# HTTP response.
ravelin_fuzz_target(http_fuzz SOURCES http_fuzz.cpp LIBS ravelin_mcp_http ravelin_beast)
