#include "qev/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "qev/format.h"

// How the smallest patch is found.
//
// The target is MODIFIED; what it holds before patching is ORIGINAL, read as
// zeros past its end. A position "differs" when the two disagree there; when
// MODIFIED is longer, its last position differs too, so that some record ends
// exactly at its end and the file grows to full length (the gap between the
// old end and the records then reads as zeros, as it should).
//
// The patches considered are a set of non-overlapping top-level records, each
// a literal or a fill; a top-level fill may carry non-overlapping literals
// and fills laid over it (written after it), which cover the positions where
// MODIFIED does not hold the fill's value. (Deeper layering, a fill on a fill
// on a fill, is not searched: it pays only on contrived data.) Within that
// family the encoder is exact: a shortest-path search over positions, F[i]
// being the fewest patch bytes that make positions [0, i) right with no record
// crossing i. F[i+1] comes from F[i] when position i does not differ, from a
// literal started at any j >= i+1-255 (a sliding-window minimum of F[j] - j),
// or from a fill "root" started at a differing position s. A root carries its
// own small state (the best cost so far with its children, and the minima a
// child literal or fill started inside it would continue from). Roots that can
// no longer beat the plain search are dropped, by three exact rules: one that
// matches them with top-level records plus a fresh fill, one that bounds what
// they can still save by the bytes ahead that they could leave unwritten,
// and a younger root of the same value that is at least as good in every
// part of its state.
//
// Records span at most 255 bytes, so 255 positions in a row that do not
// differ separate independent stretches: the encoder skips them with memcmp
// (and leaps over holes both files share) and solves each stretch on its
// own, keeping back-pointers only for the stretch in hand. Inside a long
// stretch it settles a prefix whenever every back-pointer chain still in
// play passes through one position, which usually happens within a few
// hundred bytes; data repeating a short pattern can keep equally small
// answers apart for a hundred thousand. Should the chains stay apart for a
// whole window (about a million positions) it settles on the current best
// chain there, which can cost a few bytes over the optimum; it is the one
// place the result may be inexact.

namespace qev {
namespace {

using Cost = std::int64_t;
constexpr Cost kInf = Cost{1} << 60;

constexpr std::int64_t kSpan = static_cast<std::int64_t>(kMaxRecordBytes);
constexpr Cost kLiteralHead = static_cast<Cost>(kLiteralHeadSize);
constexpr Cost kFill = static_cast<Cost>(kFillRecordSize);
// The first position that no record can reach: one starting at the last
// allowed Offset ends 255 bytes later.
constexpr std::int64_t kReachEnd = kOffsetLimit - 1 + kSpan;

constexpr std::size_t kDefaultWindow = 1000000;
constexpr std::size_t kMinWindow = 4096;
constexpr std::size_t kOutputFlush = std::size_t{64} << 10;
// How often (in positions) a long stretch is checked for a settled prefix.
constexpr std::int64_t kSettleInterval = 16384;
constexpr std::int64_t kBatch = 512;

// What leads to F[i]: a back-pointer, kind in the high byte, the distance to
// the start of the last item (1 to 255) in the low one.
enum Kind : std::uint16_t { kBase = 0, kSkip = 1, kLiteral = 2, kRoot = 3 };

constexpr std::uint8_t kDiffers = 1;
constexpr std::uint8_t kRepeat = 2;  // MODIFIED holds the same byte just before
constexpr std::uint8_t kMark = 4;    // scratch for finding where chains meet
// The eighth or later of equal bytes in a row: of a run of n, n - 7 are, as
// many bytes as a fill over it saves against a literal (see Prune).
constexpr std::uint8_t kDeep = 8;
constexpr std::int32_t kDeepRun = 7;  // repeats in a row that make one deep

std::uint16_t Pack(Kind kind, std::int64_t delta) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(kind) << 8) |
                                    static_cast<unsigned>(delta));
}
Kind KindOf(std::uint16_t bp) { return static_cast<Kind>(bp >> 8); }
std::int64_t DeltaOf(std::uint16_t bp) { return bp & 0xff; }

// A root's option `mine` (a child started inside it) against the same option
// at top level: no better once the fill's cost is counted, or not open at all.
bool NoBetter(Cost mine, Cost top) {
  return (mine >= kInf) | (mine - top >= kFill);
}

