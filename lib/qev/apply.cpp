#include "qev/apply.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "qev/fallback_buffer.h"
#include "qev/format.h"
#include "qev/io.h"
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

ApplyResult Failed(ApplyStatus status, io::Error cause = {}) {
  return {status, cause};
}

// Joining adjacent records saves a system call per record on dense patches.
constexpr std::size_t kJoinedWriteLimit = std::size_t{256} << 10;

ApplyResult WriteAt(const io::File& target, const std::uint8_t* bytes,
                    std::size_t count, std::int64_t offset) {
  const io::Error error = target.WriteAt(bytes, count, offset);
  switch (error.code) {
    case io::Errc::kNone:
      return {};
    case io::Errc::kNotSeekable:
      return Failed(ApplyStatus::kSeekFailed, error);
    case io::Errc::kBadAddress:
      // The only memory handed to the write besides our own buffer is the
      // patch mapping: a fault there means the patch could not be read.
      return Failed(ApplyStatus::kReadFailed, error);
    default:
      return Failed(ApplyStatus::kWriteFailed, error);
  }
}

// Positioned writes, one per run of adjacent records. A failure is reported
// at the latest when the run it belongs to is written, before any later
// record is looked at, so faults still come in record order. A record past
// the end of a target that cannot grow (`fixed_size`, -1 for none) is
// refused whole, as a failed write.
class PositionedWriter {
 public:
  PositionedWriter(const io::File& target, std::int64_t fixed_size)
      : target_(target), fixed_size_(fixed_size) {}

  ApplyResult Add(const Record& record) {
    if (record.Offset < 0) {
      const ApplyResult flushed = Flush();
      return !flushed.ok() ? flushed : Failed(ApplyStatus::kNegativeOffset);
    }
    const std::size_t count = record.Count();
    if (count == 0) {
      // Writes nothing, but a target that cannot be positioned still fails.
      const ApplyResult flushed = Flush();
      if (!flushed.ok()) return flushed;
      const io::Error error = target_.Seek(record.Offset);
      return error ? Failed(ApplyStatus::kSeekFailed, error) : ApplyResult{};
    }
    if (fixed_size_ >= 0 && record.End() > fixed_size_) {
      const ApplyResult flushed = Flush();
      return !flushed.ok() ? flushed : Failed(ApplyStatus::kWriteFailed);
    }
    const bool adjacent =
        pending_ > 0 &&
        record.Offset == start_ + static_cast<std::int64_t>(pending_);
    if (!adjacent || pending_ + count > buf_.size()) {
      const ApplyResult flushed = Flush();
      if (!flushed.ok()) return flushed;
      start_ = record.Offset;
    }
    if (record.IsFill()) {
      std::memset(buf_.data() + pending_, record.data, count);
    } else {
      std::memcpy(buf_.data() + pending_, record.bytes, count);
    }
    pending_ += count;
    return {};
  }

  ApplyResult Flush() {
    if (pending_ == 0) return {};
    const std::size_t count = pending_;
    pending_ = 0;
    return WriteAt(target_, buf_.data(), count, start_);
  }

 private:
  // Short of memory, fewer records are joined per write.
  using Buffer = FallbackBuffer<kJoinedWriteLimit, std::size_t{4} << 10>;
  static_assert(Buffer::kMinSize >= kMaxRecordBytes);

  const io::File& target_;
  std::int64_t fixed_size_;
  Buffer buf_;
  std::int64_t start_ = 0;
  std::size_t pending_ = 0;
};

ApplyResult EndStatus(RecordStatus status, const RecordReader& reader) {
  if (reader.failed()) return Failed(ApplyStatus::kReadFailed, reader.error());
  return status == RecordStatus::kTruncated ? Failed(ApplyStatus::kTruncated)
                                            : ApplyResult{};
}

// Reads the list through the reader's buffer, writing each record as it comes.
ApplyResult ReadAndWrite(RecordReader& reader, const io::File& target,
                         std::int64_t fixed_size) {
  PositionedWriter writer(target, fixed_size);
  Record record;
  for (;;) {
    const RecordStatus status = reader.Next(&record);
    if (status != RecordStatus::kOk) {
      const ApplyResult flushed = writer.Flush();
      return !flushed.ok() ? flushed : EndStatus(status, reader);
    }
    const ApplyResult written = writer.Add(record);
    if (!written.ok()) return written;
  }
}

