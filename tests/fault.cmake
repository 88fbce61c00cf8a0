# Faults injected while the real programs run: full disks, file size limits,
# files changed underneath them, unreadable patches.
find_package(Threads REQUIRED)
add_executable(fault_tests fault_test.cpp)
target_include_directories(fault_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fault_tests PRIVATE qev_settings GTest::gtest Threads::Threads)
target_compile_definitions(fault_tests PRIVATE QEVPATCH_PATH="$<TARGET_FILE:QEVpatch>")
add_dependencies(fault_tests QEVpatch)
if(TARGET qevtool)
  target_compile_definitions(fault_tests PRIVATE QEVTOOL_PATH="$<TARGET_FILE:qevtool>")
  add_dependencies(fault_tests qevtool)
endif()
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60)
