#ifndef QEV_LIB_QEV_FAULT_GUARD_H_
#define QEV_LIB_QEV_FAULT_GUARD_H_

// Runs a piece of work over file mappings with SIGBUS caught. Touching a
// mapped page that the file can no longer back (it was truncated, the disk is
// full, a read or write failed) raises SIGBUS; inside the guard that becomes
// a return value naming which of the two mapped ranges faulted.

#include <cstddef>

namespace qev {

struct MappedRange {
  const void* begin = nullptr;
  std::size_t size = 0;
};

enum class Fault { kNone, kSource, kDestination };

// Calls work(context) with a SIGBUS handler installed for the whole call and
// the previous one restored afterwards. A SIGBUS at an address inside
// `source` or `destination` abandons `work` at once; any other SIGBUS goes to
// the previous handler. Not reentrant, and only for one thread at a time:
// the handler's state is process-wide.
Fault RunGuarded(MappedRange source, MappedRange destination,
                 void (*work)(void* context), void* context);

}  // namespace qev

#endif  // QEV_LIB_QEV_FAULT_GUARD_H_