// What a checked list comes to before anything is written: its own fault, or
// a failed write when it reaches past the end of a target that cannot grow.
ApplyResult StatusOf(const ListSummary& summary, std::int64_t fixed_size) {
  switch (summary.status) {
    case ListStatus::kOk:
      return fixed_size >= 0 && summary.highest_end > fixed_size
                 ? Failed(ApplyStatus::kWriteFailed)
                 : ApplyResult{};
    case ListStatus::kTruncated:
      return Failed(ApplyStatus::kTruncated);
    case ListStatus::kNegativeOffset:
      return Failed(ApplyStatus::kNegativeOffset);
  }
  return Failed(ApplyStatus::kReadFailed);
}

// A patch in a regular file that could not be mapped: check it through the
// buffer, then read it again and apply it.
ApplyResult CheckThenApplyUnmapped(const io::File& patch, std::int64_t start,
                                   const io::File& target,
                                   std::int64_t fixed_size) {
  ListSummary summary;
  io::Error error;
  if (!ScanRecordFile(patch, start, &summary, &error))
    return Failed(ApplyStatus::kReadFailed, error);
  const ApplyResult checked = StatusOf(summary, fixed_size);
  if (!checked.ok()) return checked;
  RecordReader reader = RecordReader::AtPosition(patch, start);
  return ReadAndWrite(reader, target, fixed_size);
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Where the last byte a record can write ends.
constexpr std::int64_t kEndLimit =
    kOffsetLimit + static_cast<std::int64_t>(kMaxRecordBytes);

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
    io::Result<io::Mapping> memory =
        io::Mapping::Anonymous((pages + 63) / 64 * sizeof(std::uint64_t));
    if (!memory.ok()) return;
    memory_ = std::move(memory.value);
    bits_ = reinterpret_cast<std::uint64_t*>(memory_.data());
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
  io::Mapping memory_;
  std::uint64_t* bits_ = nullptr;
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
  const std::int64_t offset = DecodeOffset(p);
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
    const std::int64_t offset = DecodeOffset(p);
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
  const io::File* target;
  std::int64_t fixed_size;
  ApplyResult result;
};

void Write(void* context) {
  auto* work = static_cast<WriteWork*>(context);
  PositionedWriter writer(*work->target, work->fixed_size);
  std::size_t pos = 0;
  Record record;
  RecordStatus parsed;
  while ((parsed = ParseRecord(work->list + pos, work->len - pos, &record)) ==
         RecordStatus::kOk) {
    pos += record.EncodedSize();
    work->result = writer.Add(record);
    if (!work->result.ok()) return;
  }
  work->result = writer.Flush();
  if (work->result.ok() && parsed != RecordStatus::kEnd) {
    // The patch changed after the check.
    work->result = Failed(ApplyStatus::kReadFailed);
  }
}

// Growth. The gap a record leaves past the old end reads as zeros and, where
// the file system has holes, costs nothing: only the units the copy will
// dirty are reserved ahead, so that a full disk still shows before the first
// byte is written. Reserving leaves the size alone, and the size is set last
// by a call that never shrinks the file, so a refused growth has nothing of
// the target's to undo, and whatever another writer added meanwhile stays.

// Reserves, in runs of adjacent units of `unit` bytes, the units past
// `size_before` that records write, then lengthens the target to
// `size_after`. Returns why the file system refused (full disk, file size
// limit), with what was reserved given back and the size as it is.
io::Error Grow(const io::File& target, const TouchedPages& touched,
               std::int64_t size_before, std::int64_t size_after,
               std::int64_t unit) {
  auto refused = [&target](io::Error error) {
    target.ReleaseReserved();
    return error;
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
    const io::Error error = target.Reserve(lo, hi - lo);
    if (error.code == io::Errc::kUnsupported) {
      // Nothing here can reserve ahead. Writing zeros into the touched units
      // instead would reserve nothing either on most such file systems (no
      // space limit on ramfs; a network or FUSE server reports a full disk
      // when the data is flushed, not when it is written), and would double
      // the writes, so the target is only lengthened: a full disk then shows
      // as a failed write while copying, like one that fills up meanwhile.
      break;
    }
    if (error) return refused(error);
    u = u_end;
  }
  const io::Error error = target.Lengthen(size_after);
  return error ? refused(error) : io::Error{};
}