struct Root {
  std::int64_t s;
  Cost h;         // best cost up to the current position, no child open
  Cost lit;       // min over child starts j of h(j) - j, for a child literal
  Cost fill;      // min h(j) over starts j in the current run of MODIFIED
  Cost top_lit;   // the same two minima of the top-level search since s,
  Cost top_fill;  // for telling when the root is no longer worth keeping
  std::uint8_t v;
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
    if (count_ > 0) {
      // The last run is complete now, so the one before it learns what the
      // byte after it costs.
      const std::size_t closed = Last();
      if (count_ > 1) Reprice(Slot(count_ - 2), length_[closed]);
    }
    const std::size_t slot = Slot(count_);
    value_[slot] = value;
    length_[slot] = 1;
    ++count_;
    ++free_[value];
  }
  // The byte at the window's start leaves.
  void Pop() {
    const std::size_t first = head_;
    const std::int32_t before = Term(first);
    --length_[first];
    free_[value_[first]] += Term(first) - before;
    if (length_[first] == 0) {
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
  // most its length): known once that run is complete; until then, and for
  // the last run, nothing is taken off.
  std::int32_t Term(std::size_t slot) const {
    // The run after it is complete when a third one follows.
    const std::size_t k = (slot - head_) & 255;
    if (k + 3 > count_) return length_[slot];
    const std::size_t next = (slot + 1) & 255;
    return std::max(
        0, length_[slot] - Penalty(value_[slot], value_[next], length_[next]));
  }
  static std::int32_t Penalty(std::uint8_t value, std::uint8_t next_value,
                              std::int32_t next_length) {
    if (next_value == value) return 0;
    return std::min(5, std::max(0, 7 - next_length));
  }
  // The run at `slot` is followed by a complete run of `next_length`.
  void Reprice(std::size_t slot, std::int32_t next_length) {
    const std::size_t next = (slot + 1) & 255;
    const std::int32_t now = std::max(
        0, length_[slot] - Penalty(value_[slot], value_[next], next_length));
    free_[value_[slot]] += now - length_[slot];
  }

  std::array<std::uint8_t, 256> value_{};
  std::array<std::int32_t, 256> length_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::array<std::int32_t, 256> free_{};
};

class Encoder {
 public:
  Encoder(const PatchSink& sink, std::string_view description,
          std::string_view preamble, std::size_t window, bool drop_behind)
      : sink_(sink), drop_behind_(drop_behind) {
    window = std::max(window, kMinWindow);
    std::size_t cap = 1024;
    while (cap < window + 1024) cap <<= 1;
    mask_ = cap - 1;
    window_ = static_cast<std::int64_t>(window);
    settle_interval_ = std::min<std::int64_t>(kSettleInterval, window_ / 4);
    // Left uninitialised: only the part a stretch reaches is ever touched.
    m_.reset(new std::uint8_t[cap]);
    flags_.reset(new std::uint8_t[cap]);
    bp_.reset(new std::uint16_t[cap]);
    roots_.reserve(kMaxRecordBytes + 1);
    out_.reserve(kOutputFlush + kMaxRecordSize);
    AppendHeader(&out_, description);
    out_.append(preamble);
  }

  // Passes over up to `n` positions where both inputs hold zeros, when no
  // stretch is open; returns how many it passed.
  std::int64_t Leap(std::int64_t n);
  // Takes the next `len` positions of both inputs (ORIGINAL already padded
  // with zeros past its end).
  bool Feed(const std::uint8_t* o, const std::uint8_t* m, std::size_t len);
  // Ends the input: MODIFIED is `modified_size` long, ORIGINAL
  // `original_size`; settles and writes the rest.
  bool Finish(std::uint64_t original_size, std::uint64_t modified_size);

  DiffResult& result() { return result_; }

 private:
  std::size_t Idx(std::int64_t pos) const {
    return static_cast<std::size_t>(pos) & mask_;
  }
  void Store(std::int64_t pos, std::uint8_t m, std::uint8_t flags) {
    m_[Idx(pos)] = m;
    flags_[Idx(pos)] = flags;
  }
  bool Unreachable(std::int64_t pos) {
    result_.status = DiffStatus::kUnreachable;
    result_.offset = pos;
    return false;
  }
  bool Open(std::int64_t p);
  bool FeedOpen(const std::uint8_t* o, const std::uint8_t* m, std::size_t len,
                std::size_t* used);
  void Hold(const std::uint8_t* o, const std::uint8_t* m, std::int64_t p,
            std::size_t n);
  void Restart(std::int64_t base, Cost cost);
  void Step();
  void SkipRun();
  void SlideWindow(std::int64_t lo, std::int64_t hi);
  void BuildRuns();
  std::int32_t Tally(std::int64_t from, std::int64_t to, std::int32_t sign);
  void Prune(std::int64_t at, Cost f);
  std::int64_t Meet();
  bool Settle(std::int64_t c);
  bool SettleIfPossible();
  bool EmitRoot(std::int64_t s, std::int64_t e);
  bool EmitLiteral(std::int64_t j, std::int64_t e);
  bool Flush();

  const PatchSink& sink_;
  const bool drop_behind_;
  std::string out_;
  DiffResult result_;

  // The stretch in hand: positions [base_, pos_) are held in the ring;
  // F is known up to dp_.
  std::size_t mask_ = 0;
  std::int64_t window_ = 0;
  std::int64_t settle_interval_ = 0;
  std::unique_ptr<std::uint8_t[]> m_;
  std::unique_ptr<std::uint8_t[]> flags_;
  std::unique_ptr<std::uint16_t[]> bp_;
  bool open_ = false;
  std::int64_t pos_ = 0;
  std::int64_t base_ = 0;
  std::int64_t dp_ = 0;
  std::int64_t anchor_ = 0;  // last differing position (or forced opening)
  std::int64_t next_settle_ = 0;
  std::int64_t end_ = -1;  // MODIFIED's length once known
  std::uint8_t last_m_ = 0;
  std::uint8_t prev_m_ = 0;
  Cost committed_ = 0;  // patch bytes settled before base_
  Cost f_ = 0;          // F[dp_]

  // Sliding minimum of F[j] - j over literal starts j.
  std::array<std::int64_t, 256> dq_pos_{};
  std::array<Cost, 256> dq_val_{};
  std::size_t dq_head_ = 0;
  std::size_t dq_size_ = 0;

  std::vector<Root> roots_;
  // MODIFIED's bytes just ahead: counts per value and repeats over
  // [win_lo_, win_hi_), for bounding what a root can still save.
  std::array<std::int32_t, 256> count_{};
  std::int32_t repeats_ = 0;
  std::int32_t deep_ = 0;
  std::int32_t run_ = 0;  // repeats in a row up to the window's last byte
  // Built only when a root needs it, then kept up as the window slides one
  // position at a time; a leap of the window leaves it to be built again.
  RunWindow runs_;
  bool runs_valid_ = false;
  std::int64_t win_lo_ = 0;
  std::int64_t win_hi_ = 0;
  std::array<std::int64_t, 256> seen_at_{};
  std::array<std::size_t, 256> seen_idx_{};
  std::int64_t stamp_ = 0;
};

std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b,
                            std::size_t len) {
  if (std::memcmp(a, b, len) == 0) return len;
  constexpr std::size_t kChunk = 4096;
  std::size_t k = 0;
  while (len - k > kChunk && std::memcmp(a + k, b + k, kChunk) == 0)
    k += kChunk;
  while (k + 8 <= len) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) break;
    k += 8;
  }
  while (k < len && a[k] == b[k]) ++k;
  return k;
}

