// Runs the built QEVpatch on real files and checks what a user sees: every
// byte on standard output, the exit status, and the target afterwards.

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/patch_builder.h"
#include "support/record_cases.h"
#include "support/record_model.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace {

using qev_test::HeaderBytes;
using qev_test::PatchBuilder;
using qev_test::ReadFile;
using qev_test::Run;
using qev_test::RunResult;
using qev_test::TempDir;
using qev_test::WriteFile;

const std::string kBanner = "\nQEVpatch Version 1.0 / Build 990704\n";
const std::string kCredits =
    "(c) 1999 the QEV authors - more information on the QEV website\n"
    "Patching code based on an earlier file patcher, with thanks\n\n";
const std::string kUsage = kBanner + kCredits +
                           "QEVpatch <options> <Original File> <QEV File>\n"
                           " -q                 : Quiet Mode\n";
const std::string kProgress = "Done\nPatching file...";
const std::string kDigits = "0123456789";

// Replaces the placeholders {T} (target), {P} (patch), {M} (missing file),
// {D} (a directory), {H} (a hard link to the target), {S} (a symbolic
// link to it) and {F} (a named pipe) with paths in `dir`.
std::vector<std::string> Args(const TempDir& dir, std::vector<std::string> words) {
  std::vector<std::string> argv = {QEVPATCH_PATH};
  for (const std::string& w : words) {
    if (w == "{T}") argv.push_back(dir.Path("target"));
    else if (w == "{P}") argv.push_back(dir.Path("patch.qev"));
    else if (w == "{M}") argv.push_back(dir.Path("missing"));
    else if (w == "{D}") argv.push_back(dir.Path("."));
    else if (w == "{H}") argv.push_back(dir.Path("hard"));
    else if (w == "{S}") argv.push_back(dir.Path("soft"));
    else if (w == "{F}") argv.push_back(dir.Path("fifo"));
    else argv.push_back(w);
  }
  return argv;
}

// Whether the placeholder's file could be made here: Windows has no named
// pipes in the file system, and symbolic links need a privilege there.
bool Available(const TempDir& dir, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if ((w == "{F}" || w == "{S}") &&
        !std::filesystem::exists(std::filesystem::u8path(Args(dir, {w})[1]))) {
      return false;
    }
  }
  return true;
}

struct Files {
  TempDir dir;
  std::string target = dir.Path("target");
  std::string patch = dir.Path("patch.qev");

  Files(const std::string& target_bytes, const std::string& patch_bytes) {
    WriteFile(target, target_bytes);
    WriteFile(patch, patch_bytes);
  }
  RunResult Qevpatch(const std::vector<std::string>& words,
                     const qev_test::RunOptions& options = {}) const {
    return Run(Args(dir, words), options);
  }
};

