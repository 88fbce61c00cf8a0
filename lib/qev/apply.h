#ifndef QEV_LIB_QEV_APPLY_H_
#define QEV_LIB_QEV_APPLY_H_

// The apply engine: writes a patch's record list into a target file.
// Never prints, never exits.

#include <cstddef>
#include <cstdint>

#include "qev/io.h"

namespace qev {

enum class ApplyStatus {
  kOk,
  kTruncated,       // a record is cut short by the end of the patch
  kNegativeOffset,  // a record's Offset is negative: no target has that place
  kSeekFailed,      // the target cannot be positioned (a pipe, a terminal)
  kWriteFailed,     // the target refused bytes (full disk, file size limit, I/O)
  kReadFailed,      // the patch could not be read
};

struct ApplyResult {
  ApplyStatus status = ApplyStatus::kOk;
  // Why the system refused, for kSeekFailed, kWriteFailed and kReadFailed;
  // empty when no call failed (a fault in a mapping, a write past the end of
  // a device, a patch that changed while it was applied).
  io::Error cause;

  bool ok() const { return status == ApplyStatus::kOk; }
};

enum class TargetAccess {
  kAuto,              // the fastest way the target allows
  kPositionedWrites,  // one checked positioned write per record
};

struct ApplyOptions {
  TargetAccess target_access = TargetAccess::kAuto;
  // Called once the target is mapped, right before the first record is
  // copied into it, so that tests can change the files at that moment.
  // Not called when the target gets positioned writes.
  void (*on_mapped)(void* context) = nullptr;
  void* on_mapped_context = nullptr;
  // How many threads copy into a mapped target, each its own part of it
  // (at most 4); 0 lets the engine choose from the record list.
  std::size_t copy_parts = 0;
  // The size of a target that cannot grow; -1 takes it from the target (a
  // block device's size; none for anything else). Set for tests of a
  // device's end without a device.
  std::int64_t fixed_size = -1;
};

// Applies the record list that starts at byte `start` of `patch` to
// `target`, record by record, later records overwriting earlier ones; a
// record past the target's end lengthens it, the gap reading as zeros.
// A patch that is a regular file is read from `start` by position, wherever
// its handle stands, and the whole list is checked first, so a list refused
// with kTruncated or kNegativeOffset leaves the target as it was. Any other
// patch is positioned at `start` when it can be, and read from where it
// stands when it cannot (a pipe, which the caller has read up to `start`);
// it is read once and applied as it is read, and its faults are met in
// record order. A negative `start`, or a patch that refuses to be positioned
// for any other reason, is kReadFailed. A record past the end of a target that cannot grow (a block
// device) is kWriteFailed: a checked list is refused before anything is
// written, a pipe at that record, none of which is written. A regular target
// is written through a memory mapping; a fault there (the file truncated
// meanwhile, an I/O error, a full disk) is kWriteFailed, one on the patch's
// mapping kReadFailed. A large list is copied into a mapped target by a few
// threads, each its own range of the target; they are joined before this
// returns. Installs its own fault handler while it runs, so it is not to be
// called from two threads at once. Neither file is closed.
ApplyResult ApplyRecordList(const io::File& patch, std::int64_t start,
                            const io::File& target,
                            const ApplyOptions& options = {});

}  // namespace qev

#endif  // QEV_LIB_QEV_APPLY_H_
