#include "qev/apply.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "qev/fallback_buffer.h"
#include "qev/io.h"
#include "qev/format.h"
#include "qev/patch_file.h"

// How a record list reaches the target:
// - a patch in a regular file is mapped and checked whole before anything is
//   written; one that cannot be mapped is read twice through a buffer, and a
//   pipe once, applied as it comes;
// - a regular target is lengthened once (space reserved only where records
//   write, so the gap stays a hole), mapped over the span the records touch
//   and written with memcpy/memset, a large list by a few threads that
//   each own a range of pages; any other target (a device, a FIFO, a file
//   that cannot be mapped) gets positioned writes, adjacent records joined
//   into one write.
// Either way every byte of the target receives its records in list order, so
// later records still win.

namespace qev {
namespace {

using io::Fault;
using io::MappedRange;
using io::RunGuarded;

// Joining adjacent records saves a system call per record on dense patches.
constexpr std::size_t kJoinedWriteLimit = std::size_t{256} << 10;

ApplyStatus WriteAt(int fd, const std::uint8_t* bytes, std::size_t count,
                    off_t offset) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, bytes, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return ApplyStatus::kSeekFailed;
    // The only memory handed to pwrite besides our own buffer is the patch
    // mapping: a fault there means the patch could not be read.
    if (n < 0 && errno == EFAULT) return ApplyStatus::kReadFailed;
    if (n <= 0) return ApplyStatus::kWriteFailed;
    bytes += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ApplyStatus::kOk;
}

// Positioned writes, one per run of adjacent records. A failure is reported
// at the latest when the run it belongs to is written, before any later
// record is looked at, so faults still come in record order. A record past
// the end of a target that cannot grow (`fixed_size`, -1 for none) is
// refused whole, as a failed write.
class PositionedWriter {
 public:
  PositionedWriter(int fd, std::int64_t fixed_size)
      : fd_(fd), fixed_size_(fixed_size) {}

  ApplyStatus Add(const Record& record) {
    if (record.Offset < 0) {
      const ApplyStatus flushed = Flush();
      return flushed != ApplyStatus::kOk ? flushed : ApplyStatus::kSeekFailed;
    }
    const std::size_t count = record.Count();
    if (count == 0) {
      // Writes nothing, but a target that cannot be positioned still fails.
      const ApplyStatus flushed = Flush();
      if (flushed != ApplyStatus::kOk) return flushed;
      return lseek(fd_, record.Offset, SEEK_SET) < 0 ? ApplyStatus::kSeekFailed
                                                     : ApplyStatus::kOk;
    }
    if (fixed_size_ >= 0 && record.End() > fixed_size_) {
      const ApplyStatus flushed = Flush();
      return flushed != ApplyStatus::kOk ? flushed : ApplyStatus::kWriteFailed;
    }
    const bool adjacent =
        pending_ > 0 && record.Offset == start_ + static_cast<off_t>(pending_);
    if (!adjacent || pending_ + count > buf_.size()) {
      const ApplyStatus flushed = Flush();
      if (flushed != ApplyStatus::kOk) return flushed;
      start_ = record.Offset;
    }
    if (record.IsFill()) {
      std::memset(buf_.data() + pending_, record.data, count);
    } else {
      std::memcpy(buf_.data() + pending_, record.bytes, count);
    }
    pending_ += count;
    return ApplyStatus::kOk;
  }

  ApplyStatus Flush() {
    if (pending_ == 0) return ApplyStatus::kOk;
    const std::size_t count = pending_;
    pending_ = 0;
    return WriteAt(fd_, buf_.data(), count, start_);
  }

 private:
  // Short of memory, fewer records are joined per write.
  using Buffer = FallbackBuffer<kJoinedWriteLimit, std::size_t{4} << 10>;
  static_assert(Buffer::kMinSize >= kMaxRecordBytes);

