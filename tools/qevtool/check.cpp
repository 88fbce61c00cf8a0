// qevtool check: does a target already hold everything a patch writes?
//
// Records overlap and later ones win, so the byte a patch leaves at a
// position is the one its last record covering that position writes. Walking
// the records from last to first, the first record to reach a position is
// that writer: a bitmap marks the positions already reached, and each record
// is compared with the target on the positions it is first to reach. A record
// is then done when it has been walked, so nothing is kept per record.
//
// A first pass cuts the record list into chunks of about 256 KiB and notes
// which 8 MiB stretches of the target each writes to. The target is then
// walked a 64 MiB range at a time, each range in one of two ways, whichever
// costs less:
// - the whole range at once, with a bitmap of 8 MiB, reading the target
//   1 MiB at a time while records come close together and only what a
//   record needs when they do not: for records in order, and for patches
//   much larger than the range;
// - 8 MiB at a time, the target's bytes read whole first, walking each
//   stretch's chunks: for records in no order, which would otherwise cost a
//   read each.
// Each walk reads only the chunks that write into it, last to first, and
// each chunk backwards. A patch whose records rise through the target (as
// create writes them) is so read about once more in all. One whose records
// jump about would be read once per stretch: its records are first copied
// into a scratch file, sorted into buckets of 1 MiB of target, and each
// bucket is walked against its target bytes held whole. Memory stays at
// about 10 MiB whatever the sizes.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_util.h"
#include "fingerprint_check.h"
#include "patch_input.h"
#include "progress.h"
#include "report.h"

namespace qevtool {
namespace {

// Target positions a whole-range walk covers, one bit each: 8 MiB.
constexpr std::int64_t kRangeBytes = std::int64_t{64} << 20;
// Target positions a stretch walk covers, read whole: 8 MiB, and a bitmap of
// 1 MiB.
constexpr std::int64_t kStretchBytes = std::int64_t{8} << 20;
constexpr std::int64_t kStretchesPerRange = kRangeBytes / kStretchBytes;
// Records write below 2^31 + 255: at most this many stretches, one bit each
// in a chunk's mask.
constexpr std::size_t kMaskWords = 5;
static_assert((qev::kOffsetLimit +
               static_cast<std::int64_t>(qev::kMaxRecordBytes)) /
                          kStretchBytes +
                      1 <=
                  static_cast<std::int64_t>(64 * kMaskWords),
              "a chunk's mask must cover every target");
static_assert(64 % kStretchesPerRange == 0,
              "a range's stretches must share one word of a mask");
constexpr std::size_t kMaxRanges =
    (64 * kMaskWords + kStretchesPerRange - 1) / kStretchesPerRange;
// Patch bytes read and walked backwards at a time.
constexpr std::int64_t kChunkBytes = std::int64_t{256} << 10;
constexpr std::size_t kChunkBuffer =
    static_cast<std::size_t>(kChunkBytes) + qev::kMaxRecordSize;
// At most this many chunks: longer ones are walked in pieces of
// kChunkBytes, found again when needed.
constexpr std::size_t kMaxChunks = 1024;
// Target window: 1 MiB read at a time while records come close together,
// only the bytes asked for (with some slack) when they do not.
constexpr std::size_t kWindowMin = 512;
constexpr std::size_t kWindowMax = std::size_t{1} << 20;
// What one read costs beside its bytes, in bytes copied: records closer than
// this on average are cheaper to read as one window.
constexpr std::int64_t kReadCost = std::int64_t{8} << 10;
// Sorting by where records write: into buckets of 1 MiB of target, whose
// bytes and bitmap then stay in the processor's caches. A block of records of
// one bucket in the scratch file is the position of the bucket's block
// before it (-1 for none), the payload's length, then each record as the
// patch has it behind its index. A block buffer for each of up to 2049
// buckets: 8 MiB.
constexpr std::int64_t kBucketBytes = std::int64_t{1} << 20;
constexpr std::size_t kBlockHead = sizeof(std::int64_t) + sizeof(std::uint32_t);
constexpr std::size_t kBlockBytes = std::size_t{4} << 10;  // payload
constexpr std::size_t kEntryHead = sizeof(std::uint64_t);
static_assert(kBlockHead + kBlockBytes <= kChunkBuffer,
              "a block is read into the chunk buffer");

struct CheckOptions {
  std::string target;
  std::string patch;
};

// Where a record and the target disagree, for -v: the first differing
// position of a run of positions the record is the last to write.
struct Difference {
  std::int64_t offset;
  std::uint64_t record;
  std::uint8_t want;
  int have;               // -1 past the target's end
  std::size_t run;        // positions in the run
  std::size_t differing;  // of those, ones that differ
};
constexpr std::size_t kShownDifferences = 10;

struct Tally {
  std::uint64_t covered_bytes = 0;    // positions the patch writes
  std::uint64_t differing_bytes = 0;  // of those, ones the target lacks
  std::uint64_t differing_records = 0;
  std::int64_t first_difference = -1;
  bool keep_differences = false;
  std::vector<Difference> differences;  // the lowest, in order of offset
};

// A stretch of the record list: its records start at `position` and run to
// the next chunk's position.
struct Chunk {
  std::int64_t position;  // in the patch file
  std::uint64_t first_index;
  std::uint64_t stretches[kMaskWords];  // bit s: a record writes into s
};

// The target's bytes: read through a window that follows the records, or
// held whole for a stretch.
class TargetWindow {
 public:
  TargetWindow(const qev::io::File& target, std::int64_t size)
      : target_(target), size_(size) {}

