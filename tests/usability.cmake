# qevtool as a person meets it: usage errors, -q and -v, the progress line.
# Linux only: the progress line is seen through a pseudo-terminal.
if(WIN32)
  return()
endif()
if(TARGET qevtool)
  # qevtool's own progress and usage code, tested apart from the program.
  find_package(CLI11 REQUIRED)
  set(qevtool_dir ${PROJECT_SOURCE_DIR}/tools/qevtool)
  qev_test(usability_unit_tests
           SOURCES unit/progress_test.cpp ${qevtool_dir}/progress.cpp
                   ${qevtool_dir}/usage.cpp ${qevtool_dir}/report.cpp
                   ${qevtool_dir}/text.cpp ${QEVTOOL_OS_SOURCE}
           INCLUDES ${qevtool_dir} LIBS CLI11::CLI11)
endif()
qev_test(usability_tests SOURCES e2e/usability_test.cpp LIBS util RUNS qevtool)
