// The encoder reading real files: holes in either input, both or neither
// must give exactly the patch the same bytes give from memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qev/diff.h"
#include "qev/encoder.h"
#include "qev/format.h"
#include "support/code_like.h"
#include "support/record_model.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::string;
using qev_test::TempDir;

constexpr std::size_t kPage = 4096;

struct Rng {
  std::mt19937_64 gen;
  std::size_t Pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(gen);
  }
  bool OneIn(std::size_t n) { return Pick(1, n) == 1; }
};

// Bytes of the kinds real files hold: noise, a run of one value, a short
// pattern repeated, text. Long stretches are copied from a stock made once,
// so that painting megabytes stays cheap in unoptimised builds.
void Paint(Rng &rng, Bytes *b, std::size_t at, std::size_t len) {
  static const Bytes kStock = [] {
    std::mt19937_64 gen(42);
    Bytes stock(2 << 20, '\0');
    for (std::size_t i = 0; i < stock.size() / 2; i += 8) {
      const std::uint64_t r = gen();
      for (std::size_t k = 0; k < 8; ++k) {
        stock[i + k] = static_cast<char>(r >> (8 * k));
        stock[stock.size() / 2 + i + k] =
            "etaoin shrdlu\n.,"[(r >> (8 * k)) % 16];
      }
    }
    return stock;
  }();
  len = std::min(len, b->size() - std::min(at, b->size()));
  const auto out = b->begin() + static_cast<std::ptrdiff_t>(at);
  const std::size_t kind = rng.Pick(0, 3);
  switch (kind) {
    case 0:  // noise
    case 1:  // text
    {
      const std::size_t half = kStock.size() / 2;
      for (std::size_t done = 0; done < len;) {
        const std::size_t from = rng.Pick(0, half - 1);
        const std::size_t n = std::min(len - done, half - from);
        std::copy_n(
            kStock.begin() + static_cast<std::ptrdiff_t>(from + kind * half), n,
            out + static_cast<std::ptrdiff_t>(done));
        done += n;
      }
      break;
    }
    case 2:
      std::fill_n(out, len, static_cast<char>(rng.Pick(0, 255)));
      break;
    default: {
      Bytes pattern(rng.Pick(2, 9), '\0');
      for (char &c : pattern) c = static_cast<char>(rng.Pick(0, 255));
      for (std::size_t i = 0; i < len; ++i)
        out[static_cast<std::ptrdiff_t>(i)] = pattern[i % pattern.size()];
    }
  }
}

// Writes `bytes` so that most all-zero pages become holes and some are
// written out as zeros: the two inputs then disagree on where their data
// lies, not on what they hold.
void WriteWithHoles(Rng &rng, const std::string &path, const Bytes &bytes) {
  // A new file each time: truncating one that holds data would make ext4
  // write it back on close.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  const Bytes zeros(kPage, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += kPage) {
    const std::size_t n = std::min(kPage, bytes.size() - at);
    const bool zero = bytes.compare(at, n, zeros, 0, n) == 0;
    if (zero && !rng.OneIn(5)) continue;
    ASSERT_EQ(pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)),
              static_cast<ssize_t>(n));
  }
  ASSERT_EQ(close(fd), 0);
}

struct Pair {
  Bytes original, modified;
};

