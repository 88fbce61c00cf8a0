# The fingerprint convention and content hashing.
add_executable(fingerprint_tests unit/fingerprint_test.cpp)
target_include_directories(fingerprint_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fingerprint_tests PRIVATE qev qev_hash GTest::gtest_main)
gtest_discover_tests(fingerprint_tests DISCOVERY_TIMEOUT 60)

# qevtool and QEVpatch on fingerprinted patches, run as a user would.
if(TARGET qevtool)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(fingerprint_e2e_tests e2e/fingerprint_cli_test.cpp)
  target_include_directories(fingerprint_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(fingerprint_e2e_tests PRIVATE
    qev qev_hash nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(fingerprint_e2e_tests PRIVATE
    QEVTOOL_PATH="$<TARGET_FILE:qevtool>"
    QEVPATCH_PATH="$<TARGET_FILE:QEVpatch>")
  add_dependencies(fingerprint_e2e_tests qevtool QEVpatch)
  gtest_discover_tests(fingerprint_e2e_tests DISCOVERY_TIMEOUT 60)
endif()
