#ifndef QEV_LIB_QEV_ENCODER_H_
#define QEV_LIB_QEV_ENCODER_H_

// The encoder behind DiffFiles and DiffBytes: takes both inputs position by
// position, searches for the smallest patch (encoder_search.cpp, where the
// method is described) and settles and writes its records as soon as they
// are certain (encoder_settle.cpp). The drivers that read the inputs are in
// diff.cpp. Internal to the library.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/diff.h"
#include "qev/format.h"

namespace qev {
namespace diff_internal {

using Cost = std::int64_t;
inline constexpr Cost kInf = Cost{1} << 60;

inline constexpr std::int64_t kSpan =
    static_cast<std::int64_t>(kMaxRecordBytes);
inline constexpr Cost kLiteralHead = static_cast<Cost>(kLiteralHeadSize);
inline constexpr Cost kFill = static_cast<Cost>(kFillRecordSize);
// The first position that no record can reach: one starting at the last
// allowed Offset ends 255 bytes later.
inline constexpr std::int64_t kReachEnd = kOffsetLimit - 1 + kSpan;

inline constexpr std::size_t kDefaultWindow = 1000000;
// Past every position: no hot triple ahead (see Encoder::NextHot).
inline constexpr std::int64_t kNoHotEnd = INT64_MAX;
// Above every position: nothing noted (see NoteDiffering).
inline constexpr std::int64_t kNoNote = INT64_MAX;
inline constexpr std::size_t kMinWindow = 4096;
// Output is handed to the sink in pieces of about this size; one encoder
// alone takes bigger ones, which write with fewer calls.
inline constexpr std::size_t kOutputFlush = std::size_t{64} << 10;
inline constexpr std::size_t kLoneOutputFlush = std::size_t{1} << 20;
// How often (in positions) a long stretch is checked for a settled prefix.
inline constexpr std::int64_t kSettleInterval = 16384;
inline constexpr std::int64_t kBatch = 512;

// What leads to F[i]: a back-pointer, kind in the high byte, the distance to
// the start of the last item (1 to 255) in the low one.
enum Kind : std::uint16_t { kBase = 0, kSkip = 1, kLiteral = 2, kRoot = 3 };

inline constexpr std::uint8_t kDiffers = 1;
inline constexpr std::uint8_t kRepeat =
    2;  // MODIFIED holds the same byte just before
// The eighth or later of equal bytes in a row: of a run of n, n - 7 are, as
// many bytes as a fill over it saves against a literal (see Prune).
inline constexpr std::uint8_t kDeep = 8;
inline constexpr std::int32_t kDeepRun =
    7;  // repeats in a row that make one deep

inline std::uint16_t Pack(Kind kind, std::int64_t delta) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(kind) << 8) |
                                    static_cast<unsigned>(delta));
}
inline Kind KindOf(std::uint16_t bp) { return static_cast<Kind>(bp >> 8); }
inline std::int64_t DeltaOf(std::uint16_t bp) { return bp & 0xff; }

// A root's option `mine` (a child started inside it) against the same option
// at top level: no better once the fill's cost is counted, or not open at all.
inline bool NoBetter(Cost mine, Cost top) {
  return (mine >= kInf) | (mine - top >= kFill);
}

struct Root {
  std::int64_t start;
  Cost cost;        // best cost up to the current position, no child open
  Cost child_lit;   // min over child starts j of cost(j) - j, for a child
                    // literal
  Cost child_fill;  // min cost(j) over starts j in the current run of
                    // MODIFIED, for a child fill
  Cost top_lit;     // the same two minima of the top-level search since
  Cost top_fill;    // start, for telling when the root is no longer worth
                    // keeping
  std::uint8_t value;
};

// The roots in play, oldest first, floating in a fixed buffer: a new one
// goes at the end and a prune packs the survivors against the end, so that
// neither moves the others; only a root reaching the buffer's end moves them
// all back to its start. Fewer than 257 are ever in play (at most one starts
// at a position, and none lives past 255), so that is rare. Each field has
// an array of its own, so that a root taken apart stays in registers.
//
// Costs are stored in 16 bits, so that a pass takes eight roots at once in
// a vector: relative to a base cost, and those that are a cost less a
// position (child_lit, top_lit) relative to a base position as well. F
// never falls (a record crossing i cut short at i costs no more) and grows
// by at most 6 a position (a literal of one byte), so every field of a root
// started at most 255 positions back lies within 1,800 of F, or of F less
// the position: its costs run from F at its start plus 7 by at most 6 a
// position, and the F values it keeps are at most F and at least F less 6
// for each position since its start. (Past the last position a record can
// start at, a literal from there reaches every position left, so F grows by
// at most 260 more there.) With both bases kept within kRebaseAfter of F and
// of the position (Near), a stored value stays within 10,500 of 0, the
// difference of two within 21,000 and every sum a pass makes within 27,000;
// a field with no option (kInf) is stored as kRelInf.
class RootList {
 public:
  using Rel = std::int16_t;
  static constexpr std::size_t kCapacity = 1024;
  // A vector pass reads and writes up to seven slots past the last root.
  static constexpr std::size_t kSlack = 8;
  static constexpr Rel kRelInf = Rel{1} << 14;
  static constexpr std::int64_t kRebaseAfter = 4096;