// A sparse ORIGINAL: data islands of any length between holes of any
// length, so that holes start and end everywhere relative to the 1 MiB
// blocks the encoder reads; MODIFIED edits it in and across holes, wipes
// data only ORIGINAL keeps, adds islands of its own, and may grow.
Pair SparsePair(Rng &rng) {
  const std::size_t size = rng.Pick(1, 12) << 20 | rng.Pick(0, kPage * 3);
  Pair p;
  p.original.assign(size, '\0');
  const std::size_t islands = rng.OneIn(6) ? 0 : rng.Pick(1, 12);
  for (std::size_t i = 0; i < islands; ++i) {
    const std::size_t len =
        rng.OneIn(3) ? rng.Pick(1, 64) : rng.Pick(1, 3 << 20);
    Paint(rng, &p.original, rng.Pick(0, size - 1), len);
  }
  Bytes &m = p.modified;
  m = p.original;
  for (std::size_t e = rng.Pick(0, 40); e > 0; --e) {
    Paint(rng, &m, rng.Pick(0, size - 1), rng.Pick(1, 12));
  }
  for (std::size_t w = rng.Pick(0, 3); w > 0; --w) {  // data only ORIGINAL has
    const std::size_t at = rng.Pick(0, size - 1);
    const std::size_t len = std::min(rng.Pick(1, 64 << 10), size - at);
    std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(at), len, '\0');
  }
  for (std::size_t a = rng.Pick(0, 3); a > 0; --a) {  // data only MODIFIED has
    Paint(rng, &m, rng.Pick(0, size - 1), rng.Pick(1, 32 << 10));
  }
  if (rng.OneIn(3)) {  // growth: a hole, then perhaps a little data
    const std::size_t grown = size + rng.Pick(1, 3 << 20);
    m.resize(grown, '\0');
    if (rng.OneIn(2))
      Paint(rng, &m, rng.Pick(size, grown - 1), rng.Pick(1, 5000));
  }
  return p;
}

// Where each input is read from, and how many calls the sink took.
struct Reading {
  std::int64_t original_at = 0, modified_at = 0;
  std::size_t *calls = nullptr;
};

// DiffFiles on the files at `o` and `m`, read from where `reading` says,
// into `sink`.
qev::DiffResult DiffPathsInto(const std::string &o, const std::string &m,
                              const qev::PatchSink &sink,
                              const qev::DiffOptions &options = {},
                              const Reading &reading = {}) {
  const qev::io::Result<qev::io::File> of = qev::io::File::OpenRead(o);
  const qev::io::Result<qev::io::File> mf = qev::io::File::OpenRead(m);
  EXPECT_TRUE(of.ok());
  EXPECT_TRUE(mf.ok());
  EXPECT_TRUE(of.value.Seek(reading.original_at).ok());
  EXPECT_TRUE(mf.value.Seek(reading.modified_at).ok());
  return qev::DiffFiles(of.value, mf.value, sink, options);
}

// The same, the patch collected in `*patch` and the sink's calls counted.
qev::DiffResult DiffPaths(const std::string &o, const std::string &m,
                          Bytes *patch, const qev::DiffOptions &options = {},
                          const Reading &reading = {}) {
  patch->clear();
  if (reading.calls != nullptr) *reading.calls = 0;
  const qev::PatchSink sink = [patch, &reading](const std::uint8_t *bytes,
                                                std::size_t len) {
    if (reading.calls != nullptr) ++*reading.calls;
    patch->append(reinterpret_cast<const char *>(bytes), len);
    return true;
  };
  return DiffPathsInto(o, m, sink, options, reading);
}

// The patch of the files at `o` and `m` on `threads` threads, taking pieces
// of `job_length` positions at least.
Bytes ThreadedPatch(const std::string &o, const std::string &m,
                    unsigned threads, std::size_t job_length) {
  qev::DiffOptions options;
  options.threads = threads;
  options.job_length = job_length;
  Bytes patch;
  EXPECT_EQ(DiffPaths(o, m, &patch, options).status, qev::DiffStatus::kOk);
  return patch;
}

TEST(DiffFilesTest, SparsePairsGiveThePatchTheirBytesGive) {
  Rng rng{std::mt19937_64(0x5ba55e)};
  TempDir dir;
  const std::string o = dir.Path("original"), m = dir.Path("modified");
  for (int iter = 0; iter < 32; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    Pair p = SparsePair(rng);
    if (iter % 8 == 7) std::swap(p.original, p.modified);  // may shrink
    WriteWithHoles(rng, o, p.original);
    WriteWithHoles(rng, m, p.modified);

    Bytes from_files, from_memory;
    const qev::DiffResult r = DiffPaths(o, m, &from_files);
    const qev::DiffResult expected = qev::DiffBytes(
        reinterpret_cast<const std::uint8_t *>(p.original.data()),
        p.original.size(),
        reinterpret_cast<const std::uint8_t *>(p.modified.data()),
        p.modified.size(), &from_memory);
    ASSERT_EQ(r.status, expected.status);
    if (r.status != qev::DiffStatus::kOk) continue;
    ASSERT_EQ(from_files.size(), expected.patch_size);
    ASSERT_TRUE(from_files == from_memory) << "patches differ";
    const qev_test::ModelResult applied =
        qev_test::ModelApply(p.original, from_files.substr(qev::kHeaderSize));
    ASSERT_EQ(applied.outcome, qev_test::ModelOutcome::kOk);
    ASSERT_TRUE(applied.target == p.modified) << "round trip differs";
  }
}

