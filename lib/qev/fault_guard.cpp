#include "qev/fault_guard.h"

#include <setjmp.h>

#include <cstdint>

namespace qev {
namespace {

struct GuardState {
  sigjmp_buf jump;
  std::uintptr_t source_begin;
  std::uintptr_t source_end;
  std::uintptr_t destination_begin;
  std::uintptr_t destination_end;
};

// The handler's state, the only process-wide state there is: a signal handler
// has no other way to find the guard it belongs to. The previous disposition
// is written only while no guarded work runs; the guard is per thread, since
// the kernel delivers a SIGBUS to the thread that faulted.
struct sigaction g_previous;
thread_local GuardState* t_active = nullptr;

bool Inside(std::uintptr_t address, std::uintptr_t begin, std::uintptr_t end) {
  return address >= begin && address < end;
}

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

void OnBusError(int signal_number, siginfo_t* info, void* /*ucontext*/) {
  GuardState* state = t_active;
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
  sigaction(SIGBUS, &g_previous, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

}  // namespace

BusErrorScope::BusErrorScope() {
  struct sigaction action = {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  active_ = sigaction(SIGBUS, &action, &g_previous) == 0;
}

BusErrorScope::~BusErrorScope() {
  if (active_) sigaction(SIGBUS, &g_previous, nullptr);
}

Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context) {
  GuardState state;
  state.source_begin = Address(source.begin);
  state.source_end = state.source_begin + source.size;
  state.destination_begin = Address(destination.begin);
  state.destination_end = state.destination_begin + destination.size;
  t_active = &state;
  // Saves the signal mask too, so that a jump out of the handler leaves
  // SIGBUS unblocked.
  const int jumped = sigsetjmp(state.jump, 1);
  if (jumped == 0) work(context);
  t_active = nullptr;
  return jumped == 0 ? Fault::kNone : static_cast<Fault>(jumped);
}

}  // namespace qev
