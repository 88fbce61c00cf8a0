#include <algorithm>
#include <cstring>
#include <type_traits>

#include "qev/encoder.h"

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
// no longer beat the plain search are dropped, by four exact rules: one that
// matches them with top-level records plus a fresh fill, one that bounds what
// they can still save by the bytes ahead that they could leave unwritten,
// a younger root of the same value that is at least as good in every part of
// its state, and top-level records copying whatever the root does next
// (Outdone). No root is started where no fill can pay at all (FillMayPay),
// nor where its value does not come back (ValueReturns), and stretches of
// positions that all differ with no root in play go in pieces that share one
// best literal start (LiteralRun), not a position at a time. Each rule
// replaces a root by records and fills that start later, so together they
// never lose the smallest patch.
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
namespace diff_internal {
namespace {

constexpr std::int64_t kNoHot = kNoHotEnd;
constexpr int kOutdoneLooks = 6;
constexpr std::int64_t kOutdoneEvery = 15;
constexpr std::size_t kVectorFrom = 2;
// SlideWindowFar moves the window a position at a time, as the usual move
// does, over leaps of up to this many positions, or of this many when the
// runs ahead are built (which a tally would have built again).
constexpr std::int64_t kStepLeaps = 8;
constexpr std::int64_t kStepLeapsWithRuns = 64;
// SlideWindowFar keeps every value's count by moving the positions that
// leave and enter where they are at most this many for each root in play:
// about what counting one value over the window afresh costs (CountAfresh).
constexpr std::int64_t kCountMoves = 40;
// After this many values counted alone since the counts were let go,
// CountAfresh counts every value at once (roots of many values, as on
// shifted data, would otherwise count the window again and again).
constexpr int kFreshCounts = 2;

}  // namespace

// Stores first, first + 1, ... into out[0, n) (the values stay below 2^16),
// eight at a time; a short piece's last eight overlap the ones before.
void Rising(std::uint16_t* out, std::size_t n, std::uint16_t first) {
  using Lanes = std::uint16_t __attribute__((vector_size(16)));
  const Lanes kIota = {0, 1, 2, 3, 4, 5, 6, 7};
  if (n < 8) {
    for (std::size_t u = 0; u < n; ++u)
      out[u] = static_cast<std::uint16_t>(first + u);
    return;
  }
  Lanes eight = kIota + first;
  std::size_t u = 0;
  for (; u + 8 <= n; u += 8) {
    std::memcpy(out + u, &eight, sizeof eight);
    eight += 8;
  }
  if (u < n) {
    const Lanes last = kIota + static_cast<std::uint16_t>(first + n - 8);
    std::memcpy(out + n - 8, &last, sizeof last);
  }
}

void RootList::Rebase(Cost f, std::int64_t at) {
  Columns& c = *columns_;
  const Cost by_cost = cost_base_ - f;
  const Cost by_lit = by_cost - (pos_base_ - at);
  auto move = [](Rel* s, Cost by) {
    if (*s < kRelInf) *s = static_cast<Rel>(*s + by);
  };
  for (std::size_t k = lo_; k < hi_; ++k) {
    move(&c.cost[k], by_cost);
    move(&c.child_lit[k], by_lit);
    move(&c.child_fill[k], by_cost);
    move(&c.top_lit[k], by_lit);
    move(&c.top_fill[k], by_cost);
  }
  cost_base_ = f;
  pos_base_ = at;
}

std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b,
                            std::size_t len) {
  // The reader hands over equal bytes as one buffer for both.
  if (a == b || std::memcmp(a, b, len) == 0) return len;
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

namespace {

// The offset of the last difference among the `len` positions, or `len`
// when there is none: a word at a time from the end.
std::size_t LastDifference(const std::uint8_t* o, const std::uint8_t* m,
                           std::size_t len) {
  std::size_t u = len;
  while (u >= 8) {
    u -= 8;
    std::uint64_t x, y;
    std::memcpy(&x, o + u, 8);
    std::memcpy(&y, m + u, 8);
    if (x != y)
      return u + static_cast<std::size_t>((63 - __builtin_clzll(x ^ y)) >> 3);
  }
  while (u > 0) {
    --u;
    if (o[u] != m[u]) return u;
  }
  return len;
}

}  // namespace

// With the last difference at a, no position before a + 255 can close the
// stretch, whatever differs there: of the positions up to it only the last
// difference matters, found from the end. Each step looks at fewer
// positions than it passes, so dense edits cost a few words for each record
// reach.
std::size_t CloseScan(const std::uint8_t* o, const std::uint8_t* m,
                      std::int64_t p, std::size_t n, std::int64_t* anchor) {
  std::int64_t a = *anchor;
  std::size_t t = 0;
  for (;;) {
    // The offset of the first position that may close the stretch.
    const std::int64_t close =
        std::max<std::int64_t>(a + kSpan - p, static_cast<std::int64_t>(t));
    if (close >= static_cast<std::int64_t>(n)) {
      const std::size_t last = LastDifference(o + t, m + t, n - t);
      if (last < n - t) a = p + static_cast<std::int64_t>(t + last);
      *anchor = a;
      return n;
    }
    const std::size_t c = static_cast<std::size_t>(close);
    const std::size_t last = LastDifference(o + t, m + t, c - t);
    if (last < c - t) {
      a = p + static_cast<std::int64_t>(t + last);
      t = c;
      continue;
    }
    if (o[c] == m[c]) {
      *anchor = a;
      return c + 1;
    }
    a = p + static_cast<std::int64_t>(c);
    t = c + 1;
  }
}

bool Encoder::Feed(const std::uint8_t* o, const std::uint8_t* m,
                   std::size_t len, bool chunk_end) {
  std::size_t k = 0;
  while (k < len) {
    if (!open_) {
      if (hooks_ != nullptr && !hooks_->WhileClosed()) return false;
      std::size_t d = FirstDifference(o + k, m + k, len - k);
      // Position kOffsetLimit - 1 is the last a record can start at, so the
      // bytes from there on are held even where they match: a difference
      // just past the limit is reached by a record starting before it.
      const std::int64_t last_start = kOffsetLimit - 1;
      if (held_to_ <= last_start &&
          last_start < held_to_ + static_cast<std::int64_t>(len - k)) {
        d = std::min(d, static_cast<std::size_t>(last_start - held_to_));
      }
      if (d > 0) {
        prev_m_ = d >= 2 ? m[k + d - 2] : last_m_;
        last_m_ = m[k + d - 1];
        held_to_ += static_cast<std::int64_t>(d);
        k += d;
      }
      if (k == len) break;
      if (!Open(held_to_)) return false;
    }
    std::size_t used = 0;
    if (!FeedOpen(o + k, m + k, len - k, chunk_end, &used)) return false;
    k += used;
  }
  return true;
}

std::int64_t Encoder::Leap(std::int64_t n) {
  if (open_) return 0;
  // Stop where the bytes must be held (see Feed).
  if (held_to_ < kOffsetLimit) n = std::min(n, kOffsetLimit - 1 - held_to_);
  if (n <= 0) return 0;
  prev_m_ = n >= 2 ? 0 : last_m_;
  last_m_ = 0;
  held_to_ += n;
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
  solved_to_ = base;
  cost_here_ = cost;
  links_[Idx(base)] = Pack(kBase, 0);
  pending_count_ = 0;
  lit_head_ = 0;
  lit_count_ = 0;
  roots_.clear();
  counted_.fill(0);
  fresh_counts_ = 0;
  repeats_ = 0;
  deep_ = 0;
  run_ = kDeepRun;
  runs_valid_ = false;
  win_lo_ = base + 1;
  win_hi_ = base + 1;
  next_settle_ = base + settle_interval_;
  next_hot_ = kNoHot;
  hot_scanned_to_ = base;
  noted_from_ = kNoNote;  // start afresh
}

// Takes positions while the stretch is open, until it closes or `len` runs
// out; `*used` says how many.
bool Encoder::FeedOpen(const std::uint8_t* o, const std::uint8_t* m,
                       std::size_t len, bool chunk_end, std::size_t* used) {
  std::int64_t p = held_to_;
  std::int64_t anchor = anchor_;
  bool ok = true;
  std::size_t k = 0;
  while (k < len) {
    // Positions go in blocks that end where the search next runs (below), so
    // that the tight loops here carry no other test.
    std::size_t n = len - k;
    const std::int64_t to_batch = solved_to_ + kSpan + 1 + kBatch - p;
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
      held_to_ = p;
      Advance(anchor + 1);
      open_ = false;
      ok = Settle(solved_to_);
      break;
    }
    // The search trails the input by a record's reach (it looks that far
    // ahead), and runs in batches so that runs of matching bytes go at once.
    if (solved_to_ + kSpan + 1 + kBatch <= p || (k == len && chunk_end)) {
      held_to_ = p;
      Advance(p - kSpan);
      if (hooks_ != nullptr && !hooks_->AtBatchEnd()) {
        ok = false;
        break;
      }
      if ((solved_to_ >= next_settle_ || p - base_ >= window_) &&
          !SettleIfPossible()) {
        ok = false;
        break;
      }
    }
  }
  held_to_ = p;
  anchor_ = anchor;
  *used = k;
  return ok;
}

