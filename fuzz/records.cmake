# The record decoders: no crash under ASan/UBSan on any bytes, and whatever decodes writes a
# text that decodes again to the same text. Seeds: tests/data/records/*.json.
ravelin_fuzz_target(records_fuzz SOURCES records_fuzz.cpp LIBS ravelin_records)
