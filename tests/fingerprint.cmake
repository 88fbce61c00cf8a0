# The fingerprint convention and content hashing.
add_executable(fingerprint_tests unit/fingerprint_test.cpp)
target_include_directories(fingerprint_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fingerprint_tests PRIVATE qev qev_hash GTest::gtest_main)
gtest_discover_tests(fingerprint_tests DISCOVERY_TIMEOUT 60)