// Copies `n` positions from `p` on into the ring with their flags, in
// contiguous pieces the compiler can vectorise: each byte goes in with its
// flag, in one pass over MODIFIED.
void Encoder::Hold(const std::uint8_t* o, const std::uint8_t* m, std::int64_t p,
                   std::size_t n) {
  if (n == 0) return;
  std::uint8_t* const ring_m = bytes_.get();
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
    dm[0] = sm[0];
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
    // Sixteen at a time where the compiler has vectors of that width.
    using Lanes = std::uint8_t __attribute__((vector_size(16)));
    std::size_t u = 1;
    for (; u + 16 <= piece; u += 16) {
      Lanes vo, vm, vp;
      std::memcpy(&vo, so + u, 16);
      std::memcpy(&vm, sm + u, 16);
      std::memcpy(&vp, sm + u - 1, 16);
      const Lanes fl = (reinterpret_cast<Lanes>(vo != vm) & kDiffers) |
                       (reinterpret_cast<Lanes>(vm == vp) & kRepeat);
      std::memcpy(dm + u, &vm, 16);
      std::memcpy(df + u, &fl, 16);
    }
    for (; u + 8 <= piece; u += 8) {
      std::uint64_t wo, wm, wp;
      std::memcpy(&wo, so + u, 8);
      std::memcpy(&wm, sm + u, 8);
      std::memcpy(&wp, sm + u - 1, 8);
      const std::uint64_t fl =
          (nonzero(wo ^ wm) >> 7) | ((~nonzero(wm ^ wp) & kHigh) >> 6);
      std::memcpy(dm + u, &wm, 8);
      std::memcpy(df + u, &fl, 8);
    }
    for (; u < piece; ++u) {
      dm[u] = sm[u];
      df[u] = static_cast<std::uint8_t>((so[u] != sm[u] ? kDiffers : 0) |
                                        (sm[u] == sm[u - 1] ? kRepeat : 0));
    }
    before = sm[piece - 1];
    t += piece;
  }
  prev_m_ = ahead;
  last_m_ = m[n - 1];
}

// SlideWindow's leaps, and its steps near the end of what is held. Kept
// out of line, so that SlideWindow's one-position step stays inline in the
// step that takes it.
__attribute__((noinline)) void Encoder::SlideWindowFar(std::int64_t lo,
                                                       std::int64_t hi) {
  std::int64_t w_lo = win_lo_, w_hi = win_hi_;
  // A short leap of both ends goes a position at a time, as the usual move
  // does: that keeps the runs ahead, which a tally leaves to be built anew.
  const std::int64_t leap = lo - w_lo;
  if (leap > 0 && hi - w_hi == leap && lo < w_hi &&
      leap <= (runs_valid_ ? kStepLeapsWithRuns : kStepLeaps)) {
    for (std::int64_t k = 0; k < leap; ++k) StepWindow();
    if (fresh_counts_ <= kFreshCounts) CountRoots(roots_.lo());
    return;
  }
  std::int32_t repeats = repeats_;
  // The counts per value follow the positions that move where they are
  // few; otherwise they are let go, and only the values of the roots in
  // play are counted afresh over the new window (below).
  const std::size_t in_play = roots_.hi() - roots_.lo();
  const bool follow =
      lo < w_hi && (lo - w_lo) + std::max<std::int64_t>(hi - w_hi, 0) <=
                       kCountMoves * static_cast<std::int64_t>(in_play);
  if (!follow) {
    counted_.fill(0);
    fresh_counts_ = 0;
  }
  if (lo >= w_hi) {
    // Everything in the window leaves it: start afresh. The bytes before
    // are not looked at, so the first repeats count as deep at once (too
    // many deep bytes only make the bound in Prune looser).
    repeats = 0;
    deep_ = 0;
    run_ = kDeepRun;
    runs_valid_ = false;
    w_lo = w_hi = lo;
  }
  if (w_lo < lo) {
    if (follow) MoveCounts(w_lo, lo, ~std::uint32_t{0});
    if (lo - w_lo > w_hi - lo) {
      // Fewer positions stay than leave: the repeats and deep marks are
      // those of the ones that stay, counted afresh (their marks as they
      // are), which costs less than taking off the others.
      deep_ = 0;
      repeats = Tally(lo, w_hi, TallyAs::kStay);
    } else {
      repeats -= Tally(w_lo, lo, TallyAs::kLeave);
    }
    w_lo = lo;
  }
  if (w_hi < hi) {
    if (follow) MoveCounts(w_hi, hi, 1);
    repeats += Tally(w_hi, hi, TallyAs::kEnter);
    w_hi = hi;
  }
  win_lo_ = w_lo;
  win_hi_ = w_hi;
  repeats_ = repeats;
  if (fresh_counts_ <= kFreshCounts) CountRoots(roots_.lo());
}

// Counts the values of the roots in play from `lo` on where they are not.
void Encoder::CountRoots(std::size_t lo) {
  const RootList::Columns& c = roots_.columns();
  for (std::size_t k = lo; k < roots_.hi(); ++k)
    CountAhead(static_cast<std::uint8_t>(c.value[k]));
}

// Adds `delta` (1, or -1 as it wraps) to the count of the byte at each
// position of [from, to).
void Encoder::MoveCounts(std::int64_t from, std::int64_t to,
                         std::uint32_t delta) {
  const std::uint8_t* const ring_m = bytes_.get();
  std::uint32_t* const count = count_.data();
  while (from < to) {
    const std::size_t at = Idx(from);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(to - from), mask_ + 1 - at);
    const std::uint8_t* const bytes = ring_m + at;
    std::size_t u = 0;
    for (; u + 8 <= piece; u += 8) {
      for (std::size_t d = 0; d < 8; ++d) count[bytes[u + d]] += delta;
    }
    for (; u < piece; ++u) count[bytes[u]] += delta;
    from += static_cast<std::int64_t>(piece);
  }
}

// The positions of the window holding `v`, counted and kept as exact; past
// a few values since the counts were let go, every value at once.
std::int32_t Encoder::CountAfresh(std::uint8_t v) {
  if (++fresh_counts_ > kFreshCounts) {
    count_.fill(0);
    MoveCounts(win_lo_, win_hi_, 1);
    counted_.fill(~std::uint64_t{0});
    return static_cast<std::int32_t>(count_[v]);
  }
  using Lanes = std::uint8_t __attribute__((vector_size(16)));
  const std::uint8_t* const ring_m = bytes_.get();
  const Lanes value = Lanes{} + v;
  std::uint64_t n = 0;
  for (std::int64_t from = win_lo_; from < win_hi_;) {
    const std::size_t at = Idx(from);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(win_hi_ - from), mask_ + 1 - at);
    const std::uint8_t* const bytes = ring_m + at;
    std::size_t u = 0;
    // Each lane counts up to 255 of its matches (a window holds at most
    // 255 positions) before the lanes are summed.
    Lanes lanes = {};
    for (; u + 16 <= piece; u += 16) {
      Lanes b;
      std::memcpy(&b, bytes + u, 16);
      lanes -= reinterpret_cast<Lanes>(b == value);
    }
    if (u > 0 && u < piece) {
      // The last sixteen of the piece, less the lanes already counted.
      static constexpr std::uint8_t kTail[32] = {
          0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
          0,    0,    0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      Lanes b, keep;
      std::memcpy(&b, bytes + piece - 16, 16);
      std::memcpy(&keep, kTail + (piece - u), 16);
      lanes -= reinterpret_cast<Lanes>(b == value) & keep;
      u = piece;
    }
    std::uint64_t low, high;
    std::memcpy(&low, &lanes, 8);
    std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(&lanes) + 8, 8);
    // Pairs, then fours, then eights of lanes, in 16-bit sums.
    constexpr std::uint64_t kLow = 0x00ff00ff00ff00ffu;
    std::uint64_t sums = (low & kLow) + ((low >> 8) & kLow) + (high & kLow) +
                         ((high >> 8) & kLow);
    n += (sums * 0x0001000100010001u) >> 48;
    for (; u < piece; ++u) n += bytes[u] == v;
    from += static_cast<std::int64_t>(piece);
  }
  count_[v] = static_cast<std::uint32_t>(n);
  counted_[v >> 6] |= std::uint64_t{1} << (v & 63);
  return static_cast<std::int32_t>(n);
}

