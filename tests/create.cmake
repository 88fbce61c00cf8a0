# The patch encoder and `qevtool create`.

# `qevtool create` run as a user would, on real files; under wine too.
qev_test(create_e2e_tests SOURCES e2e/create_test.cpp RUNS qevtool QEVpatch)

# Not under wine yet: these tests drive the programs with fork, signals
# and descriptors.
if(WIN32)
  return()
endif()
qev_test(create_tests SOURCES unit/diff_test.cpp unit/diff_files_test.cpp)
