# qevtool's info, check and apply, run as a user would on real files.
if(TARGET qevtool)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(qevtool_tests qevtool_test.cpp)
  target_include_directories(qevtool_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(qevtool_tests PRIVATE qev_settings nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(qevtool_tests PRIVATE
    QEVTOOL_PATH="$<TARGET_FILE:qevtool>"
    QEVPATCH_PATH="$<TARGET_FILE:QEVpatch>")
  add_dependencies(qevtool_tests qevtool QEVpatch)
  gtest_discover_tests(qevtool_tests DISCOVERY_TIMEOUT 60)
endif()