  RootList() : columns_(new Columns()) {}
  std::size_t size() const { return hi_ - lo_; }
  bool empty() const { return hi_ == lo_; }
  void clear() { lo_ = hi_ = 0; }
  // The k-th root in play, oldest first.
  Root operator[](std::size_t k) const { return Get(lo_ + k); }

  // The roots' place in the buffer, [lo, hi), and the root at a slot.
  std::size_t lo() const { return lo_; }
  std::size_t hi() const { return hi_; }
  void Place(std::size_t lo, std::size_t hi) {
    lo_ = lo;
    hi_ = hi;
  }
  Root Get(std::size_t slot) const {
    const Columns& c = *columns_;
    return {c.start[slot],
            CostOf(c.cost[slot]),
            LitOf(c.child_lit[slot]),
            CostOf(c.child_fill[slot]),
            LitOf(c.top_lit[slot]),
            CostOf(c.top_fill[slot]),
            static_cast<std::uint8_t>(c.value[slot])};
  }
  void Set(std::size_t slot, const Root& r) {
    Columns& c = *columns_;
    c.start[slot] = r.start;
    c.start_low[slot] = static_cast<std::uint16_t>(r.start);
    c.cost[slot] = RelCost(r.cost);
    c.child_lit[slot] = RelLit(r.child_lit);
    c.child_fill[slot] = RelCost(r.child_fill);
    c.top_lit[slot] = RelLit(r.top_lit);
    c.top_fill[slot] = RelCost(r.top_fill);
    c.value[slot] = r.value;
  }
  // Sets the root at `slot` as a step starts it at `at`, where F is `f`,
  // after a step over its own position: a fill costs 7 more, a child may
  // start right after it, and the top-level minima are F's. Every field is
  // finite, and the bases are near F and the position (Near), so they are
  // stored as they come.
  void Start(std::size_t slot, std::int64_t at, Cost f, std::uint8_t value) {
    Columns& c = *columns_;
    const Rel cost = static_cast<Rel>(f - cost_base_);
    const Rel lit = static_cast<Rel>(f - at - cost_base_ + pos_base_);
    const Rel fill = static_cast<Rel>(kFill);
    c.start[slot] = at;
    c.start_low[slot] = static_cast<std::uint16_t>(at);
    c.cost[slot] = static_cast<Rel>(cost + fill);
    c.child_lit[slot] = static_cast<Rel>(lit + fill);
    c.child_fill[slot] = static_cast<Rel>(cost + fill);
    c.top_lit[slot] = lit;
    c.top_fill[slot] = cost;
    c.value[slot] = value;
  }
  // Makes room for one more root at the end.
  void MakeRoom() {
    if (hi_ < kCapacity) return;
    for (std::size_t k = lo_; k < hi_; ++k) Set(k - lo_, Get(k));
    hi_ -= lo_;
    lo_ = 0;
  }

  // Stored values and what they stand for.
  Cost CostOf(Rel s) const { return s >= kRelInf ? kInf : cost_base_ + s; }
  Cost LitOf(Rel s) const {
    return s >= kRelInf ? kInf : cost_base_ - pos_base_ + s;
  }
  Rel RelCost(Cost x) const {
    return x >= kInf / 2 ? kRelInf : static_cast<Rel>(x - cost_base_);
  }
  Rel RelLit(Cost x) const {
    return x >= kInf / 2 ? kRelInf
                         : static_cast<Rel>(x - cost_base_ + pos_base_);
  }
  Cost cost_base() const { return cost_base_; }
  std::int64_t pos_base() const { return pos_base_; }
  // Moves the bases to F `f` at position `at` when they are far from them
  // (or no root is in play), before a pass there.
  void Near(Cost f, std::int64_t at) {
    // Either distance negative (F and the position never fall while roots
    // are in play, but it costs nothing to be safe) reads as a large one.
    static_assert((kRebaseAfter & (kRebaseAfter - 1)) == 0);
    if (empty() || (static_cast<std::uint64_t>(f - cost_base_) |
                    static_cast<std::uint64_t>(at - pos_base_)) >=
                       static_cast<std::uint64_t>(kRebaseAfter))
      Rebase(f, at);
  }
  void Rebase(Cost f, std::int64_t at);
  // After Near(f, at), with roots in play: the first position past `at`
  // where Near might have to move the bases, were F to grow by at most 6 a
  // position from `at` on (as it does while a record may start at each: a
  // literal of one byte). Before it, F and the position stay within
  // kRebaseAfter of the bases.
  std::int64_t NearUntil(Cost f, std::int64_t at) const {
    return std::min(pos_base_ + kRebaseAfter,
                    at + (kRebaseAfter - 1 - (f - cost_base_)) / 6 + 1);
  }

