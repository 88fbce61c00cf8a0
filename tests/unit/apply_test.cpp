#include "qev/apply.h"

#include <gtest/gtest.h>

// Pipes, FIFOs, devices, holes and SIGBUS are tried on POSIX systems only;
// the record cases run everywhere.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#define QEV_POSIX_TESTS 1
#else
#include <windows.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qev/format.h"
#include "support/patch_builder.h"
#include "support/record_cases.h"
#include "support/record_model.h"
#include "support/temp_dir.h"

namespace {

using qev::ApplyStatus;
using qev::TargetAccess;
using qev_test::ModelApply;
using qev_test::ModelOutcome;
using qev_test::ReadFile;
using qev_test::RecordCases;
using qev_test::TempDir;
using qev_test::WriteFile;

constexpr TargetAccess kAccesses[] = {TargetAccess::kAuto,
                                      TargetAccess::kPositionedWrites};

using qev::io::File;

File Open(const std::string& path, bool writable) {
  qev::io::Result<File> opened =
      writable ? File::OpenReadWrite(path) : File::OpenRead(path);
  EXPECT_TRUE(opened.ok()) << path;
  return std::move(opened.value);
}

// Applies `list` from a regular patch file. The patch's handle stands at its
// start, before the header: the engine reads the list from the start it is
// given, whatever the handle's position.
qev::ApplyResult ApplyResultFromFile(const std::string& target_path,
                                     const std::string& list,
                                     const qev::ApplyOptions& options,
                                     const TempDir& dir) {
  const std::string patch_path = dir.Path("patch.qev");
  WriteFile(patch_path, qev_test::PatchBuilder().Raw(list).bytes());
  const File patch = Open(patch_path, false);
  const File target = Open(target_path, true);
  return qev::ApplyRecordList(patch, qev::kHeaderSize, target, options);
}

ApplyStatus ApplyFromFile(const std::string& target_path,
                          const std::string& list,
                          const qev::ApplyOptions& options,
                          const TempDir& dir) {
  return ApplyResultFromFile(target_path, list, options, dir).status;
}

ApplyStatus ApplyFromFile(const std::string& target_path,
                          const std::string& list, TargetAccess access,
                          const TempDir& dir) {
  qev::ApplyOptions options;
  options.target_access = access;
  return ApplyFromFile(target_path, list, options, dir);
}

#if QEV_POSIX_TESTS
// Applies `list` read from a pipe, as a patch that cannot be read twice.
ApplyStatus ApplyFromPipe(const std::string& target_path,
                          const std::string& list,
                          const qev::ApplyOptions& options = {}) {
  int ends[2];
  EXPECT_EQ(0, pipe(ends));
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < list.size()) {
      const ssize_t n = write(ends[1], list.data() + done, list.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(ends[1]);
  });
  // A pipe has no positions: the list is read from where it stands.
  const File read_end = File::Adopt(ends[0]);
  const File target = Open(target_path, true);
  const ApplyStatus status =
      qev::ApplyRecordList(read_end, qev::kHeaderSize, target, options).status;
  writer.join();
  return status;
}
#endif

ApplyStatus ModelStatus(ModelOutcome outcome) {
  switch (outcome) {
    case ModelOutcome::kOk:
      return ApplyStatus::kOk;
    case ModelOutcome::kTruncated:
      return ApplyStatus::kTruncated;
    case ModelOutcome::kNegativeOffset:
      return ApplyStatus::kNegativeOffset;
  }
  return ApplyStatus::kReadFailed;
}

TEST(ApplyEngine, RecordCasesGiveTheSameTargetOnEveryPath) {
  TempDir dir;
  const std::string target = dir.Path("target");
  for (const qev_test::RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    for (TargetAccess access : kAccesses) {
      SCOPED_TRACE(static_cast<int>(access));
      WriteFile(target, c.target);
      EXPECT_EQ(c.want, ApplyFromFile(target, c.list, access, dir));
      EXPECT_EQ(c.want_target, ReadFile(target));
    }
  }
}