  // Why the last load that failed did.
  const qev::io::Error& error() const { return error_; }

  // Forgets what is loaded; later loads go into `buffer` (kWindowMax bytes)
  // and stay inside [begin, end).
  void Follow(std::int64_t begin, std::int64_t end, std::uint8_t* buffer) {
    buf_ = buffer;
    limit_begin_ = begin;
    limit_end_ = end;
    have_ = 0;
    held_ = false;
  }

  // Reads [begin, end) into `buffer` (end - begin bytes), for Get to serve
  // from. Returns false when the target cannot be read.
  bool Hold(std::int64_t begin, std::int64_t end, std::uint8_t* buffer) {
    buf_ = buffer;
    held_ = true;
    start_ = begin;
    have_ = 0;
    if (begin >= size_) return true;
    const qev::io::Result<std::size_t> got = target_.ReadAt(
        buf_, static_cast<std::size_t>(std::min(end, size_) - begin), begin);
    if (!got.ok()) {
      error_ = got.error;
      return false;
    }
    // Short when the target shrank since it was measured: the rest is
    // missing.
    have_ = got.value;
    return true;
  }

  // Points `*bytes` at the target's bytes from `begin` on, of which
  // `*available` exist (at most end - begin; fewer past the end of the
  // target). Returns false when the target cannot be read.
  bool Get(std::int64_t begin, std::int64_t end, const std::uint8_t** bytes,
           std::size_t* available) {
    // The mean distance between requests, weighing the last ones most.
    const std::int64_t gap = std::min(std::abs(begin - last_), kRangeBytes);
    mean_gap_ += (gap - mean_gap_) / 8;
    last_ = begin;
    const std::int64_t want_end = std::min(end, size_);
    if (begin >= want_end) {
      *available = 0;
      return true;
    }
    if (!held_ && (begin < start_ ||
                   want_end > start_ + static_cast<std::int64_t>(have_))) {
      if (!Load(begin, want_end)) return false;
    }
    *bytes = buf_ + (begin - start_);
    const std::int64_t loaded_end = start_ + static_cast<std::int64_t>(have_);
    *available = static_cast<std::size_t>(
        std::max<std::int64_t>(0, std::min(want_end, loaded_end) - begin));
    return true;
  }

 private:
  bool Load(std::int64_t begin, std::int64_t end) {
    const auto load = static_cast<std::int64_t>(
        mean_gap_ < kReadCost ? kWindowMax : kWindowMin);
    // Walking backwards, the next records lie below this one: end the window
    // here. Otherwise start it here.
    std::int64_t from = begin;
    if (have_ > 0 && begin < start_) from = std::max(end - load, limit_begin_);
    from = std::min(from, begin);
    const std::int64_t to =
        std::max(end, std::min({from + load, limit_end_, size_}));
    const qev::io::Result<std::size_t> got =
        target_.ReadAt(buf_, static_cast<std::size_t>(to - from), from);
    if (!got.ok()) {
      error_ = got.error;
      return false;
    }
    start_ = from;
    have_ = got.value;
    return true;
  }

  const qev::io::File& target_;
  qev::io::Error error_;
  std::int64_t size_;
  std::uint8_t* buf_ = nullptr;
  bool held_ = false;
  std::int64_t limit_begin_ = 0;
  std::int64_t limit_end_ = 0;
  std::int64_t start_ = 0;  // target position of buf_[0]
  std::size_t have_ = 0;    // bytes loaded
  std::int64_t last_ = 0;   // the last request's start
  std::int64_t mean_gap_ = 0;
};

class Checker {
 public:
  Checker(const PatchInput& patch, const qev::io::File& target,
          std::int64_t target_size, const qev::ListSummary& summary,
          Progress* progress)
      : patch_(patch),
        progress_(progress),
        window_(target, target_size),
        target_size_(target_size),
        base_(summary.lowest_offset),
        end_(summary.highest_end),
        chunk_(new std::uint8_t[kChunkBuffer]) {}

  // Why Run could not read a file.
  const qev::io::Error& read_error() const {
    return read_error_ ? read_error_ : window_.error();
  }