  // The value is 16 bits wide so that storing it cannot alias a count, and
  // so that eight fit a vector.
  struct Columns {
    std::int64_t start[kCapacity + kSlack];
    // Its low 16 bits, which tell a vector pass a root's age modulo 16;
    // written wherever the start is.
    std::uint16_t start_low[kCapacity + kSlack];
    Rel cost[kCapacity + kSlack];
    Rel child_lit[kCapacity + kSlack];
    Rel child_fill[kCapacity + kSlack];
    Rel top_lit[kCapacity + kSlack];
    Rel top_fill[kCapacity + kSlack];
    std::uint16_t value[kCapacity + kSlack];
    // A vector pass's scratch: the fields before its step that the rules
    // after it compare, what it found of them, and which of the rules that
    // drop a root may apply (a bit for each, see VectorPass).
    Rel was_cost[kCapacity + kSlack];
    Rel was_child_lit[kCapacity + kSlack];
    Rel was_child_fill[kCapacity + kSlack];
    Rel excess[kCapacity + kSlack];
    Rel gap[kCapacity + kSlack];
    std::uint16_t rules[kCapacity + kSlack];
  };
  Columns& columns() { return *columns_; }
  const Columns& columns() const { return *columns_; }

 private:
  std::unique_ptr<Columns> columns_;
  std::size_t lo_ = 0, hi_ = 0;
  Cost cost_base_ = 0;
  std::int64_t pos_base_ = 0;
};

// The runs of equal bytes in the window ahead (see Prune), oldest first,
// and for each byte value what its runs let a fill of that value leave
// unwritten there, net of what covering the byte after each run costs.
// Runs are as the search sees them (a repeat flag joins a byte to the one
// before), so two runs in a row may hold the same value.
class RunWindow {
 public:
  void Clear() {
    head_ = 0;
    count_ = 0;
    free_.fill(0);
  }
  // The byte at the window's end: `value`, joined to the run before when
  // `repeat`.
  void Push(std::uint8_t value, bool repeat) {
    if (repeat && count_ > 0) {
      // The last run is open: all of it counts.
      ++length_[Last()];
      ++free_[value_[Last()]];
      return;
    }
    // The last run is complete now, so the one before it learns what the
    // byte after it costs.
    if (count_ > 1) Reprice(Slot(count_ - 2), length_[Last()]);
    const std::size_t slot = Slot(count_);
    value_[slot] = value;
    length_[slot] = 1;
    penalty_[slot] = 0;
    ++count_;
    ++free_[value];
  }
  // Clear, then Push of the `n` bytes of `m` with repeats where `flags`
  // hold kRepeat, with the same outcome, a run at a time: each run's term
  // is its length less its penalty (never below 0), and the penalty is the
  // one Reprice gives it once a third run follows.
  void Build(const std::uint8_t* m, const std::uint8_t* flags, std::size_t n) {
    head_ = 0;
    free_.fill(0);
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if ((flags[k] & kRepeat) != 0 && count > 0) {
        ++length_[count - 1];
      } else {
        value_[count] = m[k];
        length_[count] = 1;
        ++count;
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::int32_t penalty =
          k + 2 < count ? Penalty(value_[k], value_[k + 1], length_[k + 1]) : 0;
      penalty_[k] = penalty;
      free_[value_[k]] += length_[k] - std::min(penalty, length_[k]);
    }
    count_ = count;
  }
  // The byte at the window's start leaves. Its run's penalty is settled
  // (or none yet), so the run's term, its length less the penalty but never
  // below 0, falls by one while the length is above the penalty.
  void Pop() {
    const std::size_t first = head_;
    const std::int32_t length = length_[first];
    free_[value_[first]] -= static_cast<std::int32_t>(length > penalty_[first]);
    length_[first] = length - 1;
    if (length == 1) {
      head_ = (head_ + 1) & 255;
      --count_;
    }
  }
  // An upper bound on what positions holding `value` ahead can save a fill
  // of that value against a literal paying a byte for each.
  std::int32_t Free(std::uint8_t value) const { return free_[value]; }

