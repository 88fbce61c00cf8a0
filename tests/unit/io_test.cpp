// The platform layer's promises, checked the same way on every system it
// has an implementation for.

#include "qev/io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace io = qev::io;
using qev_test::ReadFile;
using qev_test::TempDir;
using qev_test::WriteFile;

io::File MustOpen(io::Result<io::File> opened) {
  EXPECT_TRUE(opened.ok()) << io::Describe(opened.error);
  return std::move(opened.value);
}

TEST(Io, PositionedTransfersLeaveThePositionAlone) {
  TempDir dir;
  WriteFile(dir.Path("f"), "0123456789");
  io::File f = MustOpen(io::File::OpenReadWrite(dir.Path("f")));
  ASSERT_FALSE(f.Seek(3));
  char buf[4] = {};
  const io::Result<std::size_t> got = f.ReadAt(buf, 4, 6);
  EXPECT_EQ(4u, got.value);
  EXPECT_EQ("6789", std::string(buf, 4));
  EXPECT_FALSE(f.WriteAt("AB", 2, 12));  // past the end: the gap reads as zeros
  EXPECT_EQ(3, f.Position().value);
  EXPECT_EQ(1u, f.Read(buf, 1).value);
  EXPECT_EQ('3', buf[0]);
  // A read reaching past the end stops there.
  EXPECT_EQ(2u, f.ReadAt(buf, 4, 12).value);
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(std::string("0123456789\0\0AB", 14), ReadFile(dir.Path("f")));
}

TEST(Io, OpeningReportsTheCause) {
  TempDir dir;
  EXPECT_EQ(io::Errc::kNotFound,
            io::File::OpenRead(dir.Path("missing")).error.code);
  EXPECT_EQ(io::Errc::kNotFound,
            io::File::OpenReadWrite(dir.Path("missing")).error.code);
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::u8path(dir.Path("missing"))));
  WriteFile(dir.Path("taken"), "x");
  EXPECT_EQ(io::Errc::kExists,
            io::File::CreateNew(dir.Path("taken")).error.code);
  const io::Error error = io::File::OpenRead(dir.Path("missing")).error;
  EXPECT_NE("", io::Describe(error));
}

TEST(Io, IdentityFollowsTheFileNotTheName) {
  namespace fs = std::filesystem;
  TempDir dir;
  WriteFile(dir.Path("a"), "same");
  WriteFile(dir.Path("b"), "same");
  fs::create_hard_link(fs::u8path(dir.Path("a")), fs::u8path(dir.Path("link")));
  const io::FileId a =
      MustOpen(io::File::OpenRead(dir.Path("a"))).Info().value.id;
  const io::FileId link = io::InfoOf(dir.Path("link")).value.id;
  const io::FileId b =
      MustOpen(io::File::OpenRead(dir.Path("b"))).Info().value.id;
  EXPECT_EQ(a, link);
  EXPECT_NE(a, b);
  const io::FileInfo info = io::InfoOf(dir.Path("a")).value;
  EXPECT_EQ(io::FileKind::kRegular, info.kind);
  EXPECT_EQ(4, info.size);
  EXPECT_EQ(io::FileKind::kDirectory, io::InfoOf(dir.Path(".")).value.kind);
}