// Counts the deep mark of each position of [from, to) in deep_, in (kEnter,
// marking it first, or kStay) or out (kLeave); returns how many of those
// positions are repeats.
std::int32_t Encoder::Tally(std::int64_t from, std::int64_t to, TallyAs as) {
  const std::int32_t sign = as == TallyAs::kLeave ? -1 : 1;
  using Lanes = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t* const ring_flags = flags_.get();
  std::uint64_t repeats = 0;
  while (from < to) {
    const std::size_t at = Idx(from);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(to - from), mask_ + 1 - at);
    std::uint8_t* const flags = ring_flags + at;
    std::size_t u = 0;
    // One bit per byte of a word of flags; the multiply sums the eight bytes
    // into the top one.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    auto sum_bits = [](std::uint64_t w, int bit) -> std::uint64_t {
      return (((w >> bit) & kOnes) * kOnes) >> 56;
    };
    // The sixteen lanes' sum, each at most 16.
    auto sum_lanes = [](Lanes lanes) -> std::uint64_t {
      std::uint64_t low, high;
      std::memcpy(&low, &lanes, 8);
      std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(&lanes) + 8, 8);
      return ((low * kOnes) >> 56) + ((high * kOnes) >> 56);
    };
    // Sixteen flags at a time, each lane counting up to 16 of its bits
    // before the lanes are summed.
    auto count_bits = [&](std::size_t* k, int bit) -> std::uint64_t {
      std::uint64_t sum = 0;
      while (*k + 16 <= piece) {
        Lanes lanes = {};
        for (int n = 0; n < 16 && *k + 16 <= piece; ++n, *k += 16) {
          Lanes f;
          std::memcpy(&f, flags + *k, 16);
          lanes += (f >> bit) & 1;
        }
        sum += sum_lanes(lanes);
      }
      for (; *k + 8 <= piece; *k += 8) {
        std::uint64_t w;
        std::memcpy(&w, flags + *k, 8);
        sum += sum_bits(w, bit);
      }
      for (; *k < piece; ++*k) sum += (flags[*k] >> bit) & 1;
      return sum;
    };
    u = 0;
    const std::uint64_t piece_repeats = count_bits(&u, 1);
    repeats += piece_repeats;
    // Deep bytes are marked as they come in, in order, and counted off as
    // they leave.
    std::uint64_t deep_bytes = 0;
    if (as == TallyAs::kEnter) {
      std::int32_t run = run_;
      const std::size_t head =
          std::min(piece, static_cast<std::size_t>(kDeepRun - 1));
      for (u = 0; u < head; ++u) {
        const std::uint8_t fl = flags[u];
        run = (fl & kRepeat) ? run + 1 : 0;
        const bool deep = run >= kDeepRun;
        flags[u] = static_cast<std::uint8_t>(deep ? fl | kDeep : fl & ~kDeep);
        deep_bytes += deep;
      }
      // With fewer than seven repeats in the piece none from there on is
      // deep (see below): only marks left from before are cleared.
      if (piece_repeats < static_cast<std::uint64_t>(kDeepRun)) {
        for (; u + 16 <= piece; u += 16) {
          Lanes w;
          std::memcpy(&w, flags + u, 16);
          w &= static_cast<std::uint8_t>(~kDeep);
          std::memcpy(flags + u, &w, 16);
        }
        for (; u < piece; ++u)
          flags[u] = static_cast<std::uint8_t>(flags[u] & ~kDeep);
      }
      // From there on a byte is deep exactly when it and the six before it
      // are all repeats: sixteen at a time, then eight.
      while (u + 16 <= piece) {
        Lanes deep_lanes = {};
        for (int n = 0; n < 16 && u + 16 <= piece; ++n, u += 16) {
          Lanes all;
          std::memcpy(&all, flags + u, 16);
          std::uint64_t low, high;
          std::memcpy(&low, &all, 8);
          std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(&all) + 8,
                      8);
          if (((low | high) & (kOnes * kRepeat)) == 0) {
            // Not one repeat among the sixteen: none of them is deep.
            all &= static_cast<std::uint8_t>(~kDeep);
            std::memcpy(flags + u, &all, 16);
            continue;
          }
          for (std::size_t d = 1; d < static_cast<std::size_t>(kDeepRun); ++d) {
            Lanes w;
            std::memcpy(&w, flags + u - d, 16);
            all &= w;
          }
          const Lanes deep = (all >> 1) & 1;
          Lanes w;
          std::memcpy(&w, flags + u, 16);
          w = (w & static_cast<std::uint8_t>(~kDeep)) | (deep << 3);
          std::memcpy(flags + u, &w, 16);
          deep_lanes += deep;
        }
        deep_bytes += sum_lanes(deep_lanes);
      }
      for (; u + 8 <= piece; u += 8) {
        std::uint64_t all = ~std::uint64_t{0};
        for (std::size_t d = 0; d < static_cast<std::size_t>(kDeepRun); ++d) {
          std::uint64_t w;
          std::memcpy(&w, flags + u - d, 8);
          all &= w;
        }
        const std::uint64_t deep = (all >> 1) & kOnes;
        std::uint64_t w;
        std::memcpy(&w, flags + u, 8);
        w = (w & ~(kOnes * kDeep)) | (deep * kDeep);
        std::memcpy(flags + u, &w, 8);
        deep_bytes += (deep * kOnes) >> 56;
      }
      for (; u < piece; ++u) {
        std::uint8_t all = kRepeat;
        for (std::size_t d = 0; d < static_cast<std::size_t>(kDeepRun); ++d)
          all &= flags[u - d];
        const std::uint8_t fl = flags[u];
        flags[u] = static_cast<std::uint8_t>(all ? fl | kDeep : fl & ~kDeep);
        deep_bytes += all != 0;
      }
      // The repeats in a row at the piece's end.
      std::size_t k = piece;
      while (k > head && (flags[k - 1] & kRepeat)) --k;
      if (k > head) {
        run = static_cast<std::int32_t>(piece - k);
      } else if (head < piece) {
        run += static_cast<std::int32_t>(piece - head);
      }
      run_ = run;
      deep_ += static_cast<std::int32_t>(deep_bytes);
    } else {
      u = 0;
      deep_ += sign * static_cast<std::int32_t>(count_bits(&u, 3));
    }
    runs_valid_ = false;
    from += static_cast<std::int64_t>(piece);
  }
  return static_cast<std::int32_t>(repeats);
}

// Where fills can pay.
//
// Call three equal bytes in a row of MODIFIED, at least one of them
// differing, a hot triple. A fill over [s, e) (e - s <= 255) with no hot
// triple inside costs no less than top-level records over the same span:
// take its children as top-level records, a child fill (over a run of at
// most two, or over a run that matches ORIGINAL throughout) turned into a
// literal or dropped, and cover what differs in each uncovered piece (bytes
// of the fill's value, so within one run: at most two long, or matching
// throughout and needing nothing). A piece between two literals merges them
// (costs at most 2, saves a 5-byte head); one beside a literal lengthens it
// (at most 2); one between dropped fills or the fill's ends gets a literal
// of its own (at most 7). Charging each piece of the last kind half to each
// side, every dropped fill is charged at most 7, what it saved, and the two
// ends at most 7 together, what the fill itself cost. Every record stays
// inside [s, e), so no literal grows past 255 bytes, and the same holds for
// every prefix of the span: such a fill never lowers any F, and the search
// starts none.

// The last position of the first hot triple ending in [lo, hi], or kNoHot.
// Calls come with `lo` never decreasing (until Restart), so each position is
// searched once.
std::int64_t Encoder::NextHot(std::int64_t lo, std::int64_t hi) {
  if (next_hot_ < lo && lo < hot_run_end_) {
    // Within the hot ends in a row found with the last: the search from
    // lo would stop at lo itself.
    next_hot_ = lo;
    hot_scanned_to_ = lo + 1;
  } else if (next_hot_ == kNoHot || next_hot_ < lo) {
    ScanHot(next_hot_ == kNoHot ? std::max(lo, hot_scanned_to_) : lo, hi);
  }
  return next_hot_ <= hi ? next_hot_ : kNoHot;
}

// NextHot's search from `q` on, apart so that the answers it keeps come
// back without the cost of a call that holds a loop. It goes on past `hi`
// through every position held, so that the calls that follow, each with a
// `hi` one further, find their answer kept.
void Encoder::ScanHot(std::int64_t q, std::int64_t hi) {
  const std::int64_t known = end_ >= 0 ? std::min(end_, held_to_) : held_to_;
  hi = std::max(hi, known - 1);
  const std::uint8_t* const fl = flags_.get();
  auto hot_at = [&](std::int64_t e) {
    const std::uint8_t a = fl[Idx(e)], b = fl[Idx(e - 1)];
    return (a & b & kRepeat) && ((a | b | fl[Idx(e - 2)]) & kDiffers);
  };
  // The answer, and how far the hot ends go on in a row after it (within
  // what is held), which a run of one value makes common.
  auto found = [&](std::int64_t at) {
    next_hot_ = at;
    hot_scanned_to_ = at + 1;
    std::int64_t e = at + 1;
    while (e < known && e < at + kSpan && hot_at(e)) ++e;
    hot_run_end_ = e;
  };
  while (q <= hi) {
    const std::size_t at = Idx(q);
    // Eight ends at a time where the word and the two bytes before it lie
    // in the ring without wrapping: all such words up to the wrap or `hi`
    // in one tight loop, 32 ends a turn (pairs_in) until two repeats in a
    // row turn up, then a word at a time over those 32.
    if (at >= 2 && at + 8 <= mask_ + 1 && q + 7 <= hi) {
      const std::size_t room =
          std::min(mask_ + 1 - at, static_cast<std::size_t>(hi + 1 - q));
      const std::uint8_t* const f = fl + at;
      auto hot_in = [f](std::size_t u) {
        std::uint64_t a, b, c;
        std::memcpy(&a, f + u, 8);
        std::memcpy(&b, f + u - 1, 8);
        std::memcpy(&c, f + u - 2, 8);
        return ((a & b) >> 1) & (a | b | c) & 0x0101010101010101u;
      };
      // Whether any of 32 ends closes two repeats in a row, which every hot
      // triple does and few ends in most data: vectors of sixteen.
      using Lanes = std::uint8_t __attribute__((vector_size(16)));
      auto pairs_in = [f](std::size_t u) {
        Lanes a0, a1, b0, b1;
        std::memcpy(&a0, f + u, 16);
        std::memcpy(&a1, f + u + 16, 16);
        std::memcpy(&b0, f + u - 1, 16);
        std::memcpy(&b1, f + u + 15, 16);
        const Lanes both = (a0 & b0) | (a1 & b1);
        std::uint64_t low, high;
        std::memcpy(&low, &both, 8);
        std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(&both) + 8, 8);
        return ((low | high) & (0x0101010101010101u * kRepeat)) != 0;
      };
      std::size_t u = 0;
      std::uint64_t hot = 0;
      for (;;) {
        while (u + 32 <= room && !pairs_in(u)) u += 32;
        const std::size_t stop = std::min(room, u + 32);
        for (; u + 8 <= stop; u += 8) {
          hot = hot_in(u);
          if (hot != 0) break;
        }
        if (hot != 0 || u + 8 > room) break;
      }
      q += static_cast<std::int64_t>(u);
      if (hot == 0) continue;
      q += __builtin_ctzll(hot) >> 3;
    } else {
      const std::uint8_t a = fl[at], b = fl[Idx(q - 1)];
      if (!((a & b & kRepeat) && ((a | b | fl[Idx(q - 2)]) & kDiffers))) {
        ++q;
        continue;
      }
    }
    found(q);
    return;
  }
  next_hot_ = kNoHot;
  hot_scanned_to_ = std::max(hot_scanned_to_, q);
}

// The last position whose bytes a fill started at `s` may take.
std::int64_t Encoder::FillReach(std::int64_t s) const {
  return std::min(s + kSpan, Known()) - 1;
}

