// qevtool's system services on Windows (os.h).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "os.h"
#include "progress.h"

namespace qevtool::os {
namespace {

// A few slots are plenty: a command writes one output at a time. The
// handler, on a thread of its own, reads them under `lock`.
constexpr std::size_t kSlotChars = 32768;  // the longest path Windows has
struct Slot {
  bool used;
  wchar_t path[kSlotChars];
};
Slot slots[4];

// Held by InterruptsHeld (outermost) and, for good, by the handler: a step
// that must not be cut in two finishes before the handler runs.
SRWLOCK lock = SRWLOCK_INIT;
int held_depth = 0;  // the main thread's nesting of InterruptsHeld

// What the process changed in its console, put back at the end: the output
// code page it had (0 when unchanged) and standard error's mode (kUnchanged).
constexpr DWORD kUnchanged = 0xFFFFFFFF;
std::atomic<UINT> console_code_page{0};
std::atomic<DWORD> stderr_mode{kUnchanged};

void RestoreConsole() {
  if (const UINT page = console_code_page.exchange(0); page != 0)
    SetConsoleOutputCP(page);
  if (const DWORD mode = stderr_mode.exchange(kUnchanged); mode != kUnchanged)
    SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), mode);
}

void RestoreConsoleAtExit() {
  static bool registered = false;
  if (!registered) registered = std::atexit(RestoreConsole) == 0;
}

// Deletes the file at `path` (a long-path name), read-only or not: a
// temporary output takes its target's read-only attribute, and Windows will
// not delete a read-only file as it is.
void Remove(const wchar_t* path) {
  if (DeleteFileW(path) || GetLastError() != ERROR_ACCESS_DENIED) return;
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path);
}

BOOL WINAPI RemoveOnConsoleEvent(DWORD /*event*/) {
  // Never released: nothing more happens in the process.
  AcquireSRWLockExclusive(&lock);
  for (Slot& slot : slots) {
    if (slot.used) Remove(slot.path);
  }
  ClearProgressLineOnSignal();
  RestoreConsole();
  // Ended as the system ends a program on these events, with the status it
  // gives them; at once, without the run-time's exit steps, which could wait
  // for a lock the interrupted thread holds. Closing the handles removes a
  // deleted file that was still open.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

constexpr char kTempPrefix[] = ".qevtool-";

// The directory part of `path`: "" or ending in a separator.
std::string DirectoryOf(const std::string& path) {
  const std::string::size_type end = path.find_last_of("/\\:");
  return end == std::string::npos ? "" : path.substr(0, end + 1);
}

// A name ".qevtool-" and six letters or digits in `dir`, different each
// call; a clash with a file already there only costs another try.
std::string TempName(const std::string& dir) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t counter = 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::uint64_t bits = static_cast<std::uint64_t>(now.QuadPart) ^
                       (std::uint64_t{GetCurrentProcessId()} << 32) ^
                       (++counter * 0x9E3779B97F4A7C15u);
  // Mixed, so that neighbouring counts give unlike names.
  bits ^= bits >> 31;
  bits *= 0xBF58476D1CE4E5B9u;
  bits ^= bits >> 29;
  std::string name = dir + kTempPrefix;
  for (int i = 0; i < 6; ++i, bits /= sizeof kChars - 1) {
    name.push_back(kChars[bits % (sizeof kChars - 1)]);
  }
  return name;
}

bool IsConsole(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

void SetUpProcess() {
  qev::io::SetUpProcess();
  // Messages are UTF-8 (file names in any language): a console shows them so
  // only in its UTF-8 code page. The user's page comes back at the end.
  if (IsConsole(STD_OUTPUT_HANDLE) || IsConsole(STD_ERROR_HANDLE)) {
    const UINT page = GetConsoleOutputCP();
    if (page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      console_code_page = page;
      RestoreConsoleAtExit();
    }
  }
  InstallInterruptCleanup();
}

bool StderrIsTerminal() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (GetConsoleMode(err, &mode) == 0) return false;
  // The line is redrawn and erased with terminal sequences, which a console
  // follows only in this mode; one that cannot gets no progress line.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  if (!SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    return false;
  stderr_mode = mode;
  RestoreConsoleAtExit();
  return true;
}

void WriteStderrRaw(const char* bytes, std::size_t count) {
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes, static_cast<DWORD>(count),
            &written, nullptr);
}

void InstallInterruptCleanup() {
  // Ctrl-C that the caller set to be ignored never reaches a handler.
  SetConsoleCtrlHandler(RemoveOnConsoleEvent, TRUE);
}