  int fd_;
  std::int64_t fixed_size_;
  Buffer buf_;
  off_t start_ = 0;
  std::size_t pending_ = 0;
};

ApplyStatus EndStatus(RecordStatus status, const RecordReader& reader) {
  if (reader.failed()) return ApplyStatus::kReadFailed;
  return status == RecordStatus::kTruncated ? ApplyStatus::kTruncated
                                            : ApplyStatus::kOk;
}

// Reads the list through the reader's buffer, writing each record as it comes.
ApplyStatus ReadAndWrite(RecordReader& reader, int target_fd,
                         std::int64_t fixed_size) {
  PositionedWriter writer(target_fd, fixed_size);
  Record record;
  for (;;) {
    const RecordStatus status = reader.Next(&record);
    if (status != RecordStatus::kOk) {
      const ApplyStatus flushed = writer.Flush();
      return flushed != ApplyStatus::kOk ? flushed : EndStatus(status, reader);
    }
    const ApplyStatus written = writer.Add(record);
    if (written != ApplyStatus::kOk) return written;
  }
}

// What a checked list comes to before anything is written: its own fault, or
// a failed write when it reaches past the end of a target that cannot grow.
ApplyStatus StatusOf(const ListSummary& summary, std::int64_t fixed_size) {
  switch (summary.status) {
    case ListStatus::kOk:
      return fixed_size >= 0 && summary.highest_end > fixed_size
                 ? ApplyStatus::kWriteFailed
                 : ApplyStatus::kOk;
    case ListStatus::kTruncated:
      return ApplyStatus::kTruncated;
    case ListStatus::kNegativeOffset:
      return ApplyStatus::kSeekFailed;
  }
  return ApplyStatus::kReadFailed;
}

// A patch in a regular file that could not be mapped: check it through the
// buffer, then read it again and apply it.
ApplyStatus CheckThenApplyUnmapped(int patch_fd, off_t start, int target_fd,
                                   std::int64_t fixed_size) {
  ListSummary summary;
  if (!ScanRecordFile(patch_fd, start, &summary))
    return ApplyStatus::kReadFailed;
  const ApplyStatus checked = StatusOf(summary, fixed_size);
  if (checked != ApplyStatus::kOk) return checked;
  RecordReader reader = RecordReader::AtPosition(patch_fd, start);
  return ReadAndWrite(reader, target_fd, fixed_size);
}

// Where a target that cannot grow ends: a block device's size. -1 for any
// other target, and for a device whose size cannot be had.
std::int64_t FixedSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
  std::uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) == 0) {
    return static_cast<std::int64_t>(size);
  }
  // Only positioned writes follow, so moving the offset costs nothing.
  return lseek(fd, 0, SEEK_END);
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// An address hint at which `offset` falls on a huge-page boundary, so that
// the kernel can map large page-cache folios with one TLB entry each: random
// records over a large target otherwise miss the TLB nearly every time.
void* Aligned(off_t offset, std::size_t size) {
  if (size < kHugePage) return nullptr;
  void* p = mmap(nullptr, size + kHugePage, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  munmap(p, size + kHugePage);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto skew = static_cast<std::uintptr_t>(offset) % kHugePage;
  std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage + skew;
  if (aligned >= at + kHugePage) aligned -= kHugePage;
  return reinterpret_cast<void*>(aligned);
}

class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) munmap(data_, size_);
  }

  // With `huge`, file offsets land on huge-page boundaries of the address.
  bool Map(int fd, off_t offset, std::size_t size, int protection, int flags,
           bool huge = true) {
    void* hint = huge ? Aligned(offset, size) : nullptr;
    void* p = mmap(hint, size, protection, flags, fd, offset);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
  }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  MappedRange range() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where the last byte a record can write ends.
constexpr std::int64_t kEndLimit =
    kOffsetLimit + static_cast<std::int64_t>(kMaxRecordBytes);

std::int64_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? page : 4096;
}