// An input given at a position other than its start is read from there,
// by one thread or several: those read MODIFIED again, from there too, for
// the bytes of the literals of jobs that wait for their turn to write.
TEST(DiffFilesTest, InputsAreReadFromWhereTheyStand) {
  Rng rng{std::mt19937_64(7)};
  TempDir dir;
  Bytes o(3 << 20, '\0'), m;
  Paint(rng, &o, (2 << 20) + 100, 5000);
  m = o;
  Paint(rng, &m, (2 << 20) + 50, 20);
  for (std::size_t at = 4000; at < m.size(); at += rng.Pick(1, 30000))
    Paint(rng, &m, at, rng.Pick(1, 3000));
  WriteWithHoles(rng, dir.Path("o"), "skip" + o);
  WriteWithHoles(rng, dir.Path("m"), "ignored" + m);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    qev::DiffOptions options;
    options.threads = threads;
    options.job_length = 1 << 14;
    Bytes patch;
    const qev::DiffResult r =
        DiffPaths(dir.Path("o"), dir.Path("m"), &patch, options, {4, 7});
    ASSERT_EQ(r.status, qev::DiffStatus::kOk);
    EXPECT_EQ(r.modified_size, m.size());
    EXPECT_EQ(r.patch_size, patch.size());
    const qev_test::ModelResult applied =
        qev_test::ModelApply(o, patch.substr(qev::kHeaderSize));
    EXPECT_TRUE(applied.target == m) << "round trip differs";
  }
}

// A hole is measured from where each input stands: ORIGINAL, read from
// further in, has data inside the hole MODIFIED starts with, which must not
// be leapt over as zeros.
TEST(DiffFilesTest, HolesAreMeasuredFromWhereEachInputStands) {
  Rng rng{std::mt19937_64(11)};
  TempDir dir;
  constexpr std::size_t kSkip = 1 << 20;
  Bytes o(3 << 20, '\0');
  Paint(rng, &o, 100 << 10, 5000);
  const Bytes m(o.size(), '\0');
  // Every zero page a hole: MODIFIED is one, ORIGINAL one around its data.
  for (const auto &[path, bytes] :
       {std::pair{dir.Path("o"), Bytes(kSkip, 'x') + o},
        std::pair{dir.Path("m"), m}}) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    for (std::size_t at = 0; at < bytes.size(); at += kPage) {
      if (bytes.compare(at, kPage, Bytes(kPage, '\0')) == 0) continue;
      ASSERT_EQ(pwrite(fd, bytes.data() + at, kPage, static_cast<off_t>(at)),
                static_cast<ssize_t>(kPage));
    }
    ASSERT_EQ(close(fd), 0);
  }
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    qev::DiffOptions options;
    options.threads = threads;
    Bytes patch;
    ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &patch, options,
                        {static_cast<std::int64_t>(kSkip), 0})
                  .status,
              qev::DiffStatus::kOk);
    const qev_test::ModelResult applied =
        qev_test::ModelApply(o, patch.substr(qev::kHeaderSize));
    EXPECT_TRUE(applied.target == m) << "round trip differs";
  }
}

// Sees both inputs as they are read, each in a string of its own: the
// calls for one input come in order, those for the two may come at once.
class Recorder final : public qev::InputObserver {
 public:
  void Take(qev::DiffInput input, const std::uint8_t *bytes,
            std::size_t len) override {
    Of(input).append(reinterpret_cast<const char *>(bytes), len);
  }
  void TakeZeros(qev::DiffInput input, std::uint64_t count) override {
    Of(input).append(static_cast<std::size_t>(count), '\0');
  }
  Bytes original, modified;