 private:
  std::size_t Slot(std::size_t k) const { return (head_ + k) & 255; }
  std::size_t Last() const { return Slot(count_ - 1); }
  // What a run leaves unwritten net of covering the byte after it, which
  // is a literal (a 5-byte head) or a fill of the run there (7 bytes for at
  // most its length): known once the run after it is complete (a third one
  // follows); until then, and for the last run, nothing is taken off. Its
  // term in free_ is its length less that penalty, but never below 0.
  static std::int32_t Penalty(std::uint8_t value, std::uint8_t next_value,
                              std::int32_t next_length) {
    if (next_value == value) return 0;
    return std::min(5, std::max(0, 7 - next_length));
  }
  // The run at `slot` is followed by a complete run of `next_length`; it is
  // complete itself, so its length stays as it is until it leaves.
  void Reprice(std::size_t slot, std::int32_t next_length) {
    const std::size_t next = (slot + 1) & 255;
    const std::int32_t penalty =
        Penalty(value_[slot], value_[next], next_length);
    penalty_[slot] = penalty;
    free_[value_[slot]] -= std::min(penalty, length_[slot]);
  }

  std::array<std::uint8_t, 256> value_{};
  std::array<std::int32_t, 256> length_{};
  // Each run's penalty once known (see Reprice), 0 until then.
  std::array<std::int32_t, 256> penalty_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::array<std::int32_t, 256> free_{};

  friend bool SameRuns(const RunWindow& a, const RunWindow& b);
};

// An encoder's ring: MODIFIED's bytes, their flags and the back-pointers.
struct EncoderRing {
  std::size_t window = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::unique_ptr<std::uint8_t[]> flags;
  std::unique_ptr<std::uint16_t[]> links;
};

// Lets a driver that runs several encoders at once (encoder_parallel.cpp)
// watch one at the end of each batch of its search, and step in when its
// chains stay apart for long.
class EncoderHooks {
 public:
  // At the end of a batch, before any settling: false stops the input there.
  virtual bool AtBatchEnd() = 0;
  // The chains have stayed apart for the lag limit: false stops the input.
  virtual bool OnLag() = 0;
  // No stretch is open, before the next is looked for: false stops the input.
  virtual bool WhileClosed() = 0;

 protected:
  ~EncoderHooks() = default;
};

// Takes an encoder's output a buffer at a time, for a driver that writes it
// on a thread of its own (see SetOutputTaker).
class OutputTaker {
 public:
  // Takes the bytes `*out` holds, in order after those taken before,
  // leaving it empty with room for at least as many again. False when
  // bytes taken before could not be written: the encoder stops there.
  virtual bool Take(std::string* out) = 0;

 protected:
  ~OutputTaker() = default;
};

// Back-pointers on the chains in play, with their positions.
using ChainLinks = std::vector<std::pair<std::int64_t, std::uint16_t>>;

// Everything of an encoder's state in a long stretch that decides what it
// does next, taken at the end of a batch, costs relative to F there; and the
// back-pointers on the chains from where they all meet. Two encoders whose
// snapshots at the same position agree make the same records from the
// meeting point on.
struct EncoderSnapshot {
  std::int64_t held_to = 0;
  std::int64_t solved_to = 0;
  std::int64_t next_settle = 0;
  std::int64_t meet = 0;
  std::int64_t win_lo = 0, win_hi = 0;
  std::int32_t repeats = 0, deep = 0, run = 0;
  bool runs_valid = false;
  std::vector<std::int64_t> lit_at;
  std::vector<Cost> lit_cost;
  std::vector<Root> roots;
  ChainLinks links;                      // after meet, from Meet
  std::vector<std::uint8_t> deep_marks;  // kDeep over [win_lo, win_hi)
  // The counts per value over the window, -1 for a value whose count is
  // not kept (see Encoder::counted_).
  std::array<std::int32_t, 256> count{};
  RunWindow runs;
};