// The pages past the target's old end that records write, one bit each,
// noted while the list is checked so that growth can reserve just those. It
// covers [from, kEndLimit), where every record ends: at
// most 2 GiB / 4 KiB bits, 64 KiB, mapped so that only the parts with a bit
// set take memory.
class TouchedPages {
 public:
  // With `from` at kEndLimit or past it nothing is noted.
  TouchedPages(std::int64_t from, std::int64_t page_size)
      : from_(from), page_(page_size), first_page_(from / page_size) {
    if (from >= kEndLimit) return;
    const auto pages =
        static_cast<std::size_t>((kEndLimit - 1) / page_ - first_page_ + 1);
    size_ = (pages + 63) / 64 * sizeof(std::uint64_t);
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) bits_ = static_cast<std::uint64_t*>(p);
  }
  ~TouchedPages() {
    if (bits_ != nullptr) munmap(bits_, size_);
  }
  TouchedPages(const TouchedPages&) = delete;
  TouchedPages& operator=(const TouchedPages&) = delete;

  // False when the bits could not be had: every page counts as touched.
  bool ok() const { return bits_ != nullptr; }

  // A record writes at most 255 bytes, so into at most two pages.
  void Note(const Record& record) {
    const std::int64_t end = record.End();
    if (end <= from_ || bits_ == nullptr || record.Count() == 0) return;
    Set(std::max<std::int64_t>(record.Offset, from_) / page_);
    Set((end - 1) / page_);
  }

  // Whether a record writes into [lo, hi), from <= lo < hi <= the limit.
  bool Any(std::int64_t lo, std::int64_t hi) const {
    if (bits_ == nullptr) return true;
    auto k = static_cast<std::size_t>(lo / page_ - first_page_);
    const auto k_end =
        static_cast<std::size_t>((hi - 1) / page_ - first_page_ + 1);
    while (k < k_end) {
      if (k % 64 == 0 && k_end - k >= 64) {
        if (bits_[k / 64] != 0) return true;
        k += 64;
      } else {
        if (((bits_[k / 64] >> (k % 64)) & 1) != 0) return true;
        ++k;
      }
    }
    return false;
  }

 private:
  void Set(std::int64_t page) {
    const auto k = static_cast<std::size_t>(page - first_page_);
    bits_[k / 64] |= std::uint64_t{1} << (k % 64);
  }

  std::int64_t from_;
  std::int64_t page_;
  std::int64_t first_page_;
  std::uint64_t* bits_ = nullptr;
  std::size_t size_ = 0;
};

struct ScanWork {
  const std::uint8_t* list;
  std::size_t len;
  TouchedPages* touched;
  ListSummary summary;
};

