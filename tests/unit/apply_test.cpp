#include "qev/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Applies `list` from a regular patch file, positioned after its header.
ApplyStatus ApplyFromFile(const std::string& target_path, const std::string& list,
                          TargetAccess access, const TempDir& dir) {
  const std::string patch_path = dir.Path("patch.qev");
  WriteFile(patch_path, qev_test::PatchBuilder().Raw(list).bytes());
  Fd patch(open(patch_path.c_str(), O_RDONLY));
  Fd target(open(target_path.c_str(), O_RDWR));
  EXPECT_GE(patch.get(), 0);
  EXPECT_GE(target.get(), 0);
  lseek(patch.get(), static_cast<off_t>(qev::kHeaderSize), SEEK_SET);
  return qev::ApplyRecordList(patch.get(), target.get(), {access});
}

// Applies `list` read from a pipe, as a patch that cannot be read twice.
ApplyStatus ApplyFromPipe(const std::string& target_path, const std::string& list) {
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
  Fd read_end(ends[0]);
  Fd target(open(target_path.c_str(), O_RDWR));
  const ApplyStatus status = qev::ApplyRecordList(read_end.get(), target.get());
  writer.join();
  return status;
}

ApplyStatus ModelStatus(ModelOutcome outcome) {
  switch (outcome) {
    case ModelOutcome::kOk: return ApplyStatus::kOk;
    case ModelOutcome::kTruncated: return ApplyStatus::kTruncated;
    case ModelOutcome::kNegativeOffset: return ApplyStatus::kSeekFailed;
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
      const std::uint32_t offset = below(40) == 0 ? 0x80000000u + below(9) : below(500);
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
    if (below(5) == 0 && !bytes.empty()) bytes.resize(below(static_cast<unsigned>(bytes.size())));
    const qev_test::ModelResult model = ModelApply(original, bytes);
    const ApplyStatus want = ModelStatus(model.outcome);
    for (TargetAccess access : kAccesses) {
      WriteFile(target, original);
      ASSERT_EQ(want, ApplyFromFile(target, bytes, access, dir));
      ASSERT_EQ(want == ApplyStatus::kOk ? model.target : original, ReadFile(target));
    }
    WriteFile(target, original);
    ASSERT_EQ(want, ApplyFromPipe(target, bytes));
    ASSERT_EQ(model.target, ReadFile(target));
  }
}

TEST(ApplyEngine, FullDeviceIsAWriteFailure) {
  TempDir dir;
  const std::string list = qev_test::PatchBuilder::List().Literal(0, "x").bytes();
  for (TargetAccess access : kAccesses) {
    EXPECT_EQ(ApplyStatus::kWriteFailed, ApplyFromFile("/dev/full", list, access, dir));
  }
}

}  // namespace
