# qevtool's info, check and apply, run as a user would on real files; under
# wine too, where the tests that need Linux are left out.
if(TARGET qevtool AND NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3 REQUIRED)
endif()
qev_test(qevtool_tests SOURCES e2e/qevtool_test.cpp
         LIBS nlohmann_json::nlohmann_json RUNS qevtool QEVpatch)

# qevtool.exe interrupted under wine, which turns SIGINT into Ctrl-C: a
# script on the host runs it through the same launcher as the tests.
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR AND TARGET qevtool)
  add_test(NAME qevtool.interrupt_under_wine
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine_interrupt_test.sh
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:qevtool>)
endif()