  // Returns false when a file cannot be read; read_error() says why.
  bool Run(Tally* tally) {
    tally_ = tally;
    if (base_ < 0) return true;  // no record writes a byte
    if (!Index()) return false;
    const std::int64_t span = end_ - base_;
    const auto ranges =
        static_cast<std::size_t>((span + kRangeBytes - 1) / kRangeBytes);
    // Progress counts patch bytes read: the index pass, then every walk over
    // the chunks that write to it, or the pass sorting the records and the
    // walks over what it wrote.
    std::uint64_t walked = 0;
    std::int64_t cost = 0;
    std::int64_t sorted_cost =
        3 * (list_end_ - static_cast<std::int64_t>(qev::kHeaderSize));
    for (std::size_t r = 0; r < ranges; ++r) {
      std::uint64_t stretches = 0;
      const Costs costs = CostOf(r, &stretches);
      by_stretch_[r] = costs.by_stretch < costs.whole;
      walked += static_cast<std::uint64_t>(by_stretch_[r] ? costs.stretch_reads
                                                          : costs.whole_reads);
      cost += std::min(costs.whole, costs.by_stretch);
      sorted_cost += costs.by_stretch - costs.stretch_reads;
    }
    progress_->SetTotal(read_ + walked);
    // Records in no order over many stretches would have every stretch walk
    // the whole patch: sorting them into buckets first reads it twice in all.
    // Where no scratch file can be had, the walks go on without it.
    std::vector<std::int64_t> last_blocks;
    qev::io::File sorted;
    if (sorted_cost < cost) {
      std::string ignored;
      sorted = OpenScratchFile(&ignored);
      bool wrote = false;
      if (sorted.valid() && !Sort(sorted, &last_blocks, &wrote)) {
        return false;
      }
      if (!wrote) sorted = qev::io::File();
    }
    // A whole-range walk's bitmap, or a stretch's bytes, or a bucket's
    // bitmap; a window, or a stretch's bitmap, or a bucket's bytes.
    const std::int64_t large_words =
        sorted.valid() ? kBucketBytes / 64
                       : std::max(std::min(span, kRangeBytes) / 64,
                                  std::min(span, kStretchBytes) / 8);
    large_.reset(new std::uint64_t[static_cast<std::size_t>(large_words + 1)]);
    small_.reset(new std::uint64_t[kWindowMax / 8]);
    static_assert(kBucketBytes <= static_cast<std::int64_t>(kWindowMax),
                  "a bucket's bytes are held in the window's buffer");
    if (sorted.valid()) {
      for (std::size_t s = 0; s < last_blocks.size(); ++s) {
        if (last_blocks[s] >= 0 && !WalkSorted(sorted, s, last_blocks[s]))
          return false;
      }
      return true;
    }
    for (std::size_t r = 0; r < ranges; ++r) {
      if (!CheckRange(r)) return false;
    }
    return true;
  }

 private:
  // What walking range `r` costs, in bytes read (a read counts as
  // kReadCost more).
  struct Costs {
    std::int64_t whole = 0;
    std::int64_t by_stretch = 0;
    std::int64_t whole_reads = 0;  // of them, patch bytes
    std::int64_t stretch_reads = 0;
  };

  // Cuts the record list into chunks, notes the stretches each writes to
  // and, per range, how often a record lies far from the one before it.
  bool Index() {
    // A patch over 256 MiB gets longer chunks, walked in pieces.
    const std::int64_t chunk_bytes = std::max<std::int64_t>(
        kChunkBytes, patch_.size / static_cast<std::int64_t>(kMaxChunks) + 1);
    chunks_.clear();
    list_end_ = 0;
    std::int64_t last[kMaxRanges] = {};
    std::fill(std::begin(jumps_), std::end(jumps_), 0);
    return ForEachRecord(
        patch_,
        [&](const qev::Record& r, std::uint64_t index, std::uint64_t at) {
          const auto position = static_cast<std::int64_t>(at);
          if (chunks_.empty() ||
              position - chunks_.back().position >= chunk_bytes) {
            chunks_.push_back({position, index, {}});
          }
          list_end_ = position + static_cast<std::int64_t>(r.EncodedSize());
          read_ += r.EncodedSize();
          progress_->Update(read_);
          if (r.Count() == 0) return;
          // A record outside [base_, end_) (the patch changed since it was
          // scanned) is clamped in.
          const std::size_t first = Stretch(r.Offset);
          const std::size_t last_stretch = Stretch(r.End() - 1);
          for (std::size_t s = first; s <= last_stretch; ++s) {
            chunks_.back().stretches[s / 64] |= std::uint64_t{1} << (s % 64);
            const std::size_t range = s / kStretchesPerRange;
            if (s == first || range != first / kStretchesPerRange) {
              if (std::abs(r.Offset - last[range]) > kReadCost) ++jumps_[range];
              last[range] = r.Offset;
            }
          }
        },
        &read_error_);
  }

  // The bucket of position `at`, clamped like Stretch.
  std::size_t Bucket(std::int64_t at) const {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        (at - base_) / kBucketBytes, 0, (end_ - 1 - base_) / kBucketBytes));
  }

