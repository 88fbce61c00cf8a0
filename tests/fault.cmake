# Faults injected while the real programs run: full disks, file size limits,
# files changed underneath them, unreadable patches.
find_package(Threads REQUIRED)
qev_test(fault_tests SOURCES e2e/fault_test.cpp LIBS Threads::Threads
         RUNS QEVpatch MAY_RUN qevtool OWN_MAIN)
