#include "qev/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qev/encoder.h"
#include "qev/format.h"
#include "support/code_like.h"
#include "support/record_model.h"

namespace {

using Bytes = std::string;

const std::uint8_t* U8(const Bytes& b) {
  return reinterpret_cast<const std::uint8_t*>(b.data());
}

// The fewest record bytes that turn `o` into `m` when no two records
// overlap, by a plain shortest path over positions, written apart from the
// encoder: best[i] covers [0, i) with no record crossing i.
std::size_t NonOverlappingMinimum(const Bytes& o, const Bytes& m) {
  const std::size_t n = m.size();
  auto must_write = [&](std::size_t p) {
    const char before = p < o.size() ? o[p] : '\0';
    // A longer file must end with a record, or it would not grow in full.
    return before != m[p] || (n > o.size() && p == n - 1);
  };
  const std::size_t kNone = SIZE_MAX;
  std::vector<std::size_t> best(n + 1, kNone);
  best[0] = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (!must_write(i - 1) && best[i - 1] != kNone) best[i] = best[i - 1];
    bool one_value = true;  // m[j, i) holds a single value
    for (std::size_t k = 1; k <= 255 && k <= i; ++k) {
      const std::size_t j = i - k;
      one_value = one_value && m[j] == m[i - 1];
      if (best[j] == kNone) continue;
      best[i] = std::min(best[i], best[j] + 5 + k);
      if (one_value) best[i] = std::min(best[i], best[j] + 7);
    }
  }
  return best[n];
}

// The fewest record bytes when a fill may also carry non-overlapping literals
// and fills laid over it: every root (top-level record) tried at every start,
// length and fill value, with a plain shortest path inside each. Slow, and
// only for small inputs.
std::size_t LayeredMinimum(const Bytes& o, const Bytes& m) {
  const std::size_t n = m.size();
  auto must_write = [&](std::size_t p) {
    const char before = p < o.size() ? o[p] : '\0';
    return before != m[p] || (n > o.size() && p == n - 1);
  };
  // run_start[p]: where the run of equal bytes holding p begins.
  std::vector<std::size_t> run_start(n);
  for (std::size_t p = 0; p < n; ++p) {
    run_start[p] = p > 0 && m[p] == m[p - 1] ? run_start[p - 1] : p;
  }
  const std::size_t kNone = SIZE_MAX / 4;
  std::vector<std::size_t> best(n + 1, kNone);
  best[0] = 0;
  for (std::size_t j = 0; j < n; ++j) {  // best[j] is final here
    const std::size_t last = std::min(n, j + 255);
    if (!must_write(j)) best[j + 1] = std::min(best[j + 1], best[j]);
    for (std::size_t i = j + 1; i <= last; ++i) {
      best[i] = std::min(best[i], best[j] + 5 + (i - j));
    }
    // A fill of v over [j, i), with what must be laid over it found by a
    // shortest path of its own. A value that appears nowhere in the span
    // cannot help, so only MODIFIED's own values are tried.
    for (int v = 0; v < 256; ++v) {
      if (m.find(static_cast<char>(v)) == Bytes::npos) continue;
      std::vector<std::size_t> in(last - j + 1, kNone);
      in[0] = 0;
      for (std::size_t t = j + 1; t <= last; ++t) {
        std::size_t& here = in[t - j];
        if (m[t - 1] == static_cast<char>(v)) here = in[t - 1 - j];
        for (std::size_t k = j; k < t; ++k) {
          here = std::min(here, in[k - j] + 5 + (t - k));
          if (run_start[t - 1] <= k) here = std::min(here, in[k - j] + 7);
        }
        best[t] = std::min(best[t], best[j] + 7 + here);
      }
    }
  }
  return best[n];
}

// The same minimum as LayeredMinimum in O(n * 255), for pairs of thousands
// of bytes: a fill is tried only with the value MODIFIED holds where it
// starts (one starting elsewhere can start later, its first child then
// standing on its own), and the best child start inside it is kept as a
// running minimum.
std::size_t LayeredSearch(const Bytes& o, const Bytes& m) {
  const std::size_t n = m.size();
  auto must_write = [&](std::size_t p) {
    const char before = p < o.size() ? o[p] : '\0';
    return before != m[p] || (n > o.size() && p == n - 1);
  };
  using Cost = std::int64_t;
  const Cost kNone = INT64_MAX / 4;
  std::vector<Cost> best(n + 1, kNone), in(256);
  best[0] = 0;
  for (std::size_t j = 0; j < n; ++j) {  // best[j] is final here
    const std::size_t last = std::min(n, j + 255);
    const Cost here = best[j];
    if (!must_write(j)) best[j + 1] = std::min(best[j + 1], here);
    for (std::size_t i = j + 1; i <= last; ++i) {
      best[i] = std::min(best[i], here + 5 + static_cast<Cost>(i - j));
    }
    // A fill of m[j] over [j, t + 1); in[t - j] covers [j, t) beneath it.
    const char v = m[j];
    Cost lit = kNone, fill = kNone;  // best child literal and fill starts
    in[0] = 0;
    for (std::size_t t = j; t < last; ++t) {
      const Cost at = in[t - j], tc = static_cast<Cost>(t);
      lit = std::min(lit, at - tc);
      if (t == j || m[t] != m[t - 1]) fill = kNone;  // a new run
      fill = std::min(fill, at);
      Cost h = m[t] == v ? at : kNone;
      h = std::min({h, lit + 5 + tc + 1, fill + 7});
      in[t + 1 - j] = h;
      best[t + 1] = std::min(best[t + 1], here + 7 + h);
    }
  }
  return static_cast<std::size_t>(best[n]);
}

// Every record of `list` must lie inside the target: none ends past `n`.
void ExpectRecordsWithin(const Bytes& list, std::size_t n) {
  std::size_t pos = 0;
  while (pos + 4 <= list.size()) {
    qev::Record r;
    ASSERT_EQ(qev::ParseRecord(U8(list) + pos, list.size() - pos, &r),
              qev::RecordStatus::kOk);
    EXPECT_GE(r.Offset, 0);
    EXPECT_LE(r.End(), static_cast<std::int64_t>(n));
    pos += r.EncodedSize();
  }
  EXPECT_EQ(pos, list.size());
}

struct Outcome {
  Bytes patch;
  qev::DiffResult result;
};

Outcome Diff(const Bytes& o, const Bytes& m,
             const qev::DiffOptions& options = {}) {
  Outcome out;
  out.result =
      qev::DiffBytes(U8(o), o.size(), U8(m), m.size(), &out.patch, options);
  return out;
}

// Creates the patch, applies it to `o`, and checks it against the
// non-overlapping minimum. Returns the size of the record list.
std::size_t RoundTrip(const Bytes& o, const Bytes& m,
                      const qev::DiffOptions& options = {}) {
  const Outcome out = Diff(o, m, options);
  EXPECT_EQ(out.result.status, qev::DiffStatus::kOk);
  EXPECT_EQ(out.result.patch_size, out.patch.size());
  if (out.patch.size() < qev::kHeaderSize) {
    ADD_FAILURE() << "no header";
    return 0;
  }
  const Bytes list = out.patch.substr(qev::kHeaderSize);
  const qev_test::ModelResult applied = qev_test::ModelApply(o, list);
  EXPECT_EQ(applied.outcome, qev_test::ModelOutcome::kOk);
  EXPECT_TRUE(applied.target == m) << "patched result differs from MODIFIED";
  ExpectRecordsWithin(list, m.size());
  EXPECT_LE(list.size(), NonOverlappingMinimum(o, m));
  return list.size();
}

Bytes RandomBytes(std::mt19937& rng, std::size_t n, int alphabet) {
  std::uniform_int_distribution<int> byte(0, alphabet - 1);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(byte(rng));
  return b;
}

