# The libFuzzer targets: each is fuzz/<name>_fuzz.cpp, built as fuzz_<name>,
# with its seed corpus in fuzz/corpus/<name>/ and an optional dictionary
# fuzz/<name>.dict.
set(KALVEX_FUZZ_TARGETS
  dns_reply frame_decoder xml_answer
  security_descriptor sid sddl base64 connection_string)
