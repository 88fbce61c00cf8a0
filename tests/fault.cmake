# Faults injected while the real programs run: full disks, file size limits,
# files changed underneath them, unreadable patches.
# Linux only: the faults come through ptrace, tmpfs mounts, /dev/full,
# rlimits and SIGBUS, none of which a Windows program under wine meets.
if(WIN32)
  return()
endif()
find_package(Threads REQUIRED)
qev_test(fault_tests SOURCES e2e/fault_test.cpp LIBS Threads::Threads
         RUNS QEVpatch MAY_RUN qevtool OWN_MAIN)