// How many of the `n` positions from `p` on belong to the open stretch: all
// of them, or up to the 255th matching position after a difference, where the
// stretch closes. `*anchor` follows the last difference taken.
std::size_t CloseScan(const std::uint8_t* o, const std::uint8_t* m,
                      std::int64_t p, std::size_t n, std::int64_t* anchor) {
  std::int64_t a = *anchor;
  std::size_t t = 0;
  // A word at a time; a word with a difference names its first and last.
  for (; t + 8 <= n; t += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, o + t, 8);
    std::memcpy(&y, m + t, 8);
    x ^= y;
    if (x == 0) continue;
    const std::int64_t at = p + static_cast<std::int64_t>(t);
    const std::int64_t first = at + (__builtin_ctzll(x) >> 3);
    if (first - a > kSpan) break;
    a = at + ((63 - __builtin_clzll(x)) >> 3);
  }
  for (; t < n; ++t) {
    if (o[t] == m[t]) continue;
    const std::int64_t q = p + static_cast<std::int64_t>(t);
    if (q - a > kSpan) break;
    a = q;
  }
  *anchor = a;
  // Closes at a + 255 if that lies in the block and no difference came first.
  const std::int64_t close = a + kSpan;
  if (close < p + static_cast<std::int64_t>(n))
    return static_cast<std::size_t>(close - p) + 1;
  return n;
}

bool Encoder::Feed(const std::uint8_t* o, const std::uint8_t* m,
                   std::size_t len) {
  std::size_t k = 0;
  while (k < len) {
    if (!open_) {
      std::size_t d = FirstDifference(o + k, m + k, len - k);
      // Position kOffsetLimit - 1 is the last a record can start at, so the
      // bytes from there on are held even where they match: a difference
      // just past the limit is reached by a record starting before it.
      const std::int64_t last_start = kOffsetLimit - 1;
      if (pos_ <= last_start &&
          last_start < pos_ + static_cast<std::int64_t>(len - k)) {
        d = std::min(d, static_cast<std::size_t>(last_start - pos_));
      }
      if (d > 0) {
        prev_m_ = d >= 2 ? m[k + d - 2] : last_m_;
        last_m_ = m[k + d - 1];
        pos_ += static_cast<std::int64_t>(d);
        k += d;
      }
      if (k == len) break;
      if (!Open(pos_)) return false;
    }
    std::size_t used = 0;
    if (!FeedOpen(o + k, m + k, len - k, &used)) return false;
    k += used;
  }
  return true;
}

std::int64_t Encoder::Leap(std::int64_t n) {
  if (open_) return 0;
  // Stop where the bytes must be held (see Feed).
  if (pos_ < kOffsetLimit) n = std::min(n, kOffsetLimit - 1 - pos_);
  if (n <= 0) return 0;
  prev_m_ = n >= 2 ? 0 : last_m_;
  last_m_ = 0;
  pos_ += n;
  return n;
}

bool Encoder::Open(std::int64_t p) {
  open_ = true;
  anchor_ = p;
  if (p > 0) {
    // One matching position before the first difference: a literal may
    // start there and bridge it; starting any earlier costs more.
    Store(p - 1, last_m_, 0);
    Restart(p - 1, committed_);
  } else {
    Restart(0, committed_);
  }
  return true;
}

void Encoder::Restart(std::int64_t base, Cost cost) {
  base_ = base;
  dp_ = base;
  f_ = cost;
  bp_[Idx(base)] = Pack(kBase, 0);
  dq_head_ = 0;
  dq_size_ = 0;
  roots_.clear();
  count_.fill(0);
  repeats_ = 0;
  deep_ = 0;
  run_ = kDeepRun;
  runs_valid_ = false;
  win_lo_ = base + 1;
  win_hi_ = base + 1;
  next_settle_ = base + settle_interval_;
}

// Takes positions while the stretch is open, until it closes or `len` runs
// out; `*used` says how many.
bool Encoder::FeedOpen(const std::uint8_t* o, const std::uint8_t* m,
                       std::size_t len, std::size_t* used) {
  std::int64_t p = pos_;
  std::int64_t anchor = anchor_;
  bool ok = true;
  std::size_t k = 0;
  while (k < len) {
    // Positions go in blocks that end where the search next runs (below), so
    // that the tight loops here carry no other test.
    std::size_t n = len - k;
    const std::int64_t to_batch = dp_ + kSpan + 1 + kBatch - p;
    if (to_batch > 0 && static_cast<std::uint64_t>(to_batch) < n)
      n = static_cast<std::size_t>(to_batch);
    if (to_batch <= 0) n = 1;
    // Near the end of reach, one position at a time, each checked.
    if (p >= kReachEnd) {
      n = 1;
      if (o[k] != m[k]) {
        ok = Unreachable(p);
        break;
      }
    } else if (p + static_cast<std::int64_t>(n) > kReachEnd) {
      n = static_cast<std::size_t>(kReachEnd - p);
    }
    // Find where the stretch closes: 255 matching positions after the last
    // difference, after which nothing written before can reach.
    const std::size_t take = CloseScan(o + k, m + k, p, n, &anchor);
    const bool closes = anchor + kSpan < p + static_cast<std::int64_t>(n);
    Hold(o + k, m + k, p, take);
    p += static_cast<std::int64_t>(take);
    k += take;
    if (closes) {
      pos_ = p;
      while (dp_ <= anchor) Step();
      open_ = false;
      ok = Settle(dp_);
      break;
    }
    // The search trails the input by a record's reach (it looks that far
    // ahead), and runs in batches so that runs of matching bytes go at once.
    if (dp_ + kSpan + 1 + kBatch <= p || k == len) {
      pos_ = p;
      while (dp_ + kSpan + 1 <= p) Step();
      if ((dp_ >= next_settle_ || p - base_ >= window_) &&
          !SettleIfPossible()) {
        ok = false;
        break;
      }
    }
  }
  pos_ = p;
  anchor_ = anchor;
  *used = k;
  return ok;
}

