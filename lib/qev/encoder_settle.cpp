// Settling: once every chain of the search still in play passes through
// one position, the records before it are certain; they are written then,
// so that only the stretch after it is held.

#include <algorithm>
#include <cstring>

#include "qev/encoder.h"

namespace qev {
namespace diff_internal {

// The latest position that every back-pointer chain still in play passes
// through: F values more than 255 positions back are never looked at again.
// `path`, when given, gets the back-pointers on those chains after it, the
// only ones anything reads from here on, latest first.
//
// The chains are walked back together, always from the latest position
// still on one, until one position is left. Each back-pointer leads at most
// 255 back, so the positions left all lie within 255 of the latest: they
// are bits of a ring of 256, each at its position modulo 256, and the next
// latest is found a word of the ring at a time however far back it lies.
std::int64_t Encoder::Meet(ChainLinks* path) {
  WritePendingLinks();
  const std::int64_t from = std::max(base_, solved_to_ - kSpan);
  // The positions below `from` a chain has led to and not left yet.
  std::uint64_t live[4] = {};
  auto bit = [](std::int64_t p) {
    return std::uint64_t{1} << (static_cast<std::uint64_t>(p) & 63);
  };
  auto word = [&live](std::int64_t p) -> std::uint64_t& {
    return live[(static_cast<std::uint64_t>(p) >> 6) & 3];
  };
  // How many positions are on chains and not yet left, and what leaving the
  // latest of them, `p`, leads to.
  std::int64_t marked = solved_to_ - from + 1;
  auto leave = [&](std::int64_t p) {
    --marked;
    const std::uint16_t link = links_[Idx(p)];
    if (path != nullptr) path->push_back({p, link});
    const std::int64_t q = p - DeltaOf(link);
    if (q < from && !(word(q) & bit(q))) {
      word(q) |= bit(q);
      ++marked;
    }
  };
  // Every position from `from` on is on a chain, its own: each is the
  // latest left in turn, so they go one after another, with no search.
  for (std::int64_t p = solved_to_; p >= from; --p) {
    if (marked == 1 || p == base_) return p;
    leave(p);
  }
  // Below `from`, the latest position left below the last one left: the
  // highest bit at or below its own in its word, else in the words before
  // it, going round.
  std::int64_t x = from - 1;
  for (;;) {
    for (;;) {
      const auto low =
          static_cast<unsigned>(static_cast<std::uint64_t>(x) & 63);
      const std::uint64_t w = word(x) & (~std::uint64_t{0} >> (63 - low));
      if (w != 0) {
        x -= static_cast<std::int64_t>(low) - (63 - __builtin_clzll(w));
        break;
      }
      x -= static_cast<std::int64_t>(low) + 1;
    }
    word(x) &= ~bit(x);
    if (marked == 1 || x == base_) return x;
    leave(x);
    --x;
  }
}

bool Encoder::SettleIfPossible() {
  next_settle_ = solved_to_ + settle_interval_;
  std::int64_t c = Meet();
  if (c > base_ && !Settle(c)) return false;
  if (held_to_ - base_ >= lag_limit_ && !hooks_->OnLag()) return false;
  if (held_to_ - base_ < window_) return true;
  // The chains have stayed apart for a whole window: settle on the best
  // chain so far, at a point far enough back to free room, and search the
  // positions after it again as a stretch of its own.
  c = solved_to_;
  while (c > base_ && c > solved_to_ - window_ / 4)
    c -= DeltaOf(links_[Idx(c)]);
  if (c == base_) return true;
  const std::int64_t resume = solved_to_;
  if (!Settle(c)) return false;
  Restart(c, committed_);
  Advance(resume);
  return true;
}

// Writes the records of the chain that ends at `c` and makes `c` the base.
bool Encoder::Settle(std::int64_t c) {
  // Turn the chain around in place: each item's start learns its end.
  std::int64_t cur = c;
  std::uint16_t pending = links_[Idx(c)];
  while (cur != base_) {
    const std::int64_t start = cur - DeltaOf(pending);
    const std::uint16_t next = links_[Idx(start)];
    links_[Idx(start)] = pending;
    pending = next;
    cur = start;
  }
  const std::uint64_t before = result_.patch_size + out_.size();
  for (cur = base_; cur != c;) {
    const std::uint16_t item = links_[Idx(cur)];
    const std::int64_t e = cur + DeltaOf(item);
    if (KindOf(item) == kLiteral && !EmitLiteral(cur, e)) return false;
    if (KindOf(item) == kRoot && !EmitRoot(cur, e)) return false;
    cur = e;
  }
  committed_ += static_cast<Cost>(result_.patch_size + out_.size() - before);
  base_ = c;
  links_[Idx(c)] = Pack(kBase, 0);
  return true;
}

bool Encoder::EmitLiteral(std::int64_t j, std::int64_t e) {
  const std::size_t n = static_cast<std::size_t>(e - j);
  const std::size_t at = Idx(j);
  if (at + n <= mask_ + 1) {
    // In one piece in the ring, as nearly always.
    AppendLiteral(&out_, static_cast<std::int32_t>(j), bytes_.get() + at, n);
  } else {
    std::uint8_t bytes[kMaxRecordBytes];
    const std::size_t first = mask_ + 1 - at;
    std::memcpy(bytes, bytes_.get() + at, first);
    std::memcpy(bytes + first, bytes_.get(), n - first);
    AppendLiteral(&out_, static_cast<std::int32_t>(j), bytes, n);
  }
  ++result_.literal_records;
  return out_.size() < flush_at_ || Flush();
}

// Writes the fill over [s, e) and the records laid over it, found again by
// the same search the root ran while it was in play.
bool Encoder::EmitRoot(std::int64_t s, std::int64_t e) {
  const std::size_t len = static_cast<std::size_t>(e - s);
  // The fill's bytes and flags, by offsets from s.
  ReachBytes span;
  ReadReach(s, len, &span);
  const std::uint8_t* m = span.m;
  const std::uint8_t* fl = span.flags;
  const std::uint8_t v = m[0];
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
    if (!(fl[t] & kRepeat)) fill = kInf;
    if (can_start && h[t] < fill) {
      fill = h[t];
      fill_at = t;
    }
    Cost best = m[t] == v ? h[t] : kInf;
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
                 m[static_cast<std::size_t>(child_start - s)],
                 static_cast<std::uint8_t>(child_end - child_start));
      ++result_.fill_records;
    }
  }
  return out_.size() < flush_at_ || Flush();
}

bool Encoder::Flush() {
  if (out_.empty()) return true;
  const std::size_t n = out_.size();
  if (taker_ != nullptr
          ? !taker_->Take(&out_)
          : !sink_(reinterpret_cast<const std::uint8_t*>(out_.data()), n)) {
    result_.status = DiffStatus::kWriteFailed;
    return false;
  }
  result_.patch_size += n;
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
      noted_from_ = kNoNote;  // the flag may have been noted as it stood
      anchor_ = last;
      // The byte may now complete a hot triple that was searched past.
      hot_scanned_to_ = std::min(hot_scanned_to_, last);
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
    Advance(end_);
    open_ = false;
    if (!Settle(solved_to_)) return false;
  }
  return Flush();
}

}  // namespace diff_internal
}  // namespace qev
