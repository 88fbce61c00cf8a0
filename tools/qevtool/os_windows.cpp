// qevtool's system services on Windows (os.h).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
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

// The console's output code page when the process started, 0 if unchanged.
std::atomic<UINT> console_code_page{0};

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string narrow(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

// `path` as a full path in the form that is not held to 260 characters.
std::wstring LongPath(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return wide;
  full.resize(got);
  if (full.compare(0, 4, L"\\\\?\\") == 0 ||
      full.compare(0, 4, L"\\\\.\\") == 0)
    return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC" + full.substr(1);
  return L"\\\\?\\" + full;
}

void RestoreConsoleCodePage() {
  if (const UINT page = console_code_page.exchange(0); page != 0)
    SetConsoleOutputCP(page);
}

BOOL WINAPI RemoveOnConsoleEvent(DWORD /*event*/) {
  // Never released: the process ends once this returns.
  AcquireSRWLockExclusive(&lock);
  for (Slot& slot : slots) {
    if (slot.used) DeleteFileW(slot.path);
  }
  ClearProgressLineOnSignal();
  RestoreConsoleCodePage();
  // The next handler, the system's, ends the process as the event would have
  // without this one.
  return FALSE;
}

bool IsConsole(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

void SetUpProcess() {
  // Bytes as they are: "\n" stays one byte, and a file copied to standard
  // output arrives whole.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Messages are UTF-8 (file names in any language): a console shows them so
  // only in its UTF-8 code page. The user's page comes back at the end.
  if (IsConsole(STD_OUTPUT_HANDLE) || IsConsole(STD_ERROR_HANDLE)) {
    const UINT page = GetConsoleOutputCP();
    if (page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      console_code_page = page;
      std::atexit(RestoreConsoleCodePage);
    }
  }
  InstallInterruptCleanup();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // argv holds the arguments in the system's code page, which cannot spell
  // every name; the wide command line can.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

bool StderrIsTerminal() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (GetConsoleMode(err, &mode) == 0) return false;
  // The line is redrawn and erased with terminal sequences, which a console
  // follows only in this mode; one that cannot gets no progress line.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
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
  const std::wstring wide = LongPath(path);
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

}  // namespace qevtool::os