#if QEV_POSIX_TESTS
// A pipe is applied as it is read: records before a fault stay written.
TEST(ApplyEngine, PipeAppliesRecordsUpToTheFirstFault) {
  TempDir dir;
  const std::string target = dir.Path("target");
  for (const qev_test::RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    WriteFile(target, c.target);
    const qev_test::ModelResult model = ModelApply(c.target, c.list);
    EXPECT_EQ(c.want, ApplyFromPipe(target, c.list));
    EXPECT_EQ(model.target, ReadFile(target));
  }
}

TEST(ApplyEngine, PipeLongerThanOneReadBuffer) {
  TempDir dir;
  const std::string target = dir.Path("target");
  WriteFile(target, "");
  qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
  std::string want;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const std::string chunk(200, static_cast<char>('a' + i % 26));
    list.Literal(i * 200, chunk);
    want += chunk;
  }
  EXPECT_EQ(ApplyStatus::kOk, ApplyFromPipe(target, list.bytes()));
  EXPECT_EQ(want, ReadFile(target));
}
#endif

// The list starts where the caller says, wherever the patch's handle stands:
// at its start (the header then is no record), in the header, or at its end.
TEST(ApplyEngine, ListStartsWhereTheCallerSays) {
  TempDir dir;
  const std::string patch_path = dir.Path("patch.qev");
  const std::string target_path = dir.Path("target");
  const std::string list =
      qev_test::PatchBuilder::List().Literal(1, "ab").Fill(4, 'f', 2).bytes();
  const std::string patch = qev_test::PatchBuilder().Raw(list).bytes();
  WriteFile(patch_path, patch);
  const File file = Open(patch_path, false);
  for (std::int64_t position : {std::int64_t{0}, std::int64_t{20},
                                static_cast<std::int64_t>(patch.size())}) {
    SCOPED_TRACE(position);
    ASSERT_TRUE(file.Seek(position).ok());
    WriteFile(target_path, "0123456789");
    const File target = Open(target_path, true);
    EXPECT_EQ(ApplyStatus::kOk,
              qev::ApplyRecordList(file, qev::kHeaderSize, target).status);
    EXPECT_EQ("0ab3ff6789", ReadFile(target_path));
    // Past the first record, only the second is applied.
    WriteFile(target_path, "0123456789");
    EXPECT_EQ(ApplyStatus::kOk,
              qev::ApplyRecordList(file, qev::kHeaderSize + 7, target).status);
    EXPECT_EQ("0123ff6789", ReadFile(target_path));
  }
  // Before the start of the file is nowhere.
  const File target = Open(target_path, true);
  const qev::ApplyResult before_start = qev::ApplyRecordList(file, -1, target);
  EXPECT_EQ(ApplyStatus::kReadFailed, before_start.status);
  EXPECT_EQ(qev::io::Errc::kInvalid, before_start.cause.code);
  EXPECT_EQ("0123ff6789", ReadFile(target_path));
}

// Random lists, some cut short or with a negative Offset, against the model.
TEST(ApplyEngine, RandomListsMatchTheModel) {
  TempDir dir;
  const std::string target = dir.Path("target");
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    std::string original(below(300), '\0');
    for (char& ch : original) ch = static_cast<char>(below(256));
    qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
    const unsigned records = below(25);
    for (unsigned r = 0; r < records; ++r) {
      const std::uint32_t offset =
          below(40) == 0 ? 0x80000000u + below(9) : below(500);
      if (below(4) == 0) {
        list.Fill(offset, static_cast<std::uint8_t>(below(256)),
                  static_cast<std::uint8_t>(below(256)));
      } else {
        std::string bytes(1 + below(255), '\0');
        for (char& ch : bytes) ch = static_cast<char>(below(256));
        list.Literal(offset, bytes);
      }
    }
    std::string bytes = list.bytes();
    if (below(5) == 0 && !bytes.empty())
      bytes.resize(below(static_cast<unsigned>(bytes.size())));
    const qev_test::ModelResult model = ModelApply(original, bytes);
    const ApplyStatus want = ModelStatus(model.outcome);
    for (TargetAccess access : kAccesses) {
      WriteFile(target, original);
      ASSERT_EQ(want, ApplyFromFile(target, bytes, access, dir));
      ASSERT_EQ(want == ApplyStatus::kOk ? model.target : original,
                ReadFile(target));
    }
#if QEV_POSIX_TESTS
    WriteFile(target, original);
    ASSERT_EQ(want, ApplyFromPipe(target, bytes));
    ASSERT_EQ(model.target, ReadFile(target));
#endif
  }
}

