// qevtool's system services on POSIX systems (os.h).

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "os.h"
#include "progress.h"

namespace qevtool::os {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A few slots are plenty: a command writes one output at a time. The handler
// reads them, so they are plain memory, filled before `used` is set.
struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
Slot slots[4];

// InterruptsHeld's nesting, and the mask the outermost one restores.
int held_depth = 0;
sigset_t mask_before_held;

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls: unlink, write, signal, raise.
extern "C" void RemoveAndReraise(int sig) {
  for (Slot& slot : slots) {
    if (slot.used) unlink(slot.path);
  }
  ClearProgressLineOnSignal();
  // The signal is blocked while this runs; it is delivered, with its default
  // action, as soon as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void SetUpProcess() {
  // Writing past the file size limit must fail like any other write.
  signal(SIGXFSZ, SIG_IGN);
  InstallInterruptCleanup();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WriteStderrRaw(const char* bytes, std::size_t count) {
  // Nothing to do about a failed write on the way out.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, bytes, count);
}

void InstallInterruptCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveAndReraise;
  action.sa_mask = CleanupSignals();
  for (const int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &action, nullptr);
  }
}

InterruptsHeld::InterruptsHeld() {
  if (held_depth++ > 0) return;
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, &mask_before_held);
}

InterruptsHeld::~InterruptsHeld() {
  if (--held_depth > 0) return;
  pthread_sigmask(SIG_SETMASK, &mask_before_held, nullptr);
}

int RemoveOnInterrupt(const std::string& path) {
  const std::size_t len = path.size();
  if (len >= PATH_MAX || path.find('\0') != std::string::npos) return -1;
  for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), len + 1);
    std::atomic_signal_fence(std::memory_order_release);  // path before flag
    slots[i].used = 1;
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetOnInterrupt(int slot) {
  if (slot >= 0) slots[slot].used = 0;
}

}  // namespace qevtool::os