InterruptsHeld::InterruptsHeld() {
  if (held_depth++ == 0) AcquireSRWLockExclusive(&lock);
}

InterruptsHeld::~InterruptsHeld() {
  if (--held_depth == 0) ReleaseSRWLockExclusive(&lock);
}

int RemoveOnInterrupt(const std::string& path) {
  const std::wstring wide = qev::io::SystemPath(path);
  if (wide.size() >= kSlotChars || wide.find(L'\0') != std::wstring::npos)
    return -1;
  for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    if (slots[i].used) continue;
    std::wmemcpy(slots[i].path, wide.c_str(), wide.size() + 1);
    slots[i].used = true;
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetOnInterrupt(int slot) {
  if (slot < 0) return;
  // The handler reads the slots under the lock; the caller may not hold it.
  InterruptsHeld held;
  slots[slot].used = false;
}

PathKind KindAt(const std::string& path) {
  const std::wstring wide = qev::io::SystemPath(path);
  // Only the attributes are asked for, which no other opener's sharing
  // refuses; a link is opened as itself.
  const HANDLE h = CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kNone;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kSymlink;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::kDirectory
                                                 : PathKind::kRegular;
  }
  PathKind kind = PathKind::kOther;
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      kind = PathKind::kCharDevice;
      break;
    case FILE_TYPE_PIPE:
      kind = PathKind::kPipe;
      break;
    case FILE_TYPE_DISK: {
      FILE_ATTRIBUTE_TAG_INFO info;
      if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info,
                                        sizeof info)) {
        break;
      }
      // Other reparse points (files kept in the cloud, deduplicated ones)
      // are files like any other.
      if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
          (info.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
           info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
        kind = PathKind::kSymlink;
      } else if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        kind = PathKind::kDirectory;
      } else {
        kind = PathKind::kRegular;
      }
      break;
    }
    default:
      break;
  }
  CloseHandle(h);
  return kind;
}

qev::io::Error CreateTempOutput(const std::string& path, TempOutput* temp) {
  const std::string dir = DirectoryOf(path);
  // Recorded for the handler before it can end the process unrecorded.
  InterruptsHeld held;
  for (int tries = 1;; ++tries) {
    std::string name = TempName(dir);
    // Shared for deletion, so that the handler can remove it while open.
    const HANDLE h =
        CreateFileW(qev::io::SystemPath(name).c_str(),
                    GENERIC_READ | GENERIC_WRITE | DELETE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS && tries < 100) continue;
      return qev::io::FromWindows(e);
    }
    temp->file = qev::io::File::Adopt(h);
    temp->name = std::move(name);
    break;
  }
  temp->slot = RemoveOnInterrupt(temp->name);
  if (temp->slot < 0) {
    DiscardTempOutput(temp);
    return qev::io::FromWindows(ERROR_FILENAME_EXCED_RANGE);
  }
  return {};
}

qev::io::Error FlushToDisk(const qev::io::File& file) {
  return FlushFileBuffers(file.native()) ? qev::io::Error{}
                                         : qev::io::FromWindows(GetLastError());
}

void StartWriteBack(const qev::io::File&, std::int64_t, std::int64_t) {}

qev::io::Error PublishTempOutput(TempOutput* temp, const std::string& path,
                                 bool replace) {
  if (const qev::io::Error e = temp->file.Close()) return e;
  // A move within one folder is one step: the old file, if replaced, is
  // there until the new one is.
  InterruptsHeld held;
  const std::wstring from = qev::io::SystemPath(temp->name);
  const std::wstring to = qev::io::SystemPath(path);
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
    const DWORD e = GetLastError();
    // Windows will not move over a read-only file, which a POSIX rename
    // replaces like any other: with -f, clear the attribute and try once
    // more, and put it back if that fails too.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (!replace || e != ERROR_ACCESS_DENIED ||
        attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesW(to.c_str(),
                            attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      return qev::io::FromWindows(e);
    }
    if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
      const DWORD again = GetLastError();
      SetFileAttributesW(to.c_str(), attributes);
      return qev::io::FromWindows(again);
    }
  }
  ForgetName(temp);
  return {};
}

void DiscardTempOutput(TempOutput* temp) {
  temp->file.Close();
  if (temp->name.empty()) return;
  InterruptsHeld held;
  Remove(qev::io::SystemPath(temp->name).c_str());
  ForgetName(temp);
}

}  // namespace qevtool::os
