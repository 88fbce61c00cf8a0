# The patch encoder and `qevtool create`.
add_executable(create_tests unit/diff_test.cpp)
target_include_directories(create_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(create_tests PRIVATE qev GTest::gtest_main)
gtest_discover_tests(create_tests DISCOVERY_TIMEOUT 60)