 private:
  Bytes &Of(qev::DiffInput input) {
    return input == qev::DiffInput::kOriginal ? original : modified;
  }
};

// The observer (which hashes the inputs for the fingerprint) sees every
// byte of both inputs once and in order, holes as the zeros they read as,
// however the reading is cut: sizes on and around the readers' pieces of
// 64 and 128 KiB (a few in flight) and blocks of 1 MiB, pairs with holes,
// one thread or several.
TEST(DiffFilesTest, ObserverSeesBothInputsWholeAndInOrder) {
  Rng rng{std::mt19937_64(0x0b5e)};
  TempDir dir;
  const std::string o = dir.Path("original"), m = dir.Path("modified");
  std::vector<Pair> pairs;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{128 << 10} - 1,
        std::size_t{128 << 10}, std::size_t{128 << 10} + 1,
        std::size_t{(512 << 10) + 1}, std::size_t{(768 << 10) + 1},
        std::size_t{1 << 20} - 1, std::size_t{1 << 20},
        std::size_t{1 << 20} + 1, std::size_t{(3 << 20) + 17}}) {
    Pair p;
    p.original.assign(size, '\0');
    Paint(rng, &p.original, 0, size);
    p.modified = p.original;
    if (size > 0) Paint(rng, &p.modified, rng.Pick(0, size - 1), 9);
    // Some grow by a few bytes, some by more than a piece.
    if (rng.OneIn(2)) p.modified.resize(size + rng.Pick(1, 300 << 10), 'g');
    pairs.push_back(p);
  }
  for (int k = 0; k < 8; ++k) pairs.push_back(SparsePair(rng));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Pair &p = pairs[i];
    SCOPED_TRACE("pair " + std::to_string(i) + ", " +
                 std::to_string(p.modified.size()) + " bytes");
    WriteWithHoles(rng, o, p.original);
    WriteWithHoles(rng, m, p.modified);
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      Recorder seen;
      qev::DiffOptions options;
      options.observer = &seen;
      options.threads = threads;
      Bytes patch;
      ASSERT_EQ(DiffPaths(o, m, &patch, options).status, qev::DiffStatus::kOk);
      EXPECT_TRUE(seen.original == p.original) << "ORIGINAL seen otherwise";
      EXPECT_TRUE(seen.modified == p.modified) << "MODIFIED seen otherwise";
    }
  }
}

// Pairs whose stretches run long: edits everywhere, a byte inserted every
// few KiB (all after it moves), bytes appended, a pattern over a run; with
// holes, growth and equal stretches between, so that jobs start inside and
// outside stretches and meet everywhere.
Pair DensePair(Rng &rng) {
  // Some past the reader's 1 MiB blocks, whose ends the search runs to.
  const std::size_t size =
      rng.Pick(1, rng.OneIn(4) ? 200 : 40) << 14 | rng.Pick(0, 4095);
  Pair p;
  p.original.assign(size, '\0');
  for (std::size_t at = 0; at < size;) {
    const std::size_t len = rng.Pick(1, 1 << 16);
    if (!rng.OneIn(4)) Paint(rng, &p.original, at, len);  // else a hole
    at += len;
  }
  Bytes &m = p.modified;
  m = p.original;
  switch (rng.Pick(0, 3)) {
    case 0:  // an edit every 1 to 200 bytes, in places
      for (std::size_t at = rng.Pick(0, size / 4); at < size;
           at += rng.Pick(1, 200)) {
        m[at] =
            static_cast<char>(static_cast<unsigned char>(m[at]) ^
                              static_cast<unsigned char>(1 + rng.Pick(0, 254)));
        if (rng.OneIn(2000)) at += rng.Pick(0, 1 << 16);  // an equal piece
      }
      break;
    case 1: {  // a byte inserted every few KiB
      m.clear();
      const std::size_t every = rng.Pick(1, 8) << 10;
      for (std::size_t k = 0; k < size; ++k) {
        if (k % every == every / 2) m += static_cast<char>(rng.Pick(0, 255));
        m += p.original[k];
      }
      m.resize(size + rng.Pick(0, 1) * rng.Pick(0, 5000), '\0');
      break;
    }
    case 2:  // bytes appended
      p.original.resize(rng.Pick(0, size / 8));
      break;
    default:  // the same short pattern painted over most of it
      for (std::size_t e = rng.Pick(1, 4); e > 0; --e)
        Paint(rng, &m, rng.Pick(0, size - 1), rng.Pick(1, size));
  }
  if (rng.OneIn(3)) {
    m.resize(m.size() + rng.Pick(1, 1 << 15), '\0');
    if (rng.OneIn(2)) Paint(rng, &m, m.size() - rng.Pick(1, 100), 100);
  }
  return p;
}