  std::size_t Stretch(std::int64_t at) const {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        (at - base_) / kStretchBytes, 0, 64 * kMaskWords - 1));
  }

  static bool Writes(const Chunk& c, std::size_t word, std::uint64_t mask) {
    return (c.stretches[word] & mask) != 0;
  }

  std::int64_t ChunkEnd(std::size_t c) const {
    return c + 1 < chunks_.size() ? chunks_[c + 1].position : list_end_;
  }

  Costs CostOf(std::size_t r, std::uint64_t* stretches) const {
    const std::size_t word = r * kStretchesPerRange / 64;
    const unsigned shift = r * kStretchesPerRange % 64;
    const std::uint64_t mask = ((std::uint64_t{1} << kStretchesPerRange) - 1)
                               << shift;
    Costs costs;
    *stretches = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::uint64_t hit = chunks_[c].stretches[word] & mask;
      if (hit == 0) continue;
      const std::int64_t bytes = ChunkEnd(c) - chunks_[c].position;
      costs.whole_reads += bytes;
      costs.stretch_reads += bytes * __builtin_popcountll(hit);
      *stretches |= hit >> shift;
    }
    costs.whole = costs.whole_reads;
    costs.by_stretch = costs.stretch_reads;
    costs.whole += jumps_[r] * kReadCost;
    for (std::size_t s = 0; s < kStretchesPerRange; ++s) {
      if ((*stretches >> s & 1) == 0) continue;
      const std::int64_t begin = StretchBegin(r * kStretchesPerRange + s);
      costs.by_stretch += std::clamp<std::int64_t>(
          std::min(begin + kStretchBytes, target_size_) - begin, 0,
          kStretchBytes);
    }
    return costs;
  }

  std::int64_t StretchBegin(std::size_t s) const {
    return base_ + static_cast<std::int64_t>(s) * kStretchBytes;
  }

  // Compares every position of range `r` that the patch writes.
  bool CheckRange(std::size_t r) {
    std::uint64_t stretches = 0;
    CostOf(r, &stretches);
    if (stretches == 0) return true;
    const std::size_t word = r * kStretchesPerRange / 64;
    const unsigned shift = r * kStretchesPerRange % 64;
    auto* small = reinterpret_cast<std::uint8_t*>(small_.get());
    if (!by_stretch_[r]) {
      const std::int64_t lo = StretchBegin(r * kStretchesPerRange);
      const std::int64_t hi = std::min(lo + kRangeBytes, end_);
      window_.Follow(lo, hi, small);
      return Walk(lo, hi, word, stretches << shift, large_.get());
    }
    for (std::size_t s = 0; s < kStretchesPerRange; ++s) {
      if ((stretches >> s & 1) == 0) continue;
      const std::int64_t lo = StretchBegin(r * kStretchesPerRange + s);
      const std::int64_t hi = std::min(lo + kStretchBytes, end_);
      if (!window_.Hold(lo, hi, reinterpret_cast<std::uint8_t*>(large_.get())))
        return false;
      if (!Walk(lo, hi, word, std::uint64_t{1} << (shift + s), small_.get()))
        return false;
    }
    return true;
  }

  // Compares every position of [lo, hi) that the patch writes, walking the
  // chunks whose mask word `word` meets `mask`; `bits` holds a bit for each
  // position.
  bool Walk(std::int64_t lo, std::int64_t hi, std::size_t word,
            std::uint64_t mask, std::uint64_t* bits) {
    Begin(lo, hi, bits);
    for (std::size_t c = chunks_.size(); c-- > 0;) {
      if (!Writes(chunks_[c], word, mask)) continue;
      if (!WalkBack(chunks_[c].position, ChunkEnd(c), chunks_[c].first_index))
        return false;
      read_ += static_cast<std::uint64_t>(ChunkEnd(c) - chunks_[c].position);
      progress_->Update(read_);
    }
    return true;
  }

  // Copies every record that writes a byte into `fd`, in chains of blocks,
  // one chain per bucket; `*last_blocks` gets where each chain ends (-1
  // for none). Sets `*wrote` once all is written; a write that fails (a
  // full disk) leaves it false. Returns false when the patch cannot be read.
  bool Sort(const qev::io::File& sorted, std::vector<std::int64_t>* last_blocks,
            bool* wrote) {
    const std::size_t buckets = Bucket(end_ - 1) + 1;
    const std::size_t block = kBlockHead + kBlockBytes;
    // Left uninitialised: only the buckets written to take memory.
    std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[buckets * block]);
    std::vector<std::uint32_t> used(buckets, 0);
    last_blocks->assign(buckets, -1);
    std::int64_t file_end = 0;
    bool write_failed = false;
    auto flush = [&](std::size_t s) {
      std::uint8_t* b = buffers.get() + s * block;
      const std::int64_t previous = (*last_blocks)[s];
      std::memcpy(b, &previous, sizeof previous);
      std::memcpy(b + sizeof previous, &used[s], sizeof used[s]);
      if (sorted.WriteAt(b, kBlockHead + used[s], file_end)) {
        write_failed = true;
      }
      (*last_blocks)[s] = file_end;
      file_end += static_cast<std::int64_t>(kBlockHead + used[s]);
      used[s] = 0;
    };
    std::string encoded;
    const bool read = ForEachRecord(
        patch_,
        [&](const qev::Record& r, std::uint64_t index, std::uint64_t) {
          read_ += r.EncodedSize();
          progress_->Update(read_);
          if (r.Count() == 0 || write_failed) return;
          encoded.clear();
          if (r.IsFill()) {
            qev::AppendFill(&encoded, r.Offset, r.data, r.len);
          } else {
            qev::AppendLiteral(&encoded, r.Offset, r.bytes, r.Size);
          }
          const std::size_t first = Bucket(r.Offset);
          const std::size_t last = Bucket(r.End() - 1);
          for (std::size_t s = first; s <= last && s < buckets; ++s) {
            if (used[s] + kEntryHead + encoded.size() > kBlockBytes) flush(s);
            std::uint8_t* at = buffers.get() + s * block + kBlockHead + used[s];
            std::memcpy(at, &index, kEntryHead);
            std::memcpy(at + kEntryHead, encoded.data(), encoded.size());
            used[s] += static_cast<std::uint32_t>(kEntryHead + encoded.size());
          }
        },
        &read_error_);
    if (!read) return false;
    for (std::size_t s = 0; s < buckets && !write_failed; ++s) {
      if (used[s] > 0) flush(s);
    }
    *wrote = !write_failed;
    if (*wrote) {
      progress_->SetTotal(read_ + static_cast<std::uint64_t>(file_end));
    }
    return true;
  }

  // Walks bucket `s` through its chain of blocks in `fd`, which ends at
  // `block`: blocks last first, each backwards.
  bool WalkSorted(const qev::io::File& sorted, std::size_t s,
                  std::int64_t block) {
    const std::int64_t lo = base_ + static_cast<std::int64_t>(s) * kBucketBytes;
    const std::int64_t hi = std::min(lo + kBucketBytes, end_);
    if (!window_.Hold(lo, hi, reinterpret_cast<std::uint8_t*>(small_.get())))
      return false;
    Begin(lo, hi, large_.get());
    std::uint8_t* buf = chunk_.get();
    while (block >= 0) {
      const qev::io::Result<std::size_t> read =
          sorted.ReadAt(buf, kBlockHead + kBlockBytes, block);
      if (!read.ok()) {
        read_error_ = read.error;
        return false;
      }
      const std::size_t got = read.value;
      std::int64_t previous = -1;
      std::uint32_t len = 0;
      if (got < kBlockHead) break;
      std::memcpy(&previous, buf, sizeof previous);
      std::memcpy(&len, buf + sizeof previous, sizeof len);
      len = std::min<std::uint32_t>(
          len, static_cast<std::uint32_t>(got - kBlockHead));
      const std::uint8_t* entries = buf + kBlockHead;
      starts_.clear();
      qev::Record rec;
      for (std::size_t at = 0;
           at + kEntryHead < len &&
           qev::ParseRecord(entries + at + kEntryHead, len - at - kEntryHead,
                            &rec) == qev::RecordStatus::kOk;
           at += kEntryHead + rec.EncodedSize()) {
        starts_.push_back({static_cast<std::uint32_t>(at), 0});
      }
      for (std::size_t k = starts_.size(); k-- > 0;) {
        const std::size_t at = starts_[k].position;
        std::uint64_t index = 0;
        std::memcpy(&index, entries + at, kEntryHead);
        qev::ParseRecord(entries + at + kEntryHead, len - at - kEntryHead,
                         &rec);
        if (!Visit(rec, index)) return false;
      }
      read_ += kBlockHead + len;
      progress_->Update(read_);
      block = previous;
    }
    return true;
  }

  // Starts a walk over [lo, hi) with `bits` as its bitmap.
  void Begin(std::int64_t lo, std::int64_t hi, std::uint64_t* bits) {
    lo_ = lo;
    hi_ = hi;
    bits_ = bits;
    std::fill_n(bits, static_cast<std::size_t>((hi - lo + 63) / 64), 0);
    carry_.swap(next_carry_);
    next_carry_.clear();
  }

  // Walks the records in [from, to) of the patch file, last first; `index`
  // is the first one's.
  bool WalkBack(std::int64_t from, std::int64_t to, std::uint64_t index) {
    if (to - from <= static_cast<std::int64_t>(kChunkBuffer)) {
      const auto len = static_cast<std::size_t>(to - from);
      const qev::io::Result<std::size_t> got =
          patch_.file.ReadAt(chunk_.get(), len, from);
      if (!got.ok()) {
        read_error_ = got.error;
        return false;
      }
      return WalkBackLoaded(got.value, index);
    }
    // A long chunk: find where its pieces start, then walk them last first.
    struct Piece {
      std::int64_t position;
      std::uint64_t first_index;
    };
    std::vector<Piece> pieces;
    std::int64_t at = from;
    while (at < to) {
      pieces.push_back({at, index});
      const auto len = static_cast<std::size_t>(std::min<std::int64_t>(
          to - at, static_cast<std::int64_t>(kChunkBuffer)));
      const qev::io::Result<std::size_t> read =
          patch_.file.ReadAt(chunk_.get(), len, at);
      if (!read.ok()) {
        read_error_ = read.error;
        return false;
      }
      const std::size_t got = read.value;
      std::size_t pos = 0;
      qev::Record rec;
      while (pos < static_cast<std::size_t>(kChunkBytes) &&
             qev::ParseRecord(chunk_.get() + pos, got - pos, &rec) ==
                 qev::RecordStatus::kOk) {
        pos += rec.EncodedSize();
        ++index;
      }
      if (pos == 0) break;  // the patch changed under us: walk what was found
      at += static_cast<std::int64_t>(pos);
    }
    for (std::size_t p = pieces.size(); p-- > 0;) {
      const std::int64_t stop =
          p + 1 < pieces.size() ? pieces[p + 1].position : at;
      if (!WalkBack(pieces[p].position, stop, pieces[p].first_index))
        return false;
    }
    return true;
  }

  // Walks the `len` bytes of records in chunk_, last first.
  bool WalkBackLoaded(std::size_t len, std::uint64_t first_index) {
    // The records that write into the walk, found going forwards.
    starts_.clear();
    std::size_t pos = 0;
    qev::Record rec;
    for (std::uint32_t i = 0;
         pos < len && qev::ParseRecord(chunk_.get() + pos, len - pos, &rec) ==
                          qev::RecordStatus::kOk;
         ++i) {
      if (rec.Count() > 0 && rec.Offset >= 0 && rec.End() > lo_ &&
          rec.Offset < hi_) {
        starts_.push_back({static_cast<std::uint32_t>(pos), i});
      }
      pos += rec.EncodedSize();
    }
    for (std::size_t k = starts_.size(); k-- > 0;) {
      const std::size_t at = starts_[k].position;
      qev::ParseRecord(chunk_.get() + at, len - at, &rec);
      if (!Visit(rec, first_index + starts_[k].index)) return false;
    }
    return true;
  }

  // Compares the positions of range [lo_, hi_) that `r` is the last to
  // write, and marks them reached.
  bool Visit(const qev::Record& r, std::uint64_t index) {
    index_ = index;
    const std::int64_t begin = std::max<std::int64_t>(r.Offset, lo_);
    const std::int64_t end = std::min(r.End(), hi_);
    if (begin >= end) return true;  // only if the patch changed meanwhile
    const std::uint8_t* target = nullptr;
    std::size_t available = 0;
    if (!window_.Get(begin, end, &target, &available)) return false;
    bool differs = false;
    const auto first_bit = static_cast<std::size_t>(begin - lo_);
    const auto end_bit = static_cast<std::size_t>(end - lo_);
    for (std::size_t word = first_bit / 64; word * 64 < end_bit; ++word) {
      const std::size_t from = std::max(first_bit, word * 64) - word * 64;
      const std::size_t to = std::min(end_bit, word * 64 + 64) - word * 64;
      const std::uint64_t mask =
          (to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1) &
          ~((std::uint64_t{1} << from) - 1);
      std::uint64_t fresh = mask & ~bits_[word];
      bits_[word] |= mask;
      while (fresh != 0) {
        const auto run_begin = static_cast<std::size_t>(__builtin_ctzll(fresh));
        const std::uint64_t above = ~(fresh >> run_begin);
        const std::size_t run =
            above == 0 ? 64 - run_begin
                       : static_cast<std::size_t>(__builtin_ctzll(above));
        fresh &=
            run_begin + run == 64 ? 0 : ~std::uint64_t{0} << (run_begin + run);
        // Positions within the record and within the target bytes got.
        const std::size_t at = word * 64 + run_begin - first_bit;
        differs |= Compare(r, begin, at, run, target, available);
      }
    }
    if (differs) {
      // A record across the range's start was counted in the range below if
      // it differed there too.
      const bool counted =
          r.Offset < lo_ &&
          std::find(carry_.begin(), carry_.end(), index) != carry_.end();
      if (!counted) ++tally_->differing_records;
      // At most 254 records across a range's end can be last to write one of
      // the range's positions.
      if (r.End() > hi_) next_carry_.push_back(index);
    }
    return true;
  }

  // Compares `n` positions from `begin + at` that `r` writes with the target
  // bytes there; returns whether any differs.
  bool Compare(const qev::Record& r, std::int64_t begin, std::size_t at,
               std::size_t n, const std::uint8_t* target,
               std::size_t available) {
    tally_->covered_bytes += n;
    const std::size_t present =
        at < available ? std::min(n, available - at) : 0;
    const std::uint8_t* have = present > 0 ? target + at : nullptr;
    std::size_t differing = n - present;  // past the end of the target
    // The first differing byte, then a count that needs no branch.
    std::size_t first = 0;
    if (r.IsFill()) {
      while (first < present && have[first] == r.data) ++first;
      for (std::size_t i = first; i < present; ++i)
        differing += have[i] != r.data;
    } else {
      const std::uint8_t* want = r.bytes + (begin - r.Offset) + at;
      if (present == 0 || std::memcmp(have, want, present) == 0) {
        first = present;
      } else {
        while (have[first] == want[first]) ++first;
        for (std::size_t i = first; i < present; ++i)
          differing += have[i] != want[i];
      }
    }
    if (differing == 0) return false;
    tally_->differing_bytes += differing;
    const std::int64_t where = begin + static_cast<std::int64_t>(at + first);
    if (tally_->first_difference < 0 || where < tally_->first_difference) {
      tally_->first_difference = where;
    }
    if (tally_->keep_differences) {
      const std::size_t i = at + first;
      const std::uint8_t want =
          r.IsFill() ? r.data
                     : r.bytes[static_cast<std::size_t>(begin - r.Offset) + i];
      Keep({where, index_, want, i < available ? target[i] : -1, n, differing});
    }
    return true;
  }

  // Keeps `d` if it is among the kShownDifferences lowest.
  void Keep(const Difference& d) {
    std::vector<Difference>& kept = tally_->differences;
    if (kept.size() == kShownDifferences && d.offset >= kept.back().offset)
      return;
    const auto at =
        std::upper_bound(kept.begin(), kept.end(), d.offset,
                         [](std::int64_t offset, const Difference& k) {
                           return offset < k.offset;
                         });
    kept.insert(at, d);
    if (kept.size() > kShownDifferences) kept.pop_back();
  }

  const PatchInput& patch_;
  Progress* progress_;
  std::uint64_t read_ = 0;   // patch bytes read so far
  std::uint64_t index_ = 0;  // of the record being compared
  TargetWindow window_;
  std::int64_t target_size_;
  std::int64_t base_;  // lowest position the patch writes, or -1
  std::int64_t end_;   // and the end of the highest
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::vector<Chunk> chunks_;
  std::int64_t list_end_ = 0;  // in the patch file, after the last record
  std::int64_t jumps_[kMaxRanges] = {};  // per range, see Index
  bool by_stretch_[kMaxRanges] = {};     // how each range is walked
  struct Start {
    std::uint32_t position;  // in chunk_
    std::uint32_t index;     // from the chunk's first record
  };
  std::vector<Start> starts_;
  std::unique_ptr<std::uint64_t[]> large_;
  std::unique_ptr<std::uint64_t[]> small_;
  std::uint64_t* bits_ = nullptr;  // positions of the walk reached
  std::int64_t lo_ = 0;            // the walk's positions
  std::int64_t hi_ = 0;
  // Records across the walk's start that differed below it, and across its
  // end that differed in it.
  std::vector<std::uint64_t> carry_;
  std::vector<std::uint64_t> next_carry_;
  Tally* tally_ = nullptr;
  qev::io::Error read_error_;
};