#if QEV_POSIX_TESTS
TEST(ApplyEngine, FullDeviceIsAWriteFailure) {
  TempDir dir;
  const std::string list =
      qev_test::PatchBuilder::List().Literal(0, "x").bytes();
  for (TargetAccess access : kAccesses) {
    EXPECT_EQ(ApplyStatus::kWriteFailed,
              ApplyFromFile("/dev/full", list, access, dir));
  }
}
#endif

// Runs of adjacent and overlapping records, which positioned writes join
// into one write, against the model.
TEST(ApplyEngine, AdjacentRunsMatchTheModel) {
  TempDir dir;
  const std::string target = dir.Path("target");
  for (unsigned seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    const std::string original(below(2000), 'o');
    qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
    std::uint32_t next = below(100);
    for (unsigned r = below(3000); r > 0; --r) {
      // Mostly right after the previous record, sometimes back over it.
      if (below(8) == 0) next = below(next + 1);
      if (below(3) == 0) {
        const auto count = static_cast<std::uint8_t>(below(256));
        list.Fill(next, static_cast<std::uint8_t>('A' + below(26)), count);
        next += count;
      } else {
        const unsigned count = 1 + below(255);
        std::string bytes(count, '\0');
        for (char& ch : bytes) ch = static_cast<char>('a' + below(26));
        list.Literal(next, bytes);
        next += count;
      }
    }
    const qev_test::ModelResult model = ModelApply(original, list.bytes());
    ASSERT_EQ(ModelOutcome::kOk, model.outcome);
    for (TargetAccess access : kAccesses) {
      WriteFile(target, original);
      ASSERT_EQ(ApplyStatus::kOk,
                ApplyFromFile(target, list.bytes(), access, dir));
      ASSERT_EQ(model.target, ReadFile(target));
    }
    // The mapped target copied by several threads, each its own range of
    // pages: records that cross a boundary are split, and still the later
    // record wins on both sides.
    for (std::size_t parts : {std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
      SCOPED_TRACE(parts);
      qev::ApplyOptions options;
      options.copy_parts = parts;
      WriteFile(target, original);
      ASSERT_EQ(ApplyStatus::kOk,
                ApplyFromFile(target, list.bytes(), options, dir));
      ASSERT_EQ(model.target, ReadFile(target));
    }
#if QEV_POSIX_TESTS
    WriteFile(target, original);
    ASSERT_EQ(ApplyStatus::kOk, ApplyFromPipe(target, list.bytes()));
    ASSERT_EQ(model.target, ReadFile(target));
#endif
  }
}

// A target that cannot grow, as a block device: a record past its end
// refuses a checked list before anything is written, and stops a pipe before
// that record.
TEST(ApplyEngine, RecordPastTheEndOfAFixedSizeTarget) {
  TempDir dir;
  const std::string target = dir.Path("target");
  const std::string before(4096, 'o');
  struct Case {
    const char* name;
    qev_test::PatchBuilder list;
    ApplyStatus want;
    std::string want_from_pipe;  // the target after the list read from a pipe
  };
  using qev_test::PatchBuilder;
  const Case kCases[] = {
      {"ending at the end",
       PatchBuilder::List().Literal(0, "AB").Literal(4094, "yz"),
       ApplyStatus::kOk, "AB" + before.substr(2, 4092) + "yz"},
      {"writing nothing past the end",
       PatchBuilder::List().Literal(0, "AB").Fill(9000, 'f', 0),
       ApplyStatus::kOk, "AB" + before.substr(2)},
      {"across the end",
       PatchBuilder::List().Literal(0, "AB").Literal(4095, "yz"),
       ApplyStatus::kWriteFailed, "AB" + before.substr(2)},
      {"far past the end, before records that fit",
       PatchBuilder::List()
           .Literal(0, "AB")
           .Fill(1 << 20, 'f', 9)
           .Literal(8, "C"),
       ApplyStatus::kWriteFailed, "AB" + before.substr(2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qev::ApplyOptions options;
    options.fixed_size = 4096;
    for (TargetAccess access : kAccesses) {
      SCOPED_TRACE(static_cast<int>(access));
      options.target_access = access;
      WriteFile(target, before);
      EXPECT_EQ(c.want, ApplyFromFile(target, c.list.bytes(), options, dir));
      EXPECT_EQ(c.want == ApplyStatus::kOk ? c.want_from_pipe : before,
                ReadFile(target));
    }
#if QEV_POSIX_TESTS
    WriteFile(target, before);
    EXPECT_EQ(c.want, ApplyFromPipe(target, c.list.bytes(), options));
    EXPECT_EQ(c.want_from_pipe, ReadFile(target));
#endif
  }
}

// A file cut short under a mapping, as another process might: the copy
// then touches pages the file no longer backs, on one thread or several.
struct CutCase {
  const char* name;
  bool cut_patch;
  std::size_t copy_parts;  // more than one: the faults happen on other threads
  ApplyStatus want;
};
const CutCase kCutCases[] = {
    {"target truncated", false, 1, ApplyStatus::kWriteFailed},
    {"patch truncated", true, 1, ApplyStatus::kReadFailed},
    {"target truncated, three threads", false, 3, ApplyStatus::kWriteFailed},
    {"patch truncated, three threads", true, 3, ApplyStatus::kReadFailed},
};

// Three pages of target and a patch of several pages, so both files have
// pages past the cut that records still reach.
std::string ListPastTheCut() {
  qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
  for (std::uint32_t i = 0; i < 200; ++i)
    list.Literal(i * 61 % 12000, std::string(100, 'p'));
  return list.bytes();
}

#if QEV_POSIX_TESTS
// A target that cannot be positioned is the target's fault, told apart from
// a negative Offset (the patch's), with the system's reason.
TEST(ApplyEngine, FifoTargetCannotBePositioned) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string list =
      qev_test::PatchBuilder::List().Literal(0, "x").bytes();
  const std::string empty_fill =
      qev_test::PatchBuilder::List().Fill(7, 'x', 0).bytes();
  for (TargetAccess access : kAccesses) {
    SCOPED_TRACE(static_cast<int>(access));
    qev::ApplyOptions options;
    options.target_access = access;
    for (const std::string& l : {list, empty_fill}) {
      const qev::ApplyResult r = ApplyResultFromFile(fifo, l, options, dir);
      EXPECT_EQ(ApplyStatus::kSeekFailed, r.status);
      EXPECT_EQ(qev::io::Errc::kNotSeekable, r.cause.code);
      EXPECT_EQ(ESPIPE, r.cause.native);
    }
  }
}

// A patch that cannot be read reports why: here a handle open for writing
// only, which can neither be mapped nor read.
TEST(ApplyEngine, UnreadablePatchCarriesTheCause) {
  TempDir dir;
  const std::string patch_path = dir.Path("patch.qev");
  const std::string target_path = dir.Path("target");
  WriteFile(patch_path,
            qev_test::PatchBuilder()
                .Raw(qev_test::PatchBuilder::List().Literal(0, "x").bytes())
                .bytes());
  WriteFile(target_path, "0123");
  const File patch = File::Adopt(open(patch_path.c_str(), O_WRONLY));
  const File target = Open(target_path, true);
  const qev::ApplyResult r =
      qev::ApplyRecordList(patch, qev::kHeaderSize, target);
  EXPECT_EQ(ApplyStatus::kReadFailed, r.status);
  EXPECT_EQ(EBADF, r.cause.native);
  EXPECT_EQ("0123", ReadFile(target_path));
}

// Only the span the records touch is mapped, at an offset far into a target
// larger than 2 GiB (sparse, so it costs no space).
TEST(ApplyEngine, RecordsFarIntoALargeSparseTarget) {
  TempDir dir;
  const std::string target = dir.Path("target");
  const off_t size = off_t{3} << 30;
  const std::string tail(255, 't');
  const std::string list = qev_test::PatchBuilder::List()
                               .Literal(0x7FFFFF00u, tail)
                               .Fill(0x40000123u, 'f', 10)
                               .bytes();
  for (TargetAccess access : kAccesses) {
    SCOPED_TRACE(static_cast<int>(access));
    WriteFile(target, "");
    ASSERT_EQ(0, truncate(target.c_str(), size));
    ASSERT_EQ(ApplyStatus::kOk, ApplyFromFile(target, list, access, dir));
    const File fd = Open(target, false);
    struct stat st;
    ASSERT_EQ(0, fstat(fd.native(), &st));
    EXPECT_EQ(size, st.st_size);
    char got[257] = {};
    ASSERT_EQ(257, pread(fd.native(), got, 257, 0x7FFFFEFF));
    EXPECT_EQ('\0' + tail + '\0', std::string(got, 257));
    ASSERT_EQ(12, pread(fd.native(), got, 12, 0x40000122));
    EXPECT_EQ('\0' + std::string(10, 'f') + '\0', std::string(got, 12));
  }
}

// Records a megabyte apart over a hole allocate about the pages they write,
// not the megabytes around them.
TEST(ApplyEngine, SparseRecordsKeepTheTargetsHoles) {
  TempDir dir;
  const std::string target = dir.Path("target");
  qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
  for (std::uint32_t i = 0; i < 100; ++i) list.Literal(i << 20, "12345678");
  WriteFile(target, "");
  ASSERT_EQ(0, truncate(target.c_str(), off_t{100} << 20));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  if (st.st_blocks != 0) GTEST_SKIP() << "this file system does not keep holes";
  ASSERT_EQ(ApplyStatus::kOk, ApplyFromFile(target, list.bytes(), TargetAccess::kAuto, dir));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_LT(st.st_blocks * 512, off_t{8} << 20);
  const File fd = Open(target, false);
  char got[10] = {};
  ASSERT_EQ(10, pread(fd.native(), got, 10, (off_t{42} << 20) - 1));
  EXPECT_EQ(std::string("\0" "12345678" "\0", 10), std::string(got, 10));
}

// A target that grows from just below 2 GiB: the new space is reserved and
// the record lands at its end.
TEST(ApplyEngine, GrowthNearTheOffsetLimit) {
  TempDir dir;
  const std::string target = dir.Path("target");
  const std::string list = qev_test::PatchBuilder::List()
                               .Literal(0x7FFFFF00u, std::string(255, 'g'))
                               .bytes();
  for (TargetAccess access : kAccesses) {
    WriteFile(target, "");
    ASSERT_EQ(0, truncate(target.c_str(), 0x7FFFF000));
    ASSERT_EQ(ApplyStatus::kOk, ApplyFromFile(target, list, access, dir));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0x7FFFFFFF, st.st_size);
  }
}

// True when a file lengthened with ftruncate there takes no blocks.
bool KeepsHoles(const TempDir& dir) {
  const std::string probe = dir.Path("hole-probe");
  WriteFile(probe, "");
  struct stat st;
  const bool holes = truncate(probe.c_str(), off_t{1} << 20) == 0 &&
                     stat(probe.c_str(), &st) == 0 && st.st_blocks == 0;
  unlink(probe.c_str());
  return holes;
}

std::int64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st));
  return std::int64_t{st.st_blocks} * 512;
}