class Encoder {
 public:
  Encoder(const PatchSink& sink, std::string_view description,
          std::string_view preamble, std::size_t window, bool drop_behind,
          std::size_t flush_at = kOutputFlush)
      : sink_(sink), drop_behind_(drop_behind), flush_at_(flush_at) {
    window = std::max(window, kMinWindow);
    std::size_t cap = 1024;
    while (cap < window + 1024) cap <<= 1;
    mask_ = cap - 1;
    window_ = static_cast<std::int64_t>(window);
    settle_interval_ = std::min<std::int64_t>(kSettleInterval, window_ / 4);
    // Left uninitialised: only the part a stretch reaches is ever touched.
    bytes_.reset(new std::uint8_t[cap]);
    flags_.reset(new std::uint8_t[cap]);
    links_.reset(new std::uint16_t[cap]);
    last_differing_.fill(-1);
    out_.reserve(flush_at_ + kMaxRecordSize);
    AppendHeader(&out_, description);
    out_.append(preamble);
  }

  // Passes over up to `n` positions where both inputs hold zeros, when no
  // stretch is open; returns how many it passed.
  std::int64_t Leap(std::int64_t n);
  // Takes the next `len` positions of both inputs (ORIGINAL already padded
  // with zeros past its end). `chunk_end` says that they end a block of the
  // reading driver: the search catches up there, so that an encoder fed the
  // same blocks in smaller pieces runs exactly the same batches.
  bool Feed(const std::uint8_t* o, const std::uint8_t* m, std::size_t len,
            bool chunk_end = true);
  // Ends the input: MODIFIED is `modified_size` long, ORIGINAL
  // `original_size`; settles and writes the rest.
  bool Finish(std::uint64_t original_size, std::uint64_t modified_size);

  DiffResult& result() { return result_; }

  // For the parallel driver (encoder_parallel.cpp).
  void SetHooks(EncoderHooks* hooks, std::int64_t lag_limit) {
    hooks_ = hooks;
    lag_limit_ = lag_limit;
  }
  // Hands the output to `taker` in place of the sink, whole buffers of it,
  // so that it is written while the search goes on.
  void SetOutputTaker(OutputTaker* taker) { taker_ = taker; }
  // Starts afresh at `at` with no stretch open, as the one-thread encoder
  // stands after a closed stretch; `before` and `before2` are MODIFIED's
  // bytes at at - 1 and at - 2. Drops all output and counts.
  void BeginClosed(std::int64_t at, std::uint8_t before, std::uint8_t before2);
  // Starts afresh inside an open stretch with F[s] taken as 0: MODIFIED holds
  // `m_s` at s and `m_before` at s - 1, `flags_s` are s's flags, and the last
  // difference so far is at `anchor`.
  void BeginInside(std::int64_t s, std::uint8_t m_s, std::uint8_t m_before,
                   std::uint8_t flags_s, std::int64_t anchor);
  void TakeSnapshot(EncoderSnapshot* snap);
  // Whether this state agrees with `snap`, taken at the same position, in
  // every part that decides what the encoder does next; with `whole`, in
  // every part it keeps of the window ahead as well.
  bool Matches(const EncoderSnapshot& snap, bool whole);
  // Writes the records up to `c`, where every chain meets, and flushes.
  bool SettleAt(std::int64_t c);
  // Trades rings with `ring` (one of room for `ring->window` positions, or
  // none yet: then made), keeping what the encoder's holds.
  void TradeRing(EncoderRing* ring);
  bool Flush();
  bool open() const { return open_; }
  std::int64_t held_to() const { return held_to_; }
  std::int64_t solved_to() const { return solved_to_; }
  std::int64_t base() const { return base_; }
  std::size_t window() const { return static_cast<std::size_t>(window_); }

