# The fingerprint convention and content hashing.
qev_test(fingerprint_tests SOURCES unit/fingerprint_test.cpp LIBS qev_hash)

# qevtool and QEVpatch on fingerprinted patches, run as a user would.
if(TARGET qevtool)
  find_package(nlohmann_json 3 REQUIRED)
endif()
qev_test(fingerprint_e2e_tests SOURCES e2e/fingerprint_cli_test.cpp
         LIBS qev_hash nlohmann_json::nlohmann_json RUNS qevtool QEVpatch)
