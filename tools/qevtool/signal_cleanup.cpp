#include "signal_cleanup.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "progress.h"

namespace qevtool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A few slots are plenty: a command writes one output at a time. The handler
// reads them, so they are plain memory, filled before `used` is set.
struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
Slot slots[4];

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

void InstallSignalCleanup() {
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

SignalsHeld::SignalsHeld() {
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int RemoveOnSignal(const char* path) {
  const std::size_t len = std::strlen(path);
  if (len >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path, len + 1);
    std::atomic_signal_fence(std::memory_order_release);  // path before flag
    slots[i].used = 1;
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetOnSignal(int slot) {
  if (slot >= 0) slots[slot].used = 0;
}

}  // namespace qevtool