// `last` is FillReach(s), as for the functions below.
bool Encoder::FillMayPay(std::int64_t s, std::int64_t last) {
  // Records may not start at or past the limit: the argument needs them to.
  if (s + kSpan >= kOffsetLimit) return true;
  return NextHot(s + 2, last) != kNoHot;
}
// Whether a fill started at `s` may pay for the bytes of its value it can
// leave unwritten: the run from `s` on is three bytes or more, or MODIFIED
// holds the value again, where it differs, past that run and within the
// fill's reach. Otherwise the argument of Outdone, taken at `s` itself
// (where the fill is 7 ahead), has the run from `s` on, the only one to
// cover, cost a copy a literal of at most 7 (a fill there would be this
// very one).
inline bool Encoder::ValueReturns(std::int64_t s, std::int64_t last) {
  if (s + kSpan >= kOffsetLimit) return true;
  const std::int64_t reach = last + 1;
  const std::uint8_t v = bytes_[Idx(s)];
  // Past the run from s on: only whether it reaches s + 2 matters.
  std::int64_t p = s + 1;
  if (p < reach && (flags_[Idx(p)] & kRepeat)) {
    ++p;
    if (p < reach && (flags_[Idx(p)] & kRepeat)) return true;
  }
  if (p >= reach) return false;
  // Positions noted so far are kept while both ends rise: nearly always
  // the end has moved by a position or two, noted here.
  if (s + 1 >= noted_from_ && reach >= noted_to_ && reach - noted_to_ <= 2) {
    for (std::int64_t q = noted_to_; q < reach; ++q) {
      const std::size_t at = Idx(q);
      if (flags_[at] & kDiffers) last_differing_[bytes_[at]] = q;
    }
    noted_to_ = reach;
  } else {
    NoteDiffering(s + 1, reach);
  }
  return last_differing_[v] >= p;
}

// Makes last_differing_ hold, for each value, the last differing position
// of [from, to) holding it, where there is one, and a position before
// `from` where there is none. Positions noted before are kept when
// [noted_from_, noted_to_) starts at or before `from` and ends at or before
// `to`, not far before it: only those up to the new end are added, each
// once; otherwise it starts afresh. Every position noted lies below
// noted_to_, so starting afresh at or past it leaves only entries that read
// as none; before it, all are cleared.
void Encoder::NoteDiffering(std::int64_t from, std::int64_t to) {
  if (from < noted_from_ || to < noted_to_ || to - noted_to_ > 4 * kSpan) {
    if (from < noted_to_) last_differing_.fill(-1);
    noted_from_ = from;
    noted_to_ = from;
  }
  const std::uint8_t* const fl = flags_.get();
  const std::uint8_t* const ring_m = bytes_.get();
  std::int64_t* const last = last_differing_.data();
  for (std::int64_t p = noted_to_; p < to;) {
    const std::size_t at = Idx(p);
    const std::size_t piece =
        std::min(static_cast<std::size_t>(to - p), mask_ + 1 - at);
    std::size_t u = 0;
    // A word of flags at a time, its differing positions in order.
    for (; u + 8 <= piece; u += 8) {
      std::uint64_t w;
      std::memcpy(&w, fl + at + u, 8);
      w &= 0x0101010101010101u * kDiffers;
      while (w != 0) {
        const std::size_t k =
            u + static_cast<std::size_t>(__builtin_ctzll(w) >> 3);
        last[ring_m[at + k]] = p + static_cast<std::int64_t>(k);
        w &= w - 1;
      }
    }
    for (; u < piece; ++u) {
      if (fl[at + u] & kDiffers)
        last[ring_m[at + u]] = p + static_cast<std::int64_t>(u);
    }
    p += static_cast<std::int64_t>(piece);
  }
  noted_to_ = to;
}

// Whether Step starts a root at the differing position `s`, below the
// offset limit.
inline bool Encoder::StartsRoot(std::int64_t s, std::int64_t last) {
  return FillMayPay(s, last) && (!drop_behind_ || ValueReturns(s, last));
}

// Takes positions up to `to` (or a little past it, as Step may).
void Encoder::Advance(std::int64_t to) {
  // A step that leaves roots in play prunes them before the next step, in
  // the same pass over them; the last prune is made on its own.
  bool prune = false;
  while (solved_to_ < to) {
    // When a prune drops every root, its step is not taken: the position
    // is looked at again with none in play.
    if (prune && PruneSteps(to)) continue;
    const std::int64_t i = solved_to_;
    if (roots_.empty() && !(flags_[Idx(i)] & kDiffers) && i < kOffsetLimit) {
      SkipRun();
      prune = false;
      continue;
    }
    if (roots_.empty() && (flags_[Idx(i)] & kDiffers) &&
        i + 2 * kSpan < kOffsetLimit) {
      // Every start s before the first hot triple's end q less 254 has no
      // hot triple within its reach.
      const std::int64_t q = NextHot(i + 2, FillReach(to - 1));
      const std::int64_t stop =
          q == kNoHot ? to : std::min(to, q - (kSpan - 1));
      if (LiteralStretch(i, stop, to)) {
        prune = false;
        continue;
      }
    }
    prune = Step();
  }
  if (prune) Prune(solved_to_, cost_here_);
}

// Where the literal run from the differing position `i` ends, with no root
// in play and none worth starting before `stop` (at most `to`): at the first
// matching position before `stop`, or past it where Step would start no
// root at a differing position (asked as Step asks), which it takes as a
// literal step, there being no root in play: what LiteralRun does for it.
// The run goes on to the first position where a root starts.
inline std::int64_t Encoder::LiteralEnd(std::int64_t i, std::int64_t stop,
                                        std::int64_t to) {
  std::int64_t end = stop > i ? FlagRunEnd(i, stop, kDiffers, true) : i;
  if (end >= stop) {
    const std::int64_t last = std::min(to, kOffsetLimit - 2 * kSpan);
    const std::int64_t known = Known();
    while (end < last && (flags_[Idx(end)] & kDiffers) &&
           !StartsRoot(end, std::min(end + kSpan, known) - 1))
      ++end;
  }
  return end;
}

// Takes positions from `i` on, which differs, with no root in play and none
// worth starting before `stop` (at most `to`): the literal run from there
// (LiteralEnd), and where it stops short of `stop` at matching positions,
// those as SkipRun takes them and the run after them, and so on. The turns
// of Advance that would take them one by one find the same `stop`, NextHot
// answering from what it keeps; where it would not, or SkipRun would take
// the matching positions otherwise (past `stop`, or more than a record's
// reach), that is left to Advance. False when it took nothing.
inline bool Encoder::LiteralStretch(std::int64_t i, std::int64_t stop,
                                    std::int64_t to) {
  for (std::int64_t from = i;;) {
    // Past the first run `from` differs and lies before `stop`, so that
    // the run from there takes it at least.
    const std::int64_t end = LiteralEnd(from, stop, to);
    if (end <= from) return from > i;
    LiteralRun(end);
    if (end >= stop) return true;
    // The first differing position after the matching ones at `end`.
    const std::int64_t limit = std::min(
        {stop, SkipLimit(), kOffsetLimit - 2 * kSpan, end + kSpan + 1});
    std::int64_t e = end + 1;
    if (e < limit && !(flags_[Idx(e)] & kDiffers))
      e = FlagRunEnd(e, limit, kDiffers, false);
    if (e >= limit || !HotKept(e + 2)) return true;
    TakeSkip(end, e);
    from = e;
  }
}

// The first position in [from, to) whose flag `bit` is set when `set` is
// false, or clear when it is true; `to` if there is none. A word of flags at
// a time where the ring allows.
std::int64_t Encoder::FlagRunEnd(std::int64_t from, std::int64_t to,
                                 std::uint8_t bit, bool set) const {
  const std::uint8_t* const flags = flags_.get();
  const std::uint64_t flip = set ? ~std::uint64_t{0} : 0;
  const std::uint64_t bits = 0x0101010101010101u * bit;
  const std::uint8_t want = set ? bit : 0;
  std::int64_t i = from;
  // Most runs are short: the first word, where it lies in the ring without
  // wrapping, nearly always holds the end.
  if (to - i >= 8 && Idx(i) + 8 <= mask_ + 1) {
    std::uint64_t w;
    std::memcpy(&w, flags + Idx(i), 8);
    const std::uint64_t other = (w ^ flip) & bits;
    if (other != 0) return i + (__builtin_ctzll(other) >> 3);
    i += 8;
  }
  // Then 64 flags a turn in vectors of sixteen, those from `to` on masked
  // off, one test for them all; the turn that holds the end finds it
  // without a branch, for runs as long as a stretch of literals end
  // anywhere.
  using Lanes = std::uint8_t __attribute__((vector_size(16)));
  using Signed = std::int8_t __attribute__((vector_size(16)));
  const Lanes flip_lanes = Lanes{} + static_cast<std::uint8_t>(flip);
  const Signed kLane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  while (i < to) {
    const std::size_t at = Idx(i);
    if (at + 64 <= mask_ + 1) {
      Lanes ends[4];
      for (int k = 0; k < 4; ++k) {
        Lanes v;
        std::memcpy(&v, flags + at + 16 * k, 16);
        ends[k] = (v ^ flip_lanes) & bit;
      }
      if (to - i < 64) {
        const Signed left = Signed{} + static_cast<std::int8_t>(to - i);
        for (int k = 0; k < 4; ++k) {
          const Signed lane = kLane + static_cast<std::int8_t>(16 * k);
          ends[k] &= reinterpret_cast<Lanes>(lane < left);
        }
      }
      const Lanes any = ends[0] | ends[1] | ends[2] | ends[3];
      std::uint64_t low, high;
      std::memcpy(&low, &any, 8);
      std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(&any) + 8, 8);
      if ((low | high) == 0) {
        i += 64;
        continue;
      }
      // The first word holding an end, by halves: 32 flags, 16, then 8.
      std::uint64_t w[8];
      std::memcpy(w, ends, sizeof w);
      std::size_t k = (w[0] | w[1] | w[2] | w[3]) == 0 ? 4 : 0;
      k += (w[k] | w[k + 1]) == 0 ? 2 : 0;
      k += w[k] == 0 ? 1 : 0;
      return i + static_cast<std::int64_t>(8 * k) +
             (__builtin_ctzll(w[k]) >> 3);
    }
    // Up to the ring's end, a flag at a time.
    const std::size_t piece =
        std::min(static_cast<std::size_t>(to - i), mask_ + 1 - at);
    std::size_t u = 0;
    while (u < piece && (flags[at + u] & bit) == want) ++u;
    i += static_cast<std::int64_t>(u);
    if (u < piece) return i;
  }
  return to;
}

