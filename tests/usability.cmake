# qevtool as a person meets it: usage errors, -q and -v, the progress line.
if(TARGET qevtool)
  # qevtool's own progress and usage code, tested apart from the program.
  if(NOT TARGET CLI11::CLI11)  # the Windows build brings its own
    find_package(CLI11 REQUIRED)
  endif()
  set(qevtool_dir ${PROJECT_SOURCE_DIR}/tools/qevtool)
  qev_test(usability_unit_tests
           SOURCES unit/progress_test.cpp ${qevtool_dir}/progress.cpp
                   ${qevtool_dir}/usage.cpp ${qevtool_dir}/report.cpp
                   ${qevtool_dir}/text.cpp ${QEVTOOL_OS_SOURCE}
           INCLUDES ${qevtool_dir} LIBS CLI11::CLI11)
endif()
# openpty is in libutil; Windows runs only the tests that need no terminal.
if(WIN32)
  qev_test(usability_tests SOURCES e2e/usability_test.cpp RUNS qevtool)
else()
  qev_test(usability_tests SOURCES e2e/usability_test.cpp LIBS util RUNS qevtool)
endif()