// Changes `m` in place in one of several shapes.
void Mutate(std::mt19937& rng, Bytes* m, int alphabet) {
  if (m->empty()) return;
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  const std::size_t at = pick(0, m->size() - 1);
  const std::size_t room = m->size() - at;
  switch (pick(0, 4)) {
    case 0:  // a stray byte
      (*m)[at] = static_cast<char>(pick(0, 255));
      break;
    case 1: {  // a long changed run, past one and two record lengths
      const Bytes run = RandomBytes(rng, std::min(room, pick(200, 700)), 256);
      m->replace(at, run.size(), run);
      break;
    }
    case 2: {  // a run of one value, fill-worthy, perhaps with strays in it
      const std::size_t len = std::min(room, pick(3, 600));
      const char v =
          static_cast<char>(pick(0, static_cast<std::size_t>(alphabet)));
      for (std::size_t k = 0; k < len; ++k) (*m)[at + k] = v;
      for (std::size_t s = pick(0, 3); s > 0; --s) {
        (*m)[at + pick(0, len - 1)] = static_cast<char>(pick(0, 255));
      }
      break;
    }
    default: {  // changes separated by short gaps of 1 to 8 equal bytes
      std::size_t p = at;
      for (std::size_t k = pick(2, 12); k > 0 && p < m->size(); --k) {
        (*m)[p] =
            static_cast<char>((*m)[p] + 1 + static_cast<char>(pick(0, 3)));
        p += 1 + pick(1, 8);
      }
      break;
    }
  }
}