// Growth far past the end, records out of order: the gap reads as zeros and
// stays a hole, and only the pages the records write take space.
TEST(ApplyEngine, GrowthLeavesTheGapAHole) {
  TempDir dir;
  if (!KeepsHoles(dir)) GTEST_SKIP() << "this file system does not keep holes";
  const std::string target = dir.Path("target");
  struct Written {
    std::uint32_t offset;
    std::string bytes;
  };
  const std::vector<Written> kRecords = {
      {0x7FFFFF00u, "last"},
      {0x40000FFEu, "across a page"},
      {0x00100000u, std::string(255, 'm')},
      {7, "near the start"},
  };
  qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
  for (const Written& w : kRecords) list.Literal(w.offset, w.bytes);
  for (TargetAccess access : kAccesses) {
    SCOPED_TRACE(static_cast<int>(access));
    WriteFile(target, "");
    ASSERT_EQ(ApplyStatus::kOk,
              ApplyFromFile(target, list.bytes(), access, dir));
    EXPECT_LT(AllocatedBytes(target), std::int64_t{4} << 20);
    const File fd = Open(target, false);
    struct stat st;
    ASSERT_EQ(0, fstat(fd.native(), &st));
    EXPECT_EQ(0x7FFFFF04, st.st_size);
    // Each record with a zero on either side (the last has none after it)...
    for (const Written& w : kRecords) {
      std::string got(w.bytes.size() + 2, '?');
      const off_t from = off_t{w.offset} - 1;
      const ssize_t n = pread(fd.native(), got.data(), got.size(), from);
      ASSERT_GE(n, static_cast<ssize_t>(w.bytes.size() + 1));
      got.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(('\0' + w.bytes + '\0').substr(0, got.size()), got) << w.offset;
    }
    // ...and all the data the file holds is those records on zeros: a hole
    // reads as zeros.
    off_t at = 0;
    off_t data;
    while ((data = lseek(fd.native(), at, SEEK_DATA)) >= 0) {
      const off_t hole = lseek(fd.native(), data, SEEK_HOLE);
      ASSERT_GT(hole, data);
      std::string got(static_cast<std::size_t>(hole - data), '?');
      ASSERT_EQ(static_cast<ssize_t>(got.size()),
                pread(fd.native(), got.data(), got.size(), data));
      std::string want(got.size(), '\0');
      for (const Written& w : kRecords) {
        for (std::size_t i = 0; i < w.bytes.size(); ++i) {
          const off_t pos = off_t{w.offset} + static_cast<off_t>(i);
          if (pos >= data && pos < hole)
            want[static_cast<std::size_t>(pos - data)] = w.bytes[i];
        }
      }
      EXPECT_TRUE(got == want) << "data at " << data;
      at = hole;
    }
  }
}