// Copies `n` positions from `p` on into the ring with their flags, in
// contiguous pieces the compiler can vectorise.
void Encoder::Hold(const std::uint8_t* o, const std::uint8_t* m, std::int64_t p,
                   std::size_t n) {
  if (n == 0) return;
  std::uint8_t* const ring_m = m_.get();
  std::uint8_t* const ring_flags = flags_.get();
  std::uint8_t before = last_m_;
  const std::uint8_t ahead = n >= 2 ? m[n - 2] : last_m_;
  std::size_t t = 0;
  while (t < n) {
    const std::size_t at = Idx(p + static_cast<std::int64_t>(t));
    const std::size_t piece = std::min(n - t, mask_ + 1 - at);
    std::uint8_t* const dm = ring_m + at;
    std::uint8_t* const df = ring_flags + at;
    const std::uint8_t* const so = o + t;
    const std::uint8_t* const sm = m + t;
    std::memcpy(dm, sm, piece);
    df[0] = static_cast<std::uint8_t>(
        (so[0] != sm[0] ? kDiffers : 0) |
        (p + static_cast<std::int64_t>(t) > 0 && sm[0] == before ? kRepeat
                                                                 : 0));
    // Eight positions at a time: a byte of a word is non-zero exactly when
    // its high bit survives this, whatever the other bytes hold.
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    auto nonzero = [](std::uint64_t x) {
      return (((x & kLow7) + kLow7) | x) & kHigh;
    };
    std::size_t u = 1;
    for (; u + 8 <= piece; u += 8) {
      std::uint64_t wo, wm, wp;
      std::memcpy(&wo, so + u, 8);
      std::memcpy(&wm, sm + u, 8);
      std::memcpy(&wp, sm + u - 1, 8);
      const std::uint64_t fl =
          (nonzero(wo ^ wm) >> 7) | ((~nonzero(wm ^ wp) & kHigh) >> 6);
      std::memcpy(df + u, &fl, 8);
    }
    for (; u < piece; ++u) {
      df[u] = static_cast<std::uint8_t>((so[u] != sm[u] ? kDiffers : 0) |
                                        (sm[u] == sm[u - 1] ? kRepeat : 0));
    }
    before = sm[piece - 1];
    t += piece;
  }
  prev_m_ = ahead;
  last_m_ = m[n - 1];
}

void Encoder::SlideWindow(std::int64_t lo, std::int64_t hi) {
  // Locals: the counts are int32 like repeats_, which would otherwise be
  // stored and loaded again at every step.
  const std::uint8_t* const ring_m = m_.get();
  std::uint8_t* const ring_flags = flags_.get();
  std::int64_t w_lo = win_lo_, w_hi = win_hi_;
  std::int32_t repeats = repeats_;
  if (lo >= w_hi) {
    // Everything in the window leaves it: start afresh. The bytes before
    // are not looked at, so the first repeats count as deep at once (too
    // many deep bytes only make the bound in Prune looser).
    count_.fill(0);
    repeats = 0;
    deep_ = 0;
    run_ = kDeepRun;
    runs_valid_ = false;
    w_lo = w_hi = lo;
  }
  if (lo == w_lo + 1 && hi == w_hi + 1) {
    // The usual step: one position leaves, one comes in.
    const std::size_t x = Idx(w_lo), y = Idx(w_hi);
    --count_[ring_m[x]];
    ++count_[ring_m[y]];
    repeats += (ring_flags[y] & kRepeat) / kRepeat;
    repeats -= (ring_flags[x] & kRepeat) / kRepeat;
    const std::uint8_t fx = ring_flags[x], fy = ring_flags[y];
    const std::int32_t run = (fy & kRepeat) ? run_ + 1 : 0;
    const bool deep = run >= kDeepRun;
    ring_flags[y] = static_cast<std::uint8_t>(deep ? fy | kDeep : fy & ~kDeep);
    deep_ += static_cast<std::int32_t>(deep) - (fx & kDeep) / kDeep;
    run_ = run;
    if (runs_valid_) {
      runs_.Pop();
      runs_.Push(ring_m[y], (fy & kRepeat) != 0);
    }
    w_lo = lo;
    w_hi = hi;
  }
  if (w_lo < lo) {
    repeats -= Tally(w_lo, lo, -1);
    w_lo = lo;
  }
  if (w_hi < hi) {
    repeats += Tally(w_hi, hi, 1);
    w_hi = hi;
  }
  win_lo_ = w_lo;
  win_hi_ = w_hi;
  repeats_ = repeats;
}

// Adds `sign` to count_ for the byte at each position of [from, to); returns
// how many of those positions are repeats.
std::int32_t Encoder::Tally(std::int64_t from, std::int64_t to,
                            std::int32_t sign) {
  const std::uint8_t* const ring_m = m_.get();
  std::uint8_t* const ring_flags = flags_.get();
  std::int32_t* const count = count_.data();
  std::uint64_t repeats = 0;
  while (from < to) {
    const std::size_t at = Idx(from);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(to - from), mask_ + 1 - at);
    const std::uint8_t* const bytes = ring_m + at;
    std::uint8_t* const flags = ring_flags + at;
    for (std::size_t u = 0; u < piece; ++u) count[bytes[u]] += sign;
    std::size_t u = 0;
    for (; u + 8 <= piece; u += 8) {
      std::uint64_t w;
      std::memcpy(&w, flags + u, 8);
      // One bit per byte; the multiply sums the eight bytes into the top one.
      repeats += (((w >> 1) & 0x0101010101010101u) * 0x0101010101010101u) >> 56;
    }
    for (; u < piece; ++u) repeats += (flags[u] & kRepeat) / kRepeat;
    // Deep bytes are marked as they come in, in order, and counted off as
    // they leave.
    std::int32_t deep_bytes = 0;
    if (sign > 0) {
      std::int32_t run = run_;
      for (u = 0; u < piece; ++u) {
        const std::uint8_t fl = flags[u];
        run = (fl & kRepeat) ? run + 1 : 0;
        const bool deep = run >= kDeepRun;
        flags[u] = static_cast<std::uint8_t>(deep ? fl | kDeep : fl & ~kDeep);
        deep_bytes += deep;
      }
      run_ = run;
      deep_ += deep_bytes;
    } else {
      for (u = 0; u < piece; ++u) deep_bytes += (flags[u] & kDeep) / kDeep;
      deep_ -= deep_bytes;
    }
    runs_valid_ = false;
    from += static_cast<std::int64_t>(piece);
  }
  return static_cast<std::int32_t>(repeats);
}