 private:
  std::size_t Idx(std::int64_t pos) const {
    return static_cast<std::size_t>(pos) & mask_;
  }
  // The bytes and flags of at most one record's reach, `len` positions from
  // `s`, where they lie in the ring, or copied out where they wrap round its
  // end, so that they are read by offsets from `s`.
  struct ReachBytes {
    const std::uint8_t* m;
    const std::uint8_t* flags;
    std::uint8_t m_copy[kMaxRecordBytes];
    std::uint8_t flags_copy[kMaxRecordBytes];
  };
  void ReadReach(std::int64_t s, std::size_t len, ReachBytes* reach) const {
    const std::size_t first = Idx(s);
    reach->m = bytes_.get() + first;
    reach->flags = flags_.get() + first;
    if (first + len > mask_ + 1) {
      const std::size_t head = mask_ + 1 - first;
      std::memcpy(reach->m_copy, reach->m, head);
      std::memcpy(reach->m_copy + head, bytes_.get(), len - head);
      std::memcpy(reach->flags_copy, reach->flags, head);
      std::memcpy(reach->flags_copy + head, flags_.get(), len - head);
      reach->m = reach->m_copy;
      reach->flags = reach->flags_copy;
    }
  }
  void Store(std::int64_t pos, std::uint8_t m, std::uint8_t flags) {
    bytes_[Idx(pos)] = m;
    flags_[Idx(pos)] = flags;
  }
  bool Unreachable(std::int64_t pos) {
    result_.status = DiffStatus::kUnreachable;
    result_.offset = pos;
    return false;
  }
  bool Open(std::int64_t p);
  bool FeedOpen(const std::uint8_t* o, const std::uint8_t* m, std::size_t len,
                bool chunk_end, std::size_t* used);
  void Hold(const std::uint8_t* o, const std::uint8_t* m, std::int64_t p,
            std::size_t n);
  void Restart(std::int64_t base, Cost cost);
  std::int64_t NextHot(std::int64_t lo, std::int64_t hi);
  // Whether NextHot from `lo` on would answer from what it keeps, as it
  // last did, changing nothing.
  bool HotKept(std::int64_t lo) const {
    return next_hot_ != kNoHotEnd ? next_hot_ >= lo : hot_scanned_to_ >= lo;
  }
  void ScanHot(std::int64_t q, std::int64_t hi);
  // The first position past what is known of MODIFIED: held, and within
  // its length once that is known.
  std::int64_t Known() const {
    return end_ >= 0 ? std::min(end_, held_to_) : held_to_;
  }
  std::int64_t FillReach(std::int64_t s) const;
  bool FillMayPay(std::int64_t s, std::int64_t last);
  bool ValueReturns(std::int64_t s, std::int64_t last);
  void NoteDiffering(std::int64_t from, std::int64_t to);
  bool StartsRoot(std::int64_t s, std::int64_t last);
  void Advance(std::int64_t to);
  std::int64_t FlagRunEnd(std::int64_t from, std::int64_t to, std::uint8_t bit,
                          bool set) const;
  void LiteralRun(std::int64_t to);
  template <bool kPrune, bool kFarBelow>
  bool StepAt(std::int64_t i, std::int64_t known, Cost* f, std::size_t* head,
              std::size_t* size);
  bool Step();
  bool PruneSteps(std::int64_t to);
  void LinkRun(Kind kind, std::int64_t start, std::int64_t from,
               std::int64_t to);
  void WritePendingLinks();
  void SkipRun();
  std::int64_t SkipLimit() const;
  void TakeSkip(std::int64_t first, std::int64_t i);
  std::int64_t LiteralEnd(std::int64_t i, std::int64_t stop, std::int64_t to);
  bool LiteralStretch(std::int64_t i, std::int64_t stop, std::int64_t to);
  // Moves the window ahead to [lo, hi): here the usual step of one
  // position, inline in the pass that takes it; SlideWindowFar takes every
  // other move.
  __attribute__((always_inline)) void SlideWindow(std::int64_t lo,
                                                  std::int64_t hi) {
    if (lo != win_lo_ + 1 || hi != win_hi_ + 1 || lo >= win_hi_) {
      SlideWindowFar(lo, hi);
      return;
    }
    StepWindow();
  }
  // Moves the window one position ahead, its start staying below its end.
  __attribute__((always_inline)) void StepWindow() {
    const std::size_t x = Idx(win_lo_), y = Idx(win_hi_);
    const std::uint8_t fx = flags_[x], fy = flags_[y];
    --count_[bytes_[x]];
    ++count_[bytes_[y]];
    repeats_ += (fy & kRepeat) / kRepeat - (fx & kRepeat) / kRepeat;
    const std::int32_t run = (fy & kRepeat) ? run_ + 1 : 0;
    const bool deep = run >= kDeepRun;
    flags_[y] = static_cast<std::uint8_t>(deep ? fy | kDeep : fy & ~kDeep);
    deep_ += static_cast<std::int32_t>(deep) - (fx & kDeep) / kDeep;
    run_ = run;
    ++win_lo_;
    ++win_hi_;
  }
  void SlideWindowFar(std::int64_t lo, std::int64_t hi);
  // The positions in the window holding `v`.
  __attribute__((always_inline)) std::int32_t CountAhead(std::uint8_t v) {
    if ((counted_[v >> 6] >> (v & 63)) & 1)
      return static_cast<std::int32_t>(count_[v]);
    return CountAfresh(v);
  }
  std::int32_t CountAfresh(std::uint8_t v);
  void MoveCounts(std::int64_t from, std::int64_t to, std::uint32_t delta);
  void CountRoots(std::size_t lo);
  void BuildRuns();
  void SyncRuns();
  // How Tally takes positions: coming into the window, leaving it, or
  // staying in it.
  enum class TallyAs { kEnter, kLeave, kStay };
  std::int32_t Tally(std::int64_t from, std::int64_t to, TallyAs as);
  bool Outdone(std::int64_t start, std::uint8_t v, std::int64_t at,
               Cost gap) const;
  template <bool kPrune, bool kStep, bool kNear>
  std::size_t PassRoots(std::int64_t at, Cost f, std::int64_t known, Cost* best,
                        std::size_t* best_slot);
  // What a pass over the roots takes, and what it finds (PassRoots).
  struct Pass {
    std::int64_t at = 0;
    Cost f = 0;
    std::int64_t stamp = 0;
    std::int32_t repeats = 0;
    bool new_run = false;
    std::uint8_t value = 0;
    Cost least = kInf;
    std::size_t least_slot = 0;
  };
  std::size_t DropAged(std::int64_t at, Cost f, std::int32_t repeats);
  template <bool kPrune, bool kStep, bool kCanStart, bool kBehind>
  std::size_t PassLoop(Pass& pass, std::size_t lo);
  template <bool kBehind>
  std::size_t PassOne(Pass& pass, std::size_t slot);
  template <bool kBehind>
  std::size_t VectorPass(Pass& pass, std::size_t lo);
  bool OutdoneAt(std::size_t slot, std::int64_t at, Cost f) const;
  bool BehindRuns(std::uint8_t value, Cost lead);
  void Prune(std::int64_t at, Cost f);
  std::int64_t Meet(ChainLinks* path = nullptr);
  bool Settle(std::int64_t c);
  bool SettleIfPossible();
  bool EmitRoot(std::int64_t s, std::int64_t e);
  bool EmitLiteral(std::int64_t j, std::int64_t e);