struct ReservedFixture {
  std::string target;
  std::int64_t allocated = -1;
};

void NoteAllocated(void* context) {
  auto* f = static_cast<ReservedFixture*>(context);
  f->allocated = AllocatedBytes(f->target);
}

// Random growth, sparse and dense, over page and huge-page boundaries and
// across the old end: the target reads as the model says, and the copy
// allocates nothing beyond the space reserved before it began.
TEST(ApplyEngine, RandomGrowthIsReservedBeforeTheCopy) {
  TempDir dir;
  const bool holes = KeepsHoles(dir);
  ReservedFixture fixture{dir.Path("target")};
  qev::ApplyOptions options;
  options.on_mapped = NoteAllocated;
  options.on_mapped_context = &fixture;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    std::string original(below(1u << 20), '\0');
    for (std::size_t i = 0; i < original.size(); i += 4) {
      const auto word = static_cast<std::uint32_t>(rng());
      std::memcpy(&original[i], &word,
                  std::min<std::size_t>(4, original.size() - i));
    }
    const auto size = static_cast<unsigned>(original.size());
    // Sparse over megabytes; dense over a few pages; or dense by count but
    // in three clusters megabytes apart, so that most huge pages between
    // them are never touched.
    const unsigned shape = below(3);
    const unsigned records = shape == 2 ? 1500 + below(1000) : 100 + below(400);
    const unsigned clusters[3] = {below(6u << 20), below(6u << 20),
                                  below(6u << 20)};
    qev_test::PatchBuilder list = qev_test::PatchBuilder::List();
    for (unsigned r = records; r > 0; --r) {
      // Mostly past the old end, some across it or before it.
      std::uint32_t offset = size + below(5u << 20);
      if (shape == 1) offset = size + below(64u << 10);
      if (shape == 2) offset = size + clusters[below(3)] + below(64u << 10);
      if (below(8) == 0) offset = below(size + 1);
      if (below(4) == 0) {
        list.Fill(offset, static_cast<std::uint8_t>(below(256)),
                  static_cast<std::uint8_t>(1 + below(255)));
      } else {
        std::string bytes(1 + below(255), '\0');
        for (char& ch : bytes) ch = static_cast<char>(below(256));
        list.Literal(offset, bytes);
      }
    }
    WriteFile(fixture.target, original);
    fixture.allocated = -1;
    ASSERT_EQ(ApplyStatus::kOk,
              ApplyFromFile(fixture.target, list.bytes(), options, dir));
    ASSERT_EQ(ModelApply(original, list.bytes()).target,
              ReadFile(fixture.target));
    if (holes) {
      // Two blocks of slack for the file system's own (its extent tree).
      ASSERT_GE(fixture.allocated, 0);
      EXPECT_LE(AllocatedBytes(fixture.target), fixture.allocated + (8 << 10));
    }
  }
}