// Links positions (from, to] to `start` as items of `kind`: the last two at
// once (where the next piece or step goes on from, and the start kept in the
// window), the others in the list of pending pieces. Inline: it is called
// for every piece of a run.
inline void Encoder::LinkRun(Kind kind, std::int64_t start, std::int64_t from,
                             std::int64_t to) {
  std::uint16_t* const bp = links_.get();
  bp[Idx(to)] = Pack(kind, to - start);
  if (to - 1 > from) bp[Idx(to - 1)] = Pack(kind, to - 1 - start);
  if (to - 1 > from + 1) {
    pending_[pending_head_] = {start, from + 1, to - 1, kind};
    pending_head_ = (pending_head_ + 1) & 255;
    pending_count_ = std::min<std::size_t>(pending_count_ + 1, 256);
  }
}

// Positions [solved_to_, to), all differing, none worth a fill: F[i + 1] is
// the best literal start's F[j] - j, plus 5 + i + 1. That minimum changes
// only when its start leaves the window, so the positions go in pieces that
// share it; the starts within a piece all carry the same F[j] - j, of which
// the window keeps only the last.
//
// Of a piece's back-pointers only the last two are stored at once (the
// start it leaves in the window, and where the next piece or step goes on
// from); those before them wait in a list of pieces until a chain is walked
// (see WritePendingLinks).
void Encoder::LiteralRun(std::int64_t to) {
  std::int64_t i = solved_to_;
  Cost f = cost_here_;
  std::size_t head = lit_head_, size = lit_count_;
  std::int64_t* const start_at = lit_start_at_.data();
  Cost* const start_cost = lit_start_cost_.data();
  auto push = [&](std::int64_t at, Cost val) {
    while (size > 0 && start_cost[(head + size - 1) & 255] >= val) --size;
    start_at[(head + size) & 255] = at;
    start_cost[(head + size) & 255] = val;
    ++size;
  };
  // The start of the last piece taken.
  std::int64_t from = i;
  while (i < to) {
    // Every start of the piece before carries F[j] - j = f - i, of which
    // the window keeps the last, i - 1; this one, of the same value, takes
    // its place at once.
    push(i, f - i);
    while (start_at[head] < i + 1 - kSpan) {
      head = (head + 1) & 255;
      --size;
    }
    const std::int64_t j = start_at[head];
    const Cost c = start_cost[head];
    const std::int64_t piece_end = std::min(to, j + kSpan);
    LinkRun(kLiteral, j, i, piece_end);
    f = c + kLiteralHead + piece_end;
    from = i;
    i = piece_end;
  }
  // The last piece's starts: its last one stays in the window.
  if (i - 1 > from) push(i - 1, f - i);
  lit_head_ = head;
  lit_count_ = size;
  cost_here_ = f;
  solved_to_ = i;
}

// Stores the back-pointers LiteralRun and SkipRun left in the list, of the
// positions a chain can start from: the last 256 solved. No other position
// inside a piece is ever on a chain, which goes from where it starts to the
// starts of items: positions once held in the window as literal starts, where
// steps or runs began, or where a stretch was based; in a piece only its last
// two. Each piece in the list spans three positions or more, so when the list
// is full the one it drops lies wholly more than 256 positions back.
void Encoder::WritePendingLinks() {
  std::uint16_t* const bp = links_.get();
  const std::int64_t first = solved_to_ - kSpan;
  for (std::size_t k = 0; k < pending_count_; ++k) {
    const PendingPiece& piece = pending_[(pending_head_ - 1 - k) & 255];
    if (piece.to <= first) break;
    for (std::int64_t t = std::max(piece.from, first); t < piece.to;) {
      const std::size_t at = Idx(t);
      const std::size_t n =
          std::min(static_cast<std::size_t>(piece.to - t), mask_ + 1 - at);
      Rising(bp + at, n, Pack(piece.kind, t - piece.start));
      t += static_cast<std::int64_t>(n);
    }
  }
  pending_count_ = 0;
}

// Takes position `i`, where F is `*f`, into account, giving F[i + 1] in
// `*f`; `*head` and `*size` are the window of literal starts. With
// `kPrune`, first prunes the roots as they stand there (Prune), in the same
// pass. True when it took the position; false, without taking it, when the
// prune dropped every root. Inline in the loops that take it (Step,
// PruneSteps), which keep these in registers from one step to the next.
// `kFarBelow` says that a record's reach from `i` stays below the offset
// limit, so that the compiler drops every test for it.
template <bool kPrune, bool kFarBelow>
__attribute__((always_inline)) inline bool Encoder::StepAt(
    std::int64_t i, std::int64_t known, Cost* f_io, std::size_t* head_io,
    std::size_t* size_io) {
  if (kFarBelow && i + kSpan >= kOffsetLimit) __builtin_unreachable();
  const std::size_t at = Idx(i);
  const std::uint8_t mi = bytes_[at];
  const bool differs = flags_[at] & kDiffers;
  const bool can_start = i < kOffsetLimit;
  const Cost f = *f_io;

  roots_.MakeRoom();
  const std::size_t hi = roots_.hi();
  Cost best_root = kInf;
  std::size_t best_slot = 0;
  const std::size_t lo =
      PassRoots<kPrune, true, !kFarBelow>(i, f, known, &best_root, &best_slot);
  if (kPrune && lo == hi) {
    roots_.clear();
    return false;
  }
  std::size_t top = hi;
  RootList::Columns& c = roots_.columns();
  std::int64_t best_root_start = c.start[best_slot];

  std::size_t head = *head_io, size = *size_io;
  if (can_start) {
    const Cost val = f - i;
    while (size > 0 && lit_start_cost_[(head + size - 1) & 255] >= val) --size;
    lit_start_at_[(head + size) & 255] = i;
    lit_start_cost_[(head + size) & 255] = val;
    ++size;
  }
  while (size > 0 && lit_start_at_[head] < i + 1 - kSpan) {
    head = (head + 1) & 255;
    --size;
  }
  *head_io = head;
  *size_io = size;

  Cost best = differs ? kInf : f;
  std::uint16_t how = Pack(kSkip, 1);
  if (best_root < best) {
    best = best_root;
    how = Pack(kRoot, i + 1 - best_root_start);
  }
  if (size > 0) {
    const Cost lit = lit_start_cost_[head] + kLiteralHead + i + 1;
    if (lit < best) {
      best = lit;
      how = Pack(kLiteral, i + 1 - lit_start_at_[head]);
    }
  }
  // A root started here, the youngest, costs 7 over F here. Where F does
  // not grow over the position (some root in play covers it) that root is
  // dropped by the next prune before it takes a step: it stands 7 over F
  // there, and each minimum its children start from 7 over the top-level
  // one, which is the rule that matches it with a fresh fill. Until then
  // nothing reads it: it is not best here, the prune looks at it first
  // (youngest first) and a root dropped is met by no older one, and what
  // its tests may build (the runs ahead) answers alike whenever built. So
  // it is not started at all. A literal can never keep F as it is, so
  // such a position has roots in play after this step either way.
  if (can_start && differs && best > f &&
      StartsRoot(i, std::min(i + kSpan, known) - 1)) {
    // Best when better than every other, or as good as the literal (an
    // older root as good stays best).
    const Cost h = f + kFill;
    roots_.Start(top++, i, f, mi);
    // Its value is counted now where the window stands here; otherwise the
    // next pass counts it as it moves the window (see Encoder::counted_).
    if (fresh_counts_ <= kFreshCounts && win_lo_ == i) CountAhead(mi);
    if (h < best || (h == best && KindOf(how) == kLiteral)) {
      best = h;
      how = Pack(kRoot, 1);
    }
  }
  roots_.Place(lo, top);
  // Every position is reachable (unreachable ones were refused), so `best`
  // is finite here.
  *f_io = best;
  links_[Idx(i + 1)] = how;
  return true;
}

// Takes position solved_to_ into account, giving F[solved_to_ + 1]; true
// when roots remain in play.
bool Encoder::Step() {
  Cost f = cost_here_;
  std::size_t head = lit_head_, size = lit_count_;
  StepAt<false, false>(solved_to_, Known(), &f, &head, &size);
  cost_here_ = f;
  lit_head_ = head;
  lit_count_ = size;
  ++solved_to_;
  return !roots_.empty();
}

// Takes positions from solved_to_ on up to `to`, roots in play, each step
// pruning them first (Prune). True when it took them all, roots remaining
// in play; false when a prune dropped every root, at solved_to_, which is
// not taken then.
bool Encoder::PruneSteps(std::int64_t to) {
  std::int64_t i = solved_to_;
  Cost f = cost_here_;
  std::size_t head = lit_head_, size = lit_count_;
  const std::int64_t known = Known();
  bool took = true;
  const std::int64_t far = std::min(to, kOffsetLimit - kSpan);
  // There F grows by at most 6 a position, so the bases need looking at
  // only now and then (see RootList::NearUntil); the steps leave it out.
  std::int64_t near_until = i;
  for (; i < far; ++i) {
    if (i >= near_until) {
      roots_.Near(f, i);
      near_until = roots_.NearUntil(f, i);
    }
    if (!StepAt<true, true>(i, known, &f, &head, &size)) {
      took = false;
      break;
    }
  }
  while (took && i < to) {
    if (StepAt<true, false>(i, known, &f, &head, &size)) {
      ++i;
    } else {
      took = false;
    }
  }
  solved_to_ = i;
  cost_here_ = f;
  lit_head_ = head;
  lit_count_ = size;
  return took;
}