  const PatchSink& sink_;
  const bool drop_behind_;
  const std::size_t flush_at_;  // output size that goes to the sink
  EncoderHooks* hooks_ = nullptr;
  OutputTaker* taker_ = nullptr;
  std::int64_t lag_limit_ = kInf;
  std::string out_;
  DiffResult result_;

  // The stretch in hand: positions [base_, held_to_) are held in the ring;
  // F is known up to solved_to_.
  std::size_t mask_ = 0;
  std::int64_t window_ = 0;
  std::int64_t settle_interval_ = 0;
  std::unique_ptr<std::uint8_t[]> bytes_;   // MODIFIED's bytes
  std::unique_ptr<std::uint8_t[]> flags_;   // kDiffers, kRepeat, ...
  std::unique_ptr<std::uint16_t[]> links_;  // what leads to F there (Pack)
  bool open_ = false;
  std::int64_t held_to_ = 0;
  std::int64_t base_ = 0;
  std::int64_t solved_to_ = 0;
  std::int64_t anchor_ = 0;  // last differing position (or forced opening)
  std::int64_t next_settle_ = 0;
  std::int64_t end_ = -1;    // MODIFIED's length once known
  std::uint8_t last_m_ = 0;  // MODIFIED's byte before held_to_
  std::uint8_t prev_m_ = 0;  // and the one before that
  Cost committed_ = 0;       // patch bytes settled before base_
  Cost cost_here_ = 0;       // F[solved_to_]

  // Sliding minimum of F[j] - j over literal starts j.
  std::array<std::int64_t, 256> lit_start_at_{};
  std::array<Cost, 256> lit_start_cost_{};
  std::size_t lit_head_ = 0;
  std::size_t lit_count_ = 0;

  // Pieces of LiteralRun and SkipRun whose back-pointers [from, to), each
  // of `kind` to `start`, are not stored yet, the latest before
  // pending_head_.
  struct PendingPiece {
    std::int64_t start, from, to;
    Kind kind;
  };
  std::array<PendingPiece, 256> pending_{};
  std::size_t pending_head_ = 0;
  std::size_t pending_count_ = 0;

