# The update's readers of registry text: the SHA-256 sidecar and the Last-Modified date. No
# crash under ASan/UBSan, and the invariants in each file. Seeds: fuzz/corpus/<target>/.
ravelin_fuzz_target(sha256_sidecar_fuzz SOURCES sha256_sidecar_fuzz.cpp LIBS ravelin_version)
ravelin_fuzz_target(last_modified_fuzz SOURCES last_modified_fuzz.cpp
  LIBS ravelin_version ravelin_build_info)