// With no root in play, a run of matching positions leaves F as it is (a
// literal into them costs more than stopping before them) and only the
// latest of them matters as a literal start: takes the whole run at once.
void Encoder::SkipRun() {
  const std::int64_t first = solved_to_;
  TakeSkip(first, FlagRunEnd(first, SkipLimit(), kDiffers, false));
}

// The position SkipRun takes matching positions up to at most.
std::int64_t Encoder::SkipLimit() const {
  std::int64_t stop = std::min(held_to_ - kSpan, kOffsetLimit);
  if (end_ >= 0) stop = std::max(stop, std::min(end_, kOffsetLimit));
  return stop;
}

// Takes the matching positions [first, i), first being solved_to_, as
// SkipRun does.
void Encoder::TakeSkip(std::int64_t first, std::int64_t i) {
  // Each back-pointer leaps over the run (at most 255 back), so that
  // walking a chain through it is quick.
  if (i - first <= kSpan) {
    // As in LiteralRun: only the last two can be on a chain soon (i - 1 is
    // the literal start kept, i where the next step goes on from); the
    // others wait in the list.
    LinkRun(kSkip, first, first, i);
  } else {
    std::uint16_t* const bp = links_.get();
    for (std::int64_t j = first + 1; j <= i;) {
      const std::size_t at = Idx(j);
      const std::size_t piece =
          std::min(static_cast<std::size_t>(i + 1 - j), mask_ + 1 - at);
      const std::int64_t d = j - first;
      // Distances d, d + 1, ... up to 255, then 255 for the rest: two plain
      // loops the compiler turns into vector stores.
      const std::size_t rising =
          static_cast<std::size_t>(std::clamp<std::int64_t>(
              kSpan - d, 0, static_cast<std::int64_t>(piece)));
      Rising(bp + at, rising, Pack(kSkip, std::min(d, kSpan)));
      std::fill(bp + at + rising, bp + at + piece, Pack(kSkip, kSpan));
      j += static_cast<std::int64_t>(piece);
    }
  }
  // Locals, so that the stores into the window do not force reloads.
  std::size_t head = lit_head_, size = lit_count_;
  const std::int64_t last = i - 1;
  const Cost val = cost_here_ - last;
  while (size > 0 && lit_start_cost_[(head + size - 1) & 255] >= val) --size;
  lit_start_at_[(head + size) & 255] = last;
  lit_start_cost_[(head + size) & 255] = val;
  ++size;
  while (size > 0 && lit_start_at_[head] < i - kSpan) {
    head = (head + 1) & 255;
    --size;
  }
  lit_head_ = head;
  lit_count_ = size;
  solved_to_ = i;
}

void Encoder::BuildRuns() {
  // Run by run where the window lies in the ring, or copied out where it
  // wraps (it spans at most a record's reach; a position at a time, should
  // it ever span more).
  const std::size_t n = static_cast<std::size_t>(win_hi_ - win_lo_);
  const std::size_t first = Idx(win_lo_);
  if (first + n <= mask_ + 1) {
    runs_.Build(bytes_.get() + first, flags_.get() + first, n);
  } else if (n <= static_cast<std::size_t>(kSpan)) {
    std::uint8_t m[kSpan], f[kSpan];
    const std::size_t head = mask_ + 1 - first;
    std::memcpy(m, bytes_.get() + first, head);
    std::memcpy(m + head, bytes_.get(), n - head);
    std::memcpy(f, flags_.get() + first, head);
    std::memcpy(f + head, flags_.get(), n - head);
    runs_.Build(m, f, n);
  } else {
    runs_.Clear();
    for (std::int64_t p = win_lo_; p < win_hi_; ++p)
      runs_.Push(bytes_[Idx(p)], (flags_[Idx(p)] & kRepeat) != 0);
  }
  runs_valid_ = true;
  runs_lo_ = win_lo_;
}

// Brings the runs ahead up to the window, which has moved only a position
// at a time since they stood for it at runs_lo_ (any other move leaves them
// invalid): by the moves they missed, or built afresh where those would
// cost more. Either way they are the runs of the window as it is.
void Encoder::SyncRuns() {
  const std::int64_t width = win_hi_ - win_lo_;
  const std::int64_t missed = win_lo_ - runs_lo_;
  if (!runs_valid_ || 5 * missed >= 4 * width) {
    BuildRuns();
    return;
  }
  for (std::int64_t p = runs_lo_; p < win_lo_; ++p) {
    const std::size_t at = Idx(p + width);
    runs_.Pop();
    runs_.Push(bytes_[at], (flags_[at] & kRepeat) != 0);
  }
  runs_lo_ = win_lo_;
}

// Whether top-level records can do whatever root `r` can from `at` on, at
// no more cost: then it is dropped.
//
// Copy r's records from here on (its children) as top-level ones. Where r
// holds a child literal or fill open across `at`, the top-level search has
// the same kind of record open from its best start since r's start, and
// where r has none, F itself: the copy starts behind r by at most the least
// of r.cost - f, child_lit - top_lit and child_fill - top_fill (its lead).
// Every record stays inside r's span, so no literal grows past 255 bytes.
// The copy leaves unwritten only what r leaves: bytes of r's value. A run of
// them that differs somewhere needs covering: by a fill of the value (7), or
// by lengthening a child literal next to it (its length), or by a literal of
// its own (5 more than its length) when neither neighbour is a literal. A
// neighbour other than a literal is a child fill (over three equal bytes or
// more: a shorter one may as well be a literal), or nothing, which happens
// only at `at` and at the end of the span chosen, once for each span. If the
// lead covers the sum over the runs ahead, with the worst last run, the copy
// costs no more than r wherever r ends. Here r is known by its start, its
// value and its lead `gap` (see OutdoneAt).
bool Encoder::Outdone(std::int64_t start, std::uint8_t v, std::int64_t at,
                      Cost gap) const {
  if (gap < 0 || start + kSpan >= kOffsetLimit) return false;
  const std::int64_t reach = std::min(start + kSpan, win_hi_);
  if (at >= reach) return true;
  // Every position looked at lies in [start, reach), at most 255 of them,
  // read by offsets from start.
  const std::size_t len = static_cast<std::size_t>(reach - start);
  ReachBytes span;
  ReadReach(start, len, &span);
  const std::uint8_t* mb = span.m;
  const std::uint8_t* fb = span.flags;
  const std::size_t e = len;
  const std::size_t o = static_cast<std::size_t>(at - start);
  auto fill_ends = [&](std::size_t p) {  // three equal bytes end at p
    return mb[p] == mb[p - 1] && mb[p - 1] == mb[p - 2];
  };
  // The first position of [p, to) whose flag `bit` is `want`, or `to`; a
  // word at a time.
  auto flag_run_end = [fb](std::size_t p, std::size_t to, std::uint8_t bit,
                           bool want) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    const std::uint64_t flip = want ? 0 : ~std::uint64_t{0};
    for (; p + 8 <= to; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, fb + p, 8);
      w = (w ^ flip) & (kOnes * bit);
      if (w != 0) return p + static_cast<std::size_t>(__builtin_ctzll(w) >> 3);
    }
    while (p < to && ((fb[p] & bit) != 0) != want) ++p;
    return p;
  };
  // Where the value is at `at` and differs there, the loop's first run
  // starts at `at` with nothing before it, and whatever its length g and
  // whatever follows it, runs + last after it is min(g + 5, 7), at least 6:
  // a lead under 6 falls short at once.
  if (gap < kFill - 1 && mb[o] == v && (fb[o] & kDiffers) != 0) return false;
  Cost runs = 0, last = 0;
  // Looking further is rarely worth it: keeping r is always safe.
  int looks = kOutdoneLooks;
  for (std::size_t p = o; p < e;) {
    const void* const hit = std::memchr(mb + p, v, e - p);
    if (hit == nullptr) return true;
    if (--looks < 0) return false;
    const std::size_t a =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - mb);
    // Runs are mostly short: their first bytes are looked at here.
    std::size_t b = a + 1;
    while (b < e && b < a + 4 && (fb[b] & kRepeat)) ++b;
    if (b == a + 4 && b < e) b = flag_run_end(b, e, kRepeat, false);
    p = b;
    std::size_t d = a;
    while (d < b && d < a + 4 && !(fb[d] & kDiffers)) ++d;
    if (d == a + 4 && d < b) d = flag_run_end(d, b, kDiffers, true);
    if (d == b) continue;
    const Cost g = static_cast<Cost>(b - a);
    const bool lone_before = a == o || (a >= 3 && fill_ends(a - 1));
    const bool lone_after = b + 2 >= e || fill_ends(b + 2);
    const Cost cover =
        std::min<Cost>(g + (lone_before && lone_after ? 5 : 0), kFill);
    runs += cover;
    // As the last run, nothing after it: only the one before can help.
    if (lone_before)
      last = std::max(last, std::min<Cost>(g + 5, kFill) - cover);
    if (runs + last > gap) return false;
  }
  return true;
}

// The roots that cannot grow any further at `at`, where F is `f`, are the
// oldest (starts rise along the slots): a pass leaves them out. The runs
// are built where the rules would have built them for these roots, so that
// the state stays as it was. Returns the first slot left.
std::size_t Encoder::DropAged(std::int64_t at, Cost f, std::int32_t repeats) {
  const RootList::Columns& c = roots_.columns();
  const Cost top_now = at < kOffsetLimit ? f : kInf;
  std::size_t lo = roots_.lo();
  const std::size_t hi = roots_.hi();
  for (; lo < hi && at - c.start[lo] >= kSpan; ++lo) {
    const Cost lead =
        roots_.CostOf(c.cost[lo]) -
        (std::min(roots_.LitOf(c.top_lit[lo]) + at, top_now) + kLiteralHead);
    if (drop_behind_ && !runs_valid_ &&
        !(lead >= static_cast<std::int32_t>(count_[c.value[lo]]) + repeats) &&
        lead >= kLiteralHead + repeats)
      BuildRuns();
  }
  return lo;
}