TEST(DiffTest, RoundTripsRandomPairsNoLargerThanNonOverlappingRecords) {
  std::mt19937 rng(20261221);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const int alphabet = iter % 3 == 0 ? 2 : 256;
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(0, 2000)(rng);
    Bytes o = RandomBytes(rng, n, alphabet);
    Bytes m = o;
    const int changes = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int c = 0; c < changes; ++c) Mutate(rng, &m, alphabet);
    switch (iter % 4) {
      case 1:  // growth with a zero tail, perhaps a long one
        m.append(std::uniform_int_distribution<std::size_t>(1, 700)(rng), '\0');
        break;
      case 2:  // growth with a tail that is not zero, then zeros
        m += RandomBytes(
            rng, std::uniform_int_distribution<std::size_t>(1, 300)(rng), 4);
        m.append(std::uniform_int_distribution<std::size_t>(0, 300)(rng), '\0');
        break;
      default:
        break;
    }
    RoundTrip(o, m);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(DiffTest, MatchesTheMinimumOnEveryTinyPair) {
  // Every pair over a two-letter alphabet up to four bytes, MODIFIED as long
  // or up to two bytes longer.
  auto all = [](std::size_t len) {
    std::vector<Bytes> out;
    for (unsigned bits = 0; bits < (1u << len); ++bits) {
      Bytes b(len, '\0');
      for (std::size_t k = 0; k < len; ++k)
        b[k] = static_cast<char>((bits >> k) & 1);
      out.push_back(b);
    }
    return out;
  };
  for (std::size_t olen = 0; olen <= 4; ++olen) {
    for (std::size_t mlen = olen; mlen <= olen + 2; ++mlen) {
      for (const Bytes& o : all(olen)) {
        for (const Bytes& m : all(mlen)) {
          SCOPED_TRACE(::testing::PrintToString(o) + " -> " +
                       ::testing::PrintToString(m));
          RoundTrip(o, m);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(DiffTest, MatchesTheLayeredMinimumOnSmallPairs) {
  // The encoder drops candidates early and starts fills only where a byte
  // differs; none of that may cost a byte against the plain search.
  std::mt19937 rng(99);
  for (int iter = 0; iter < 1000; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const int alphabet = 2 + iter % 3;
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    const Bytes o = RandomBytes(rng, n, alphabet);
    Bytes m = o;
    if (iter % 2 == 0) {
      for (char& c : m) {
        if (rng() % 3 == 0)
          c = static_cast<char>(rng() % static_cast<unsigned>(alphabet));
      }
    } else {
      // Runs of one value with strays: where fills under records pay.
      m.clear();
      while (m.size() < n) {
        m.append(1 + rng() % 12,
                 static_cast<char>(rng() % static_cast<unsigned>(alphabet)));
      }
      m.resize(n);
    }
    if (iter % 4 == 1) m += RandomBytes(rng, rng() % 6, 2);
    const std::size_t got = RoundTrip(o, m);
    EXPECT_EQ(got, LayeredMinimum(o, m));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(DiffTest, MatchesTheLayeredMinimumWhereCandidatesAreClose) {
  // A candidate fill is dropped once what it could still save ahead cannot
  // make up what it is behind by. Runs of 1 to 3 bytes (what a literal's
  // head outweighs) among runs of 4 to 11 (around what a fill laid over a
  // candidate saves) are where a bound that counted a byte too few would
  // throw the smallest patch away.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const int alphabet = 2 + iter % 3;
    const std::size_t n =
        std::uniform_int_distribution<std::size_t>(20, 120)(rng);
    Bytes m;
    while (m.size() < n) {
      const std::size_t len = rng() % 4 != 0 ? 1 + rng() % 3 : 4 + rng() % 8;
      m.append(len, static_cast<char>(rng() % static_cast<unsigned>(alphabet)));
    }
    m.resize(n);
    Bytes o = RandomBytes(rng, n, alphabet);
    if (iter % 2 == 0) {
      // Mostly equal, so that stretches open and close.
      o = m;
      for (char& c : o) {
        if (rng() % 4 == 0)
          c = static_cast<char>(rng() % static_cast<unsigned>(alphabet));
      }
    }
    if (iter % 3 == 0) o.resize(n - rng() % 8);  // and growth
    const std::size_t got = RoundTrip(o, m);
    EXPECT_EQ(got, LayeredMinimum(o, m));
    if (::testing::Test::HasFailure()) break;
  }
}

// `n` bytes in one of the shapes real files have: runs of a few values,
// short and long; a short pattern repeated with noise; words of text; or
// pieces like a program's (zeros, small integers, repeated sequences).
Bytes Shaped(std::mt19937& rng, int shape, std::size_t n) {
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  static const char* const kWords[] = {"the ",   "quick ",  "brown ", "fox\n",
                                       "a ",     "of ",     "int ",   "    ",
                                       "x = 0;", "encoder "};
  Bytes b;
  const std::size_t alphabet = pick(1, 4), period = pick(1, 8);
  const Bytes pattern = RandomBytes(rng, period, 3);
  while (b.size() < n) {
    switch (shape) {
      case 0:
        b.append(pick(1, pick(0, 1) != 0 ? 8 : 400),
                 static_cast<char>(pick(0, alphabet - 1)));
        break;
      case 1:
        b += pick(0, 49) == 0 ? static_cast<char>(rng())
                              : pattern[b.size() % period];
        break;
      case 2:
        b += kWords[pick(0, 9)];
        break;
      default:
        switch (pick(0, 3)) {
          case 0:
            b.append(pick(1, 20), '\0');
            break;
          case 1:
            b += static_cast<char>(pick(0, 40));
            b.append(3, '\0');
            break;
          case 2: {
            const Bytes seq = RandomBytes(rng, pick(1, 6), 256);
            for (std::size_t k = pick(2, 8); k > 0; --k) b += seq;
            break;
          }
          default:
            b += RandomBytes(rng, pick(1, 24), 256);
        }
    }
  }
  b.resize(n);
  return b;
}

TEST(DiffTest, DroppingCandidatesByWhatTheyCanSaveCostsNothing) {
  // The search drops a candidate fill once what it could still save over
  // the bytes ahead cannot make up what it is behind by. The bound counts
  // what the runs ahead really allow, net of the records around them; a
  // byte counted too few shows as a larger patch than the search that keeps
  // every candidate gives, on pairs of every shape.
  std::mt19937 rng(2026);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  qev::DiffOptions keep_all;
  keep_all.drop_behind = false;
  for (int iter = 0; iter < 150; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const std::size_t n = pick(1, pick(0, 1) != 0 ? 2000 : 20000);
    Bytes o = Shaped(rng, static_cast<int>(pick(0, 3)), n);
    if (pick(0, 3) == 0) {  // holes
      const std::size_t at = pick(0, n - 1);
      for (std::size_t k = at; k < n && k < at + pick(0, n / 2); ++k)
        o[k] = '\0';
    }
    Bytes m = o;
    switch (pick(0, 3)) {
      case 0:  // other content altogether
        m = Shaped(rng, static_cast<int>(pick(0, 3)), n);
        break;
      case 1: {  // a byte inserted every so often: all after it moves
        m.clear();
        const std::size_t every = pick(1, 4096);
        for (std::size_t p = 0; p < n; ++p) {
          if (p % every == 0) m += static_cast<char>(rng());
          m += o[p];
        }
        break;
      }
      default:  // edits, few or everywhere
        for (std::size_t e = pick(1, pick(0, 1) != 0 ? 30 : n / 4 + 1); e > 0;
             --e) {
          Mutate(rng, &m, 3);
        }
    }
    if (pick(0, 2) == 0)
      m += Shaped(rng, static_cast<int>(pick(0, 3)),
                  pick(0, 3000));  // and growth
    const Outcome pruned = Diff(o, m);
    const Outcome full = Diff(o, m, keep_all);
    ASSERT_EQ(pruned.result.status, qev::DiffStatus::kOk);
    ASSERT_EQ(full.result.status, qev::DiffStatus::kOk);
    EXPECT_EQ(pruned.patch.size(), full.patch.size());
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(DiffTest, ShapesWithKnownSmallestPatches) {
  struct Case {
    const char* name;
    Bytes o, m;
    std::size_t list_size;
  };
  const Bytes zeros300(300, '\0');
  Bytes stray(100, 'X');
  stray[50] = 'Y';
  Bytes middle(200, '\0');
  std::fill(middle.begin() + 50, middle.begin() + 150, 'X');
  Bytes nested(255, 'A');
  std::fill(nested.begin() + 50, nested.begin() + 200, 'B');
  const Case cases[] = {
      {"identical", "abcdef", "abcdef", 0},
      {"both empty", "", "", 0},
      // The last byte must be written for the file to grow; the zeros
      // before it come free.
      {"empty grows to zeros", "", Bytes(10, '\0'), 6},
      {"one changed byte", "abcdef", "abXdef", 6},
      {"zero tail", "ab", Bytes("ab") + Bytes(500, '\0'), 6},
      {"non-zero end after a zero tail", "ab",
       Bytes("ab") + Bytes(500, '\0') + "zz", 7},
      {"a gap of four equal bytes is bridged", "abcdefgh", "XbcdeYgh", 11},
      {"a long run becomes fills", zeros300, Bytes(300, 'Q'), 14},
      // One fill over the whole run, a literal over the stray byte: 7 + 6,
      // where records side by side need 7 + 6 + 7.
      {"stray byte inside a run", Bytes(100, '\0'), stray, 13},
      // ORIGINAL already holds the middle: one fill still beats two.
      {"a fill spans bytes already right", middle, Bytes(200, 'X'), 7},
      {"fill over fill", Bytes(255, '\0'), nested, 14},
      // Kept in play only while the run ahead may still repay it.
      {"stray byte near a run's start", Bytes(9, 'Z'), "ABAAAAAAA", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(c.o, c.m), c.list_size);
  }
  // The layered answers are strictly below what side-by-side records allow.
  EXPECT_EQ(NonOverlappingMinimum(Bytes(100, '\0'), stray), 20u);
  EXPECT_EQ(NonOverlappingMinimum(Bytes(255, '\0'), nested), 21u);
}

TEST(DiffTest, StretchesCloseAfterExactly255EqualBytes) {
  // Two differences with `gap` bytes between them that ORIGINAL already
  // holds as MODIFIED's run: one fill bridges them while it fits in a
  // record (gap 253); from 254 on they are two records. The gap is placed at
  // every alignment to a word and at several offsets into the encoder's
  // batches of positions.
  for (const std::size_t gap : {252u, 253u, 254u, 255u, 256u}) {
    for (const std::size_t at :
         {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 250u, 511u, 600u, 767u}) {
      SCOPED_TRACE("gap " + std::to_string(gap) + " at " + std::to_string(at));
      Bytes o(at + gap + 400, '\0');
      std::fill(o.begin() + static_cast<std::ptrdiff_t>(at + 1),
                o.begin() + static_cast<std::ptrdiff_t>(at + 1 + gap), 'X');
      Bytes m = o;
      m[at] = 'X';
      m[at + gap + 1] = 'X';
      m[at + gap + 300] = 'Y';  // a later stretch, which must not be lost
      EXPECT_EQ(RoundTrip(o, m), (gap <= 253 ? 7u : 12u) + 6u);
    }
  }
}

// Where a stretch closes, found word by word, against a byte at a time: gaps
// between differences near 255 and runs of them every few bytes, long runs
// of blocks that all hold differences (gaps of about a block), at every
// alignment, with the last difference so far up to 255 back.
TEST(DiffTest, CloseScanFindsWhereAByteAtATimeScanCloses) {
  using qev::diff_internal::CloseScan;
  constexpr std::int64_t kSpan = 255;
  std::mt19937 rng(1221);
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = static_cast<std::size_t>(pick(1, 3000));
    Bytes o(n, '\0');
    Bytes m = o;
    const bool blocks = round % 2 == 1;
    for (std::int64_t t = pick(0, 300); t < static_cast<std::int64_t>(n);) {
      m[static_cast<std::size_t>(t)] = 'x';
      const int kind = static_cast<int>(pick(0, 2));
      if (blocks) {
        t += kind == 0   ? pick(100, 140)
             : kind == 1 ? pick(240, 270)
                         : pick(1, 8);
      } else {
        t += kind == 0 ? pick(1, 8) : kind == 1 ? pick(240, 270) : pick(1, 60);
      }
    }
    const std::int64_t p = pick(0, 5000);
    const std::int64_t start_anchor = p - pick(1, kSpan);
    std::int64_t a = start_anchor;
    std::size_t want = n;
    for (std::size_t t = 0; t < n; ++t) {
      if (o[t] == m[t]) continue;
      const std::int64_t q = p + static_cast<std::int64_t>(t);
      if (q - a > kSpan) break;
      a = q;
    }
    if (a + kSpan < p + static_cast<std::int64_t>(n))
      want = static_cast<std::size_t>(a + kSpan - p) + 1;
    std::int64_t anchor = start_anchor;
    const auto* ob = reinterpret_cast<const std::uint8_t*>(o.data());
    const auto* mb = reinterpret_cast<const std::uint8_t*>(m.data());
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(CloseScan(ob, mb, p, n, &anchor), want);
    EXPECT_EQ(anchor, a);
  }
}

// The counts the search keeps of the bytes just ahead, for bounding what a
// fill can still save, against counts made from the bytes, at every batch's
// end: values and repeats over the window, the deep bytes (the seventh
// repeat in a row or later), which may also count where the window started
// inside a run, and the runs ahead where they are built, which are brought
// up to date only when asked. A value's count is kept only from when a root
// of that value is in play (or a few values have been counted since the
// window leapt, when all are) until the window leaps, and every count kept
// must be exact.
// Dense edits, runs among them and in the bytes already right.
TEST(DiffTest, TheWindowAheadCountsTheBytesItHolds) {
  using qev::diff_internal::Encoder;
  using qev::diff_internal::EncoderSnapshot;
  struct Watch : qev::diff_internal::EncoderHooks {
    Encoder* enc = nullptr;
    const Bytes* m = nullptr;
    int windows = 0, with_runs = 0, with_counts = 0;
    bool AtBatchEnd() override {
      EncoderSnapshot snap;
      enc->TakeSnapshot(&snap);
      const std::int64_t lo = snap.win_lo, hi = snap.win_hi;
      if (hi <= lo) return true;
      ++windows;
      SCOPED_TRACE("window " + std::to_string(lo) + " to " +
                   std::to_string(hi));
      auto repeat = [&](std::int64_t p) {
        const auto at = static_cast<std::size_t>(p);
        return p > 0 && (*m)[at] == (*m)[at - 1];
      };
      std::array<std::int32_t, 256> count{};
      std::int32_t repeats = 0, deep = 0;
      for (std::int64_t p = lo; p < hi; ++p) {
        ++count[static_cast<std::uint8_t>((*m)[static_cast<std::size_t>(p)])];
        repeats += repeat(p);
        const bool marked = snap.deep_marks[static_cast<std::size_t>(p - lo)];
        deep += marked;
        bool seven = p >= 6;
        for (std::int64_t d = 0; d < 7 && seven; ++d) seven = repeat(p - d);
        if (seven || p - 6 >= lo) {
          EXPECT_EQ(marked, seven) << p;
        }
      }
      int kept = 0;
      for (std::size_t v = 0; v < 256; ++v) {
        if (snap.count[v] < 0) continue;
        ++kept;
        EXPECT_EQ(snap.count[v], count[v]) << "value " << v;
      }
      with_counts += kept > 0;
      // The rule reads the counts of the roots' values, each kept.
      for (const auto& root : snap.roots)
        EXPECT_GE(snap.count[root.value], 0) << "root at " << root.start;
      EXPECT_EQ(snap.repeats, repeats);
      EXPECT_EQ(snap.deep, deep);
      if (snap.runs_valid) {
        ++with_runs;
        qev::diff_internal::RunWindow built;
        built.Clear();
        for (std::int64_t p = lo; p < hi; ++p) {
          built.Push(
              static_cast<std::uint8_t>((*m)[static_cast<std::size_t>(p)]),
              p > lo && repeat(p));
        }
        for (int v = 0; v < 256; ++v) {
          const auto b = static_cast<std::uint8_t>(v);
          EXPECT_EQ(snap.runs.Free(b), built.Free(b)) << "value " << v;
        }
      }
      return !testing::Test::HasFailure();
    }
    bool OnLag() override { return true; }
    bool WhileClosed() override { return true; }
  };
  std::mt19937 rng(1311);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  int with_runs = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes o(1 << 16, '\0');
    for (char& c : o) c = static_cast<char>(pick(0, 255));
    for (std::size_t t = 0; t + 40 < o.size();
         t += static_cast<std::size_t>(pick(50, 3000)))
      std::fill_n(o.begin() + static_cast<std::ptrdiff_t>(t), pick(2, 40),
                  static_cast<char>(pick(0, 3)));
    Bytes m = o;
    for (std::size_t t = 0; t + 20 < m.size();) {
      const auto len = static_cast<std::size_t>(pick(1, 20));
      if (pick(0, 2) == 0) {
        std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(t), len,
                    static_cast<char>(pick(0, 3)));
      } else {
        for (std::size_t k = 0; k < len; ++k)
          m[t + k] = static_cast<char>(m[t + k] ^ pick(1, 255));
      }
      t += len + static_cast<std::size_t>(pick(1, round % 2 ? 200 : 40));
    }
    const qev::PatchSink sink = [](const std::uint8_t*, std::size_t) {
      return true;
    };
    // With the smallest window the ring wraps every few thousand positions,
    // under the window ahead too.
    for (const std::size_t window :
         {qev::diff_internal::kDefaultWindow, qev::diff_internal::kMinWindow}) {
      SCOPED_TRACE("window " + std::to_string(window));
      Encoder enc(sink, "", "", window, true);
      Watch watch;
      watch.enc = &enc;
      watch.m = &m;
      enc.SetHooks(&watch, qev::diff_internal::kInf);
      ASSERT_TRUE(enc.Feed(U8(o), U8(m), m.size()));
      ASSERT_TRUE(enc.Finish(o.size(), m.size()));
      EXPECT_GT(watch.windows, 50);
      // Most windows hold the counts of the few values of the roots in play.
      EXPECT_GT(watch.with_counts, watch.windows / 2);
      with_runs += watch.with_runs;
    }
  }
  EXPECT_GT(with_runs, 10);
}

// A search started afresh inside a long stretch, as a thread starts one at
// a point where the search settles, guesses the state there. Where at a
// batch's end it and the search from the stretch's start agree (Matches),
// the records from where all its chains meet on must be the true search's,
// to the end of the input. On bytes shaped like an executable's appended to
// a file, most batches end with no root in play and each window ahead where
// its last prune left it, the guess's mostly where it began: those states
// agree but for the windows, which are read again only once started
// afresh. There must be such agreements, and agreements of every kind must
// give the true records. Compared in whole, the windows too (as where
// guesses keep failing), fewer states agree, and none the other way
// refuses.
TEST(DiffTest, AGuessInsideAStretchMeetsTheTrueSearchWhereTheyAgree) {
  using qev::diff_internal::Encoder;
  using qev::diff_internal::EncoderSnapshot;
  constexpr int kSnapshotBatches[] = {1, 2, 4, 8, 16, 32};
  std::mt19937_64 gen(6301);
  const Bytes o = qev_test::CodeLike(gen, 1 << 14);
  const Bytes m = o + qev_test::CodeLike(gen, 3 << 18);
  Bytes padded = o;
  padded.resize(m.size(), '\0');
  auto differs = [&](std::size_t p) { return padded[p] != m[p]; };
  struct Sink {
    Bytes out;
    qev::PatchSink sink = [this](const std::uint8_t* b, std::size_t n) {
      out.append(reinterpret_cast<const char*>(b), n);
      return true;
    };
  };
  // Calls `at_batch_end` with the encoder at the end of each batch.
  struct Watch : qev::diff_internal::EncoderHooks {
    std::function<void()> at_batch_end;
    bool AtBatchEnd() override {
      at_batch_end();
      return true;
    }
    bool OnLag() override { return true; }
    bool WhileClosed() override { return true; }
  };
  const std::size_t window = qev::diff_internal::kDefaultWindow;

  // The true search, and the points where it settles: where a thread's
  // search may start.
  Sink truth;
  std::vector<std::int64_t> starts;
  {
    Encoder enc(truth.sink, "", "", window, true);
    Watch watch;
    watch.at_batch_end = [&] {
      EncoderSnapshot snap;
      enc.TakeSnapshot(&snap);
      if (snap.solved_to >= snap.next_settle) starts.push_back(snap.solved_to);
    };
    enc.SetHooks(&watch, qev::diff_internal::kInf);
    ASSERT_TRUE(enc.Feed(U8(padded), U8(m), m.size()));
    ASSERT_TRUE(enc.Finish(o.size(), m.size()));
  }
  ASSERT_GE(starts.size(), 20u);

  // A guess from each, its snapshots at the batches a thread's leaves, and
  // its records.
  struct Guess {
    std::int64_t s;
    std::vector<EncoderSnapshot> snaps;
    Bytes out;
    std::int64_t meet = -1;       // where the true search first agreed with it
    bool windows_differ = false;  // there
    bool whole = false;           // and the windows ahead agreed too
  };
  std::vector<Guess> guesses;
  for (std::size_t k = 0; k < starts.size(); k += 2) {
    const std::int64_t s = starts[k];
    const auto at = static_cast<std::size_t>(s);
    Sink sink;
    Encoder enc(sink.sink, "", "", window, true);
    Guess guess{s, {}, {}};
    Watch watch;
    int batches = 0;
    watch.at_batch_end = [&] {
      ++batches;
      if (std::find(std::begin(kSnapshotBatches), std::end(kSnapshotBatches),
                    batches) == std::end(kSnapshotBatches))
        return;
      guess.snaps.emplace_back();
      enc.TakeSnapshot(&guess.snaps.back());
    };
    enc.SetHooks(&watch, qev::diff_internal::kInf);
    std::int64_t anchor = s;
    for (std::size_t p = at + 1; p-- > at + 1 - std::min<std::size_t>(at, 255);)
      if (differs(p)) {
        anchor = static_cast<std::int64_t>(p);
        break;
      }
    const std::uint8_t m_s = U8(m)[at], m_before = U8(m)[at - 1];
    const auto flags = static_cast<std::uint8_t>(
        (differs(at) ? qev::diff_internal::kDiffers : 0) |
        (m_s == m_before ? qev::diff_internal::kRepeat : 0));
    enc.BeginInside(s, m_s, m_before, flags, anchor);
    ASSERT_TRUE(
        enc.Feed(U8(padded) + at + 1, U8(m) + at + 1, m.size() - at - 1));
    ASSERT_TRUE(enc.Finish(o.size(), m.size()));
    guess.out = std::move(sink.out);
    guesses.push_back(std::move(guess));
  }

  // The true search again, comparing its state with each guess's snapshots
  // as it reaches them.
  {
    Sink again;
    Encoder enc(again.sink, "", "", window, true);
    Watch watch;
    watch.at_batch_end = [&] {
      for (Guess& guess : guesses) {
        if (guess.meet >= 0) continue;
        for (const EncoderSnapshot& snap : guess.snaps) {
          if (snap.held_to != enc.held_to()) continue;
          EncoderSnapshot mine;
          enc.TakeSnapshot(&mine);
          const bool whole = enc.Matches(snap, true);
          if (!enc.Matches(snap, false)) {
            EXPECT_FALSE(whole) << "at " << snap.held_to;
            continue;
          }
          guess.meet = snap.meet;
          guess.windows_differ =
              mine.win_lo != snap.win_lo || mine.win_hi != snap.win_hi;
          guess.whole = whole;
        }
      }
    };
    enc.SetHooks(&watch, qev::diff_internal::kInf);
    ASSERT_TRUE(enc.Feed(U8(padded), U8(m), m.size()));
    ASSERT_TRUE(enc.Finish(o.size(), m.size()));
    ASSERT_TRUE(again.out == truth.out) << "comparing changed the search";
  }

  // The records of `patch` from the first whose offset is `c` or more.
  auto from = [](const Bytes& patch, std::size_t at, std::int64_t c) {
    while (at < patch.size()) {
      qev::Record r;
      EXPECT_EQ(qev::ParseRecord(U8(patch) + at, patch.size() - at, &r),
                qev::RecordStatus::kOk);
      if (r.Offset >= c) break;
      at += r.IsFill() ? qev::kFillRecordSize : qev::kLiteralHeadSize + r.Size;
    }
    return patch.substr(std::min(at, patch.size()));
  };
  int met = 0, met_apart = 0, met_whole = 0;
  for (const Guess& guess : guesses) {
    if (guess.meet < 0) continue;
    SCOPED_TRACE("guess from " + std::to_string(guess.s) + ", met at " +
                 std::to_string(guess.meet));
    ++met;
    met_apart += guess.windows_differ;
    met_whole += guess.whole;
    // Windows in different places never agree in whole.
    EXPECT_FALSE(guess.windows_differ && guess.whole);
    const Bytes kept = from(guess.out, 0, guess.meet);
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(kept == from(truth.out, qev::kHeaderSize, guess.meet))
        << "records differ";
  }
  EXPECT_GE(met, static_cast<int>(guesses.size()) / 2);
  EXPECT_GT(met_apart, 0);
  EXPECT_LT(met_whole, met);
}

// Where a thread's guess agrees with the true search, its records are kept:
// a state that differs from the true one in anything the search decides by
// must never agree with it. At each batch's end of a search over code-like
// bytes appended to a file and over dense edits, the encoder's own snapshot
// agrees with it, and the same snapshot changed in one such part does not:
// a literal start's cost or place, a root's cost, the position solved to,
// and, while a root is in play, the window ahead.
TEST(DiffTest, AStateChangedInWhatDecidesTheSearchNeverAgrees) {
  using qev::diff_internal::Encoder;
  using qev::diff_internal::EncoderSnapshot;
  struct Watch : qev::diff_internal::EncoderHooks {
    std::function<void()> at_batch_end;
    bool AtBatchEnd() override {
      at_batch_end();
      return true;
    }
    bool OnLag() override { return true; }
    bool WhileClosed() override { return true; }
  };
  std::mt19937_64 gen(6302);
  std::mt19937 rng(6303);
  const Bytes code = qev_test::CodeLike(gen, 1 << 14);
  Bytes dense = RandomBytes(rng, 1 << 17, 4);
  Bytes dense_m = dense;
  for (std::size_t p = 0; p < dense_m.size(); p += 1 + rng() % 40)
    dense_m[p] = static_cast<char>(rng() % 4);
  const std::pair<Bytes, Bytes> pairs[] = {
      {code, code + qev_test::CodeLike(gen, 1 << 18)}, {dense, dense_m}};
  std::map<std::string, int> refused;
  int states = 0;
  for (const auto& [o, m] : pairs) {
    Bytes padded = o;
    padded.resize(m.size(), '\0');
    Bytes out;
    const qev::PatchSink sink = [&out](const std::uint8_t* b, std::size_t n) {
      out.append(reinterpret_cast<const char*>(b), n);
      return true;
    };
    Encoder enc(sink, "", "", qev::diff_internal::kDefaultWindow, true);
    Watch watch;
    watch.at_batch_end = [&] {
      EncoderSnapshot mine;
      enc.TakeSnapshot(&mine);
      if (mine.meet < enc.base()) return;
      ++states;
      ASSERT_TRUE(enc.Matches(mine, false)) << "at " << mine.held_to;
      ASSERT_TRUE(enc.Matches(mine, true)) << "at " << mine.held_to;
      auto changed = [&](const char* what, auto change) {
        EncoderSnapshot snap = mine;
        change(&snap);
        EXPECT_FALSE(enc.Matches(snap, false))
            << what << " at " << snap.held_to;
        ++refused[what];
      };
      changed("solved to", [](EncoderSnapshot* s) { ++s->solved_to; });
      if (!mine.lit_cost.empty()) {
        const std::size_t k = mine.lit_cost.size() / 2;
        changed("literal cost", [k](EncoderSnapshot* s) { ++s->lit_cost[k]; });
        changed("literal start", [k](EncoderSnapshot* s) { --s->lit_at[k]; });
      }
      if (!mine.roots.empty()) {
        const std::size_t k = mine.roots.size() / 2;
        changed("root cost", [k](EncoderSnapshot* s) { ++s->roots[k].cost; });
        if (mine.win_hi > mine.win_lo)
          changed("window with roots", [](EncoderSnapshot* s) {
            ++s->win_lo;
            s->deep_marks.erase(s->deep_marks.begin());
          });
      }
    };
    enc.SetHooks(&watch, qev::diff_internal::kInf);
    ASSERT_TRUE(enc.Feed(U8(padded), U8(m), m.size()));
    ASSERT_TRUE(enc.Finish(o.size(), m.size()));
  }
  EXPECT_GT(states, 100);
  for (const char* what : {"solved to", "literal cost", "literal start",
                           "root cost", "window with roots"})
    EXPECT_GT(refused[what], 10) << what;
}

// The runs ahead (RunWindow) as the window slides a position at a time and
// leaps, against the same window built afresh (a position at a time, and a
// run at a time by Build) and against what its runs leave unwritten by their
// definition: for each value, the sum over its runs of the run's length,
// less what covering the byte after it costs once the run after that is
// complete (never below 0). Short runs of a few values, long ones, and runs
// of one value split where the search splits them; now and then the sliding
// window is built afresh as it stands and slides on from there.
TEST(DiffTest, TheRunsAheadSlideAsTheyWouldBeBuilt) {
  using qev::diff_internal::RunWindow;
  std::mt19937 rng(4242);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::uint8_t> value;
    std::vector<bool> repeat;
    while (value.size() < 20000) {
      const int shape = pick(0, 9);
      const int len = shape < 6   ? pick(1, 8)
                      : shape < 9 ? pick(8, 40)
                                  : pick(200, 400);
      const auto v = static_cast<std::uint8_t>(pick(0, round == 0 ? 2 : 255));
      for (int k = 0; k < len; ++k) {
        // Now and then the search starts a run anew inside one value.
        const bool joins = !value.empty() && value.back() == v;
        repeat.push_back(joins && (k > 0 || pick(0, 3) != 0));
        value.push_back(v);
      }
    }
    // The flags Build reads, other bits set too, as the ring holds them.
    std::vector<std::uint8_t> flags(value.size());
    for (std::size_t p = 0; p < value.size(); ++p) {
      flags[p] = static_cast<std::uint8_t>(
          (repeat[p] ? qev::diff_internal::kRepeat : 0) |
          (pick(0, 1) ? qev::diff_internal::kDiffers : 0) |
          (pick(0, 1) ? qev::diff_internal::kDeep : 0));
    }
    auto expected = [&](std::size_t lo, std::size_t hi) {
      std::vector<std::pair<std::uint8_t, std::int32_t>> runs;
      for (std::size_t p = lo; p < hi; ++p) {
        if (p > lo && repeat[p]) {
          ++runs.back().second;
        } else {
          runs.push_back({value[p], 1});
        }
      }
      std::array<std::int32_t, 256> free{};
      for (std::size_t k = 0; k < runs.size(); ++k) {
        std::int32_t term = runs[k].second;
        if (k + 2 < runs.size() && runs[k + 1].first != runs[k].first)
          term = std::max(
              0, term - std::min(5, std::max(0, 7 - runs[k + 1].second)));
        free[runs[k].first] += term;
      }
      return free;
    };
    RunWindow slid;
    slid.Clear();
    std::size_t lo = 0, hi = 0;
    // How long the window grows before its start moves too: short ones
    // hold a run or two, which leave them nothing to take off.
    std::size_t span = 255;
    int checks = 0;
    while (hi < value.size()) {
      // Mostly a step of both ends; now and then only the start moves, or
      // the window starts afresh further on.
      const int move = pick(0, 199);
      if (move == 0 && hi + 300 < value.size()) {
        lo = hi = hi + static_cast<std::size_t>(pick(0, 300));
        span = static_cast<std::size_t>(pick(0, 3) ? 255 : pick(1, 12));
        slid.Clear();
      } else if (move < 10 && lo < hi) {
        slid.Pop();
        ++lo;
      } else if (move < 14) {
        slid.Build(value.data() + lo, flags.data() + lo, hi - lo);
      } else {
        slid.Push(value[hi], hi > lo && repeat[hi]);
        ++hi;
        if (hi - lo > span) {
          slid.Pop();
          ++lo;
        }
      }
      RunWindow built, by_runs;
      built.Clear();
      for (std::size_t p = lo; p < hi; ++p)
        built.Push(value[p], p > lo && repeat[p]);
      by_runs.Build(value.data() + lo, flags.data() + lo, hi - lo);
      ASSERT_TRUE(SameRuns(built, by_runs)) << "over " << lo << " to " << hi;
      const auto want = expected(lo, hi);
      for (std::size_t v = 0; v < 256; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        ASSERT_EQ(slid.Free(b), want[v])
            << "value " << v << " over " << lo << " to " << hi;
        ASSERT_EQ(built.Free(b), want[v])
            << "value " << v << " over " << lo << " to " << hi;
        ASSERT_EQ(by_runs.Free(b), want[v])
            << "value " << v << " over " << lo << " to " << hi;
      }
      ++checks;
    }
    EXPECT_GT(checks, 10000);
  }
}

// The roots' costs are stored relative to bases that move along with F and
// the position: roots read back as they were set while the bases move under
// them, over a stretch far longer than the stored values could span, with
// fields of no option among them, and those of roots as a step starts them.
TEST(DiffTest, RootsReadBackTheSameAsTheirBasesMove) {
  using qev::diff_internal::Cost;
  using qev::diff_internal::kInf;
  using qev::diff_internal::Root;
  using qev::diff_internal::RootList;
  RootList roots;
  std::vector<Root> kept;
  Cost f = 1000;
  std::int64_t at = 10;
  for (int k = 0; k < 600; ++k) {
    SCOPED_TRACE("move " + std::to_string(k));
    // Mostly a short step; now and then one past what the bases allow.
    const bool far = k % 3 == 0;
    f += far ? RootList::kRebaseAfter + k % 64 : k % 7;
    at += far ? RootList::kRebaseAfter / 4 : 1;
    roots.Near(f, at);
    for (std::size_t r = 0; r < kept.size(); ++r) {
      const Root got = roots[r];
      EXPECT_EQ(got.start, kept[r].start);
      EXPECT_EQ(got.cost, kept[r].cost);
      EXPECT_EQ(got.child_lit, kept[r].child_lit);
      EXPECT_EQ(got.child_fill, kept[r].child_fill);
      EXPECT_EQ(got.top_lit, kept[r].top_lit);
      EXPECT_EQ(got.top_fill, kept[r].top_fill);
      EXPECT_EQ(got.value, kept[r].value);
      // The vector pass tells a root's age from the start's low bits.
      EXPECT_EQ(roots.columns().start_low[roots.lo() + r],
                static_cast<std::uint16_t>(kept[r].start));
    }
    if (testing::Test::HasFailure()) break;
    // Fields as a root's are, within a few hundred of F or of F less the
    // position; now and then one as a step starts it there.
    const bool started = k % 5 == 0;
    const Root r = started ? Root{at,
                                  f + 7,
                                  f + 7 - at,
                                  f + 7,
                                  f - at,
                                  f,
                                  static_cast<std::uint8_t>(k)}
                           : Root{at,
                                  f + 7 + k % 5,
                                  f + 7 - at,
                                  k % 2 ? f + 9 : kInf,
                                  f - at - 300,
                                  k % 4 ? f - 40 : kInf,
                                  static_cast<std::uint8_t>(k)};
    if (started) {
      roots.Start(roots.hi(), at, f, static_cast<std::uint8_t>(k));
    } else {
      roots.Set(roots.hi(), r);
    }
    roots.Place(roots.lo(), roots.hi() + 1);
    kept.push_back(r);
    if (kept.size() > 2) {
      roots.Place(roots.lo() + 1, roots.hi());
      kept.erase(kept.begin());
    }
  }
  EXPECT_GT(f, 100 * RootList::kRebaseAfter);
}

// The search looks at the roots' bases only now and then, where NearUntil
// says they may need moving: F growing as fast as it can (6 a position) up
// to there stays within reach of the bases, and no further, from bases
// just moved and from bases left where they were.
TEST(DiffTest, TheBasesNeedMovingNoSoonerThanNearUntilSays) {
  using qev::diff_internal::Cost;
  using qev::diff_internal::Root;
  using qev::diff_internal::RootList;
  RootList roots;
  Cost f = 900;
  std::int64_t at = 40;
  roots.Near(f, at);
  roots.Set(roots.hi(), Root{at, f + 7, f + 7 - at, f + 7, f - at, f, 1});
  roots.Place(roots.lo(), roots.hi() + 1);
  int moved = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int64_t base_before = roots.pos_base();
    roots.Near(f, at);
    moved += roots.pos_base() != base_before;
    const Cost cost_base = roots.cost_base();
    const std::int64_t pos_base = roots.pos_base();
    const std::int64_t until = roots.NearUntil(f, at);
    ASSERT_GT(until, at);
    auto within = [&](std::int64_t i) {
      const Cost fastest = f + 6 * (i - at);
      return fastest - cost_base < RootList::kRebaseAfter &&
             i - pos_base < RootList::kRebaseAfter;
    };
    EXPECT_TRUE(within(until - 1));
    EXPECT_FALSE(within(until));
    // On to a position up to there, every other time right there, F
    // growing by 0 to 6 a position, or in some rounds not at all, which
    // leaves the position's bound to bind.
    const std::int64_t step =
        round % 2 != 0 ? until - at : 1 + (round * 37) % (until - at);
    f += (round / 40) % 2 != 0 ? 0 : step * (round % 7);
    at += step;
  }
  EXPECT_GT(moved, 10);
}

TEST(DiffTest, MatchesTheLayeredSearchOnLongerPairsOfRealShapes) {
  // Pairs of up to a few thousand bytes built from pieces: bytes already
  // right (closing a stretch after 254, 255 or 256 of them), random bytes
  // where no fill can pay and the search takes shortcuts, runs of one value
  // around the lengths where a fill starts to pay (2, 3, 6, 7, 8), a run
  // placed just inside or outside a record's reach of what differs before
  // it, runs that ORIGINAL already holds but for one byte, holes of zeros,
  // and growth past ORIGINAL's end. The patch must be exactly as small as
  // the plain search over the same records finds.
  std::mt19937 rng(1312);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const std::size_t n = pick(1, iter % 10 == 0 ? 6000 : 1500);
    const int alphabet = iter % 3 == 0 ? 3 : 256;
    Bytes o = RandomBytes(rng, n, alphabet);
    Bytes m;
    while (m.size() < n) {
      const std::size_t at = m.size();
      auto random = [&](std::size_t len) {
        m += RandomBytes(rng, len, alphabet);
      };
      switch (pick(0, 8)) {
        case 0: {  // already right
          static const std::size_t kKeep[] = {1, 4, 6, 253, 254, 255, 256};
          const std::size_t len = pick(0, 1) ? kKeep[pick(0, 6)] : pick(1, 300);
          m += o.substr(at, len);
          break;
        }
        case 1:
          random(pick(1, 700));
          break;
        case 2: {  // a run of one value
          static const std::size_t kRun[] = {2, 3, 5, 6, 7, 8, 9, 20};
          const std::size_t len = pick(0, 3) ? kRun[pick(0, 7)] : pick(1, 300);
          m.append(len, static_cast<char>(pick(0, 255)));
          break;
        }
        case 3: {  // a byte, random bytes, then a run of that byte at the
                   // edge of a fill's reach from it
          const char v = static_cast<char>(pick(0, 255));
          m += v;
          random(pick(190, 256));
          m.append(pick(3, 9), v);
          break;
        }
        case 4: {  // a run ORIGINAL holds too, one byte of it changed
          const std::size_t len = pick(3, 40);
          const char v = static_cast<char>(pick(0, 255));
          if (at + len <= o.size()) {
            std::fill(o.begin() + static_cast<std::ptrdiff_t>(at),
                      o.begin() + static_cast<std::ptrdiff_t>(at + len), v);
          }
          m.append(len, v);
          m[at + pick(0, len - 1)] = static_cast<char>(pick(0, 255));
          break;
        }
        case 5:  // a hole of zeros, in ORIGINAL too or not
          m.append(pick(1, 400), '\0');
          if (pick(0, 1) && m.size() <= o.size()) {
            std::fill(o.begin() + static_cast<std::ptrdiff_t>(at),
                      o.begin() + static_cast<std::ptrdiff_t>(m.size()), '\0');
          }
          break;
        case 6:  // pairs of equal bytes, never three
          for (std::size_t k = pick(1, 100); k > 0; --k)
            m.append(pick(1, 2), static_cast<char>(k & 1 ? 'a' : 'b'));
          break;
        case 7:  // two values taking turns in short runs
          for (std::size_t k = pick(1, 60); k > 0; --k)
            m.append(pick(1, 7), k & 1 ? '\0' : 'x');
          break;
        default: {  // one value, alone or in pairs, between runs of others
          const char v = static_cast<char>(pick(0, 255));
          for (std::size_t k = pick(2, 12); k > 0; --k) {
            m.append(pick(1, 2), v);
            m.append(pick(3, 12), static_cast<char>(pick(0, 3)));
          }
        }
      }
    }
    m.resize(n);
    if (iter % 3 == 1) {
      o.resize(pick(0, n));  // growth: MODIFIED runs on past ORIGINAL
      if (pick(0, 1)) {
        m += RandomBytes(rng, pick(0, 1000), 256);
        m.append(pick(0, 300), '\0');
      }
    }
    EXPECT_EQ(RoundTrip(o, m), LayeredSearch(o, m));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(DiffTest, StretchesThatSettleAsTheyGoStayAtTheMinimum) {
  // Stretches far longer than the encoder's settling interval, so that it
  // settles prefixes while they run: bytes appended past ORIGINAL's end
  // (where MODIFIED's zeros need no writing), edits every few bytes among
  // bytes already right, and now and then runs a fill pays for. Every
  // settling must keep to the smallest patch, as the plain search finds.
  std::mt19937 rng(2613);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 6; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const std::size_t n = pick(60000, 150000);
    const int alphabet = iter % 3 == 2 ? 16 : 256;
    Bytes o = RandomBytes(rng, n, alphabet);
    Bytes m = o;
    if (iter % 2 == 0) {
      o.resize(pick(0, n / 4));
      m.replace(o.size(), n - o.size(), RandomBytes(rng, n - o.size(), 256));
    } else {
      for (std::size_t at = 0; at < n; at += pick(1, 6))
        m[at] = static_cast<char>(pick(0, 255));
    }
    for (std::size_t k = pick(0, 40); k > 0; --k) {
      const std::size_t at = pick(0, n - 1);
      const std::size_t len = std::min(n - at, pick(2, 12));
      m.replace(at, len, Bytes(len, static_cast<char>(pick(0, 3))));
    }
    const std::size_t least = LayeredSearch(o, m);
    EXPECT_EQ(RoundTrip(o, m), least);
    for (const std::size_t window : {std::size_t{8192}, std::size_t{16384}}) {
      qev::DiffOptions small;
      small.window = window;
      EXPECT_EQ(RoundTrip(o, m, small), least) << "window " << window;
    }
  }
}

TEST(DiffTest, LiteralStretchesWithRightBytesAmongThemStayAtTheMinimum) {
  // Long stretches where every byte differs but for bytes already right
  // here and there, as on random data appended past ORIGINAL's end (its
  // zeros) or written over it: no fill pays, and the encoder passes the
  // stretch in pieces of literals, taking the right bytes between them.
  // The right bytes come alone or in runs of the lengths where the stretch
  // goes on or closes (254 to 256), at random places, so that they fall at
  // every offset of the flags the encoder looks at together; in some
  // shapes three equal bytes now and then let a fill start. With a small
  // window the ring wraps under the stretch. The patch must be the smallest
  // either way.
  struct Shape {
    const char* name;
    std::vector<std::size_t> right;  // lengths of the runs of right bytes
    std::size_t spacing;             // at most this far apart
    bool triples;                    // three equal bytes now and then
    bool grows;                      // the stretch runs past ORIGINAL's end
  };
  const Shape kShapes[] = {
      {"lone right bytes", {1}, 600, false, true},
      {"close together", {1, 2, 3}, 40, false, false},
      {"runs at the close", {1, 254, 255, 256}, 700, false, true},
      {"with fills", {1, 2, 7}, 300, true, false},
      {"mixed", {1, 3, 64, 255}, 200, true, true},
  };
  std::mt19937 rng(6151);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::size_t n = pick(30000, 60000);
    Bytes o = RandomBytes(rng, n, 256);
    Bytes m = o;
    for (std::size_t k = 0; k < n; ++k)
      m[k] = static_cast<char>(o[k] ^ static_cast<char>(pick(1, 255)));
    for (std::size_t at = pick(0, shape.spacing); at < n;
         at += pick(1, shape.spacing)) {
      const std::size_t len =
          std::min(n - at, shape.right[pick(0, shape.right.size() - 1)]);
      std::copy(o.begin() + static_cast<std::ptrdiff_t>(at),
                o.begin() + static_cast<std::ptrdiff_t>(at + len),
                m.begin() + static_cast<std::ptrdiff_t>(at));
      at += len;
      if (shape.triples && at + 3 <= n && pick(0, 3) == 0) {
        m.replace(at, 3, Bytes(3, static_cast<char>(pick(0, 255))));
        at += 3;
      }
    }
    if (shape.grows) {
      // ORIGINAL ends early and reads as zeros: MODIFIED's zeros past it
      // are right bytes too.
      o.resize(pick(0, n / 8));
      for (std::size_t k = o.size(); k < n; ++k)
        if (pick(0, 99) == 0) m[k] = '\0';
    }
    const std::size_t least = LayeredSearch(o, m);
    EXPECT_EQ(RoundTrip(o, m), least);
    qev::DiffOptions small;
    small.window = 8192;
    EXPECT_EQ(RoundTrip(o, m, small), least);
  }
}

// Creates with the smallest window and with the default one; returns the
// two record-list sizes.
std::pair<std::size_t, std::size_t> BothWindows(const Bytes& o,
                                                const Bytes& m) {
  qev::DiffOptions small;
  small.window = 1;  // raised to the least the encoder allows
  const Outcome a = Diff(o, m, small);
  const Outcome b = Diff(o, m);
  EXPECT_EQ(a.result.status, qev::DiffStatus::kOk);
  EXPECT_EQ(qev_test::ModelApply(o, a.patch.substr(qev::kHeaderSize)).target,
            m);
  ExpectRecordsWithin(a.patch.substr(qev::kHeaderSize), m.size());
  return {a.patch.size(), b.patch.size()};
}

TEST(DiffTest, DenseEditsAmongRightBytesSettleAtTheMinimum) {
  // An edit every 1 to 200 bytes, of 1 to 16 bytes, a quarter of them runs
  // of one value: one long stretch with runs of bytes already right between
  // its edits, which the encoder passes whole, settled as it goes.
  std::mt19937 rng(1713);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 3; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const std::size_t n = pick(60000, 120000);
    const Bytes o = RandomBytes(rng, n, iter == 2 ? 16 : 256);
    Bytes m = o;
    for (std::size_t at = pick(0, 200); at < n; at += pick(1, 200)) {
      const std::size_t len = std::min(n - at, pick(1, 16));
      if (pick(0, 3) == 0) {
        m.replace(at, len, Bytes(len, static_cast<char>(pick(0, 255))));
      } else {
        for (std::size_t k = at; k < at + len; ++k)
          m[k] = static_cast<char>(m[k] ^ static_cast<char>(pick(1, 255)));
      }
      at += len;
    }
    const std::size_t least = LayeredSearch(o, m);
    EXPECT_EQ(RoundTrip(o, m), least);
    qev::DiffOptions small;
    small.window = 8192;
    EXPECT_EQ(RoundTrip(o, m, small), least);
  }
}

TEST(DiffTest, ShiftedDataWithRunsGivesOnePatchWhateverTheWindow) {
  // Bytes inserted now and then into data of zero runs, repeated bytes and
  // words and random bytes, as in a program: one long stretch of
  // differences with fills of several values in play at once. With the
  // smallest window the ring wraps every few thousand positions, under the
  // candidates in play and the bytes they look ahead at; the patch must be
  // the one the default window gives, and the smallest.
  std::mt19937 rng(4099);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 3; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    const std::size_t n = pick(40000, 70000);
    Bytes o;
    while (o.size() < n) {
      switch (pick(0, 4)) {
        case 0:
          o.append(pick(1, 40), '\0');
          break;
        case 1:
          o.append(pick(2, 12), static_cast<char>(pick(0, 255)));
          break;
        case 2: {
          const Bytes word = {static_cast<char>(pick(0, 3)),
                              static_cast<char>(pick(0, 255))};
          for (std::size_t k = pick(1, 8); k > 0; --k) o += word;
          break;
        }
        default:
          o += RandomBytes(rng, pick(1, 24), iter == 1 ? 16 : 256);
      }
    }
    Bytes m;
    for (std::size_t at = 0; at < o.size();) {
      const std::size_t len = std::min(o.size() - at, pick(20, 600));
      m.append(o, at, len);
      m += static_cast<char>(pick(0, 1) ? 0 : pick(0, 255));
      at += len;
    }
    if (iter == 2) o.resize(n / 2);  // and growth past ORIGINAL's end
    qev::DiffOptions small;
    small.window = 1;  // raised to the least the encoder allows
    const Outcome a = Diff(o, m, small);
    const Outcome b = Diff(o, m);
    ASSERT_EQ(a.result.status, qev::DiffStatus::kOk);
    ASSERT_EQ(b.result.status, qev::DiffStatus::kOk);
    EXPECT_EQ(qev_test::ModelApply(o, a.patch.substr(qev::kHeaderSize)).target,
              m);
    EXPECT_TRUE(a.patch == b.patch)
        << "the smallest window gives another patch";
    EXPECT_EQ(a.patch.size() - qev::kHeaderSize, LayeredSearch(o, m));
  }
}