// The default is one thread per core up to the most that memory allows,
// which is more than the eight of old (twelve fit on the worst benchmark
// pair) and never none; a count asked for is taken up to that most too, so
// that no count passes the memory bound.
TEST(DiffFilesTest, ThreadsAreOnePerCoreOrAsAskedUpToWhatMemoryAllows) {
  using qev::diff_internal::ThreadsToUse;
  const unsigned most = ThreadsToUse(0, 1u << 30);
  EXPECT_GE(most, 12u);
  EXPECT_LE(most, 16u);
  EXPECT_EQ(ThreadsToUse(0, 0), 1u);  // a count the system could not give
  for (unsigned n = 1; n <= most; ++n) {
    EXPECT_EQ(ThreadsToUse(0, n), n);
    EXPECT_EQ(ThreadsToUse(n, 1), n);
  }
  for (unsigned n : {most + 1, most + 7, 4096u}) {
    EXPECT_EQ(ThreadsToUse(0, n), most);
    EXPECT_EQ(ThreadsToUse(n, 2), most);
  }
}

// Several threads give the one-thread patch byte for byte, whatever the
// number of threads and wherever their pieces of the input meet.
TEST(DiffFilesTest, ThreadsGiveTheOneThreadPatch) {
  Rng rng{std::mt19937_64(0x7a11e1)};
  TempDir dir;
  const std::string o = dir.Path("original"), m = dir.Path("modified");
  for (int iter = 0; iter < 80; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    Pair p = iter % 4 == 3 ? SparsePair(rng) : DensePair(rng);
    if (iter % 16 == 15) std::swap(p.original, p.modified);  // may shrink
    WriteWithHoles(rng, o, p.original);
    WriteWithHoles(rng, m, p.modified);
    Bytes one, many;
    const qev::DiffResult r1 = DiffPaths(o, m, &one);
    qev::DiffOptions options;
    options.threads = static_cast<unsigned>(rng.Pick(2, 5));
    // Short pieces: they begin at nearly every point the encoder settles.
    options.job_length = rng.Pick(1, 40000);
    const qev::DiffResult r2 = DiffPaths(o, m, &many, options);
    ASSERT_EQ(r2.status, r1.status);
    if (r1.status != qev::DiffStatus::kOk) continue;
    ASSERT_EQ(many.size(), one.size());
    ASSERT_TRUE(many == one) << "patches differ";
    EXPECT_EQ(r2.patch_size, r1.patch_size);
    EXPECT_EQ(r2.literal_records, r1.literal_records);
    EXPECT_EQ(r2.fill_records, r1.fill_records);
    EXPECT_EQ(r2.original_size, r1.original_size);
    EXPECT_EQ(r2.modified_size, r1.modified_size);
  }
}