ApplyResult ResultAfter(Fault fault, ApplyResult result) {
  switch (fault) {
    case Fault::kNone:
      return result;
    case Fault::kSource:
      return Failed(ApplyStatus::kReadFailed);
    case Fault::kDestination:
      return Failed(ApplyStatus::kWriteFailed);
  }
  return Failed(ApplyStatus::kReadFailed);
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
  return std::min<std::size_t>(kMaxCopyParts, io::ProcessorCount());
}

struct CopyPart {
  MappedRange source;
  MappedRange destination;
  CopyWork work;
  Fault fault;
};

void RunCopyPart(void* context) {
  auto* part = static_cast<CopyPart*>(context);
  part->fault = RunGuarded(part->source, part->destination, Copy, &part->work);
}

MappedRange RangeOf(const io::Mapping& mapping) {
  return {mapping.data(), mapping.size()};
}

// Copies the list into the mapped target in `parts` disjoint address ranges,
// one thread each.
ApplyResult CopyInParts(const io::Mapping& patch, const io::Mapping& target,
                        const std::uint8_t* list, std::size_t len,
                        std::int64_t base, std::int64_t end, std::size_t parts,
                        std::int64_t page_size) {
  CopyPart part[kMaxCopyParts];
  void* contexts[kMaxCopyParts];
  const std::int64_t span = end - base;
  auto boundary = [&](std::size_t i) {
    if (i == parts) return end;
    // Whole pages, so that no two threads fault on the same page.
    return base + span * static_cast<std::int64_t>(i) /
                      static_cast<std::int64_t>(parts) / page_size * page_size;
  };
  for (std::size_t i = 0; i < parts; ++i) {
    part[i] = {RangeOf(patch),
               RangeOf(target),
               {list, len, target.data(), base, end, boundary(i),
                boundary(i + 1), ApplyStatus::kOk},
               Fault::kNone};
    contexts[i] = &part[i];
  }
  io::RunParallel(RunCopyPart, contexts, parts, kCopyThreadStack);
  ApplyResult result;
  for (std::size_t i = 0; i < parts; ++i) {
    const ApplyResult got =
        ResultAfter(part[i].fault, Failed(part[i].work.status));
    if (got.status == ApplyStatus::kWriteFailed) return got;
    if (!got.ok()) result = got;
  }
  return result;
}

enum class MappedResult { kDone, kCannotMap };

// Applies a checked list to a regular target through a mapping; `touched`
// holds the pages it writes past `size_before`.
MappedResult ApplyThroughMapping(
    const io::Mapping& patch, const std::uint8_t* list, std::size_t len,
    const ListSummary& summary, const io::File& target,
    std::int64_t size_before, const TouchedPages& touched,
    const ApplyOptions& options, ApplyResult* result) {
  *result = {};
  if (summary.lowest_offset < 0) return MappedResult::kDone;  // writes nothing
  const std::int64_t page_size = io::PageSize();
  const std::int64_t granularity = io::AllocationGranularity();
  const std::int64_t base = summary.lowest_offset / granularity * granularity;
  const std::int64_t end = summary.highest_end;
  // Large folios pay off when records touch most pages of a span of huge
  // pages. When they are sparse, each would dirty, and over a hole allocate,
  // megabytes around a few written bytes: fault single pages instead.
  const std::int64_t span = end - base;
  const bool dense =
      span >= static_cast<std::int64_t>(kHugePage) &&
      static_cast<std::int64_t>(summary.records()) * page_size >= span;
  const std::int64_t size_after = summary.SizeAfter(size_before);
  if (size_after > size_before) {
    // Reserved in the unit the mapping allocates a hole in: with large
    // folios a page written dirties the huge page around it.
    const io::Error error =
        Grow(target, touched, size_before, size_after,
             dense ? static_cast<std::int64_t>(kHugePage) : page_size);
    if (error) {
      *result = Failed(ApplyStatus::kWriteFailed, error);
      return MappedResult::kDone;
    }
  }
  io::Result<io::Mapping> mapped =
      io::Mapping::Map(target, base, static_cast<std::size_t>(span), true,
                       dense ? io::MapUse::kDense : io::MapUse::kRandom);
  if (!mapped.ok()) return MappedResult::kCannotMap;
  if (options.on_mapped != nullptr)
    options.on_mapped(options.on_mapped_context);
  *result = CopyInParts(patch, mapped.value, list, len, base, end,
                        PartsFor(summary, options), page_size);
  return MappedResult::kDone;
}