TEST(QevpatchCli, ArgumentsDecideOutputStatusAndWhetherTheTargetChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string want_out;
    int want_status;
    bool patched;
  };
  const std::string done = kBanner + kCredits + "Patch Description : demo\n" + kProgress;
  const Case kCases[] = {
      {"no arguments", {}, kUsage, 1, false},
      {"one argument", {"{T}"}, kUsage, 1, false},
      {"upper-case Q", {"-Q", "{T}", "{P}"}, "Unknown Option: Q\n" + kUsage, 1, false},
      {"third name stops before -x", {"{T}", "{P}", "{P}", "-x"},
       "Too much Options!\n" + kUsage, 1, false},
      {"-x stops before the names", {"-x", "{T}", "{P}", "{P}"},
       "Unknown Option: x\n" + kUsage, 1, false},
      {"usage text ignores -q", {"-q", "{T}", "{P}", "{P}"},
       "Too much Options!\n" + kUsage, 1, false},
      {"lone dash prints a NUL", {"-", "{T}", "{P}"},
       std::string("Unknown Option: \0\n", 18) + kUsage, 1, false},
      {"-q and one name", {"-q", "{T}"}, kUsage, 1, false},
      {"one name between options", {"-q", "{T}", "-q"}, kUsage, 1, false},
      {"plain run", {"{T}", "{P}"}, done, 0, true},
      {"-q between the names", {"{T}", "-q", "{P}"}, "", 0, true},
      {"-quiet after the names", {"{T}", "{P}", "-quiet"}, "", 0, true},
      {"-qx", {"-qx", "{T}", "{P}"}, "", 0, true},
      {"missing target", {"{M}", "{P}"}, "", 1, false},
      {"missing patch", {"{T}", "{M}"}, "", 1, false},
      // Opening a named pipe that nobody writes would wait forever: the
      // patch is not opened once the target is refused.
      {"missing target, patch a pipe nobody writes", {"{M}", "{F}"}, "", 1, false},
      {"directory as target", {"{D}", "{P}"}, "", 1, false},
      // A directory opens for reading, but holds no bytes to read.
      {"directory as patch", {"{T}", "{D}"},
       kBanner + kCredits + "This is *NO* QEV-Patchfile...\n", 1, false},
      {"same path twice", {"{T}", "{T}"},
       "Original File and QEV File are the same file\n", 1, false},
      {"same file, quiet", {"-q", "{T}", "{T}"},
       "Original File and QEV File are the same file\n", 1, false},
      {"same file by hard link", {"{T}", "{H}"},
       "Original File and QEV File are the same file\n", 1, false},
      {"same file by symbolic link", {"{T}", "{S}"},
       "Original File and QEV File are the same file\n", 1, false},
  };
  namespace fs = std::filesystem;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f(kDigits, PatchBuilder("demo").Literal(0, "AB").bytes());
    fs::create_hard_link(fs::u8path(f.target), fs::u8path(f.dir.Path("hard")));
#if defined(_WIN32)
    std::error_code no_links;
    fs::create_symlink(fs::u8path(f.target), fs::u8path(f.dir.Path("soft")), no_links);
#else
    fs::create_symlink(f.target, f.dir.Path("soft"));
    ASSERT_EQ(0, mkfifo(f.dir.Path("fifo").c_str(), 0600));
#endif
    if (!Available(f.dir, c.words)) {
      qev_test::NoteSkipped("arguments", c.name);
      continue;
    }
    const RunResult r = f.Qevpatch(c.words);
    qev_test::NoteCase("arguments", c.name, r);
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_EQ(c.patched ? "AB23456789" : kDigits, ReadFile(f.target));
  }
}