TEST(DiffTest, LongDenseStretchesSettleAsTheyGo) {
  // Differences everywhere, never 255 equal bytes in a row: the encoder must
  // settle prefixes as it goes. On such data the candidate solutions agree
  // on a prefix within a few hundred bytes, so a small window loses nothing.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 4; ++iter) {
    const Bytes o = RandomBytes(rng, 30000, iter % 2 ? 2 : 256);
    Bytes m = o;
    for (std::size_t p = 0; p < m.size(); p += 41) {
      for (std::size_t k = p; k < std::min(m.size(), p + 40); ++k) {
        if (rng() % 5 == 0) m[k] = static_cast<char>(m[k] ^ 0x5a);
      }
      if (rng() % 8 == 0) Mutate(rng, &m, 4);
    }
    const auto [small, normal] = BothWindows(o, m);
    EXPECT_EQ(small, normal);
  }
}

TEST(DiffTest, PeriodicDataForcesSettlingWithinBounds) {
  // A repeating pattern over a file that differs everywhere has many equally
  // small answers, and they can stay apart for thousands of bytes: a small
  // window then has to settle on one early. The result must still be right,
  // and each settling (at most one per quarter window) costs only the split
  // of a few records.
  for (const char* unit : {"CA", "ACBA", "BCCBCABBA"}) {
    SCOPED_TRACE(unit);
    std::mt19937 rng(5);
    Bytes m;
    while (m.size() < 20000) {
      m += unit;
      if (rng() % 4 == 0) m += Bytes(68, 'A');
    }
    const Bytes o(m.size(), 'Z');
    const auto [small, normal] = BothWindows(o, m);
    EXPECT_LE(small, normal + 12 * (m.size() / 1024 + 1));
  }
}

