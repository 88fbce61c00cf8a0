# The fingerprint convention and content hashing.

# qevtool and QEVpatch on fingerprinted patches, run as a user would; under
# wine too.
if(TARGET qevtool AND NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3 REQUIRED)
endif()
qev_test(fingerprint_e2e_tests SOURCES e2e/fingerprint_cli_test.cpp
         LIBS qev_hash nlohmann_json::nlohmann_json RUNS qevtool QEVpatch)

# Not under wine yet: these tests hand the library descriptors.
if(WIN32)
  return()
endif()
qev_test(fingerprint_tests SOURCES unit/fingerprint_test.cpp LIBS qev_hash)
