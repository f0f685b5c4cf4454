# The MCP core fed message texts as a transport hands them over: no crash under ASan/UBSan,
# every message ends once, every answer is a JSON-RPC response under the right id.
ravelin_fuzz_target(jsonrpc_fuzz SOURCES jsonrpc_fuzz.cpp LIBS ravelin_mcp)