// Takes position dp_ into account, giving F[dp_ + 1].
void Encoder::Step() {
  if (roots_.empty() && !(flags_[Idx(dp_)] & kDiffers) && dp_ < kOffsetLimit) {
    SkipRun();
    return;
  }
  const std::int64_t i = dp_;
  const std::size_t at = Idx(i);
  const std::uint8_t mi = m_[at];
  const bool differs = flags_[at] & kDiffers;
  const bool new_run = !(flags_[at] & kRepeat);
  const bool can_start = i < kOffsetLimit;
  const Cost f = f_;

  // Locals, so that the byte stores elsewhere do not force reloads.
  std::size_t head = dq_head_, size = dq_size_;
  if (can_start) {
    const Cost val = f - i;
    while (size > 0 && dq_val_[(head + size - 1) & 255] >= val) --size;
    dq_pos_[(head + size) & 255] = i;
    dq_val_[(head + size) & 255] = val;
    ++size;
    if (differs) roots_.push_back({i, f + kFill, kInf, kInf, kInf, kInf, mi});
  }
  while (size > 0 && dq_pos_[head] < i + 1 - kSpan) {
    head = (head + 1) & 255;
    --size;
  }
  dq_head_ = head;
  dq_size_ = size;

  Cost best = differs ? kInf : f;
  std::uint16_t how = Pack(kSkip, 1);
  Cost best_root = kInf;
  std::int64_t best_root_start = 0;
  for (Root& slot : roots_) {
    Root r = slot;
    if (can_start) {
      r.lit = std::min(r.lit, r.h - i);
      r.top_lit = std::min(r.top_lit, f - i);
    }
    if (new_run) {
      r.fill = kInf;
      r.top_fill = kInf;
    }
    if (can_start) {
      r.fill = std::min(r.fill, r.h);
      r.top_fill = std::min(r.top_fill, f);
    }
    Cost h = mi == r.v ? r.h : kInf;
    h = std::min(h, r.lit + kLiteralHead + i + 1);
    h = std::min(h, r.fill + kFill);
    r.h = h;
    slot = r;
    if (h < best_root) {
      best_root = h;
      best_root_start = r.s;
    }
  }
  if (best_root < best) {
    best = best_root;
    how = Pack(kRoot, i + 1 - best_root_start);
  }
  if (size > 0) {
    const Cost lit = dq_val_[head] + kLiteralHead + i + 1;
    if (lit < best) {
      best = lit;
      how = Pack(kLiteral, i + 1 - dq_pos_[head]);
    }
  }
  // Every position is reachable (unreachable ones were refused), so `best`
  // is finite here.
  f_ = best;
  dp_ = i + 1;
  bp_[Idx(dp_)] = how;
  if (!roots_.empty()) Prune(i + 1, best);
}

// With no root in play, a run of matching positions leaves F as it is (a
// literal into them costs more than stopping before them) and only the
// latest of them matters as a literal start: takes the whole run at once.
void Encoder::SkipRun() {
  const std::int64_t first = dp_;
  std::int64_t stop = std::min(pos_ - kSpan, kOffsetLimit);
  if (end_ >= 0) stop = std::max(stop, std::min(end_, kOffsetLimit));
  // The next difference, a word of flags at a time where the ring allows.
  const std::uint8_t* const flags = flags_.get();
  std::int64_t i = first;
  while (i < stop) {
    const std::size_t at = Idx(i);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(stop - i), mask_ + 1 - at);
    std::size_t u = 0;
    for (; u + 8 <= piece; u += 8) {
      std::uint64_t w;
      std::memcpy(&w, flags + at + u, 8);
      if (w & 0x0101010101010101u) break;
    }
    while (u < piece && !(flags[at + u] & kDiffers)) ++u;
    i += static_cast<std::int64_t>(u);
    if (u < piece) break;
  }
  // Each back-pointer leaps over the run (at most 255 back), so that
  // walking a chain through it is quick.
  std::uint16_t* const bp = bp_.get();
  for (std::int64_t j = first + 1; j <= i;) {
    const std::size_t at = Idx(j);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(i + 1 - j), mask_ + 1 - at);
    const std::int64_t d = j - first;
    for (std::size_t u = 0; u < piece; ++u) {
      bp[at + u] =
          Pack(kSkip, std::min(d + static_cast<std::int64_t>(u), kSpan));
    }
    j += static_cast<std::int64_t>(piece);
  }
  const std::int64_t last = i - 1;
  const Cost val = f_ - last;
  while (dq_size_ > 0 && dq_val_[(dq_head_ + dq_size_ - 1) & 255] >= val)
    --dq_size_;
  dq_pos_[(dq_head_ + dq_size_) & 255] = last;
  dq_val_[(dq_head_ + dq_size_) & 255] = val;
  ++dq_size_;
  while (dq_size_ > 0 && dq_pos_[dq_head_] < i - kSpan) {
    dq_head_ = (dq_head_ + 1) & 255;
    --dq_size_;
  }
  dp_ = i;
}

void Encoder::BuildRuns() {
  runs_.Clear();
  for (std::int64_t p = win_lo_; p < win_hi_; ++p)
    runs_.Push(m_[Idx(p)], (flags_[Idx(p)] & kRepeat) != 0);
  runs_valid_ = true;
}