// One pass over the roots in play, youngest first, at `at`, where F is `f`.
// With `kPrune` it drops the roots that can no longer lead to a smaller F
// anywhere, each meeting the nearest younger survivor of its value; with
// `kStep` it then takes the survivors over position `at` (see StepAt),
// leaving in `*best` the least cost among them and in `*best_slot` the
// oldest root with it. The survivors gather at the end of the roots' place
// in their order (a slot is rewritten only once it has been read); returns
// where they begin. Inline in the step that takes it: few roots make a
// call's cost a large part of the pass.
template <bool kPrune, bool kStep, bool kNear>
__attribute__((always_inline)) inline std::size_t Encoder::PassRoots(
    std::int64_t at, Cost f, std::int64_t known, Cost* best,
    std::size_t* best_slot) {
  if (kNear) roots_.Near(f, at);
  Pass pass{};
  pass.at = at;
  pass.f = f;
  if (kPrune) {
    SlideWindow(at, std::min(at + kSpan, known));
    pass.stamp = ++stamp_;
    // What fills laid over a root can still save ahead: a fill over n equal
    // bytes costs 7, so it saves at most n - 7 against a literal, which the
    // deep bytes count; a fill already open over the run `at` is in may
    // cover all of it, of which at most 6 bytes are not deep. Counting every
    // repeat is the other bound; the smaller holds.
    const std::int32_t open_run =
        (at < held_to_ && (flags_[Idx(at)] & kRepeat)) ? kDeepRun - 1 : 0;
    pass.repeats = std::min(repeats_, deep_ + open_run);
  }
  pass.new_run = !(flags_[Idx(at)] & kRepeat);
  pass.value = bytes_[Idx(at)];
  std::size_t lo = roots_.lo();
  // Asked first here: the oldest root has nearly always some growing left.
  if (kPrune && lo < roots_.hi() && at - roots_.columns().start[lo] >= kSpan)
    lo = DropAged(at, f, pass.repeats);
  // Below the offset limit every step lets children start, so every field
  // of a root is finite from its first step on (it starts at such a step),
  // which makes the rules simpler. A root alone (as on dense edits) goes
  // without a loop; eight at a time pay from two on.
  const std::size_t n = roots_.hi() - lo;
  std::size_t w;
  if (at >= kOffsetLimit) {
    w = PassLoop<kPrune, kStep, false, true>(pass, lo);
  } else if (kPrune && kStep && n == 1) {
    w = drop_behind_ ? PassOne<true>(pass, lo) : PassOne<false>(pass, lo);
  } else if (drop_behind_) {
    w = kPrune && kStep && n >= kVectorFrom
            ? VectorPass<true>(pass, lo)
            : PassLoop<kPrune, kStep, true, true>(pass, lo);
  } else {
    w = kPrune && kStep && n >= kVectorFrom
            ? VectorPass<false>(pass, lo)
            : PassLoop<kPrune, kStep, true, false>(pass, lo);
  }
  if (kStep) {
    *best = pass.least;
    *best_slot = pass.least_slot;
  }
  return w;
}

// `kBehind` says whether roots may be dropped for being behind (drop_behind_).
template <bool kPrune, bool kStep, bool kCanStart, bool kBehind>
std::size_t Encoder::PassLoop(Pass& pass, std::size_t lo) {
  using Rel = RootList::Rel;
  // Where children may start every field is finite, and the loop works on
  // the stored values themselves, with F and the position offset as they
  // are (RootList): every relation below holds the same offset on both
  // sides. Elsewhere it works on the costs they stand for.
  const Cost base = kCanStart ? roots_.cost_base() : 0;
  const std::int64_t at_abs = pass.at;
  const std::int64_t at = at_abs - (kCanStart ? roots_.pos_base() : 0);
  const Cost f = pass.f - base;
  const Cost top_now = kCanStart ? f : kInf;
  const std::int32_t repeats = pass.repeats;
  const std::int64_t stamp = pass.stamp;
  const bool new_run = pass.new_run;
  const std::uint16_t mi = pass.value;
  const bool behind_rule = kCanStart ? kBehind : drop_behind_;
  const std::uint32_t* const count = count_.data();
  Seen* const seen = seen_.data();
  RootList::Columns& c = roots_.columns();
  const std::size_t hi = roots_.hi();
  // Whatever a root does from here costs at least one byte per position,
  // less the positions it may leave unwritten (MODIFIED holds its value
  // there) or cover with a fill (repeats); a top-level literal pays exactly
  // one.
  auto top_of = [&](Cost tl) {
    return std::min(tl + at, top_now) + kLiteralHead;
  };
  auto cost_in = [&](Rel s) { return kCanStart ? s : roots_.CostOf(s); };
  auto lit_in = [&](Rel s) { return kCanStart ? s : roots_.LitOf(s); };
  auto cost_out = [&](Cost x) {
    return kCanStart ? static_cast<Rel>(x) : roots_.RelCost(x);
  };
  auto lit_out = [&](Cost x) {
    return kCanStart ? static_cast<Rel>(x) : roots_.RelLit(x);
  };
  Cost least = kInf;
  std::size_t least_slot = 0;
  std::size_t w = hi;
  for (std::size_t n = hi; n-- > lo;) {
    Cost rc = cost_in(c.cost[n]), cl = lit_in(c.child_lit[n]);
    Cost cf = cost_in(c.child_fill[n]);
    Cost tl = lit_in(c.top_lit[n]), tf = cost_in(c.top_fill[n]);
    const std::uint16_t v = c.value[n];
    // The step's top_lit, which also gives top_of(tl) where children may
    // start: min(tl + at, f) is min(tl, f - at) + at.
    const Cost tl_next = std::min(tl, f - at);
    if (kPrune) {
      const Cost top = kCanStart ? tl_next + at + kLiteralHead : top_of(tl);
      // A fill of its value started now over top-level records does all it
      // can; or it cannot save what it is behind by. The rules are cheap,
      // so both are taken without branching.
      int matched;
      if (kCanStart) {
        matched = std::min({rc - f, cl - tl, cf - tf}) >= kFill;
      } else {
        matched = static_cast<int>(rc - f >= kFill) &
                  static_cast<int>(NoBetter(cl, tl)) &
                  static_cast<int>(NoBetter(cf, tf));
      }
      int behind = behind_rule &&
                   rc - top >= static_cast<std::int32_t>(count[v]) + repeats;
      // The positions holding the value ahead, counted more closely (see
      // RunWindow): worth looking only where that could drop the root.
      if (behind_rule && !behind && rc - top >= kLiteralHead + repeats)
        behind = BehindRuns(static_cast<std::uint8_t>(v),
                            rc - top - kLiteralHead - repeats);
      if ((matched | behind) != 0) continue;
      // A younger root of the same value at least as good in every part.
      Seen& y = seen[v];
      if (y.stamp == stamp && y.cost <= rc && y.child_lit <= cl &&
          y.child_fill <= cf)
        continue;
      // Only now and then: a root kept a few positions longer costs less
      // than looking every time.
      if (behind_rule && ((at_abs - c.start[n]) & kOutdoneEvery) == 0 &&
          OutdoneAt(n, at_abs, pass.f))
        continue;
      y.stamp = stamp;
      y.cost = rc;
      y.child_lit = cl;
      y.child_fill = cf;
    }
    if (kStep) {
      if (kCanStart) {
        cl = std::min(cl, rc - at);
        tl = tl_next;
        cf = new_run ? rc : std::min(cf, rc);
        tf = new_run ? f : std::min(tf, f);
      } else if (new_run) {
        cf = kInf;
        tf = kInf;
      }
      Cost h = mi == v ? rc : kInf;
      h = std::min(h, cl + kLiteralHead + at + 1);
      h = std::min(h, cf + kFill);
      rc = h;
    }
    --w;
    if (kPrune && w != n) {
      c.start[w] = c.start[n];
      c.start_low[w] = c.start_low[n];
      c.value[w] = v;
    }
    if (kStep || w != n) {
      c.cost[w] = cost_out(rc);
      c.child_lit[w] = lit_out(cl);
      c.child_fill[w] = cost_out(cf);
      c.top_lit[w] = lit_out(tl);
      c.top_fill[w] = cost_out(tf);
    }
    if (kStep && rc <= least) {
      least = rc;
      least_slot = w;
    }
  }
  pass.least = least >= kInf ? kInf : least + base;
  pass.least_slot = least_slot;
  return w;
}

// PassLoop's prune with a step where children may start, for the one root
// in play at `slot`: its tests and its step, on the stored values, with no
// other root to meet (so no younger one of its value) and none to move.
template <bool kBehind>
std::size_t Encoder::PassOne(Pass& pass, std::size_t slot) {
  RootList::Columns& c = roots_.columns();
  const Cost base = roots_.cost_base();
  const std::int64_t at = pass.at - roots_.pos_base();
  const Cost f = pass.f - base;
  const Cost rc = c.cost[slot], cl = c.child_lit[slot];
  const Cost cf = c.child_fill[slot], tl = c.top_lit[slot];
  const Cost tf = c.top_fill[slot];
  const std::uint16_t v = c.value[slot];
  const Cost tl_next = std::min(tl, f - at);
  const Cost lead = rc - (tl_next + at + kLiteralHead);
  const bool matched = std::min({rc - f, cl - tl, cf - tf}) >= kFill;
  bool behind =
      kBehind && lead >= static_cast<std::int32_t>(count_[v]) + pass.repeats;
  if (kBehind && !behind && lead >= kLiteralHead + pass.repeats)
    behind = BehindRuns(static_cast<std::uint8_t>(v),
                        lead - kLiteralHead - pass.repeats);
  pass.least = kInf;
  pass.least_slot = 0;
  if (matched || behind) return slot + 1;
  if (kBehind && ((pass.at - c.start[slot]) & kOutdoneEvery) == 0 &&
      OutdoneAt(slot, pass.at, pass.f))
    return slot + 1;
  const Cost ncl = std::min(cl, rc - at);
  const Cost ncf = pass.new_run ? rc : std::min(cf, rc);
  Cost h = pass.value == v ? rc : kInf;
  h = std::min({h, ncl + kLiteralHead + at + 1, ncf + kFill});
  c.cost[slot] = static_cast<RootList::Rel>(h);
  c.child_lit[slot] = static_cast<RootList::Rel>(ncl);
  c.child_fill[slot] = static_cast<RootList::Rel>(ncf);
  c.top_lit[slot] = static_cast<RootList::Rel>(tl_next);
  c.top_fill[slot] =
      static_cast<RootList::Rel>(pass.new_run ? f : std::min(tf, f));
  pass.least = h + base;
  pass.least_slot = slot;
  return slot;
}