// The threads hand the sink their output in few, large writes, whatever the
// number of jobs: a large file with an edit in every few hundred KiB makes
// a job of each, with a record or two, and a call for each cost more than
// the records. Every byte is given once and in order all the same.
TEST(DiffFilesTest, ThreadsWriteManySmallJobsInFewCalls) {
  Rng rng{std::mt19937_64(0xca11)};
  TempDir dir;
  Bytes o(24 << 20, '\0');
  for (std::size_t at = 0; at < o.size(); at += 1 << 20)
    Paint(rng, &o, at, 64 << 10);
  Bytes m = o;
  for (std::size_t at = 1000; at < m.size(); at += rng.Pick(100, 300) << 10)
    Paint(rng, &m, at, rng.Pick(1, 12));
  WriteWithHoles(rng, dir.Path("o"), o);
  WriteWithHoles(rng, dir.Path("m"), m);
  Bytes one;
  ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &one).status,
            qev::DiffStatus::kOk);
  qev::DiffOptions options;
  options.threads = 4;
  Bytes many;
  std::size_t calls = 0;
  ASSERT_EQ(
      DiffPaths(dir.Path("o"), dir.Path("m"), &many, options, {0, 0, &calls})
          .status,
      qev::DiffStatus::kOk);
  ASSERT_TRUE(many == one) << "patches differ";
  // Over a hundred jobs; the header, then writes of 32 KiB or more.
  EXPECT_LE(calls, 2 + one.size() / (32 << 10)) << one.size() << " bytes";
}

// A sink that fails or throws stops every thread: the run ends, says so (or
// throws what the sink threw, once every thread is done), and the sink is
// not called again, wherever in the output it failed.
TEST(DiffFilesTest, ThreadsStopAtAFailedWrite) {
  Rng rng{std::mt19937_64(0xfa11)};
  TempDir dir;
  Bytes o(8 << 20, '\0');
  Paint(rng, &o, 0, o.size());
  Bytes m = o;
  // Edits close enough together that the patch takes many calls.
  for (std::size_t at = 0; at < m.size(); at += rng.Pick(1, 8))
    m[at] = static_cast<char>(~m[at]);
  WriteWithHoles(rng, dir.Path("o"), o);
  WriteWithHoles(rng, dir.Path("m"), m);
  qev::DiffOptions options;
  options.threads = 5;
  options.job_length = 20000;
  struct Thrown {};
  // Fails at call `fail_at` (none when 0), or throws there; gives the calls
  // made, and in `*bytes` the bytes they took.
  auto run = [&](std::size_t fail_at, bool throws, qev::DiffStatus want,
                 std::size_t *bytes = nullptr) {
    std::size_t calls = 0, taken = 0;
    const qev::PatchSink sink = [&](const std::uint8_t *, std::size_t n) {
      taken += n;
      const bool fails = ++calls == fail_at;
      if (fails && throws) throw Thrown{};
      return !fails;
    };
    if (throws) {
      EXPECT_THROW(DiffPathsInto(dir.Path("o"), dir.Path("m"), sink, options),
                   Thrown);
    } else {
      EXPECT_EQ(
          DiffPathsInto(dir.Path("o"), dir.Path("m"), sink, options).status,
          want);
    }
    if (bytes != nullptr) *bytes = taken;
    return calls;
  };
  std::size_t bytes = 0;
  run(0, false, qev::DiffStatus::kOk, &bytes);
  // How the output is cut into calls depends on which jobs met which, a
  // matter of timing; no call takes more than 512 KiB, so every run makes
  // at least this many.
  const std::size_t fewest = bytes / (std::size_t{512} << 10);
  ASSERT_GE(fewest, 4u);
  for (const std::size_t fail_at :
       {std::size_t{1}, std::size_t{2}, fewest / 2, fewest}) {
    for (const bool throws : {false, true}) {
      SCOPED_TRACE("failing call " + std::to_string(fail_at) +
                   (throws ? ", throwing" : ""));
      EXPECT_EQ(run(fail_at, throws, qev::DiffStatus::kWriteFailed), fail_at);
    }
  }
}