TEST(DiffTest, DescriptionGoesIntoTheHeader) {
  qev::DiffOptions options;
  options.description = "fix level 3";
  const Outcome out = Diff("abc", "abd", options);
  ASSERT_EQ(out.result.status, qev::DiffStatus::kOk);
  qev::Header header;
  ASSERT_EQ(qev::ParseHeader(U8(out.patch), out.patch.size(), &header),
            qev::HeaderStatus::kOk);
  EXPECT_EQ(header.description, "fix level 3");
  EXPECT_EQ(out.result.literal_records, 1u);
  EXPECT_EQ(out.result.fill_records, 0u);
  EXPECT_EQ(Diff("abc", "abc").patch.size(), qev::kHeaderSize);
}

TEST(DiffTest, TheChoiceAmongEquallySmallPatchesStaysAsItIs) {
  // Equally small patches can differ in which records they hold, and the
  // search settles on one by the order it weighs candidates in and the
  // candidates it starts and drops. That choice is kept as it is: the
  // same inputs give the same patch byte for byte from one build to the
  // next. Checked on pairs in the shapes where candidates abound: edits
  // every few bytes with runs among them, bytes inserted into data of
  // runs and repeated words, and appended data of that kind.
  struct Rng {  // xorshift64*, the same everywhere
    std::uint64_t s;
    std::uint64_t Next() {
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      return s * 0x2545F4914F6CDD1Du;
    }
    std::size_t Below(std::size_t n) {
      return static_cast<std::size_t>(Next() >> 33) % n;
    }
  };
  auto shaped = [](Rng& rng, std::size_t n) {
    Bytes b;
    while (b.size() < n) {
      switch (rng.Below(4)) {
        case 0: {
          // In turn: the order of a call's arguments varies by compiler.
          const auto value = static_cast<char>(rng.Below(3));
          b.append(1 + rng.Below(24), value);
          break;
        }
        case 1: {
          const Bytes word = {static_cast<char>(rng.Below(8)),
                              static_cast<char>(0x40 + rng.Below(4))};
          for (std::size_t k = 1 + rng.Below(6); k > 0; --k) b += word;
          break;
        }
        default:
          for (std::size_t k = 1 + rng.Below(16); k > 0; --k)
            b += static_cast<char>(rng.Next() >> 56);
      }
    }
    b.resize(n);
    return b;
  };
  auto fnv = [](const Bytes& b) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : b) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 0x100000001b3u;
    }
    return h;
  };
  struct Case {
    const char* name;
    std::uint64_t hash;
  };
  const Case kCases[] = {{"dense", 0x6821678b751c6e35u},
                         {"inserted", 0x450eb72a1143a5acu},
                         {"appended", 0x642bdf9de82bf210u}};
  Rng rng{20261221};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Bytes o, m;
    if (name == "dense") {
      for (std::size_t k = 0; k < 1000000; ++k)
        o += static_cast<char>(rng.Next() >> 56);
      m = o;
      for (std::size_t at = rng.Below(200); at < m.size();
           at += 1 + rng.Below(200)) {
        const std::size_t len = std::min(m.size() - at, 1 + rng.Below(16));
        if (rng.Below(4) == 0) {
          m.replace(at, len, Bytes(len, static_cast<char>(rng.Next() >> 56)));
        } else {
          for (std::size_t k = at; k < at + len; ++k)
            m[k] =
                static_cast<char>(m[k] ^ static_cast<char>(1 + rng.Below(255)));
        }
        at += len;
      }
    } else if (name == "inserted") {
      o = shaped(rng, 200000);
      for (std::size_t p = 0; p < o.size(); ++p) {
        if (rng.Below(2000) == 0) m += static_cast<char>(rng.Next() >> 56);
        m += o[p];
      }
    } else {
      o = shaped(rng, 4096);
      m = o + shaped(rng, 200000);
    }
    const Outcome out = Diff(o, m);
    ASSERT_EQ(out.result.status, qev::DiffStatus::kOk);
    EXPECT_EQ(fnv(out.patch), c.hash) << std::hex << fnv(out.patch);
  }
}

TEST(DiffTest, Refusals) {
  EXPECT_EQ(Diff("abcd", "abc").result.status,
            qev::DiffStatus::kModifiedShorter);
  qev::DiffOptions long_text;
  const std::string fifty_one(51, 'd');
  long_text.description = fifty_one;
  EXPECT_EQ(Diff("a", "b", long_text).result.status,
            qev::DiffStatus::kDescriptionTooLong);
  const std::string fifty(50, 'd');
  long_text.description = fifty;
  EXPECT_EQ(Diff("a", "b", long_text).result.status, qev::DiffStatus::kOk);
}

}  // namespace
