#include "qev/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <cstdint>

namespace qev {
namespace {

struct GuardState {
  sigjmp_buf jump;
  std::uintptr_t source_begin;
  std::uintptr_t source_end;
  std::uintptr_t destination_begin;
  std::uintptr_t destination_end;
  struct sigaction previous;
};

// The one piece of process-wide state: a signal handler has no other way to
// find the guard it belongs to.
GuardState* volatile g_active = nullptr;

bool Inside(std::uintptr_t address, std::uintptr_t begin, std::uintptr_t end) {
  return address >= begin && address < end;
}

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void OnBusError(int signal_number, siginfo_t* info, void* /*ucontext*/) {
  GuardState* state = g_active;
  if (state != nullptr && info != nullptr && info->si_code > 0) {
    const std::uintptr_t address = Address(info->si_addr);
    if (Inside(address, state->destination_begin, state->destination_end)) {
      siglongjmp(state->jump, static_cast<int>(Fault::kDestination));
    }
    if (Inside(address, state->source_begin, state->source_end)) {
      siglongjmp(state->jump, static_cast<int>(Fault::kSource));
    }
  }
  // Not ours. Put the previous disposition back: a fault then repeats on
  // return and meets it; a signal sent by someone is raised again.
  if (state != nullptr) sigaction(SIGBUS, &state->previous, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

}  // namespace

Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context) {
  GuardState state;
  state.source_begin = Address(source.begin);
  state.source_end = state.source_begin + source.size;
  state.destination_begin = Address(destination.begin);
  state.destination_end = state.destination_begin + destination.size;

  struct sigaction action = {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &state.previous) != 0) {
    // Without the handler a fault would kill the process; the work still
    // has to be done, and it is done the same way.
    work(context);
    return Fault::kNone;
  }
  g_active = &state;
  // Saves the signal mask too, so that a jump out of the handler leaves
  // SIGBUS unblocked.
  const int jumped = sigsetjmp(state.jump, 1);
  if (jumped == 0) work(context);
  g_active = nullptr;
  sigaction(SIGBUS, &state.previous, nullptr);
  return jumped == 0 ? Fault::kNone : static_cast<Fault>(jumped);
}

}  // namespace qev