// A file's stamps, seen through a handle opened before, follow its times
// exactly and move with a write that keeps its size: what tells a command
// that an input changed while it was being read.
TEST(Io, StampsFollowTheFilesTimes) {
  namespace fs = std::filesystem;
  using std::chrono::hours;
  constexpr std::int64_t kSecond = 1000000000;
  TempDir dir;
  WriteFile(dir.Path("f"), "0123456789");
  const fs::path path = fs::u8path(dir.Path("f"));
  io::File f = MustOpen(io::File::OpenRead(dir.Path("f")));
  const io::FileInfo opened = f.Info().value;
  // Whole seconds: some C libraries set no finer time.
  const fs::file_time_type back =
      std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path)) -
      hours(1);
  fs::last_write_time(path, back);
  const io::FileStamps an_hour_back = f.Info().value.stamps;
  EXPECT_LE(an_hour_back.modified, opened.stamps.modified - 3600 * kSecond);
  EXPECT_GT(an_hour_back.modified, opened.stamps.modified - 3601 * kSecond);
  // Setting the time is itself a change, of now.
  EXPECT_GT(an_hour_back.changed, an_hour_back.modified + 1800 * kSecond);
  EXPECT_GE(an_hour_back.changed, opened.stamps.changed);
  fs::last_write_time(path, back + std::chrono::seconds(2));
  EXPECT_EQ(an_hour_back.modified + 2 * kSecond,
            f.Info().value.stamps.modified);

  io::File w = MustOpen(io::File::OpenReadWrite(dir.Path("f")));
  ASSERT_FALSE(w.WriteAt("x", 1, 3));
  ASSERT_FALSE(w.Close());
  const io::FileInfo written = f.Info().value;
  EXPECT_EQ(opened.size, written.size);
  EXPECT_EQ(opened.id, written.id);
  EXPECT_GT(written.stamps.modified, an_hour_back.modified + 1800 * kSecond);
  EXPECT_EQ(written.stamps, io::InfoOf(dir.Path("f")).value.stamps);
}

// Names in any script, in paths longer than Windows' old 260 characters.
TEST(Io, NamesInAnyScriptAndLongPaths) {
  namespace fs = std::filesystem;
  TempDir dir;
  std::string deep = dir.Path("Ελληνικά-日本語");
  for (int level = 0; level < 8; ++level) deep += "/" + std::string(40, 'd');
#if defined(_WIN32)
  // The test's own calls need the prefix that lifts the limit.
  std::string own = "\\\\?\\" + deep;
  for (char& ch : own) ch = ch == '/' ? '\\' : ch;
#else
  const std::string own = deep;
#endif
  fs::create_directories(fs::u8path(own));
  const std::string name = deep + "/ファイル €.bin";
  ASSERT_GT(name.size(), 300u);
  {
    io::File f = MustOpen(io::File::CreateNew(name));
    EXPECT_FALSE(f.Write("hello", 5));
  }
  EXPECT_EQ(5, io::InfoOf(name).value.size);
  char buf[5];
  EXPECT_EQ(5u, MustOpen(io::File::OpenRead(name)).ReadAt(buf, 5, 0).value);
  EXPECT_EQ("hello", std::string(buf, 5));
}

TEST(Io, LengthenNeverShortens) {
  TempDir dir;
  WriteFile(dir.Path("f"), "0123456789");
  io::File f = MustOpen(io::File::OpenReadWrite(dir.Path("f")));
  EXPECT_FALSE(f.Lengthen(4));
  EXPECT_EQ(10, f.Info().value.size);
  EXPECT_FALSE(f.Lengthen(70000));
  EXPECT_EQ(70000, f.Info().value.size);
  // The new part is a hole or data; either way it reads as zeros, and the
  // queries agree with that.
  const std::int64_t data = f.NextData(20);
  EXPECT_TRUE(data == 20 || data == 70000) << data;
  EXPECT_GE(f.NextHole(0), 10);
  EXPECT_LE(f.NextHole(0), 70000);
  EXPECT_EQ(70000, f.NextData(70000));
  EXPECT_FALSE(f.Truncate(3));
  f.Close();
  EXPECT_EQ("012", ReadFile(dir.Path("f")));
}

TEST(Io, ScratchFileLeavesNothingBehind) {
  TempDir dir;
  {
    io::File f = MustOpen(io::File::CreateScratch(dir.Path(".")));
    EXPECT_FALSE(f.WriteAt("abc", 3, 0));
    char buf[3];
    EXPECT_EQ(3u, f.ReadAt(buf, 3, 0).value);
  }
  EXPECT_EQ(std::vector<std::string>{}, qev_test::DirEntries(dir.Path(".")));
}

