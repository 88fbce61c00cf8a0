# qevtool's info, check and apply, run as a user would on real files; under
# wine too, where the tests that need Linux are left out.
if(TARGET qevtool AND NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3 REQUIRED)
endif()
qev_test(qevtool_tests SOURCES e2e/qevtool_test.cpp
         LIBS nlohmann_json::nlohmann_json RUNS qevtool QEVpatch)