int g_sentinel_calls = 0;
void SentinelHandler(int) { ++g_sentinel_calls; }

struct BusErrorFixture {
  std::string patch_path;
  std::string target_path;
  bool cut_patch;
};

// Cuts one of the files short under the mapping, as another process might.
void CutUnderTheMapping(void* context) {
  const auto* f = static_cast<const BusErrorFixture*>(context);
  if (f->cut_patch) {
    EXPECT_EQ(0, truncate(f->patch_path.c_str(), 100));
  } else {
    EXPECT_EQ(0, truncate(f->target_path.c_str(), 0));
  }
}

// A SIGBUS while copying through a mapping becomes a status, and whatever
// handled SIGBUS before is back afterwards.
TEST(ApplyEngine, BusErrorsOnEitherMappingAreStatuses) {
  struct sigaction sentinel = {};
  sentinel.sa_handler = SentinelHandler;
  sigemptyset(&sentinel.sa_mask);
  struct sigaction saved;
  ASSERT_EQ(0, sigaction(SIGBUS, &sentinel, &saved));

  TempDir dir;
  const std::string target = dir.Path("target");
  const std::string list = ListPastTheCut();
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, std::string(12288, 'o'));
    BusErrorFixture fixture{dir.Path("patch.qev"), target, c.cut_patch};
    qev::ApplyOptions options;
    options.on_mapped = CutUnderTheMapping;
    options.on_mapped_context = &fixture;
    options.copy_parts = c.copy_parts;
    EXPECT_EQ(c.want, ApplyFromFile(target, list, options, dir));
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGBUS, nullptr, &now));
    EXPECT_EQ(&SentinelHandler, now.sa_handler);
  }
  EXPECT_EQ(0, g_sentinel_calls);
  sigaction(SIGBUS, &saved, nullptr);
}
#endif