// The verdict of a valid fingerprint: the target is the result, the file the
// patch was made for, or neither. Both may hold at once only for a patch
// that changes nothing, which is then applied.
int CheckByFingerprint(const CheckOptions& opt, const qev::Fingerprint& f,
                       const qev::io::File& target) {
  qev::ContentId have;
  std::string error;
  if (!IdentifyFile(target, &have, &error, "check"))
    return Error(opt.target, error);
  if (Quiet()) {
    if (have == f.result) return kExitOk;
    return have == f.original ? kExitNotApplied : kExitOtherFile;
  }
  if (have == f.result) {
    std::printf("already applied: %s is the file the patch makes (%s)\n",
                opt.target.c_str(), ShortId(have).c_str());
    return kExitOk;
  }
  if (have == f.original) {
    std::printf(
        "not applied: %s is the file the patch was made for (%s); ready to "
        "apply\n",
        opt.target.c_str(), ShortId(have).c_str());
    return kExitNotApplied;
  }
  std::printf(
      "other file: %s is %s, neither the file the patch was made for (%s) nor "
      "the file it makes (%s)\n",
      opt.target.c_str(), ShortId(have).c_str(), ShortId(f.original).c_str(),
      ShortId(f.result).c_str());
  return kExitOtherFile;
}

// -v: where the first differences are, and what differs there.
void PrintDifferences(const std::vector<Difference>& differences) {
  std::printf(
      "first differences (the byte the target has, the byte the "
      "patch writes):\n");
  for (const Difference& d : differences) {
    char have[16];
    if (d.have < 0) {
      std::snprintf(have, sizeof have, "nothing");
    } else {
      std::snprintf(have, sizeof have, "0x%02x", d.have);
    }
    std::printf(
        "  offset %" PRId64 " (0x%" PRIx64 "): %s, record %" PRIu64
        " writes 0x%02x; %zu of the %zu byte%s it writes there differ\n",
        d.offset, static_cast<std::uint64_t>(d.offset), have, d.record, d.want,
        d.differing, d.run, d.run == 1 ? "" : "s");
  }
}

