# qevtool as a person meets it: usage errors, -q and -v, the progress line.
if(TARGET qevtool)
  find_package(CLI11 REQUIRED)
  set(qevtool_dir ${PROJECT_SOURCE_DIR}/tools/qevtool)
  add_executable(usability_unit_tests unit/progress_test.cpp
    ${qevtool_dir}/progress.cpp ${qevtool_dir}/usage.cpp ${qevtool_dir}/report.cpp
    ${qevtool_dir}/text.cpp)
  target_include_directories(usability_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${qevtool_dir})
  target_link_libraries(usability_unit_tests PRIVATE qev_settings CLI11::CLI11 GTest::gtest_main)
  gtest_discover_tests(usability_unit_tests DISCOVERY_TIMEOUT 60)

  add_executable(usability_tests e2e/usability_test.cpp)
  target_include_directories(usability_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(usability_tests PRIVATE qev_settings GTest::gtest_main util)
  target_compile_definitions(usability_tests PRIVATE QEVTOOL_PATH="$<TARGET_FILE:qevtool>")
  add_dependencies(usability_tests qevtool)
  gtest_discover_tests(usability_tests DISCOVERY_TIMEOUT 60)
endif()