#if defined(_WIN32)
// Windows never lets a mapped file be shortened, but under wine a Unix
// program can, and wine starts one for a Windows program: `truncate` cuts
// `path` to `size` bytes. wine gives no handle to wait on, so the size is
// watched. False where that cannot be done (Windows itself).
bool CutByUnixTruncate(const std::string& path, int size) {
  using ToUnix = char* (*)(const wchar_t*);
  const auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return false;
  const std::filesystem::path name = std::filesystem::u8path(path);
  char* unix_path = to_unix(name.c_str());
  if (unix_path == nullptr) return false;
  std::wstring command = L"/usr/bin/truncate -s " + std::to_wstring(size) +
                         L" \"" + std::filesystem::u8path(unix_path).wstring() +
                         L"\"";
  HeapFree(GetProcessHeap(), 0, unix_path);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    return false;
  }
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  for (int waited = 0; waited < 1000; ++waited) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
        data.nFileSizeHigh == 0 &&
        data.nFileSizeLow == static_cast<DWORD>(size)) {
      return true;
    }
    Sleep(10);
  }
  return false;
}

struct CutFixture {
  std::string patch_path;
  std::string target_path;
  bool cut_patch;
  bool cut;
};

void CutUnderTheMappingByUnixTruncate(void* context) {
  auto* f = static_cast<CutFixture*>(context);
  f->cut = f->cut_patch ? CutByUnixTruncate(f->patch_path, 100)
                        : CutByUnixTruncate(f->target_path, 0);
}

// The fault a cut file's page raises, on either mapping and on any copying
// thread, becomes a status rather than ending the process.
TEST(ApplyEngine, FaultsOnEitherMappingAreStatuses) {
  TempDir dir;
  const std::string target = dir.Path("target");
  WriteFile(target, "probe");
  if (!CutByUnixTruncate(target, 2))
    GTEST_SKIP() << "needs wine and a Unix truncate";
  const std::string list = ListPastTheCut();
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, std::string(12288, 'o'));
    CutFixture fixture{dir.Path("patch.qev"), target, c.cut_patch, false};
    qev::ApplyOptions options;
    options.on_mapped = CutUnderTheMappingByUnixTruncate;
    options.on_mapped_context = &fixture;
    options.copy_parts = c.copy_parts;
    EXPECT_EQ(c.want, ApplyFromFile(target, list, options, dir));
    EXPECT_TRUE(fixture.cut);
  }
}
#endif

}  // namespace
