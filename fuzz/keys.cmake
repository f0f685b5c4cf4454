# keys.json reading: no crash under ASan/UBSan; every failure carries a position inside the
# input; every store that reads is written and read back unchanged.
ravelin_fuzz_target(keys_fuzz SOURCES keys_fuzz.cpp LIBS ravelin_tkl_keys)
# client_ids parsing: no crash; what parses survives being written out and parsed again.
ravelin_fuzz_target(client_ids_fuzz SOURCES client_ids_fuzz.cpp LIBS ravelin_tkl_client)
# OAuth token answers: every failure is one of the fixed texts; what decodes round-trips.
ravelin_fuzz_target(token_answer_fuzz SOURCES token_answer_fuzz.cpp LIBS ravelin_tkl_client)