int RunCheck(const CheckOptions& opt) {
  PatchInput patch;
  std::string error;
  if (!OpenPatch(opt.patch, &patch, &error)) return Error(opt.patch, error);
  qev::ListSummary summary;
  if (!ScanPatch(patch, &summary, &error)) return Error(opt.patch, error);
  if (summary.status != qev::ListStatus::kOk) {
    return Error(opt.patch, "damaged patch: " + DamageText(summary));
  }
  const qev::io::File target = OpenForReading(opt.target, &error);
  if (!target.valid()) return Error(opt.target, error);
  const qev::io::Result<qev::io::FileInfo> info = target.Info();
  if (!info.ok()) return Error(opt.target, qev::io::Describe(info.error));
  if (info.value.kind == qev::io::FileKind::kDirectory)
    return Error(opt.target, "is a directory");
  if (info.value.kind != qev::io::FileKind::kRegular)
    return Error(opt.target, "not a regular file");
  const std::int64_t target_size = info.value.size;

  qev::FingerprintRead fingerprint;
  if (!ReadPatchFingerprint(patch, &fingerprint, &error)) {
    return Error(opt.patch, error);
  }
  if (fingerprint.status == qev::FingerprintStatus::kValid) {
    return CheckByFingerprint(opt, fingerprint.fingerprint, target);
  }
  if (fingerprint.damaged() && !Quiet()) {
    std::printf(
        "fingerprint damaged (%s); comparing the bytes the patch "
        "writes\n",
        FingerprintDamageText(fingerprint).c_str());
  }
  Tally tally;
  tally.keep_differences = Verbose();
  Progress progress("check", 0);
  Checker checker(patch, target, target_size, summary, &progress);
  if (!checker.Run(&tally)) {
    const std::string why = qev::io::Describe(checker.read_error());
    return Error("",
                 "cannot read " + opt.target + " or " + opt.patch + ": " + why);
  }
  progress.Done();
  if (Quiet()) return tally.differing_bytes == 0 ? kExitOk : kExitNotApplied;
  if (tally.differing_bytes == 0) {
    std::printf("already applied\n");
    if (Verbose()) {
      std::printf("  %" PRIu64 " bytes compared, written by %" PRIu64
                  " records\n",
                  tally.covered_bytes, summary.records());
    }
    return kExitOk;
  }
  std::printf("not applied: %" PRIu64 " of %" PRIu64 " records and %" PRIu64
              " of %" PRIu64 " bytes differ\n",
              tally.differing_records, summary.records(), tally.differing_bytes,
              tally.covered_bytes);
  std::printf("first difference at offset %" PRId64 " (0x%" PRIx64 ")\n",
              tally.first_difference,
              static_cast<std::uint64_t>(tally.first_difference));
  if (summary.highest_end > target_size) {
    std::printf("target too short: %" PRId64
                " bytes, the patch writes up to %" PRId64 "\n",
                target_size, summary.highest_end);
  }
  if (Verbose()) PrintDifferences(tally.differences);
  return kExitNotApplied;
}

}  // namespace

void AddCheckCommand(CLI::App& app, int* status) {
  auto opt = std::make_shared<CheckOptions>();
  CLI::App* cmd = app.add_subcommand(
      "check",
      "Tell whether TARGET already holds every byte PATCH would write (reads "
      "only)");
  cmd->add_option("TARGET", opt->target,
                  "The file to compare; - for standard input when that is a "
                  "regular file (< FILE)")
      ->type_name("FILE")
      ->required();
  cmd->add_option("PATCH", opt->patch, "The QEV patch; - for standard input")
      ->type_name("FILE")
      ->required();
  cmd->footer(
      "With a fingerprint in PATCH, TARGET is hashed and compared with it: "
      "exits 0 when TARGET is the file PATCH makes (\"already applied\"), 1 "
      "when it is the file PATCH was made for (\"not applied\"), 3 when it "
      "is neither (\"other file\"), naming sizes and hash prefixes. Without "
      "one, prints \"already applied\" and exits 0 when applying PATCH "
      "would leave TARGET as it is; otherwise says how many records and bytes "
      "differ and exits 1. Exits 2 on a damaged patch or an unreadable file.");
  cmd->callback([opt, status] { *status = RunCheck(*opt); });
}

}  // namespace qevtool
