#ifndef QEV_TOOLS_QEVTOOL_OS_H_
#define QEV_TOOLS_QEVTOOL_OS_H_

// What qevtool needs from the operating system beside reading and writing
// files (which is qev/io.h's): the process's set-up, its console, outputs
// that appear whole or not at all, and the removal of temporary files when
// the user interrupts a run. One implementation per system: os_posix.cpp,
// os_windows.cpp.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qev/io.h"

namespace qevtool::os {

// Whether '\\' separates folders in a path, as '/' does.
#if defined(_WIN32)
inline constexpr bool kBackslashSeparatesFolders = true;
#else
inline constexpr bool kBackslashSeparatesFolders = false;
#endif

// Sets the process up before anything else runs: qev::io::SetUpProcess,
// then, on a console, UTF-8 output for the messages, and the removal of
// temporary files when a run is interrupted (InstallInterruptCleanup).
void SetUpProcess();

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

// What is at `path` itself: a symbolic link (on Windows, a symbolic link or
// a junction) is not followed.
enum class PathKind {
  kNone,  // nothing, or nothing that can be looked at
  kRegular,
  kDirectory,
  kSymlink,
  kPipe,
  kCharDevice,
  kBlockDevice,
  kSocket,
  kOther,
};
PathKind KindAt(const std::string& path);

// A file being written for an output, in the output's own directory so that
// it can be put at the output's path in one step.
struct TempOutput {
  qev::io::File file;
  std::string name;  // "" while the file has no name (an unnamed file)
  int slot = -1;     // RemoveOnInterrupt's, while it has a name
};

// Takes `temp`'s name off the handler's list and out of `temp`: it is the
// output's now, or gone.
inline void ForgetName(TempOutput* temp) {
  ForgetOnInterrupt(temp->slot);
  temp->slot = -1;
  temp->name.clear();
}

// Creates `*temp` for an output at `path`, readable and writable, with the
// permissions a new file gets there: an unnamed file where the system has
// them, else one named ".qevtool-XXXXXX" beside `path`, recorded for removal
// on an interrupt.
qev::io::Error CreateTempOutput(const std::string& path, TempOutput* temp);

// Has the system write everything written to `file` so far to its disk.
qev::io::Error FlushToDisk(const qev::io::File& file);

// Has the system start writing bytes [offset, offset + length) of `file` to
// its disk without waiting for them, so that FlushToDisk later has less to
// wait for; where it cannot, nothing happens.
void StartWriteBack(const qev::io::File& file, std::int64_t offset,
                    std::int64_t length);

// Puts `temp` at `path` and closes it. With `replace`, a file at `path` is
// replaced in one step; without, a file found there stays as it is and the
// result is kExists. On failure `temp` is left for DiscardTempOutput.
qev::io::Error PublishTempOutput(TempOutput* temp, const std::string& path,
                                 bool replace);

// Closes `temp` and removes what it wrote, unless it was published.
void DiscardTempOutput(TempOutput* temp);

}  // namespace qevtool::os

#endif  // QEV_TOOLS_QEVTOOL_OS_H_
