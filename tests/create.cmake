# The patch encoder and `qevtool create`.
add_executable(create_tests unit/diff_test.cpp unit/diff_files_test.cpp)
target_include_directories(create_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(create_tests PRIVATE qev GTest::gtest_main)
gtest_discover_tests(create_tests DISCOVERY_TIMEOUT 60)

# `qevtool create` run as a user would, on real files.
if(TARGET qevtool)
  add_executable(create_e2e_tests e2e/create_test.cpp)
  target_include_directories(create_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(create_e2e_tests PRIVATE qev GTest::gtest_main)
  target_compile_definitions(create_e2e_tests PRIVATE
    QEVTOOL_PATH="$<TARGET_FILE:qevtool>"
    QEVPATCH_PATH="$<TARGET_FILE:QEVpatch>")
  add_dependencies(create_e2e_tests qevtool QEVpatch)
  gtest_discover_tests(create_e2e_tests DISCOVERY_TIMEOUT 60)
endif()
