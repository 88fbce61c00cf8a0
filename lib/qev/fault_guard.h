#ifndef QEV_LIB_QEV_FAULT_GUARD_H_
#define QEV_LIB_QEV_FAULT_GUARD_H_

// Runs pieces of work over file mappings with SIGBUS caught. Touching a mapped
// page that the file can no longer back (it was truncated, the disk is full, a
// read or write failed) raises SIGBUS; inside a guard that becomes a return
// value naming which of the two mapped ranges faulted.

#include <signal.h>

#include <cstddef>

namespace qev {

struct MappedRange {
  const void* begin = nullptr;
  std::size_t size = 0;
};

enum class Fault { kNone, kSource, kDestination };

// Installs the SIGBUS handler for its lifetime and puts the previous one back
// afterwards. One at a time per process, made and ended on one thread while no
// guarded work runs; guarded work may then run on any number of threads.
class BusErrorScope {
 public:
  BusErrorScope();
  ~BusErrorScope();
  BusErrorScope(const BusErrorScope&) = delete;
  BusErrorScope& operator=(const BusErrorScope&) = delete;

  // False when the handler could not be installed; guarded work must not run
  // over mappings then.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Calls work(context) on the calling thread, inside an active BusErrorScope. A
// SIGBUS on this thread at an address inside `source` or `destination`
// abandons `work` at once; any other SIGBUS goes to the previous handler.
Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context);

}  // namespace qev

#endif  // QEV_LIB_QEV_FAULT_GUARD_H_