// Drops the roots that can no longer lead to a smaller F anywhere; `at` is
// the position just reached, `f` its F.
void Encoder::Prune(std::int64_t at, Cost f) {
  const std::int64_t hi = end_ >= 0 ? std::min(at + kSpan, end_) : at + kSpan;
  SlideWindow(at, std::min(hi, pos_));
  ++stamp_;
  const Cost top_now = at < kOffsetLimit ? f : kInf;
  // What fills laid over a root can still save ahead: a fill over n equal
  // bytes costs 7, so it saves at most n - 7 against a literal, which the
  // deep bytes count; a fill already open over the run `at` is in may cover
  // all of it, of which at most 6 bytes are not deep. Counting every repeat
  // is the other bound; the smaller holds.
  const std::int32_t open_run =
      (at < pos_ && (flags_[Idx(at)] & kRepeat)) ? kDeepRun - 1 : 0;
  const std::int32_t repeats = std::min(repeats_, deep_ + open_run);
  Root* const rs = roots_.data();
  const std::size_t size = roots_.size();
  // Youngest first, so each root meets the nearest younger survivor of its
  // value. Survivors gather at the end in their order (a slot is rewritten
  // only once it has been read), then move to the front.
  std::size_t w = size;
  for (std::size_t n = size; n-- > 0;) {
    const Root r = rs[n];
    // Whatever r does from here costs at least one byte per position, less
    // the positions it may leave unwritten (MODIFIED holds r.v there) or
    // cover with a fill (repeats); a top-level literal pays exactly one.
    const Cost top = std::min(r.top_lit + at, top_now) + kLiteralHead;
    // Cannot grow any further; or a fill of r.v started now over top-level
    // records does all r can; or r cannot save what it is behind by. The
    // rules are cheap, so all are taken without branching.
    const int spent = at - r.s >= kSpan;
    const int matched = static_cast<int>(r.h - f >= kFill) &
                        static_cast<int>(NoBetter(r.lit, r.top_lit)) &
                        static_cast<int>(NoBetter(r.fill, r.top_fill));
    int behind = drop_behind_ && r.h - top >= count_[r.v] + repeats;
    // The positions holding r.v ahead, counted more closely (see
    // RunWindow): worth looking only where that could drop r.
    if (drop_behind_ && !behind && r.h - top >= kLiteralHead + repeats) {
      if (!runs_valid_) BuildRuns();
      behind = r.h - top >= runs_.Free(r.v) + kLiteralHead + repeats;
    }
    bool drop = (spent | matched | behind) != 0;
    if (!drop && seen_at_[r.v] == stamp_) {
      const Root& y = rs[seen_idx_[r.v]];
      drop = y.h <= r.h && y.lit <= r.lit && y.fill <= r.fill;
    }
    if (!drop) {
      rs[--w] = r;
      seen_at_[r.v] = stamp_;
      seen_idx_[r.v] = w;
    }
  }
  if (w > 0) {
    std::move(rs + w, rs + size, rs);
    roots_.resize(size - w);
  }
}

// The latest position that every back-pointer chain still in play passes
// through: F values more than 255 positions back are never looked at again.
std::int64_t Encoder::Meet() {
  const std::int64_t from = std::max(base_, dp_ - kSpan);
  std::int64_t marked = 0;
  for (std::int64_t p = from; p <= dp_; ++p) {
    flags_[Idx(p)] |= kMark;
    ++marked;
  }
  std::int64_t p = dp_;
  for (;; --p) {
    std::uint8_t& fl = flags_[Idx(p)];
    if (!(fl & kMark)) continue;
    fl = static_cast<std::uint8_t>(fl & ~kMark);
    if (marked == 1 || p == base_) break;
    --marked;
    const std::int64_t q = p - DeltaOf(bp_[Idx(p)]);
    std::uint8_t& fq = flags_[Idx(q)];
    if (!(fq & kMark)) {
      fq |= kMark;
      ++marked;
    }
  }
  return p;
}

bool Encoder::SettleIfPossible() {
  next_settle_ = dp_ + settle_interval_;
  std::int64_t c = Meet();
  if (c > base_ && !Settle(c)) return false;
  if (pos_ - base_ < window_) return true;
  // The chains have stayed apart for a whole window: settle on the best
  // chain so far, at a point far enough back to free room, and search the
  // positions after it again as a stretch of its own.
  c = dp_;
  while (c > base_ && c > dp_ - window_ / 4) c -= DeltaOf(bp_[Idx(c)]);
  if (c == base_) return true;
  const std::int64_t resume = dp_;
  if (!Settle(c)) return false;
  Restart(c, committed_);
  while (dp_ < resume) Step();
  return true;
}

// Writes the records of the chain that ends at `c` and makes `c` the base.
bool Encoder::Settle(std::int64_t c) {
  // Turn the chain around in place: each item's start learns its end.
  std::int64_t cur = c;
  std::uint16_t pending = bp_[Idx(c)];
  while (cur != base_) {
    const std::int64_t start = cur - DeltaOf(pending);
    const std::uint16_t next = bp_[Idx(start)];
    bp_[Idx(start)] = pending;
    pending = next;
    cur = start;
  }
  const std::uint64_t before = result_.patch_size + out_.size();
  for (cur = base_; cur != c;) {
    const std::uint16_t item = bp_[Idx(cur)];
    const std::int64_t e = cur + DeltaOf(item);
    if (KindOf(item) == kLiteral && !EmitLiteral(cur, e)) return false;
    if (KindOf(item) == kRoot && !EmitRoot(cur, e)) return false;
    cur = e;
  }
  committed_ += static_cast<Cost>(result_.patch_size + out_.size() - before);
  base_ = c;
  bp_[Idx(c)] = Pack(kBase, 0);
  return true;
}

bool Encoder::EmitLiteral(std::int64_t j, std::int64_t e) {
  std::uint8_t bytes[kMaxRecordBytes];
  std::size_t n = 0;
  for (std::int64_t p = j; p < e; ++p) bytes[n++] = m_[Idx(p)];
  AppendLiteral(&out_, static_cast<std::int32_t>(j), bytes, n);
  ++result_.literal_records;
  return out_.size() < kOutputFlush || Flush();
}