  RootList roots_;
  // Where a fill may pay (see FillMayPay): the first end of a hot triple at
  // or after the last query, and how far the flags have been searched.
  std::int64_t next_hot_ = 0;
  std::int64_t hot_scanned_to_ = 0;
  // The hot ends from next_hot_ (as found) up to this one are all hot.
  std::int64_t hot_run_end_ = 0;
  // MODIFIED's bytes just ahead: counts per value and repeats over
  // [win_lo_, win_hi_), for bounding what a root can still save. Only the
  // counts of the values of roots in play are read (the behind rule), and
  // few values have roots, so a leap of the window need not count every
  // byte. A value's count is exact while its bit in counted_ is set: every
  // move of the window either adjusts all 256 counts (StepWindow, and the
  // short moves of SlideWindowFar) or clears every bit, so that the others
  // only drift (hence unsigned, which wraps). Every root in play has its bit
  // set whenever a pass reads it, which it does only after moving the
  // window to the position in hand: a root started where the window stands
  // counts its value at once (StepAt); where the window stands anywhere else
  // (a step that prunes nothing, or the first of a stretch), the next pass
  // moves its start by more than one, which SlideWindowFar takes, and that
  // counts the values of every root in play after any move (CountRoots).
  // Past a few values counted alone since the bits were cleared
  // (fresh_counts_), every value is counted at once and every bit set.
  std::array<std::uint32_t, 256> count_{};
  std::array<std::uint64_t, 4> counted_{};
  int fresh_counts_ = 0;  // values counted alone since the bits were cleared
  std::int32_t repeats_ = 0;
  std::int32_t deep_ = 0;
  std::int32_t run_ = 0;  // repeats in a row up to the window's last byte
  // Built only when a root needs it, then brought up to date when asked
  // (SyncRuns) while the window moves one position at a time, from where it
  // started at runs_lo_; a leap of the window leaves it to be built again.
  RunWindow runs_;
  bool runs_valid_ = false;
  std::int64_t runs_lo_ = 0;
  std::int64_t win_lo_ = 0;
  std::int64_t win_hi_ = 0;
  // For each value, the youngest root kept by the prune under way (stamp_),
  // as it stood before any step that prune goes with.
  struct Seen {
    std::int64_t stamp = 0;
    Cost cost = 0, child_lit = 0, child_fill = 0;
  };
  std::array<Seen, 256> seen_{};
  // For ValueReturns (see NoteDiffering): the differing positions of
  // [noted_from_, noted_to_) noted, the last for each value.
  std::array<std::int64_t, 256> last_differing_{};
  std::int64_t noted_from_ = kNoNote, noted_to_ = 0;
  std::int64_t stamp_ = 0;
  ChainLinks chain_scratch_;  // for Matches
};

// The first position of [a, a + len) where the two differ, or len.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b,
                            std::size_t len);
// How many of the `n` positions from `p` on belong to the open stretch: all
// of them, or up to the 255th matching position after a difference, where the
// stretch closes. `*anchor` follows the last difference taken.
std::size_t CloseScan(const std::uint8_t* o, const std::uint8_t* m,
                      std::int64_t p, std::size_t n, std::int64_t* anchor);

// Takes the inputs as the file-reading driver reads them (diff.cpp).
class InputConsumer {
 public:
  // Passes over `n` positions where both inputs hold zeros, when it can;
  // returns how many it passed.
  virtual std::int64_t Leap(std::int64_t n) = 0;
  virtual bool Feed(const std::uint8_t* o, const std::uint8_t* m,
                    std::size_t len, bool chunk_end) = 0;

 protected:
  ~InputConsumer() = default;
};

// Both inputs; regular ones are read by position from their starts on.
struct InputFiles {
  const io::File* original = nullptr;
  const io::File* modified = nullptr;
  bool regular = false;
  std::int64_t original_start = 0, modified_start = 0;
  std::int64_t original_end = 0, modified_end = 0;  // their sizes
};

// Reads both inputs to their ends in blocks of 1 MiB, leaping over holes
// both share, and hands them to `consumer`: Feed's chunk_end marks the end
// of each block and of MODIFIED. Regular inputs are read up to the sizes
// they have when it starts. `observer` sees the bytes as they are read,
// ahead of the consumer and, for regular inputs, from other threads. False
// when reading failed or the inputs cannot make a patch (`result` says why).
bool ReadInputs(const InputFiles& files, InputObserver* observer,
                InputConsumer* consumer, DiffResult* result);

// The threads DiffFiles runs when `asked` for (0: one per core, of `cores`),
// never more than memory allows.
unsigned ThreadsToUse(unsigned asked, unsigned cores);

// DiffFiles on `threads` threads (encoder_parallel.cpp), for regular inputs
// that end before the offset limit. None, having read and written nothing,
// when no thread could be started beside the calling one.
std::optional<DiffResult> DiffInParallel(const InputFiles& files,
                                         const PatchSink& sink,
                                         const DiffOptions& options,
                                         unsigned threads);

}  // namespace diff_internal
}  // namespace qev

#endif  // QEV_LIB_QEV_ENCODER_H_