// Root may write any file, so as root the run drops to an unprivileged user;
// the same run on a writable target shows that the drop leaves it able to patch.
TEST(QevpatchCli, ReadOnlyTargetIsRefusedSilently) {
  namespace fs = std::filesystem;
  for (const fs::perms mode : {fs::perms(0444), fs::perms(0666)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Files f(kDigits, PatchBuilder().Literal(0, "AB").bytes());
    std::vector<std::string> argv = Args(f.dir, {"{T}", "{P}"});
    qev_test::RunOptions options;
#if !defined(_WIN32)
    if (geteuid() == 0) {
      options.run_as = 65534;
      argv[0] = qev_test::ProgramForAnyUser(f.dir, argv[0]);
      ASSERT_EQ(0, chmod(f.patch.c_str(), 0644));
    }
#endif
    // On Windows this sets or clears the read-only attribute.
    fs::permissions(fs::u8path(f.target), mode);
    const bool writable = mode == fs::perms(0666);
#if defined(_WIN32)
    // wine keeps the attribute in the Unix permissions, which root ignores.
    if (!writable && std::fstream(fs::u8path(f.target), std::ios::in | std::ios::out)) {
      fs::permissions(fs::u8path(f.target), fs::perms(0666));
      GTEST_SKIP() << "read-only files are writable here (wine run as root)";
    }
#endif
    const RunResult r = qev_test::Run(argv, options);
    EXPECT_EQ(writable ? 0 : 1, r.status);
    if (!writable) {
      EXPECT_EQ("", r.out);
    }
    EXPECT_EQ(writable ? "AB23456789" : kDigits, ReadFile(f.target));
    fs::permissions(fs::u8path(f.target), fs::perms(0666));  // so that it can be removed
  }
}

TEST(QevpatchCli, HeaderIsCheckedBeforeAnyRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string patch;
    std::string want_out;
    int want_status;
  };
  const std::string shown = kBanner + kCredits;
  const std::string no_patch = "This is *NO* QEV-Patchfile...\n";
  const std::string method =
      "Unknown or New Encoding Method\nCheck out the QEV website for updates...";
  const std::string fifty = "12345678901234567890123456789012345678901234567890";
  // A record after each header shows whether the list was reached.
  const std::string record = PatchBuilder::List().Literal(0, "AB").bytes();
  const Case kCases[] = {
      {"lower-case magic", {"{T}", "{P}"}, HeaderBytes("qev10", 0, "x") + record,
       shown + no_patch, 1},
      {"next version", {"{T}", "{P}"}, HeaderBytes("QEV11", 0, "x") + record,
       shown + no_patch, 1},
      {"shorter than the magic", {"{T}", "{P}"}, "QEV1", shown + no_patch, 1},
      {"empty patch", {"{T}", "{P}"}, "", shown + no_patch, 1},
      {"wrong magic, quiet", {"-q", "{T}", "{P}"}, HeaderBytes("QEV11", 0, "x"), no_patch, 1},
      {"method 1", {"{T}", "{P}"}, HeaderBytes("QEV10", 1, "x") + record, shown + method, 1},
      {"method 255, quiet", {"-q", "{T}", "{P}"}, HeaderBytes("QEV10", 255, ""), method, 1},
      {"fifty characters, no NUL", {"{T}", "{P}"}, HeaderBytes("QEV10", 0, fifty),
       shown + "Patch Description : " + fifty + "\n" + kProgress, 0},
      {"text ends at its NUL", {"{T}", "{P}"},
       HeaderBytes("QEV10", 0, std::string("abc\0def", 7)),
       shown + "Patch Description : abc\n" + kProgress, 0},
      {"magic alone is a valid empty patch", {"{T}", "{P}"}, "QEV10",
       shown + "Patch Description : \n" + kProgress, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f(kDigits, c.patch);
    const RunResult r = f.Qevpatch(c.words);
    qev_test::NoteCase("header", c.name, r);
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_EQ(kDigits, ReadFile(f.target));
  }
}

// File names in any script reach the files they name, and a path may be far
// longer than the 260 characters Windows once allowed; the same-file check
// holds there too.
TEST(QevpatchCli, NamesInAnyScriptAndLongPaths) {
  namespace fs = std::filesystem;
  TempDir dir;
  std::string deep = dir.Path("Ελληνικά-日本語-tiếng Việt");
  for (int level = 0; level < 8; ++level) deep += "/" + std::string(40, static_cast<char>('a' + level));
  fs::create_directories(fs::u8path(qev_test::OwnName(deep)));
  const std::string target = deep + "/目標 ファイル.bin";
  const std::string patch = deep + "/patch €.qev";
  ASSERT_GT(target.size(), 400u);
  WriteFile(qev_test::OwnName(target), kDigits);
  WriteFile(qev_test::OwnName(patch),
            PatchBuilder("names").Literal(8, "AB").bytes());

  const RunResult applied = qev_test::Run({QEVPATCH_PATH, "-q", target, patch});
  EXPECT_EQ("", applied.out);
  EXPECT_EQ(0, applied.status);
  EXPECT_EQ("01234567AB", ReadFile(qev_test::OwnName(target)));

  const RunResult same = qev_test::Run({QEVPATCH_PATH, "-q", target, deep + "/../" +
                              std::string(40, 'h') + "/目標 ファイル.bin"});
  EXPECT_EQ("Original File and QEV File are the same file\n", same.out);
  EXPECT_EQ(1, same.status);
}

std::string MessageFor(qev::ApplyStatus status) {
  switch (status) {
    case qev::ApplyStatus::kOk: return "";
    case qev::ApplyStatus::kTruncated: return "Patch File Truncated\n";
    case qev::ApplyStatus::kNegativeOffset:
    case qev::ApplyStatus::kSeekFailed: return "Seek Failed\n";
    case qev::ApplyStatus::kWriteFailed: return "Write Failed\n";
    case qev::ApplyStatus::kReadFailed: return "Read Failed\n";
  }
  return "?";
}

TEST(QevpatchCli, RecordCasesInQuietMode) {
  for (const qev_test::RecordCase& c : qev_test::RecordCases()) {
    SCOPED_TRACE(c.name);
    Files f(c.target, PatchBuilder().Raw(c.list).bytes());
    const RunResult r = f.Qevpatch({"-q", "{T}", "{P}"});
    qev_test::NoteCase("records", c.name, r);
    EXPECT_EQ(MessageFor(c.want), r.out);
    EXPECT_EQ(c.want == qev::ApplyStatus::kOk ? 0 : 1, r.status);
    EXPECT_EQ(c.want_target, ReadFile(f.target));
  }
}

TEST(QevpatchCli, RecordFaultFollowsTheProgressText) {
  Files f(kDigits, PatchBuilder("cut").Literal(0, "AB").Raw(qev_test::Le32(4)).bytes());
  const RunResult r = f.Qevpatch({"{T}", "{P}"});
  EXPECT_EQ(kBanner + kCredits + "Patch Description : cut\n" + kProgress +
                "Patch File Truncated\n",
            r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kDigits, ReadFile(f.target));
}

#if !defined(_WIN32)
// Linux only, as are the tests up to the next #endif: pipes through a shell,
// /dev/full, a file size limit and loop devices.
TEST(QevpatchCli, PatchFromAPipeIsAppliedInOnePass) {
  struct Case {
    const char* name;
    std::string patch;
    std::string want_out;
    int want_status;
    std::string want_target;
  };
  const Case kCases[] = {
      {"sound", PatchBuilder().Literal(2, "xy").Fill(12, 'z', 2).bytes(), "", 0,
       std::string("01xy456789\0\0zz", 14)},
      // What came before the cut is already written when the cut is met.
      {"cut", PatchBuilder().Literal(2, "xy").Raw(qev_test::Le32(4)).bytes(),
       "Patch File Truncated\n", 1, "01xy456789"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f(kDigits, c.patch);
    const RunResult r = qev_test::Run({"/bin/sh", "-c", "cat \"$1\" | \"$0\" -q \"$2\" /dev/stdin",
                             QEVPATCH_PATH, f.patch, f.target});
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_EQ(c.want_target, ReadFile(f.target));
  }
}

// Started with a standard stream closed, the target would be opened on its
// number and the messages written into it.
TEST(QevpatchCli, ClosedStandardStreamsNeverReachTheTarget) {
  const std::string patch = PatchBuilder().Literal(2, "xy").bytes();
  for (const char* redirect : {">&-", "<&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    Files f(kDigits, patch);
    const RunResult r = qev_test::Run(
        {"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" \"$2\" ") + redirect,
         QEVPATCH_PATH, f.target, f.patch});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("01xy456789", ReadFile(f.target));
  }
}

TEST(QevpatchCli, WriteFailuresAreReported) {
  Files f(kDigits, PatchBuilder().Literal(9000, "far").bytes());
  const RunResult full = f.Qevpatch({"-q", "/dev/full", "{P}"});
  EXPECT_EQ("Write Failed\n", full.out);
  EXPECT_EQ(1, full.status);

  // Past the file size limit the write fails; the process is not killed.
  const RunResult limited = f.Qevpatch(
      {"-q", "{T}", "{P}"}, {"/dev/null", 4096, std::nullopt, std::nullopt});
  EXPECT_EQ(0, limited.signal);
  EXPECT_EQ("Write Failed\n", limited.out);
  EXPECT_EQ(1, limited.status);
  EXPECT_EQ(kDigits, ReadFile(f.target));
}

// A loop device over `backing`, attached for its lifetime. path() is empty
// where none can be had (not root, no loop driver).
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& backing) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 10 && control >= 0 && file >= 0 && fd_ < 0; ++attempt) {
      const int n = ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) break;
      const std::string path = "/dev/loop" + std::to_string(n);
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) break;
      if (ioctl(fd, LOOP_SET_FD, file) == 0) {
        fd_ = fd;
        path_ = path;
      } else {
        close(fd);
      }
    }
    if (file >= 0) close(file);
    if (control >= 0) close(control);
  }
  ~LoopDevice() {
    if (fd_ < 0) return;
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  // The device's first `size` bytes, as a reader of the device sees them.
  std::string Read(std::size_t size) const {
    std::string bytes(size, '\0');
    const ssize_t n = pread(fd_, bytes.data(), size, 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A block device cannot grow: a record past its end refuses a patch file
// before anything is written, and a piped patch before that record.
TEST(QevpatchCli, BlockDeviceIsNotWrittenPastItsEnd) {
  constexpr std::uint32_t kSize = 1u << 20;
  TempDir dir;
  std::string before(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) before[i] = kDigits[i % kDigits.size()];
  WriteFile(dir.Path("backing"), before);
  LoopDevice device(dir.Path("backing"));
  if (device.path().empty()) GTEST_SKIP() << "no loop device here (needs root and the loop driver)";
  struct Case {
    const char* name;
    PatchBuilder patch;
    bool from_pipe;
    std::string want_out;
    int want_status;
    bool first_record_lands;  // else the device stays as it was
  };
  const Case kCases[] = {
      {"records at 0 and past the end", PatchBuilder().Literal(0, "AB").Literal(kSize + 10, "far"),
       false, "Write Failed\n", 1, false},
      {"a record across the end", PatchBuilder().Literal(0, "AB").Literal(kSize - 1, "yz"), false,
       "Write Failed\n", 1, false},
      {"from a pipe: applied up to the record past the end",
       PatchBuilder().Literal(0, "AB").Literal(kSize - 1, "yz"), true, "Write Failed\n", 1, true},
      {"records up to the end", PatchBuilder().Literal(0, "AB").Literal(kSize - 2, "yz"), false, "",
       0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string patch = dir.Path("patch.qev");
    WriteFile(patch, c.patch.bytes());
    {
      const int fd = open(device.path().c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(kSize), pwrite(fd, before.data(), kSize, 0));
      close(fd);
    }
    const RunResult r =
        c.from_pipe ? qev_test::Run({"/bin/sh", "-c", "cat \"$1\" | \"$0\" -q \"$2\" /dev/stdin",
                                     QEVPATCH_PATH, patch, device.path()})
                    : qev_test::Run({QEVPATCH_PATH, "-q", device.path(), patch});
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ(c.want_status, r.status);
    std::string want = before;
    if (c.first_record_lands) want.replace(0, 2, "AB");
    if (c.want_status == 0) want.replace(kSize - 2, 2, "yz");
    EXPECT_TRUE(device.Read(kSize + 4096) == want);
  }
}

#endif  // !_WIN32

TEST(QevpatchCli, RandomPatchesMatchTheModel) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 engine(seed);
    auto rng = [&] { return static_cast<std::uint32_t>(engine()); };
    std::string original(rng() % 200, '\0');
    for (char& ch : original) ch = static_cast<char>(rng());
    PatchBuilder patch;
    PatchBuilder list = PatchBuilder::List();
    for (unsigned r = rng() % 20; r > 0; --r) {
      const std::uint32_t offset = rng() % 300;
      if (rng() % 3 == 0) {
        const auto value = static_cast<std::uint8_t>(rng());
        const auto count = static_cast<std::uint8_t>(rng());
        patch.Fill(offset, value, count);
        list.Fill(offset, value, count);
      } else {
        const std::string bytes(1 + rng() % 60, static_cast<char>(rng()));
        patch.Literal(offset, bytes);
        list.Literal(offset, bytes);
      }
    }
    Files f(original, patch.bytes());
    const RunResult r = f.Qevpatch({"-q", "{T}", "{P}"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(qev_test::ModelApply(original, list.bytes()).target, ReadFile(f.target));
  }
}

}  // namespace