// Writes the fill over [s, e) and the records laid over it, found again by
// the same search the root ran while it was in play.
bool Encoder::EmitRoot(std::int64_t s, std::int64_t e) {
  const std::uint8_t v = m_[Idx(s)];
  const std::size_t len = static_cast<std::size_t>(e - s);
  Cost h[kMaxRecordBytes + 1];
  std::uint16_t how[kMaxRecordBytes + 1];
  h[0] = 0;
  Cost lit = kInf, fill = kInf;
  std::size_t lit_at = 0, fill_at = 0;
  for (std::size_t t = 0; t < len; ++t) {
    const std::int64_t p = s + static_cast<std::int64_t>(t);
    const Cost tc = static_cast<Cost>(t);
    const bool can_start = p < kOffsetLimit;
    if (can_start && h[t] - tc < lit) {
      lit = h[t] - tc;
      lit_at = t;
    }
    if (!(flags_[Idx(p)] & kRepeat)) fill = kInf;
    if (can_start && h[t] < fill) {
      fill = h[t];
      fill_at = t;
    }
    Cost best = m_[Idx(p)] == v ? h[t] : kInf;
    std::uint16_t pick = Pack(kSkip, 1);
    if (lit + kLiteralHead + tc + 1 < best) {
      best = lit + kLiteralHead + tc + 1;
      pick = Pack(kLiteral, static_cast<std::int64_t>(t + 1 - lit_at));
    }
    if (fill + kFill < best) {
      best = fill + kFill;
      pick = Pack(kRoot, static_cast<std::int64_t>(t + 1 - fill_at));
    }
    h[t + 1] = best;
    how[t + 1] = pick;
  }
  AppendFill(&out_, static_cast<std::int32_t>(s), v,
             static_cast<std::uint8_t>(len));
  ++result_.fill_records;
  // Children, found backwards, written forwards (after the fill they lie on).
  std::size_t ends[kMaxRecordBytes];
  std::size_t n = 0;
  for (std::size_t t = len; t > 0;
       t -= static_cast<std::size_t>(DeltaOf(how[t]))) {
    if (KindOf(how[t]) != kSkip) ends[n++] = t;
  }
  while (n-- > 0) {
    const std::size_t t = ends[n];
    const std::int64_t child_end = s + static_cast<std::int64_t>(t);
    const std::int64_t child_start = child_end - DeltaOf(how[t]);
    if (KindOf(how[t]) == kLiteral) {
      if (!EmitLiteral(child_start, child_end)) return false;
    } else {
      AppendFill(&out_, static_cast<std::int32_t>(child_start),
                 m_[Idx(child_start)],
                 static_cast<std::uint8_t>(child_end - child_start));
      ++result_.fill_records;
    }
  }
  return out_.size() < kOutputFlush || Flush();
}

bool Encoder::Flush() {
  if (out_.empty()) return true;
  if (!sink_(reinterpret_cast<const std::uint8_t*>(out_.data()), out_.size())) {
    result_.status = DiffStatus::kWriteFailed;
    return false;
  }
  result_.patch_size += out_.size();
  out_.clear();
  return true;
}

bool Encoder::Finish(std::uint64_t original_size, std::uint64_t modified_size) {
  end_ = static_cast<std::int64_t>(modified_size);
  if (modified_size > original_size) {
    // The last byte must be written so that the file reaches full length.
    const std::int64_t last = end_ - 1;
    if (last >= kReachEnd) return Unreachable(last);
    if (open_) {
      flags_[Idx(last)] |= kDiffers;
      anchor_ = last;
    } else {
      if (last > 0) {
        Store(last - 1, prev_m_, 0);
        Restart(last - 1, committed_);
      } else {
        Restart(0, committed_);
      }
      open_ = true;
      Store(last, last_m_, (last > 0 && last_m_ == prev_m_) ? kRepeat : 0);
      flags_[Idx(last)] |= kDiffers;
      anchor_ = last;
    }
  }
  if (open_) {
    while (dp_ < end_) Step();
    open_ = false;
    if (!Settle(dp_)) return false;
  }
  return Flush();
}

// Where the next data of `fd` at or after `at` begins: `size` when only a
// hole follows, `at` itself when the file system cannot tell. Moves the
// descriptor's position, so regular inputs are read by position only.
off_t NextData(int fd, off_t at, off_t size) {
  if (at >= size) return size;
  const off_t data = lseek(fd, at, SEEK_DATA);
  if (data < 0) return errno == ENXIO ? size : at;
  return std::min(data, size);
}

// Reads up to `want` bytes, stopping early only at the end of the input:
// at `*at` (advanced) when `at` is given, else from the current position.
bool ReadFull(int fd, off_t* at, std::uint8_t* buf, std::size_t want,
              std::size_t* got) {
  *got = 0;
  while (*got < want) {
    const ssize_t n = at != nullptr ? pread(fd, buf + *got, want - *got, *at)
                                    : read(fd, buf + *got, want - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
    if (at != nullptr) *at += n;
  }
  return true;
}

// The longest MODIFIED a patch can make out of a shorter ORIGINAL: its last
// byte must be written by a record.
constexpr auto kLongestGrowth = static_cast<std::uint64_t>(kRecordEndLimit);

void Observe(InputObserver* observer, DiffInput input,
             const std::uint8_t* bytes, std::size_t len) {
  if (observer != nullptr && len > 0) observer->Take(input, bytes, len);
}

void ObserveZeros(InputObserver* observer, DiffInput input,
                  std::uint64_t count) {
  if (observer != nullptr && count > 0) observer->TakeZeros(input, count);
}

}  // namespace