void Scan(void* context) {
  auto* work = static_cast<ScanWork*>(context);
  TouchedPages* touched = work->touched;
  work->summary = ScanRecordsWith(
      work->list, work->len, [touched](const Record& r) { touched->Note(r); });
}

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
         (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Short copies and fills as a few overlapping word moves. A call into the C
// library per record costs more than the move itself, and every store it
// makes (even a return address) queues behind the target's cache misses.

// Copies n bytes, kWidth <= n <= 2 * kWidth, as two fixed-size moves that
// may overlap; the compiler turns each into a register load and store.
template <std::size_t kWidth>
void CopyHeadAndTail(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  std::uint8_t head[kWidth];
  std::uint8_t tail[kWidth];
  std::memcpy(head, from, kWidth);
  std::memcpy(tail, from + n - kWidth, kWidth);
  std::memcpy(to, head, kWidth);
  std::memcpy(to + n - kWidth, tail, kWidth);
}

void CopyShort(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    CopyHeadAndTail<16>(to, from, n);
  } else if (n >= 8) {
    CopyHeadAndTail<8>(to, from, n);
  } else if (n >= 4) {
    CopyHeadAndTail<4>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

void FillShort(std::uint8_t* to, std::uint8_t value, std::size_t n) {
  if (n > 32) {
    std::memset(to, value, n);
    return;
  }
  const std::uint64_t word = 0x0101010101010101u * value;
  if (n >= 16) {
    std::memcpy(to, &word, 8);
    std::memcpy(to + 8, &word, 8);
    std::memcpy(to + n - 16, &word, 8);
    std::memcpy(to + n - 8, &word, 8);
  } else if (n >= 8) {
    std::memcpy(to, &word, 8);
    std::memcpy(to + n - 8, &word, 8);
  } else if (n >= 4) {
    const auto half = static_cast<std::uint32_t>(word);
    std::memcpy(to, &half, 4);
    std::memcpy(to + n - 4, &half, 4);
  } else if (n > 0) {
    to[0] = value;
    to[n / 2] = value;
    to[n - 1] = value;
  }
}

// How many records ahead the copy loop announces its destinations: enough
// for the cache misses of random records to overlap.
constexpr std::size_t kPrefetchDistance = 32;

// Announces where the record at `pos` starts writing, if that is inside
// [lo, hi), and steps `pos` to the next record. Only for prefetching: nothing
// is written on its word.
void PrefetchRecord(const std::uint8_t* list, std::uint8_t* target,
                    std::int64_t base, std::int64_t lo, std::int64_t hi,
                    std::size_t* pos) {
  const std::uint8_t* p = list + *pos;
  const std::int64_t offset = static_cast<std::int32_t>(Load32(p));
  *pos += p[4] != 0 ? kLiteralHeadSize + p[4] : kFillRecordSize;
  if (offset >= lo && offset < hi)
    __builtin_prefetch(target + (offset - base), 1);
}

bool CanPrefetch(std::size_t len, std::size_t pos) {
  return pos < len && len - pos >= kFillRecordSize;
}

// Record list in memory, target mapped from file position `base`, covering
// [base, end); this copy writes only the bytes that fall in [lo, hi), so that
// parts of the target can be written side by side, each still in list order.
// The list was checked before, but it is a file that another process may
// change meanwhile; a record that no longer fits the list or the mapping is
// taken as a patch that could not be read, never written out of bounds.
// Records are decoded here rather than through ParseRecord: this is the loop
// that runs once per record of the largest patches.
struct CopyWork {
  const std::uint8_t* list;
  std::size_t len;
  std::uint8_t* target;
  std::int64_t base;
  std::int64_t end;
  std::int64_t lo;
  std::int64_t hi;
  ApplyStatus status;
};

void Copy(void* context) {
  auto* work = static_cast<CopyWork*>(context);
  const std::uint8_t* const list = work->list;
  const std::size_t len = work->len;
  std::uint8_t* const target = work->target;
  const std::int64_t base = work->base;
  const std::int64_t end = work->end;
  const std::int64_t lo = work->lo;
  const std::int64_t hi = work->hi;
  std::size_t ahead = 0;
  for (std::size_t i = 0; i < kPrefetchDistance && CanPrefetch(len, ahead);
       ++i) {
    PrefetchRecord(list, target, base, lo, hi, &ahead);
  }
  std::size_t pos = 0;
  work->status = ApplyStatus::kReadFailed;
  while (len - pos >= kOffsetFieldSize) {
    if (len - pos < kLiteralHeadSize) return;
    if (CanPrefetch(len, ahead))
      PrefetchRecord(list, target, base, lo, hi, &ahead);
    const std::uint8_t* p = list + pos;
    const std::int64_t offset = static_cast<std::int32_t>(Load32(p));
    const std::uint8_t size = p[4];
    std::size_t count;
    if (size != 0) {
      count = size;
      if (len - pos - kLiteralHeadSize < count) return;
      pos += kLiteralHeadSize + count;
    } else {
      if (len - pos < kFillRecordSize) return;
      count = p[6];
      pos += kFillRecordSize;
    }
    if (count == 0) {
      if (offset < 0) return;
      continue;
    }
    const std::int64_t record_end = offset + static_cast<std::int64_t>(count);
    if (offset < base || record_end > end) return;
    const std::int64_t from = std::max(offset, lo);
    const std::int64_t until = std::min(record_end, hi);
    if (from >= until) continue;
    std::uint8_t* to = target + (from - base);
    const auto n = static_cast<std::size_t>(until - from);
    if (size != 0) {
      CopyShort(to, p + kLiteralHeadSize + (from - offset), n);
    } else {
      FillShort(to, p[5], n);
    }
  }
  work->status = ApplyStatus::kOk;
}

struct WriteWork {
  const std::uint8_t* list;
  std::size_t len;
  int target_fd;
  std::int64_t fixed_size;
  ApplyStatus status;
};

void Write(void* context) {
  auto* work = static_cast<WriteWork*>(context);
  PositionedWriter writer(work->target_fd, work->fixed_size);
  std::size_t pos = 0;
  Record record;
  RecordStatus parsed;
  while ((parsed = ParseRecord(work->list + pos, work->len - pos, &record)) ==
         RecordStatus::kOk) {
    pos += record.EncodedSize();
    work->status = writer.Add(record);
    if (work->status != ApplyStatus::kOk) return;
  }
  work->status = writer.Flush();
  if (work->status == ApplyStatus::kOk && parsed != RecordStatus::kEnd) {
    work->status =
        ApplyStatus::kReadFailed;  // the patch changed after the check
  }
}

// Growth. The gap a record leaves past the old end reads as zeros and, where
// the file system has holes, costs nothing: only the units the copy will
// dirty are reserved ahead, so that a full disk still shows before the first
// byte is written. Reserving with FALLOC_FL_KEEP_SIZE leaves the size alone,
// and the size is set last by a call that never shrinks the file, so a
// refused growth has nothing of the target's to undo, and whatever another
// writer added meanwhile stays.

int Fallocate(int fd, int mode, off_t offset, off_t length) {
  int error;
  do {
    error = fallocate(fd, mode, offset, length) == 0 ? 0 : errno;
  } while (error == EINTR);
  return error;
}

// The file system or the kernel has no such reservation (ramfs, some FUSE
// and network file systems, ext4 files without extents).
bool CannotReserve(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ||
         error == ENODEV;
}

// Gives back blocks reserved past the end. Truncating a file to its own size
// drops them (ext4, xfs, btrfs, tmpfs) and never shortens it: the size is
// read right before, so bytes another writer appended are kept, all but
// those of an append landing between the two calls.
void ReleaseReserved(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  while (ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
  }
}

// Sets the size to `size` unless the file is longer already. A one-byte
// fallocate does that atomically; ftruncate, where that is missing, would
// cut an append made since the fstat, so it is only the fallback.
bool Lengthen(int fd, off_t size) {
  const int error = Fallocate(fd, 0, size - 1, 1);
  if (!CannotReserve(error)) return error == 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_size >= size) return true;
  int result;
  while ((result = ftruncate(fd, size)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

// Reserves, in runs of adjacent units of `unit` bytes, the units past
// `size_before` that records write, then lengthens the target to
// `size_after`. Returns kWriteFailed when the file system refuses (full disk,
// file size limit), with what was reserved given back and the size as it is.
bool Grow(int fd, const TouchedPages& touched, off_t size_before,
          off_t size_after, std::int64_t unit) {
  auto refused = [fd] {
    ReleaseReserved(fd);
    return false;
  };
  auto touched_unit = [&](std::int64_t u) {
    return touched.Any(std::max<std::int64_t>(size_before, u * unit),
                       std::min<std::int64_t>(size_after, (u + 1) * unit));
  };
  const std::int64_t units_end = (size_after - 1) / unit + 1;
  for (std::int64_t u = size_before / unit; u < units_end;) {
    if (!touched_unit(u)) {
      ++u;
      continue;
    }
    std::int64_t u_end = u + 1;
    while (u_end < units_end && touched_unit(u_end)) ++u_end;
    const std::int64_t lo = std::max<std::int64_t>(size_before, u * unit);
    const std::int64_t hi = std::min<std::int64_t>(size_after, u_end * unit);
    const int error = Fallocate(fd, FALLOC_FL_KEEP_SIZE, lo, hi - lo);
    if (CannotReserve(error)) {
      // Nothing here can reserve ahead. Writing zeros into the touched units
      // instead would reserve nothing either on most such file systems (no
      // space limit on ramfs; a network or FUSE server reports a full disk
      // when the data is flushed, not when it is written), and would double
      // the writes, so the target is only lengthened: a full disk then shows
      // as a failed write while copying, like one that fills up meanwhile.
      break;
    }
    if (error != 0) return refused();
    u = u_end;
  }
  return Lengthen(fd, size_after) || refused();
}

ApplyStatus StatusAfter(Fault fault, ApplyStatus status) {
  switch (fault) {
    case Fault::kNone:
      return status;
    case Fault::kSource:
      return ApplyStatus::kReadFailed;
    case Fault::kDestination:
      return ApplyStatus::kWriteFailed;
  }
  return ApplyStatus::kReadFailed;
}

// A large list is copied by several threads, each writing its own range of
// the target: short scattered records each wait on a cache miss of their own,
// long ones on memory bandwidth, and cores side by side overlap both. Every
// thread reads the whole list (headers mostly; the data only for its range),
// so a small list stays on one thread.
constexpr std::size_t kMaxCopyParts = 4;
constexpr std::uint64_t kPartedRecords = std::uint64_t{1} << 16;
constexpr std::size_t kCopyThreadStack = std::size_t{256} << 10;

std::size_t PartsFor(const ListSummary& summary, const ApplyOptions& options) {
  if (options.copy_parts > 0)
    return std::min(options.copy_parts, kMaxCopyParts);
  if (summary.records() < kPartedRecords) return 1;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2) return 1;
  return std::min(kMaxCopyParts, static_cast<std::size_t>(cpus));
}

struct CopyPart {
  MappedRange source;
  MappedRange destination;
  CopyWork work;
  Fault fault;
};

void* RunCopyPart(void* context) {
  auto* part = static_cast<CopyPart*>(context);
  part->fault = RunGuarded(part->source, part->destination, Copy, &part->work);
  return nullptr;
}

// Copies the list into the mapped target in `parts` disjoint address ranges,
// one thread each; a part whose thread cannot be started runs here.
ApplyStatus CopyInParts(const Mapping& patch, const Mapping& target,
                        const std::uint8_t* list, std::size_t len,
                        std::int64_t base, std::int64_t end, std::size_t parts,
                        std::int64_t page_size) {
  CopyPart part[kMaxCopyParts];
  const std::int64_t span = end - base;
  auto boundary = [&](std::size_t i) {
    if (i == parts) return end;
    // Whole pages, so that no two threads fault on the same page.
    return base + span * static_cast<std::int64_t>(i) /
                      static_cast<std::int64_t>(parts) / page_size * page_size;
  };
  for (std::size_t i = 0; i < parts; ++i) {
    part[i] = {patch.range(),
               target.range(),
               {list, len, target.data(), base, end, boundary(i),
                boundary(i + 1), ApplyStatus::kOk},
               Fault::kNone};
  }
  pthread_t thread[kMaxCopyParts];
  bool started[kMaxCopyParts] = {};
  pthread_attr_t attr;
  if (parts > 1 && pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, kCopyThreadStack);
    for (std::size_t i = 1; i < parts; ++i) {
      started[i] =
          pthread_create(&thread[i], &attr, RunCopyPart, &part[i]) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  RunCopyPart(&part[0]);
  for (std::size_t i = 1; i < parts; ++i) {
    if (started[i]) {
      pthread_join(thread[i], nullptr);
    } else {
      RunCopyPart(&part[i]);
    }
  }
  ApplyStatus status = ApplyStatus::kOk;
  for (std::size_t i = 0; i < parts; ++i) {
    const ApplyStatus got = StatusAfter(part[i].fault, part[i].work.status);
    if (got == ApplyStatus::kWriteFailed) return got;
    if (got != ApplyStatus::kOk) status = got;
  }
  return status;
}

enum class MappedResult { kDone, kCannotMap };

// Applies a checked list to a regular target through a mapping; `touched`
// holds the pages it writes past `size_before`.
MappedResult ApplyThroughMapping(const Mapping& patch, const std::uint8_t* list,
                                 std::size_t len, const ListSummary& summary,
                                 int target_fd, off_t size_before,
                                 const TouchedPages& touched,
                                 const ApplyOptions& options,
                                 ApplyStatus* status) {
  *status = ApplyStatus::kOk;
  if (summary.lowest_offset < 0) return MappedResult::kDone;  // writes nothing
  const std::int64_t page_size = PageSize();
  const std::int64_t base = summary.lowest_offset / page_size * page_size;
  const std::int64_t end = summary.highest_end;
  // Large folios pay off when records touch most pages of a span of huge
  // pages. When they are sparse, each would dirty, and over a hole allocate,
  // megabytes around a few written bytes: fault single pages instead.
  const std::int64_t span = end - base;
  const bool dense =
      span >= static_cast<std::int64_t>(kHugePage) &&
      static_cast<std::int64_t>(summary.records()) * page_size >= span;
  const off_t size_after = summary.SizeAfter(size_before);
  if (size_after > size_before) {
    // Reserved in the unit the mapping allocates a hole in: with large
    // folios a page written dirties the huge page around it.
    if (!Grow(target_fd, touched, size_before, size_after,
              dense ? static_cast<std::int64_t>(kHugePage) : page_size)) {
      *status = ApplyStatus::kWriteFailed;
      return MappedResult::kDone;
    }
  }
  Mapping target;
  if (!target.Map(target_fd, static_cast<off_t>(base),
                  static_cast<std::size_t>(span), PROT_READ | PROT_WRITE,
                  MAP_SHARED, dense)) {
    return MappedResult::kCannotMap;
  }
  madvise(target.data(), target.size(), dense ? MADV_HUGEPAGE : MADV_RANDOM);
  if (options.on_mapped != nullptr)
    options.on_mapped(options.on_mapped_context);
  *status = CopyInParts(patch, target, list, len, base, end,
                        PartsFor(summary, options), page_size);
  return MappedResult::kDone;
}

}  // namespace

ApplyStatus ApplyRecordList(int patch_fd, int target_fd,
                            const ApplyOptions& options) {
  const std::int64_t fixed_size =
      options.fixed_size >= 0 ? options.fixed_size : FixedSize(target_fd);
  struct stat patch_stat;
  if (fstat(patch_fd, &patch_stat) != 0) return ApplyStatus::kReadFailed;
  if (!S_ISREG(patch_stat.st_mode)) {
    RecordReader reader = RecordReader::Stream(patch_fd);
    return ReadAndWrite(reader, target_fd, fixed_size);
  }
  const off_t start = lseek(patch_fd, 0, SEEK_CUR);
  if (start < 0) return ApplyStatus::kReadFailed;

  const off_t patch_size = patch_stat.st_size;
  Mapping patch;
  if (patch_size > start &&
      !patch.Map(patch_fd, 0, static_cast<std::size_t>(patch_size), PROT_READ,
                 MAP_SHARED)) {
    return CheckThenApplyUnmapped(patch_fd, start, target_fd, fixed_size);
  }
  const std::uint8_t* list =
      patch.data() == nullptr ? nullptr : patch.data() + start;
  const std::size_t len =
      patch_size > start ? static_cast<std::size_t>(patch_size - start) : 0;
  if (len > 0) madvise(patch.data(), patch.size(), MADV_SEQUENTIAL);
  const io::FaultScope bus_errors;
  if (!bus_errors.active())
    return CheckThenApplyUnmapped(patch_fd, start, target_fd, fixed_size);

  // A target to be mapped has the pages that records write past its end
  // noted while the list is checked, saving a pass over a long list.
  struct stat target_stat;
  const bool mapped = options.target_access == TargetAccess::kAuto &&
                      fstat(target_fd, &target_stat) == 0 &&
                      S_ISREG(target_stat.st_mode);
  TouchedPages touched(mapped ? target_stat.st_size : kEndLimit, PageSize());
  ScanWork scan{list, len, &touched, {}};
  if (RunGuarded(patch.range(), {}, Scan, &scan) != Fault::kNone) {
    return ApplyStatus::kReadFailed;
  }
  const ApplyStatus checked = StatusOf(scan.summary, fixed_size);
  if (checked != ApplyStatus::kOk) return checked;

  if (mapped) {
    ApplyStatus status;
    if (ApplyThroughMapping(patch, list, len, scan.summary, target_fd,
                            target_stat.st_size, touched, options,
                            &status) == MappedResult::kDone) {
      return status;
    }
  }
  WriteWork work{list, len, target_fd, fixed_size, ApplyStatus::kOk};
  const Fault fault = RunGuarded(patch.range(), {}, Write, &work);
  return StatusAfter(fault, work.status);
}

}  // namespace qev