TEST(Io, MappingWritesReachTheFile) {
  TempDir dir;
  const std::int64_t granularity = io::AllocationGranularity();
  WriteFile(dir.Path("f"),
            std::string(static_cast<std::size_t>(2 * granularity), 'x'));
  {
    io::File f = MustOpen(io::File::OpenReadWrite(dir.Path("f")));
    io::Result<io::Mapping> m =
        io::Mapping::Map(f, granularity, 8, true, io::MapUse::kRandom);
    ASSERT_TRUE(m.ok()) << io::Describe(m.error);
    m.value.data()[2] = 'M';
  }
  EXPECT_EQ('M',
            ReadFile(dir.Path("f"))[static_cast<std::size_t>(granularity) + 2]);

  io::Result<io::Mapping> zeros = io::Mapping::Anonymous(1 << 20);
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(0, zeros.value.data()[12345]);
  zeros.value.data()[12345] = 1;
}

TEST(Io, RunParallelRunsEveryPiece) {
  std::vector<int> done(40, 0);
  std::vector<void*> contexts;
  for (int& d : done) contexts.push_back(&d);
  io::RunParallel([](void* c) { *static_cast<int*>(c) += 1; }, contexts.data(),
                  contexts.size(), 64 << 10);
  EXPECT_EQ(std::vector<int>(40, 1), done);
}

// A thread of its own runs beside the caller (here they wait for each
// other), and is done once joined; it can be started again after.
TEST(Io, ThreadRunsBesideTheCallerUntilJoined) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  } meeting;
  auto meet = [](void* c) {
    auto* m = static_cast<Meeting*>(c);
    std::unique_lock<std::mutex> lock(m->mu);
    ++m->arrived;
    m->cv.notify_all();
    m->cv.wait(lock, [m] { return m->arrived % 2 == 0; });
  };
  io::Thread thread;
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(thread.Start(meet, &meeting, 64 << 10));
    meet(&meeting);  // returns only once the thread has come too
    thread.Join();
    EXPECT_EQ(2 * round, meeting.arrived);
  }
}

// Data at [0, 4 KiB) and [1 MiB, 1 MiB + 4 KiB), holes elsewhere, 3 MiB in
// all.
TEST(Io, HoleQueriesFindDataAndHolesWithoutMoving) {
  TempDir dir;
  const io::File f = MustOpen(io::File::Create(dir.Path("sparse")));
  const std::string page(4096, 'd');
  constexpr std::int64_t kMiB = 1 << 20;
  ASSERT_TRUE(f.WriteAt(page.data(), page.size(), 0).ok());
  ASSERT_TRUE(f.WriteAt(page.data(), page.size(), kMiB).ok());
  ASSERT_TRUE(f.Truncate(3 * kMiB).ok());
  ASSERT_TRUE(f.Seek(123).ok());
  // Whatever the file system can tell, the answers stay in their bounds.
  for (std::int64_t at :
       {std::int64_t{0}, std::int64_t{5000}, kMiB + 10, 2 * kMiB, 3 * kMiB}) {
    SCOPED_TRACE(at);
    const std::int64_t data = f.NextData(at);
    const std::int64_t hole = f.NextHole(at);
    EXPECT_GE(data, at);
    EXPECT_LE(data, 3 * kMiB);
    EXPECT_GE(hole, at);
    EXPECT_LE(hole, 3 * kMiB);
  }
  EXPECT_EQ(123, f.Position().value);
  if (f.NextData(5000) == 5000) GTEST_SKIP() << "no holes on this file system";
  EXPECT_EQ(0, f.NextData(0));
  EXPECT_EQ(4096, f.NextHole(0));
  EXPECT_EQ(kMiB, f.NextData(5000));
  EXPECT_EQ(kMiB + 10, f.NextData(kMiB + 10));
  EXPECT_EQ(kMiB + 4096, f.NextHole(kMiB + 10));
  EXPECT_EQ(3 * kMiB, f.NextData(2 * kMiB));  // only a hole follows
  EXPECT_EQ(2 * kMiB, f.NextHole(2 * kMiB));  // inside a hole already
  EXPECT_EQ(kMiB + 4096, f.NextHole(kMiB + 4095));
  EXPECT_EQ(123, f.Position().value);
}