// One thread writes a patch of many buffers on a thread of its own while it
// searches: the sink gets the bytes the encoder makes from memory, in
// order; a failed write, the last one too (found only once the search is
// over), ends the run with kWriteFailed and no call after it; and what the
// sink throws comes out of DiffFiles.
TEST(DiffFilesTest, OneThreadWritesAsItSearchesAndStopsAtAFailedWrite) {
  Rng rng{std::mt19937_64(0x0e1f)};
  TempDir dir;
  Bytes o(1 << 20, '\0');
  Paint(rng, &o, 0, o.size());
  Bytes m = o;
  m.resize(6 << 20, '\0');
  for (std::size_t at = o.size(); at < m.size();) {
    const std::size_t len = rng.Pick(1, 64 << 10);
    Paint(rng, &m, at, len);
    at += len;
  }
  WriteWithHoles(rng, dir.Path("o"), o);
  WriteWithHoles(rng, dir.Path("m"), m);
  Bytes from_memory;
  ASSERT_EQ(
      qev::DiffBytes(reinterpret_cast<const std::uint8_t *>(o.data()), o.size(),
                     reinterpret_cast<const std::uint8_t *>(m.data()), m.size(),
                     &from_memory)
          .status,
      qev::DiffStatus::kOk);
  struct Thrown {};
  // Fails at call `fail_at` (none when 0), or throws there; gives the calls
  // made, and in `*patch` the bytes they took.
  auto run = [&](std::size_t fail_at, bool throws, qev::DiffStatus want,
                 Bytes *patch) {
    std::size_t calls = 0;
    patch->clear();
    const qev::PatchSink sink = [&](const std::uint8_t *bytes, std::size_t n) {
      if (++calls == fail_at) {
        // Slow, so that the buffers after it are waiting to be written.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (throws) throw Thrown{};
      }
      patch->append(reinterpret_cast<const char *>(bytes), n);
      return calls != fail_at;
    };
    qev::DiffOptions options;
    options.threads = 1;
    if (throws) {
      EXPECT_THROW(DiffPathsInto(dir.Path("o"), dir.Path("m"), sink, options),
                   Thrown);
    } else {
      const qev::DiffResult r =
          DiffPathsInto(dir.Path("o"), dir.Path("m"), sink, options);
      EXPECT_EQ(r.status, want);
      if (want == qev::DiffStatus::kOk) {
        EXPECT_EQ(r.patch_size, patch->size());
      }
    }
    return calls;
  };
  Bytes patch;
  const std::size_t all = run(0, false, qev::DiffStatus::kOk, &patch);
  ASSERT_TRUE(patch == from_memory) << "patches differ";
  ASSERT_GE(all, 4u) << "the patch fits too few buffers to test";
  for (const std::size_t fail_at : {std::size_t{1}, std::size_t{2}, all}) {
    for (const bool throws : {false, true}) {
      SCOPED_TRACE("failing call " + std::to_string(fail_at) +
                   (throws ? ", throwing" : ""));
      EXPECT_EQ(run(fail_at, throws, qev::DiffStatus::kWriteFailed, &patch),
                fail_at);
      // The calls before took the patch's first bytes, as they are.
      EXPECT_EQ(patch, from_memory.substr(0, patch.size()));
    }
  }
}

// Random bytes appended: every guess inside the one long stretch fails, and
// the jobs after are left to the one before, which runs through them up to
// the newest the scanner has found, while the scanner waits for jobs to be
// taken. Two threads, both busy, must still end, with the one-thread patch.
TEST(DiffFilesTest, ThreadsEndWhereAJobRunsThroughTheJobsAfterIt) {
  Rng rng{std::mt19937_64(0xa99e)};
  TempDir dir;
  Bytes o(1 << 20, '\0'), m(3 << 20, '\0');
  Paint(rng, &o, 0, o.size());
  std::copy(o.begin(), o.end(), m.begin());
  for (std::size_t at = o.size(); at < m.size(); ++at)
    m[at] = static_cast<char>(rng.Pick(0, 255));
  WriteWithHoles(rng, dir.Path("o"), o);
  WriteWithHoles(rng, dir.Path("m"), m);
  Bytes one;
  ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &one).status,
            qev::DiffStatus::kOk);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(ThreadedPatch(dir.Path("o"), dir.Path("m"), 2,
                              rng.Pick(256, 4096)) == one)
        << "patches differ";
  }
}

