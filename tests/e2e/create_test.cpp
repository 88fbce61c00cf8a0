// Runs the built `qevtool create` on real files: what it writes, what it
// refuses, and that a refusal leaves nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qev/format.h"
#include "support/record_model.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using qev_test::ReadFile;
using qev_test::Run;
using qev_test::RunResult;
using qev_test::TempDir;
using qev_test::WriteFile;

// 2147483648, one past the largest offset a signed 32-bit field can hold. A record may start at
// 2147483647 at the latest and carry at most 255 bytes, so the last byte it can reach is
// 2147483901, which is kLimit + 253.
constexpr std::int64_t kLimit = std::int64_t{1} << 31;

RunResult Create(std::vector<std::string> args) {
  args.insert(args.begin(), {QEVTOOL_PATH, "create"});
  return Run(args);
}

// A file of `size` bytes, all zeros but `bytes` at `at`, sparse where the
// file system allows it.
void WriteSparse(const std::string& path, std::int64_t size, std::int64_t at,
                 const std::string& bytes) {
  namespace fs = std::filesystem;
  // The file must exist first: neither resize_file nor a stream opened with in and out creates
  // one.
  WriteFile(path, "");
  fs::resize_file(fs::u8path(path), static_cast<std::uintmax_t>(size));
  if (bytes.empty()) return;
  // Opening with in as well as out keeps the size just set; out alone would truncate the file to
  // nothing.
  std::fstream file(fs::u8path(path),
                    std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(file.good()) << path;
}

TEST(CreateTest, PatchFromTheToolTurnsOriginalIntoModifiedWithQEVpatch) {
  TempDir dir;
  std::string original(5000, 'a'), modified = original;
  // Three kinds of change: a short edit, a run of 600 equal bytes, and growth by 703 bytes that is
  // mostly zeros, from 5000 to 5703.
  modified.replace(100, 3, "xyz");
  std::fill(modified.begin() + 2000, modified.begin() + 2600, '\0');
  modified += std::string(700, '\0') + "end";
  WriteFile(dir.Path("orig"), original);
  WriteFile(dir.Path("mod"), modified);
  const RunResult r = Create({"-d", "level 3 fix", dir.Path("orig"),
                              dir.Path("mod"), dir.Path("p.qev")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("p.qev"), std::string::npos) << r.out;

  const std::string patch = ReadFile(dir.Path("p.qev"));
  qev::Header header;
  ASSERT_EQ(
      qev::ParseHeader(reinterpret_cast<const std::uint8_t*>(patch.data()),
                       patch.size(), &header),
      qev::HeaderStatus::kOk);
  EXPECT_EQ(header.description, "level 3 fix");
  // QEVpatch edits its target in place, so it gets a fresh copy of the original.
  WriteFile(dir.Path("target"), original);
  const RunResult applied = qev_test::Run(
      {QEVPATCH_PATH, "-q", dir.Path("target"), dir.Path("p.qev")});
  // QEVpatch prints its failure messages on standard output, hence out and not err.
  ASSERT_EQ(applied.status, 0) << applied.out;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both files in full.
  EXPECT_TRUE(ReadFile(dir.Path("target")) == modified);
}

TEST(CreateTest, IdenticalFilesGiveAHeaderOnlyPatch) {
  TempDir dir;
  WriteFile(dir.Path("a"), "same bytes");
  WriteFile(dir.Path("b"), "same bytes");
  ASSERT_EQ(
      Create({"--no-fingerprint", dir.Path("a"), dir.Path("b"), dir.Path("p")})
          .status,
      0);
  const std::string patch = ReadFile(dir.Path("p"));
  // 56 bytes: the 6 of the magic and the 50 of the description, with no record after them.
  EXPECT_EQ(patch.size(), qev::kHeaderSize);
  // The explicit length keeps the magic's final null byte; built from the literal alone, the
  // string would stop after 5 characters.
  EXPECT_EQ(patch.substr(0, 6), std::string("QEV10\0", 6));
  EXPECT_EQ(patch.substr(6), std::string(50, '\0'));  // no -d: empty
}

TEST(CreateTest, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> setup;
    std::vector<std::string> args;  // "@x" names the file x in the directory
    const char* message;            // part of the one line on stderr
  };
  // The inner lambda copies both strings because it is called after the references passed in here
  // are gone.
  auto files = [](const std::string& o, const std::string& m) {
    return [o, m](TempDir& d) {
      WriteFile(d.Path("orig"), o);
      WriteFile(d.Path("mod"), m);
    };
  };
  // The description is one byte over its 50-byte field. The case that names an input as the patch
  // passes -f, so its refusal cannot come from the check for an existing patch.
  const Case cases[] = {
      {"modified shorter",
       files("abcdef", "abc"),
       {"@orig", "@mod", "@p"},
       "shorter"},
      {"description of 51 bytes",
       files("a", "b"),
       {"-d", std::string(51, 'x'), "@orig", "@mod", "@p"},
       "51 bytes"},
      {"missing original",
       files("a", "b"),
       {"@none", "@mod", "@p"},
       "cannot open"},
      {"missing modified",
       files("a", "b"),
       {"@orig", "@none", "@p"},
       "cannot open"},
      {"patch is an input, even with -f",
       files("a", "b"),
       {"-f", "@orig", "@mod", "@mod"},
       "input"},
      {"difference no record can reach",
       [](TempDir& d) {
         // Equal sizes leave the one differing byte as the only obstacle. It lies at 2147483648 +
         // 254 = 2147483902, one past the last byte a record can reach.
         WriteSparse(d.Path("orig"), kLimit + 300, 0, "");
         WriteSparse(d.Path("mod"), kLimit + 300, kLimit + 254, "!");
       },
       {"@orig", "@mod", "@p"},
       "offset 2147483902"},
      {"length no record can reach",
       [](TempDir& d) {
         // All the added bytes are zero, so the length itself is what fails: 2147483948 is more
         // than 2147483647 + 255 = 2147483902, the furthest end a record can give the target.
         WriteFile(d.Path("orig"), "");
         WriteSparse(d.Path("mod"), kLimit + 300, 0, "");
       },
       {"@orig", "@mod", "@p"},
       "2147483948 bytes long"},
#if !defined(_WIN32)  // Windows has no endless file to name
      {"endless modified",
       files("abc", ""),
       {"@orig", "/dev/zero", "@p"},
       "goes on past 2147483902 bytes"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    // Taken after setup, so the inputs are part of the listing and only what the run adds or
    // removes shows up.
    const std::vector<std::string> before = qev_test::DirEntries(dir.Path(""));
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(a[0] == '@' ? dir.Path(a.substr(1)) : a);
    }
    const RunResult r = Create(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("qevtool: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(qev_test::DirEntries(dir.Path("")), before);
  }
}

#if !defined(_WIN32)  // for the tests below, which Windows leaves out
// "orig", 20000 bytes, and "mod", the same with every `step`th byte changed.
void WriteEditedPair(TempDir& dir, std::size_t step) {
  std::string original(20000, 'a'), modified = original;
  // Starts at 0, so the first byte changes too. A step of 0 would never end.
  for (std::size_t i = 0; i < modified.size(); i += step) modified[i] = 'b';
  WriteFile(dir.Path("orig"), original);
  WriteFile(dir.Path("mod"), modified);
}
#endif

#if !defined(_WIN32)  // the failure comes from a file size limit (rlimit)
TEST(CreateTest, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  // Bytes 0, 7, 14 and so on to 19999 differ, 2858 in all. Even as one-byte records of 6 bytes
  // each they take 17148 bytes, well over the limit set below.
  WriteEditedPair(dir, 7);
  qev_test::RunOptions small_files;
  small_files.file_size_limit = 4096;  // the patch needs far more
  const RunResult r = qev_test::Run({QEVTOOL_PATH, "create", dir.Path("orig"),
                                     dir.Path("mod"), dir.Path("p")},
                                    small_files);
  // Passing the limit raises SIGXFSZ, whose default action kills the process; the run must end
  // with an ordinary error status instead.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("write failed"), std::string::npos) << r.err;
  EXPECT_EQ(qev_test::DirEntries(dir.Path("")),
            (std::vector<std::string>{"mod", "orig"}));
}
#endif

#if !defined(_WIN32)  // closes the streams through sh
// Started with standard output closed, the patch file would be opened on its
// number and the summary written into it.
TEST(CreateTest, ClosedStandardOutputNeverReachesThePatch) {
  TempDir dir;
  WriteEditedPair(dir, 300);
  // The reference patch, made from the same inputs with standard output open.
  const RunResult plain =
      qev_test::Run({QEVTOOL_PATH, "create", dir.Path("orig"), dir.Path("mod"),
                     dir.Path("want")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The shell closes descriptor 1 and exec then puts the tool in its place, so the tool starts
  // without it. The paths travel as $0 to $3 and need no quoting inside the script.
  const RunResult closed = qev_test::Run(
      {"/bin/sh", "-c", "exec \"$0\" create -v \"$1\" \"$2\" \"$3\" >&-",
       QEVTOOL_PATH, dir.Path("orig"), dir.Path("mod"), dir.Path("got")});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(ReadFile(dir.Path("want")), ReadFile(dir.Path("got")));
}
#endif

TEST(CreateTest, ExistingPatchIsReplacedOnlyWithForce) {
  TempDir dir;
  WriteFile(dir.Path("orig"), "hello world");
  WriteFile(dir.Path("mod"), "hello World");
  WriteFile(dir.Path("p"), "keep me");
  const std::vector<std::string> args = {dir.Path("orig"), dir.Path("mod"),
                                         dir.Path("p")};
  const RunResult refused = Create(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("already exists"), std::string::npos)
      << refused.err;
  // A refused run must leave the old bytes as well as the name.
  EXPECT_EQ(ReadFile(dir.Path("p")), "keep me");
  EXPECT_EQ(qev_test::DirEntries(dir.Path("")),
            (std::vector<std::string>{"mod", "orig", "p"}));

  std::vector<std::string> forced = args;
  forced.insert(forced.begin(), "-f");
  ASSERT_EQ(Create(forced).status, 0);
  // The model takes a record list without a header, so the first 56 bytes are cut off.
  const std::string patch = ReadFile(dir.Path("p"));
  EXPECT_EQ(qev_test::ModelApply("hello world", patch.substr(qev::kHeaderSize))
                .target,
            "hello World");
  // The replacement must not leave a temporary file beside the patch.
  EXPECT_EQ(qev_test::DirEntries(dir.Path("")),
            (std::vector<std::string>{"mod", "orig", "p"}));
}

// The changed byte is at 2147483848, which is no valid offset itself. A record starting at
// 2147483647 reaches it with 202 bytes, 201 of them unchanged zeros; with 255 bytes the start may
// be as early as 2147483594.
TEST(CreateTest, DifferenceJustPastTheOffsetLimitIsReachedFromBelowIt) {
  TempDir dir;
  const std::int64_t size = kLimit + 400;
  WriteSparse(dir.Path("orig"), size, 0, "");
  WriteSparse(dir.Path("mod"), size, kLimit + 200, "Z");
  const RunResult r = Create(
      {"--no-fingerprint", dir.Path("orig"), dir.Path("mod"), dir.Path("p")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string list = ReadFile(dir.Path("p")).substr(qev::kHeaderSize);
  qev::Record rec;
  ASSERT_EQ(qev::ParseRecord(reinterpret_cast<const std::uint8_t*>(list.data()),
                             list.size(), &rec),
            qev::RecordStatus::kOk);
  // The first record fills the whole list, so nothing follows it.
  EXPECT_EQ(rec.EncodedSize(), list.size());  // one record
  EXPECT_GE(rec.Offset, 0);
  // These three are fatal because the index below is valid only if a literal record covers the
  // byte. With Offset 2147483647 the index is 201.
  ASSERT_GT(rec.End(), kLimit + 200);
  ASSERT_LE(rec.Offset, kLimit + 200);
  ASSERT_FALSE(rec.IsFill());
  EXPECT_EQ(rec.bytes[kLimit + 200 - rec.Offset], 'Z');
}

}  // namespace