// PassLoop's usual case, a prune with a step where children may start, on
// the stored values (RootList) eight roots at a time: first every root's
// tests that stand alone and its step, each stepped root written back in
// place and what it was kept aside, with a bit for each rule that may drop
// it; then, youngest first, the rules that look at other roots or at the
// bytes ahead, moving the survivors into place. Every relation is the loop's
// own, offset by the bases on both sides, and no value comes near
// overflowing (see RootList).
template <bool kBehind>
std::size_t Encoder::VectorPass(Pass& pass, std::size_t lo) {
  using Rel = RootList::Rel;
  using Lanes = Rel __attribute__((vector_size(16)));
  using Bits = std::uint16_t __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(Rel);
  // The rules' bits: matched by a fresh fill; perhaps behind (the excess
  // below is not negative, where no count of the value can be less); old
  // enough, by a multiple of 16, to be asked whether it is outdone.
  constexpr std::uint16_t kMatchedRule = 1, kBehindRule = 2, kOutdoneRule = 4;
  const std::int64_t at = pass.at;
  const Cost f = pass.f;
  const std::int64_t stamp = pass.stamp;
  const Cost cost_base = roots_.cost_base();
  // F, the position and F less the position as stored.
  const Rel f_rel = roots_.RelCost(f);
  const Rel at_rel = static_cast<Rel>(at - roots_.pos_base());
  const Rel f_at_rel = roots_.RelLit(f - at);
  RootList::Columns& c = roots_.columns();
  const std::size_t hi = roots_.hi();
  auto load = [](const Rel* p) {
    Lanes x;
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  auto load_bits = [](const std::uint16_t* p) {
    Bits x;
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  auto store = [](auto* p, auto x) { std::memcpy(p, &x, sizeof x); };
  auto least_of = [](Lanes a, Lanes b) { return a < b ? a : b; };
  // The lanes past the last root hold zeros, so that nothing they compute
  // can overflow.
  for (Rel* column : {c.cost, c.child_lit, c.child_fill, c.top_lit, c.top_fill})
    store(column + hi, Lanes{});
  const Lanes none = Lanes{} + RootList::kRelInf;
  const Lanes mi = Lanes{} + static_cast<Rel>(pass.value);
  const Lanes f_lanes = Lanes{} + f_rel;
  const Lanes f_at_lanes = Lanes{} + f_at_rel;
  const Bits at_low = Bits{} + static_cast<std::uint16_t>(at);
  // Behind: rc - top >= count[v] + repeats with top = tl_next + at + 5,
  // so rc - tl_next - (at + 5 + repeats) is set against count[v].
  const Rel behind_base =
      static_cast<Rel>(at_rel + static_cast<Rel>(kLiteralHead) + pass.repeats);
  const Rel lit_on = static_cast<Rel>(at_rel + kLiteralHead + 1);
  constexpr Rel kFillLess = static_cast<Rel>(kFill - 1);
  auto steps = [&](auto fresh) {
    for (std::size_t k = lo; k < hi; k += kLanes) {
      const Lanes rc = load(c.cost + k), cl = load(c.child_lit + k);
      const Lanes cf = load(c.child_fill + k), tl = load(c.top_lit + k);
      const Lanes tf = load(c.top_fill + k);
      const Lanes v = reinterpret_cast<Lanes>(load_bits(c.value + k));
      store(c.was_cost + k, rc);
      store(c.was_child_lit + k, cl);
      store(c.was_child_fill + k, cf);
      const Lanes tl_next = least_of(tl, f_at_lanes);
      const Lanes excess = rc - tl_next - behind_base;
      store(c.excess + k, excess);
      // Outdone's lead, all fields being finite.
      const Lanes gap = least_of(least_of(rc - f_rel, cl - tl), cf - tf);
      store(c.gap + k, gap);
      // Each bit from its test's mask by shifts, which take no constant
      // (the loop is short of registers).
      static_assert(kMatchedRule == 1 && kBehindRule == 2 && kOutdoneRule == 4);
      Bits rules = reinterpret_cast<Bits>(gap > kFillLess) >> 15;
      if (kBehind) {
        // The age modulo 16 is in its low four bits.
        static_assert(kOutdoneEvery == 15);
        const Bits age = at_low - load_bits(c.start_low + k);
        rules |= ((reinterpret_cast<Bits>(excess >= 0) >> 15) << 1) |
                 ((reinterpret_cast<Bits>((age << 12) == 0) >> 15) << 2);
      }
      store(c.rules + k, rules);
      const Lanes ncl = least_of(cl, rc - at_rel);
      const Lanes ncf = fresh ? rc : least_of(cf, rc);
      const Lanes h = least_of(least_of(mi == v ? rc : none, ncl + lit_on),
                               ncf + static_cast<Rel>(kFill));
      store(c.cost + k, h);
      store(c.child_lit + k, ncl);
      store(c.child_fill + k, ncf);
      store(c.top_lit + k, tl_next);
      store(c.top_fill + k, fresh ? f_lanes : least_of(tf, f_lanes));
    }
  };
  if (pass.new_run) {
    steps(std::true_type{});
  } else {
    steps(std::false_type{});
  }
  const std::uint32_t* const count = count_.data();
  Seen* const seen = seen_.data();
  // Whether the root at `n` survives the rules; the youngest survivor of
  // its value so far when it does.
  auto survives = [&](std::size_t n, std::uint16_t v)
      __attribute__((always_inline)) {
    const std::uint16_t rules = c.rules[n];
    Seen& y = seen[v];
    // A younger survivor of the same value at least as good in every part.
    auto beaten = [&] {
      return y.stamp == stamp && y.cost <= c.was_cost[n] &&
             y.child_lit <= c.was_child_lit[n] &&
             y.child_fill <= c.was_child_fill[n];
    };
    // A root no rule marked meets only the younger one of its value; the
    // others meet every rule in the loop's order.
    if (rules == 0) {
      if (beaten()) return false;
    } else {
      if (kBehind && (rules & kBehindRule) != 0) {
        const Rel excess = c.excess[n];
        if (excess >= static_cast<std::int32_t>(count[v])) return false;
        // Looked at even for a matched root, as the loop does: the runs are
        // built where it builds them.
        if (excess >= kLiteralHead &&
            BehindRuns(static_cast<std::uint8_t>(v), excess - kLiteralHead))
          return false;
      }
      if ((rules & kMatchedRule) != 0 || beaten()) return false;
      if (kBehind && (rules & kOutdoneRule) != 0 &&
          Outdone(c.start[n], static_cast<std::uint8_t>(v), at, c.gap[n]))
        return false;
    }
    y = {stamp, c.was_cost[n], c.was_child_lit[n], c.was_child_fill[n]};
    return true;
  };
  Rel least = RootList::kRelInf;
  std::size_t least_slot = 0;
  // Up to the first root dropped, the survivors stay where they are.
  std::size_t n = hi;
  for (; n > lo; --n) {
    if (!survives(n - 1, c.value[n - 1])) break;
    const Rel h = c.cost[n - 1];
    if (h <= least) {
      least = h;
      least_slot = n - 1;
    }
  }
  // Past it, each survivor moves up against those kept.
  std::size_t w = n;
  if (n > lo) --n;  // the one dropped
  while (n-- > lo) {
    const std::uint16_t v = c.value[n];
    if (!survives(n, v)) continue;
    --w;
    const Rel h = c.cost[n];
    c.start[w] = c.start[n];
    c.start_low[w] = c.start_low[n];
    c.value[w] = v;
    c.cost[w] = h;
    c.child_lit[w] = c.child_lit[n];
    c.child_fill[w] = c.child_fill[n];
    c.top_lit[w] = c.top_lit[n];
    c.top_fill[w] = c.top_fill[n];
    if (h <= least) {
      least = h;
      least_slot = w;
    }
  }
  pass.least = least >= RootList::kRelInf ? kInf : cost_base + least;
  pass.least_slot = least_slot;
  return w;
}

// Outdone for the root at `slot`, its lead taken from its fields: the least
// of r.cost - f, child_lit - top_lit and child_fill - top_fill, an option
// the root lacks counting as no bound and one only the top level lacks as
// none to copy.
bool Encoder::OutdoneAt(std::size_t slot, std::int64_t at, Cost f) const {
  const Root r = roots_.Get(slot);
  auto lead = [](Cost mine, Cost top) {
    if (mine >= kInf) return kInf;
    return top >= kInf ? -kInf : mine - top;
  };
  const Cost gap = std::min({r.cost - f, lead(r.child_lit, r.top_lit),
                             lead(r.child_fill, r.top_fill)});
  return Outdone(r.start, r.value, at, gap);
}

// Whether what the positions holding `value` ahead can save (RunWindow)
// falls short of `lead`, what a root of that value is behind by net of the
// other bounds.
bool Encoder::BehindRuns(std::uint8_t value, Cost lead) {
  if (!runs_valid_ || runs_lo_ != win_lo_) SyncRuns();
  return lead >= runs_.Free(value);
}

// Drops the roots that can no longer lead to a smaller F anywhere; `at` is
// the position just reached, `f` its F. PruneSteps does the same on its
// way.
void Encoder::Prune(std::int64_t at, Cost f) {
  roots_.Place(PassRoots<true, false, true>(at, f, Known(), nullptr, nullptr),
               roots_.hi());
}

}  // namespace diff_internal
}  // namespace qev