// One long stretch where random bytes, in which every guess fails, take
// turns with bytes in which guesses meet: the jobs guessing in the random
// parts wait to be met or given up, the scanner cuts those parts seldom
// once guesses keep failing, and the guesses tried again meet where the
// bytes change. The patch is the one-thread one however the jobs fall.
TEST(DiffFilesTest, ThreadsGiveTheOneThreadPatchWhereGuessesFailForAWhile) {
  Rng rng{std::mt19937_64(0x9e55)};
  TempDir dir;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Bytes o(rng.Pick(1, 512) << 10, '\0');
    Paint(rng, &o, 0, o.size());
    Bytes m = o;
    while (m.size() < (3u << 20)) {
      const std::size_t at = m.size();
      const std::size_t len = rng.Pick(1, 600) << 10;
      m.resize(at + len);
      if (rng.OneIn(2)) {
        for (std::size_t k = at; k < m.size(); ++k)
          m[k] = static_cast<char>(rng.Pick(0, 255));
      } else {  // text, runs, short patterns: fills pay, guesses meet
        for (std::size_t k = at, n = 0; k < m.size(); k += n) {
          n = rng.Pick(1, 300);
          Paint(rng, &m, k, n);
        }
      }
    }
    WriteWithHoles(rng, dir.Path("o"), o);
    WriteWithHoles(rng, dir.Path("m"), m);
    Bytes one;
    ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &one).status,
              qev::DiffStatus::kOk);
    // Drawn in turn: the order of a call's arguments is the compiler's.
    const auto threads = static_cast<unsigned>(rng.Pick(2, 5));
    const std::size_t job_length = rng.Pick(256, 16384);
    ASSERT_TRUE(
        ThreadedPatch(dir.Path("o"), dir.Path("m"), threads, job_length) == one)
        << "patches differ";
  }
}

// Bytes shaped like an executable's appended to a file: a long stretch
// where most batches end with no fill in play, each guess's window ahead
// where it began and the true search's where it last pruned. Guesses meet
// there all the same (the windows are not compared then), and the patch is
// the one-thread one whatever the threads and wherever the jobs start.
TEST(DiffFilesTest, ThreadsGiveTheOneThreadPatchOnAppendedCode) {
  Rng rng{std::mt19937_64(0xc0de)};
  TempDir dir;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Bytes o(rng.Pick(1, 256) << 10, '\0');
    Paint(rng, &o, 0, o.size());
    const Bytes m = o + qev_test::CodeLike(rng.gen, rng.Pick(1, 3) << 20);
    WriteWithHoles(rng, dir.Path("o"), o);
    WriteWithHoles(rng, dir.Path("m"), m);
    Bytes one;
    ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &one).status,
              qev::DiffStatus::kOk);
    for (const unsigned threads : {2u, 5u, 12u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ASSERT_TRUE(ThreadedPatch(dir.Path("o"), dir.Path("m"), threads,
                                rng.Pick(256, 1 << 16)) == one)
          << "patches differ";
    }
  }
}

// A pattern whose answers stay apart for longer than a worker's ring holds,
// and for longer than the window, where one thread settles on its best
// chain so far: the threads must settle at the same points.
TEST(DiffFilesTest, ThreadsSettleLongUndecidedStretchesAsOneThreadDoes) {
  Rng rng{std::mt19937_64(5)};
  TempDir dir;
  Bytes m;
  while (m.size() < (5u << 19)) {
    m += "CA";
    if (rng.OneIn(4)) m += Bytes(68, 'A');
  }
  const Bytes o(m.size(), 'Z');
  WriteWithHoles(rng, dir.Path("o"), o);
  WriteWithHoles(rng, dir.Path("m"), m);
  for (const std::size_t window : {std::size_t{0}, std::size_t{1} << 16}) {
    SCOPED_TRACE("window " + std::to_string(window));
    qev::DiffOptions options;
    options.window = window;
    Bytes one, many;
    ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &one, options).status,
              qev::DiffStatus::kOk);
    options.threads = 3;
    options.job_length = 1 << 16;
    ASSERT_EQ(DiffPaths(dir.Path("o"), dir.Path("m"), &many, options).status,
              qev::DiffStatus::kOk);
    ASSERT_TRUE(many == one) << "patches differ";
  }
}

}  // namespace