TEST(Io, OnlyOwnedHandlesAreClosed) {
  TempDir dir;
  io::File owner = MustOpen(io::File::Create(dir.Path("f")));
  {
    const io::File borrowed = io::File::Borrow(owner.native());
    ASSERT_TRUE(borrowed.Write("kept", 4).ok());
  }
  // Still open after the borrower is gone.
  ASSERT_TRUE(owner.Write("!", 1).ok());
  io::File moved = std::move(owner);
  EXPECT_FALSE(owner.valid());
  ASSERT_TRUE(moved.valid());
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ("kept!", ReadFile(dir.Path("f")));
  // The standard streams are only borrowed.
  { const io::File out = io::File::StandardOutput(); }
  EXPECT_TRUE(io::File::StandardOutput().Info().ok());
}

TEST(Io, CopyRangeCopiesOrSaysItCannot) {
  TempDir dir;
  WriteFile(dir.Path("in"), "0123456789");
  const io::File in = MustOpen(io::File::OpenRead(dir.Path("in")));
  const io::File out = MustOpen(io::File::Create(dir.Path("out")));
  std::int64_t in_at = 2;
  std::int64_t out_at = 0;
  const io::Result<std::size_t> n =
      io::File::CopyRange(in, &in_at, out, &out_at, 5);
  if (!n.ok()) {
    EXPECT_EQ(io::Errc::kUnsupported, n.error.code);
    return;
  }
  EXPECT_EQ(5u, n.value);
  EXPECT_EQ(7, in_at);
  EXPECT_EQ(5, out_at);
  EXPECT_EQ(0, in.Position().value);
  EXPECT_EQ("23456", ReadFile(dir.Path("out")));
}

#if defined(_WIN32)
// An in-page error (what Windows raises when a mapped file's page cannot be
// read or written) inside a guarded range ends the work with the range named;
// one elsewhere is not the guard's to take.
TEST(Io, InPageErrorsInGuardedRangesAreFaults) {
  static char source[64];
  static char destination[64];
  static char elsewhere[64];
  struct Work {
    const void* address;
    bool finished;
  };
  auto raise = [](void* context) {
    auto* work = static_cast<Work*>(context);
    const ULONG_PTR args[3] = {1, reinterpret_cast<ULONG_PTR>(work->address),
                               0};
    RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, args);
    work->finished = true;
  };
  const io::FaultScope scope;
  ASSERT_TRUE(scope.active());
  const io::MappedRange s{source, sizeof source};
  const io::MappedRange d{destination, sizeof destination};
  Work in_destination{destination + 10, false};
  EXPECT_EQ(io::Fault::kDestination,
            io::RunGuarded(s, d, raise, &in_destination));
  EXPECT_FALSE(in_destination.finished);
  Work in_source{source + 63, false};
  EXPECT_EQ(io::Fault::kSource, io::RunGuarded(s, d, raise, &in_source));
  // Again, after a jump out: the guard is as good as new.
  EXPECT_EQ(io::Fault::kDestination,
            io::RunGuarded(s, d, raise, &in_destination));
  Work clean{nullptr, false};
  EXPECT_EQ(io::Fault::kNone,
            io::RunGuarded(
                s, d, [](void* c) { static_cast<Work*>(c)->finished = true; },
                &clean));
  EXPECT_TRUE(clean.finished);

  // Outside both ranges the exception goes on to the next handler, here one
  // that lets the raising call return.
  static bool passed_on = false;
  void* const next =
      AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* e) -> LONG {
        if (e->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) {
          return EXCEPTION_CONTINUE_SEARCH;
        }
        passed_on = true;
        return EXCEPTION_CONTINUE_EXECUTION;
      });
  ASSERT_NE(nullptr, next);
  Work outside{elsewhere, false};
  EXPECT_EQ(io::Fault::kNone, io::RunGuarded(s, d, raise, &outside));
  RemoveVectoredExceptionHandler(next);
  EXPECT_TRUE(passed_on);
  EXPECT_TRUE(outside.finished);
}
#endif

}  // namespace