// The list of a patch that is no regular file, read as it comes: from
// `start` where the patch can be positioned, else from where it stands.
ApplyResult ApplyStream(const io::File& patch, std::int64_t start,
                        const io::File& target, std::int64_t fixed_size) {
  const io::Error error = patch.Seek(start);
  if (error && error.code != io::Errc::kNotSeekable)
    return Failed(ApplyStatus::kReadFailed, error);
  RecordReader reader = RecordReader::Stream(patch);
  return ReadAndWrite(reader, target, fixed_size);
}

}  // namespace

ApplyResult ApplyRecordList(const io::File& patch, std::int64_t start,
                            const io::File& target,
                            const ApplyOptions& options) {
  // No file has a place before its start.
  if (start < 0) return Failed(ApplyStatus::kReadFailed, {io::Errc::kInvalid, 0});
  const io::Result<io::FileInfo> target_info = target.Info();
  std::int64_t fixed_size = options.fixed_size;
  if (fixed_size < 0 && target_info.ok() &&
      target_info.value.kind == io::FileKind::kBlockDevice) {
    fixed_size = target_info.value.size;
  }
  const io::Result<io::FileInfo> patch_info = patch.Info();
  if (!patch_info.ok())
    return Failed(ApplyStatus::kReadFailed, patch_info.error);
  if (patch_info.value.kind != io::FileKind::kRegular)
    return ApplyStream(patch, start, target, fixed_size);

  const std::int64_t patch_size = patch_info.value.size;
  io::Mapping mapping;
  if (patch_size > start) {
    io::Result<io::Mapping> mapped =
        io::Mapping::Map(patch, 0, static_cast<std::size_t>(patch_size), false,
                         io::MapUse::kSequential);
    if (!mapped.ok())
      return CheckThenApplyUnmapped(patch, start, target, fixed_size);
    mapping = std::move(mapped.value);
  }
  const std::uint8_t* list =
      mapping.data() == nullptr ? nullptr : mapping.data() + start;
  const std::size_t len =
      patch_size > start ? static_cast<std::size_t>(patch_size - start) : 0;
  const io::FaultScope faults;
  if (!faults.active())
    return CheckThenApplyUnmapped(patch, start, target, fixed_size);

  // A target to be mapped has the pages that records write past its end
  // noted while the list is checked, saving a pass over a long list.
  const bool mapped = options.target_access == TargetAccess::kAuto &&
                      target_info.ok() &&
                      target_info.value.kind == io::FileKind::kRegular;
  const std::int64_t target_size = mapped ? target_info.value.size : 0;
  TouchedPages touched(mapped ? target_size : kEndLimit, io::PageSize());
  ScanWork scan{list, len, &touched, {}};
  if (RunGuarded(RangeOf(mapping), {}, Scan, &scan) != Fault::kNone) {
    return Failed(ApplyStatus::kReadFailed);
  }
  const ApplyResult checked = StatusOf(scan.summary, fixed_size);
  if (!checked.ok()) return checked;

  if (mapped) {
    ApplyResult result;
    if (ApplyThroughMapping(mapping, list, len, scan.summary, target,
                            target_size, touched, options,
                            &result) == MappedResult::kDone) {
      return result;
    }
  }
  WriteWork work{list, len, &target, fixed_size, {}};
  const Fault fault = RunGuarded(RangeOf(mapping), {}, Write, &work);
  return ResultAfter(fault, work.result);
}

}  // namespace qev