DiffResult DiffFiles(int original_fd, int modified_fd, const PatchSink& sink,
                     const DiffOptions& options) {
  DiffResult early;
  if (options.description.size() > kDescriptionSize) {
    early.status = DiffStatus::kDescriptionTooLong;
    return early;
  }
  struct stat os {
  }, ms{};
  const bool regular = fstat(original_fd, &os) == 0 &&
                       fstat(modified_fd, &ms) == 0 && S_ISREG(os.st_mode) &&
                       S_ISREG(ms.st_mode);
  // Regular inputs are read by position: the hole queries move the
  // descriptors' own positions.
  off_t o_start = 0, m_start = 0;
  off_t o_len = 0, m_len = 0;
  if (regular) {
    o_start = std::min(std::max<off_t>(lseek(original_fd, 0, SEEK_CUR), 0),
                       os.st_size);
    m_start = std::min(std::max<off_t>(lseek(modified_fd, 0, SEEK_CUR), 0),
                       ms.st_size);
    o_len = os.st_size - o_start;
    m_len = ms.st_size - m_start;
    early.original_size = static_cast<std::uint64_t>(o_len);
    early.modified_size = static_cast<std::uint64_t>(m_len);
    if (m_len < o_len) {
      early.status = DiffStatus::kModifiedShorter;
      return early;
    }
    if (m_len > o_len && static_cast<std::uint64_t>(m_len) > kLongestGrowth) {
      early.status = DiffStatus::kUnreachable;
      early.offset = static_cast<std::int64_t>(m_len) - 1;
      return early;
    }
    posix_fadvise(original_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(modified_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  Encoder enc(sink, options.description, options.preamble,
              options.window == 0 ? kDefaultWindow : options.window,
              options.drop_behind);
  DiffResult& result = enc.result();
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::uint8_t> obuf(kBlock), mbuf(kBlock);
  // Each block is observed right after its read, while it is still in the
  // cache: the inputs are hashed about as fast as the hash runs.
  InputObserver* const observer = options.observer;
  std::uint64_t o_size = 0, m_size = 0;
  off_t o_at = o_start, m_at = m_start;
  off_t* const o_pos = regular ? &o_at : nullptr;
  off_t* const m_pos = regular ? &m_at : nullptr;
  bool o_done = false;
  for (;;) {
    if (regular) {
      // Where both files have a hole (or ORIGINAL has ended) both read as
      // zeros: leap over it instead of reading it.
      off_t equal_to = NextData(modified_fd, m_at, ms.st_size);
      if (o_at < os.st_size)
        equal_to = std::min(equal_to, NextData(original_fd, o_at, os.st_size));
      const std::int64_t hole = static_cast<std::int64_t>(equal_to - m_at);
      if (hole >= static_cast<std::int64_t>(kBlock)) {
        const std::int64_t leapt = enc.Leap(hole);
        if (leapt > 0) {
          m_size += static_cast<std::uint64_t>(leapt);
          m_at += static_cast<off_t>(leapt);
          const off_t o_step =
              std::min(static_cast<off_t>(leapt), os.st_size - o_at);
          o_size += static_cast<std::uint64_t>(o_step);
          o_at += o_step;
          ObserveZeros(observer, DiffInput::kModified,
                       static_cast<std::uint64_t>(leapt));
          ObserveZeros(observer, DiffInput::kOriginal,
                       static_cast<std::uint64_t>(o_step));
        }
      }
    }
    std::size_t m_got = 0;
    if (!ReadFull(modified_fd, m_pos, mbuf.data(), kBlock, &m_got)) {
      result.status = DiffStatus::kReadFailed;
      result.failed_input = DiffInput::kModified;
      return result;
    }
    Observe(observer, DiffInput::kModified, mbuf.data(), m_got);
    std::size_t o_got = 0;
    if (!o_done) {
      // Past MODIFIED's end one more byte tells whether ORIGINAL is longer.
      const std::size_t want = m_got > 0 ? m_got : 1;
      if (!ReadFull(original_fd, o_pos, obuf.data(), want, &o_got)) {
        result.status = DiffStatus::kReadFailed;
        result.failed_input = DiffInput::kOriginal;
        return result;
      }
      if (o_got < want) o_done = true;
      Observe(observer, DiffInput::kOriginal, obuf.data(), o_got);
    }
    o_size += o_got;
    m_size += m_got;
    result.original_size = o_size;
    result.modified_size = m_size;
    if (o_got > m_got) {
      result.status = DiffStatus::kModifiedShorter;
      return result;
    }
    if (m_got == 0) break;
    // An endless MODIFIED (a device, a pipe that never closes) is refused
    // as soon as it is longer than any patch can make it.
    if (o_done && m_size > o_size && m_size > kLongestGrowth) {
      result.status = DiffStatus::kModifiedTooLong;
      return result;
    }
    std::memset(obuf.data() + o_got, 0, m_got - o_got);
    if (!enc.Feed(obuf.data(), mbuf.data(), m_got)) return result;
  }
  enc.Finish(o_size, m_size);
  return result;
}

DiffResult DiffBytes(const std::uint8_t* original, std::size_t original_len,
                     const std::uint8_t* modified, std::size_t modified_len,
                     std::string* patch, const DiffOptions& options) {
  patch->clear();
  DiffResult early;
  early.original_size = original_len;
  early.modified_size = modified_len;
  if (options.description.size() > kDescriptionSize) {
    early.status = DiffStatus::kDescriptionTooLong;
    return early;
  }
  if (modified_len < original_len) {
    early.status = DiffStatus::kModifiedShorter;
    return early;
  }
  const PatchSink sink = [patch](const std::uint8_t* bytes, std::size_t len) {
    patch->append(reinterpret_cast<const char*>(bytes), len);
    return true;
  };
  Encoder enc(sink, options.description, options.preamble,
              options.window == 0 ? kDefaultWindow : options.window,
              options.drop_behind);
  DiffResult& result = enc.result();
  if (options.observer != nullptr) {
    options.observer->Take(DiffInput::kOriginal, original, original_len);
    options.observer->Take(DiffInput::kModified, modified, modified_len);
  }
  result.original_size = original_len;
  result.modified_size = modified_len;
  // Feed in pieces so that block edges are met as they are on files.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  std::vector<std::uint8_t> zeros;
  for (std::size_t k = 0; k < modified_len;) {
    const std::size_t n = std::min(kPiece, modified_len - k);
    const std::uint8_t* o = original + k;
    if (k + n > original_len) {
      zeros.assign(n, 0);
      if (k < original_len)
        std::memcpy(zeros.data(), original + k, original_len - k);
      o = zeros.data();
    }
    if (!enc.Feed(o, modified + k, n)) return result;
    k += n;
  }
  enc.Finish(original_len, modified_len);
  return result;
}

}  // namespace qev
