#ifndef QEV_TOOLS_QEVTOOL_OS_H_
#define QEV_TOOLS_QEVTOOL_OS_H_

// What qevtool needs from the operating system beside file I/O (which is
// qev/io.h's): the process's set-up, its command line, its console, and the
// removal of temporary files when the user interrupts a run. One
// implementation per system: os_posix.cpp, os_windows.cpp.

#include <cstddef>
#include <string>
#include <vector>

namespace qevtool::os {

// Sets the process up before anything else runs: writing past a file size
// limit fails like any other write; standard input, output and error carry
// bytes as they are (no line-end translation); an interrupted run leaves no
// temporary file behind (InstallInterruptCleanup).
void SetUpProcess();

// The command line's arguments as UTF-8, argv[0] first. Where the system
// hands programs its command line in another encoding (Windows' wide
// characters), that is converted; elsewhere these are argv's bytes as given.
std::vector<std::string> Arguments(int argc, char** argv);

// Whether standard error is a terminal a progress line can be drawn on and
// erased from in place.
bool StderrIsTerminal();

// Writes `count` bytes to standard error directly, past any buffering; safe
// to call from the interrupt handler.
void WriteStderrRaw(const char* bytes, std::size_t count);

// The interrupts a user ends a run by: SIGINT, SIGTERM and SIGHUP; on
// Windows, Ctrl-C, Ctrl-Break and closing the console. When one arrives, the
// handler removes every file recorded by RemoveOnInterrupt, erases a progress
// line, then lets the interrupt end the process as it would have without the
// handler (with the same status). An interrupt that the caller had set to be
// ignored (as nohup does) stays ignored.
void InstallInterruptCleanup();

// Keeps the interrupts pending while it lives, so that a few steps (create
// and record a name; link and rename) happen all or not at all as far as
// they go. May nest.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// Records the file at `path` for removal by the handler. Returns a slot for
// ForgetOnInterrupt, or -1 when the path is too long or every slot is taken
// (the caller then uses no such file). Call with interrupts held.
int RemoveOnInterrupt(const std::string& path);

// Stops removing the file in `slot` (from RemoveOnInterrupt; -1 is ignored).
void ForgetOnInterrupt(int slot);

}  // namespace qevtool::os

#endif  // QEV_TOOLS_QEVTOOL_OS_H_
