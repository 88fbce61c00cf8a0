// Faults from outside the program, injected while the real QEVpatch runs: a
// full disk, a file size limit, files changed by another process at the worst
// moment, patches that cannot be read; and qevtool interrupted by a signal.
// Each run must end with its message and status, never with a signal, and a
// refused patch must leave the target as it was, byte for byte.
//
// Changes "by another process" are made deterministic by tracing QEVpatch's
// system calls: the test stops it right after the call that matters (the
// open or close of a file, the mapping of a file) and makes the change then.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/patch_builder.h"
#include "support/record_model.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using qev_test::Collect;
using qev_test::ExecChild;
using qev_test::PatchBuilder;
using qev_test::ReadFile;
using qev_test::SetUpChild;
using qev_test::TempDir;
using qev_test::WriteFile;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A system call that QEVpatch just returned from.
struct Syscall {
  pid_t pid;
  std::uint64_t nr;
  std::array<std::uint64_t, 6> args;
  std::int64_t result;
};

struct MemoryLimit {
  bool address_space;  // RLIMIT_AS, else RLIMIT_DATA
  rlim_t bytes;
};

struct Launch {
  explicit Launch(std::vector<std::string> words = {}) : argv(std::move(words)) {}

  std::vector<std::string> argv;
  std::optional<std::string> stdin_bytes;  // fed through a pipe, in pieces
  std::optional<rlim_t> file_size_limit;   // RLIMIT_FSIZE in bytes
  std::optional<MemoryLimit> memory_limit;
  std::optional<uid_t> run_as;             // drop to this user before exec
  std::optional<rlim_t> process_limit;     // RLIMIT_NPROC, set after run_as
  // When set, QEVpatch is killed if it runs longer, so that a hang fails the
  // test instead of stalling it.
  std::optional<std::chrono::seconds> time_limit;
  // When set, QEVpatch is traced and this sees every system call it makes,
  // after the call and before QEVpatch goes on.
  std::function<void(const Syscall&)> after_syscall;
  // Traces every thread the program starts, not only its first.
  bool follow_threads = false;
};

using Outcome = qev_test::RunResult;

// Writes `bytes` to `fd` and closes it; returns how many bytes got through
// before the reader went away.
std::size_t Feed(int fd, const std::string& bytes) {
  // Odd-sized pieces, so that reads come back short and records straddle
  // the reader's buffer.
  constexpr std::size_t kPiece = 4093;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, std::min(kPiece, bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader is gone
    at += static_cast<std::size_t>(n);
  }
  close(fd);
  return at;
}

// Feeds `bytes` into the named pipe `path` once a reader has opened it; see
// Feed. Gives up after a few seconds without a reader, where a blocking open
// would wait forever.
std::size_t FeedNamedPipe(const std::string& path, const std::string& bytes) {
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0) return 0;
  return Feed(fd, bytes);
}

// Kills `pid` once `limit` has passed, unless stopped first.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::optional<std::chrono::seconds> limit) {
    if (!limit) return;
    thread_ = std::thread([this, pid, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_.wait_for(lock, *limit, [this] { return stopped_; })) kill(pid, SIGKILL);
    });
  }
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::thread thread_;
};

// Follows a traced child to its end, reporting each system call exit; with
// `threads`, those of every thread it starts too.
int Trace(pid_t pid, const std::function<void(const Syscall&)>& after_syscall,
          bool threads) {
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);  // the child's own SIGSTOP before exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL |
             (threads ? PTRACE_O_TRACECLONE : 0));
  ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
  std::map<pid_t, Syscall> calls;  // each thread's call under way
  calls[pid] = {pid, 0, {}, 0};
  for (;;) {
    const pid_t tid =
        waitpid(threads ? -1 : pid, &wstatus, threads ? __WALL : 0);
    if (tid < 0) return wstatus;
    if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) {
      if (tid == pid) return wstatus;
      calls.erase(tid);
      continue;
    }
    const int sig = WSTOPSIG(wstatus);
    long inject = 0;
    const bool known = calls.count(tid) != 0;
    Syscall& call = calls[tid];
    call.pid = tid;
    if (!known && sig == SIGSTOP) {
      // A new thread's first stop, not a signal for it.
    } else if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info;
      std::memset(&info, 0, sizeof info);
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        call.nr = info.entry.nr;
        for (std::size_t k = 0; k < 6; ++k) call.args[k] = info.entry.args[k];
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        call.result = info.exit.rval;
        after_syscall(call);
      }
    } else if (sig != SIGTRAP) {
      inject = sig;  // the child's own signals, SIGBUS among them, go through
    }
    ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(inject));
  }
}

Outcome Start(const Launch& launch) {
  TempDir scratch;
  const std::string out_path = scratch.Path("stdout");
  const std::string err_path = scratch.Path("stderr");
  int feed[2] = {-1, -1};
  if (launch.stdin_bytes && pipe2(feed, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    auto memory = [&](bool address_space) -> std::optional<rlim_t> {
      if (launch.memory_limit && launch.memory_limit->address_space == address_space) {
        return launch.memory_limit->bytes;
      }
      return std::nullopt;
    };
    SetUpChild(launch.stdin_bytes ? dup(feed[0]) : open("/dev/null", O_RDONLY), out_path,
               err_path, launch.file_size_limit, memory(true), memory(false),
               launch.run_as);
    if (launch.process_limit) {
      const rlimit l{*launch.process_limit, *launch.process_limit};
      if (setrlimit(RLIMIT_NPROC, &l) != 0) _exit(126);
      // The leak check at the end of a sanitizer build needs a thread.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    }
    if (launch.after_syscall) {
      // A sanitizer build's leak check cannot run under a tracer and would
      // fail every traced run at its end.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
    }
    ExecChild(launch.argv);
  }
  std::thread feeder;
  if (launch.stdin_bytes) {
    close(feed[0]);
    feeder = std::thread(Feed, feed[1], *launch.stdin_bytes);
  }
  Watchdog watchdog(pid, launch.time_limit);
  int wstatus = 0;
  if (launch.after_syscall) {
    wstatus = Trace(pid, launch.after_syscall, launch.follow_threads);
  } else {
    waitpid(pid, &wstatus, 0);
  }
  watchdog.Stop();
  if (feeder.joinable()) feeder.join();
  return Collect(wstatus, out_path, err_path);
}

bool Failed(std::int64_t result) { return result < 0 && result > -4096; }

// The text at `address` in the traced process.
std::string StringAt(pid_t pid, std::uint64_t address) {
  std::string out;
  for (;;) {
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address), nullptr);
    if (errno != 0) return out;
    char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    for (char c : bytes) {
      if (c == '\0') return out;
      out.push_back(c);
    }
    address += sizeof word;
  }
}

// What the traced process's descriptor `fd` refers to.
std::string FdTarget(pid_t pid, std::uint64_t fd) {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd)), ec);
  return ec ? "" : link.string();
}

// Runs `action` once, right after QEVpatch's first successful open of `path`
// as it was named on its command line.
std::function<void(const Syscall&)> AfterFirstOpen(const std::string& path,
                                                   std::function<void()> action) {
  auto done = std::make_shared<bool>(false);
  return [=](const Syscall& call) {
    if (*done || call.nr != SYS_openat || Failed(call.result)) return;
    if (StringAt(call.pid, call.args[1]) != path) return;
    *done = true;
    action();
  };
}

// Runs `action` once, right after QEVpatch closed the descriptor that its
// first open of `path` gave it.
std::function<void(const Syscall&)> AfterClosing(const std::string& path,
                                                 std::function<void()> action) {
  auto fd = std::make_shared<std::int64_t>(-1);
  auto done = std::make_shared<bool>(false);
  return [=](const Syscall& call) {
    if (*done || Failed(call.result)) return;
    if (call.nr == SYS_openat && *fd < 0 && StringAt(call.pid, call.args[1]) == path) {
      *fd = call.result;
    } else if (call.nr == SYS_close && *fd >= 0 &&
               static_cast<std::int64_t>(call.args[0]) == *fd) {
      *done = true;
      action();
    }
  };
}

// Runs `action` once, right after QEVpatch mapped the file `path` shared
// (`writable`: for writing too).
std::function<void(const Syscall&)> AfterMapping(const std::string& path, bool writable,
                                                 std::function<void()> action) {
  auto done = std::make_shared<bool>(false);
  const std::string canonical = std::filesystem::canonical(path).string();
  return [=](const Syscall& call) {
    if (*done || call.nr != SYS_mmap || Failed(call.result)) return;
    const bool shared = (call.args[3] & MAP_SHARED) != 0;
    const bool writes = (call.args[2] & PROT_WRITE) != 0;
    if (!shared || writes != writable) return;
    if (FdTarget(call.pid, call.args[4]) != canonical) return;
    *done = true;
    action();
  };
}

bool CanTrace() {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t word = static_cast<std::uint32_t>(engine());
    std::memcpy(&out[i], &word, std::min<std::size_t>(4, n - i));
  }
  return out;
}

// Literal records of `record_size` bytes that write `bytes` at `offset`
// onwards, in ascending order.
void AddLiterals(PatchBuilder* patch, std::uint32_t offset, const std::string& bytes,
                 std::size_t record_size = 255) {
  for (std::size_t at = 0; at < bytes.size(); at += record_size) {
    patch->Literal(offset + static_cast<std::uint32_t>(at), bytes.substr(at, record_size));
  }
}

// Random literal and fill records at offsets below `span` until `patch` holds
// `size` bytes; `list` gets the same records (a list without a header).
void AddRandomRecords(std::size_t size, std::uint32_t span, unsigned seed, PatchBuilder* patch,
                      PatchBuilder* list) {
  std::mt19937 engine(seed);  // 32-bit results
  while (patch->bytes().size() < size) {
    const auto offset = static_cast<std::uint32_t>(engine() % span);
    if (engine() % 4 == 0) {
      const auto value = static_cast<std::uint8_t>(engine());
      const auto count = static_cast<std::uint8_t>(engine());
      patch->Fill(offset, value, count);
      list->Fill(offset, value, count);
    } else {
      const std::size_t bytes_size = 1 + engine() % 255;
      const std::string bytes = RandomBytes(bytes_size, static_cast<unsigned>(engine()));
      patch->Literal(offset, bytes);
      list->Literal(offset, bytes);
    }
  }
}

std::string Flipped(const std::string& bytes) {
  std::string out = bytes;
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

// True when `after` has the size of `before` and every byte of it is either
// the old one or the one the patch writes there: a write that stopped part
// way, never garbage.
bool OldOrNew(const std::string& after, const std::string& before, const std::string& patched) {
  if (after.size() != before.size() || patched.size() < before.size()) return false;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i] && after[i] != patched[i]) return false;
  }
  return true;
}

struct Files {
  TempDir dir;
  std::string target = dir.Path("target");
  std::string patch = dir.Path("patch.qev");
};

// A tmpfs of a few pages (or a ramfs, which has no size), mounted for the
// test's lifetime.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size, const char* type = "tmpfs") : path_(dir_.Path("disk")) {
    std::filesystem::create_directory(path_);
    const std::string options = size != nullptr ? std::string("size=") + size : "";
    mounted_ = mount("qev-test", path_.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::uint64_t FreeBlocks() const {
    struct statvfs st;
    return statvfs(path_.c_str(), &st) == 0 ? st.f_bfree : 0;
  }

 private:
  TempDir dir_;
  std::string path_;
  bool mounted_ = false;
};

TEST(FaultFullDisk, WriteFailedAndARefusedGrowthChangesNothing) {
  SmallDisk disk("256k");
  if (!disk.mounted()) {
    // No mounting here: a device that is always full is the next best thing.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "neither a tmpfs nor /dev/full";
    Files f;
    WriteFile(f.patch, PatchBuilder().Literal(4096, "far").bytes());
    const Outcome r = Start(Launch({QEVPATCH_PATH, "-q", "/dev/full", f.patch}));
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("Write Failed\n", r.out);
    EXPECT_EQ(1, r.status);
    std::printf("cannot mount a tmpfs here: checked /dev/full only\n");
    return;
  }
  struct Case {
    const char* name;
    std::string before;    // the target's bytes on the small disk
    std::size_t holes_to;  // lengthened to this size with holes first, if larger
    std::uint32_t offset;  // where the patch writes `bytes` (ascending literals)
    std::size_t count;
    bool from_pipe;
    bool unchanged;  // refused before the first byte; else part-written
    std::uint32_t stride = 0;  // unchanged cases: one 255-byte record per stride
  };
  const Case kCases[] = {
      // The pages the growth writes are reserved before writing, and given
      // back when refused: as one run, or page by page until the disk is full.
      {"mapped growth past the free space", RandomBytes(64 << 10, 1), 0, 1 << 20, 300 << 10, false,
       true},
      {"scattered growth past the free space", RandomBytes(64 << 10, 1), 0, 1 << 20, 100 * 255,
       false, true, 64 << 10},
      // Filling holes needs pages the disk no longer has: a bus error while
      // the mapping is written.
      {"mapped writes into holes", RandomBytes(16 << 10, 2), kMiB, 0, kMiB, false, false},
      {"positioned writes from a pipe patch", RandomBytes(16 << 10, 3), 0, 16 << 10, kMiB, true,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f;
    const std::string target = disk.Path("target");
    WriteFile(target, c.before);
    if (c.holes_to > c.before.size()) {
      ASSERT_EQ(0, truncate(target.c_str(), static_cast<off_t>(c.holes_to)));
    }
    const std::string before = ReadFile(target);
    const std::string bytes = RandomBytes(c.count, 7);
    PatchBuilder patch;
    if (c.stride == 0) {
      AddLiterals(&patch, c.offset, bytes);
    } else {
      for (std::size_t at = 0; at < bytes.size(); at += 255) {
        patch.Literal(c.offset + static_cast<std::uint32_t>(at / 255) * c.stride,
                      bytes.substr(at, 255));
      }
    }
    WriteFile(f.patch, patch.bytes());

    Launch launch({QEVPATCH_PATH, "-q", target, c.from_pipe ? "/dev/stdin" : f.patch});
    if (c.from_pipe) launch.stdin_bytes = patch.bytes();
    const std::uint64_t free_before = disk.FreeBlocks();
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("Write Failed\n", r.out);
    EXPECT_EQ(1, r.status);
    const std::string after = ReadFile(target);
    if (c.unchanged) {
      EXPECT_TRUE(after == before) << "size " << after.size() << " was " << before.size();
      EXPECT_EQ(free_before, disk.FreeBlocks());
    } else {
      std::string patched = before;
      if (patched.size() < c.offset + c.count) patched.resize(c.offset + c.count, '\0');
      patched.replace(c.offset, c.count, bytes);
      // A pipe patch lengthens the target as it goes, as far as the disk
      // allowed; compare the part that was there before and what followed.
      const std::string kept = after.substr(0, std::min(after.size(), before.size()));
      EXPECT_TRUE(OldOrNew(kept, before.substr(0, kept.size()), patched));
      EXPECT_TRUE(after.size() >= before.size() && after.size() <= patched.size());
      if (after.size() > before.size()) {
        EXPECT_TRUE(after.substr(before.size()) ==
                    patched.substr(before.size(), after.size() - before.size()));
      }
    }
    std::filesystem::remove(target);
  }
}

// Only the pages a record writes take space, so a record far past the end
// of a file fits on a disk of a few pages. A ramfs cannot reserve at all: the
// file is only lengthened, and the gap costs no memory (glibc's emulation of
// posix_fallocate there writes every page).
TEST(FaultFullDisk, FarGrowthNeedsOnlyThePagesItWrites) {
  struct Case {
    const char* name;
    const char* type;
    const char* size;
    std::uint32_t offset;
  };
  const Case kCases[] = {
      {"a tmpfs of 256 KiB", "tmpfs", "256k", 0x7FFFFF00u},
      {"a ramfs", "ramfs", nullptr, 256u << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(c.size, c.type);
    if (!disk.mounted()) {
      std::printf("cannot mount a %s here: skipped\n", c.type);
      continue;
    }
    Files f;
    const std::string target = disk.Path("target");
    WriteFile(target, "");
    WriteFile(f.patch, PatchBuilder().Literal(c.offset, "last").bytes());
    const Outcome r = Start(Launch({QEVPATCH_PATH, "-q", target, f.patch}));
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0, r.status);
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(off_t{c.offset} + 4, st.st_size);
    EXPECT_LE(st.st_blocks * 512, 64 << 10);
    const int fd = open(target.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char got[8] = {};
    EXPECT_EQ(5, pread(fd, got, sizeof got, off_t{c.offset} - 1));
    EXPECT_EQ(std::string("\0last", 5), std::string(got, 5));
    close(fd);
  }
}

#ifdef QEVTOOL_PATH
TEST(FaultFullDisk, QevtoolApplyLeavesNoOutputBehind) {
  SmallDisk disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  Files f;
  const std::string original = RandomBytes(512 << 10, 4);
  WriteFile(f.target, original);
  PatchBuilder patch;
  AddLiterals(&patch, 0, std::string(1000, 'x'));
  WriteFile(f.patch, patch.bytes());
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // OUTPUT's bytes before, if any
  };
  const Case kCases[] = {
      {"new output", std::nullopt},
      {"replacing an output with -f", std::string("old output")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string output = disk.Path("out.bin");
    std::vector<std::string> argv = {QEVTOOL_PATH, "apply", "-o", output};
    if (c.existing) {
      WriteFile(output, *c.existing);
      argv.push_back("-f");
    }
    argv.push_back(f.target);
    argv.push_back(f.patch);
    const Outcome r = Start(Launch(argv));
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(2, r.status);
    EXPECT_NE("", r.err);
    EXPECT_EQ(original, ReadFile(f.target));
    if (c.existing) {
      EXPECT_EQ(*c.existing, ReadFile(output));
    } else {
      EXPECT_FALSE(std::filesystem::exists(output));
    }
    // No temporary file is left to fill the disk.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(disk.Path(""))) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(c.existing ? 1u : 0u, entries);
    std::filesystem::remove(output);
  }
}
#endif  // QEVTOOL_PATH

TEST(FaultFileSizeLimit, GrowingALargeTargetStopsAtTheLimit) {
  const std::string before = RandomBytes(4 * kMiB, 5);
  const rlim_t limit = 8 * kMiB;
  // Ascending records from the old end to 1 MiB past the limit.
  const std::string bytes = RandomBytes(5 * kMiB, 6);
  PatchBuilder patch;
  AddLiterals(&patch, static_cast<std::uint32_t>(before.size()), bytes);
  const std::string patched = before + bytes;

  // A regular patch is checked first and the growth reserved at once: the
  // limit refuses it before a byte is written.
  {
    Files f;
    WriteFile(f.target, before);
    WriteFile(f.patch, patch.bytes());
    Launch launch({QEVPATCH_PATH, "-q", f.target, f.patch});
    launch.file_size_limit = limit;
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("Write Failed\n", r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(ReadFile(f.target) == before);
  }
  // A patch from a pipe is applied as it comes: every record up to the limit
  // lands, then the write past it fails.
  {
    Files f;
    WriteFile(f.target, before);
    Launch launch({QEVPATCH_PATH, "-q", f.target, "/dev/stdin"});
    launch.stdin_bytes = patch.bytes();
    launch.file_size_limit = limit;
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("Write Failed\n", r.out);
    EXPECT_EQ(1, r.status);
    const std::string after = ReadFile(f.target);
    EXPECT_EQ(limit, after.size());
    EXPECT_TRUE(after == patched.substr(0, limit));
  }
}

TEST(FaultConcurrent, TargetTruncatedWhileMappedEndsInWriteFailed) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  const std::string before = RandomBytes(4 * kMiB, 8);
  const std::string patched = Flipped(before);
  // Inside the second quarter: with the copy split between threads by
  // quarters of the target, one part is whole, one cut and two find nothing.
  const std::size_t cut = 3 * kMiB / 2;
  struct Case {
    const char* name;
    std::size_t record_size;
  };
  const Case kCases[] = {
      {"long records, one copying thread", 255},
      {"many short records, copied by several threads", 32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f;
    PatchBuilder patch;
    AddLiterals(&patch, 0, patched, c.record_size);
    WriteFile(f.target, before);
    WriteFile(f.patch, patch.bytes());
    Launch launch({QEVPATCH_PATH, "-q", f.target, f.patch});
    // Another process cuts the target short once it is mapped: writing the
    // pages past the new end raises SIGBUS.
    launch.after_syscall = AfterMapping(f.target, true, [&] {
      ASSERT_EQ(0, truncate(f.target.c_str(), static_cast<off_t>(cut)));
    });
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("Write Failed\n", r.out);
    EXPECT_EQ(1, r.status);
    // Records apply in order, so every record before the cut has landed; the
    // one across it may have been stopped part way.
    const std::string after = ReadFile(f.target);
    ASSERT_EQ(cut, after.size());
    const std::size_t crossing = cut / c.record_size * c.record_size;
    EXPECT_TRUE(after.compare(0, crossing, patched, 0, crossing) == 0);
    EXPECT_TRUE(OldOrNew(after.substr(crossing), before.substr(crossing, cut - crossing),
                         patched.substr(crossing)));
  }
}

TEST(FaultConcurrent, PatchTruncatedWhileMappedIsRefusedUnwritten) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  Files f;
  const std::string before = RandomBytes(kMiB, 9);
  PatchBuilder patch;
  AddLiterals(&patch, 0, Flipped(before));
  WriteFile(f.target, before);
  WriteFile(f.patch, patch.bytes());
  Launch launch({QEVPATCH_PATH, "-q", f.target, f.patch});
  // The patch loses all but its first page after it is mapped, before the
  // list is checked: reading the rest raises SIGBUS.
  launch.after_syscall = AfterMapping(f.patch, false, [&] {
    ASSERT_EQ(0, truncate(f.patch.c_str(), 4096));
  });
  const Outcome r = Start(launch);
  EXPECT_EQ(0, r.signal);
  EXPECT_EQ("Read Failed\n", r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(ReadFile(f.target) == before);
}

// Runs `action` once, right after QEVpatch's first system call `nr` that
// failed.
std::function<void(const Syscall&)> AfterFirstFailed(std::uint64_t nr,
                                                     std::function<void()> action) {
  auto done = std::make_shared<bool>(false);
  return [=](const Syscall& call) {
    if (*done || call.nr != nr || !Failed(call.result)) return;
    *done = true;
    action();
  };
}

// Another writer lengthens the target while QEVpatch finds it cannot grow it:
// refusing the patch must keep what that writer added.
TEST(FaultConcurrent, RefusedGrowthKeepsWhatAnotherWriterAdded) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  SmallDisk disk("256k");
  struct Case {
    const char* name;
    bool on_small_disk;                     // else a file size limit refuses
    std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE in bytes
    std::size_t other_at;                   // where the other writer writes
  };
  const Case kCases[] = {
      {"full disk, an append", true, std::nullopt, 64 << 10},
      {"full disk, a write past the end", true, std::nullopt, 96 << 10},
      {"file size limit, an append", false, kMiB, 64 << 10},
  };
  const std::string before = RandomBytes(64 << 10, 12);
  const std::string other = RandomBytes(4096, 13);
  PatchBuilder patch;
  AddLiterals(&patch, 1 << 20, RandomBytes(300 << 10, 14));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.on_small_disk && !disk.mounted()) {
      std::printf("cannot mount a tmpfs here: skipped %s\n", c.name);
      continue;
    }
    Files f;
    const std::string target = c.on_small_disk ? disk.Path("target") : f.target;
    WriteFile(target, before);
    WriteFile(f.patch, patch.bytes());
    Launch launch({QEVPATCH_PATH, "-q", target, f.patch});
    launch.file_size_limit = c.file_size_limit;
    launch.after_syscall = AfterFirstFailed(SYS_fallocate, [&] {
      const int fd = open(target.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(static_cast<ssize_t>(other.size()),
                pwrite(fd, other.data(), other.size(), static_cast<off_t>(c.other_at)));
      close(fd);
    });
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("Write Failed\n", r.out);
    EXPECT_EQ(1, r.status);
    std::string want = before;
    want.resize(c.other_at, '\0');
    want += other;
    EXPECT_TRUE(ReadFile(target) == want) << "size " << ReadFile(target).size();
    std::filesystem::remove(target);
  }
}

// Each file is opened once. Whatever happens to its name afterwards, the file
// opened is the one patched and the one applied.
TEST(FaultConcurrent, NamesChangedAfterTheOpenLeaveTheOpenedFilesInUse) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  const std::string kDigits = "0123456789";
  const std::string patch_bytes = PatchBuilder().Literal(0, "AB").bytes();
  struct Case {
    const char* name;
    bool patch_renamed;  // the patch's name changes, else the target's
    std::function<void(const Files&)> replace;
    std::optional<std::string> want_at_name;  // what the name holds after, if a file
  };
  const Case kCases[] = {
      {"target removed", false, [](const Files& f) { std::filesystem::remove(f.target); },
       std::nullopt},
      {"target replaced by a directory", false,
       [](const Files& f) {
         std::filesystem::remove(f.target);
         std::filesystem::create_directory(f.target);
       },
       std::nullopt},
      {"target replaced by another file", false,
       [](const Files& f) {
         WriteFile(f.dir.Path("other"), "abcdefgh");
         std::filesystem::rename(f.dir.Path("other"), f.target);
       },
       std::string("abcdefgh")},
      {"target replaced by a link to the patch", false,
       [](const Files& f) {
         std::filesystem::remove(f.target);
         std::filesystem::create_symlink(f.patch, f.target);
       },
       patch_bytes},
      {"patch replaced by another patch", true,
       [](const Files& f) {
         WriteFile(f.dir.Path("other"), PatchBuilder().Literal(0, "CD").bytes());
         std::filesystem::rename(f.dir.Path("other"), f.patch);
       },
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f;
    WriteFile(f.target, kDigits);
    WriteFile(f.patch, patch_bytes);
    // The opened files, reachable after their names are taken away.
    ASSERT_EQ(0, link(f.target.c_str(), f.dir.Path("opened-target").c_str()));
    ASSERT_EQ(0, link(f.patch.c_str(), f.dir.Path("opened-patch").c_str()));
    Launch launch({QEVPATCH_PATH, "-q", f.target, f.patch});
    launch.after_syscall =
        AfterFirstOpen(c.patch_renamed ? f.patch : f.target, [&] { c.replace(f); });
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("AB23456789", ReadFile(f.dir.Path("opened-target")));
    EXPECT_EQ(patch_bytes, ReadFile(f.dir.Path("opened-patch")));
    if (c.want_at_name) {
      EXPECT_EQ(*c.want_at_name, ReadFile(f.target));
    }
  }
}

TEST(FaultUnreadablePatch, RefusedWithoutTouchingTheTarget) {
  const std::string kBanner = "\nQEVpatch Version 1.0 / Build 990704\n";
  const std::string kNoPatch = "This is *NO* QEV-Patchfile...\n";
  struct Case {
    const char* name;
    std::string patch;  // "{D}": a directory; "{U}": a file it may not read
    bool quiet;
    std::string want_start;
    std::string want_end;
  };
  const Case kCases[] = {
      // Opening a directory for reading works; reading it fails (EISDIR),
      // so no magic is found.
      {"a directory", "{D}", false, kBanner, kNoPatch},
      {"a directory, quiet", "{D}", true, kNoPatch, kNoPatch},
      // Opens, but every read fails (EIO).
      {"a file whose reads fail", "/proc/self/mem", true, kNoPatch, kNoPatch},
      // The open refuses it: silent.
      {"a file without read permission", "{U}", true, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Files f;
    const std::string before = "0123456789";
    WriteFile(f.target, before);
    std::string patch = c.patch;
    Launch launch({QEVPATCH_PATH});
    if (patch == "{D}") {
      patch = f.dir.Path("dir.qev");
      std::filesystem::create_directory(patch);
    } else if (patch == "{U}") {
      patch = f.patch;
      WriteFile(patch, PatchBuilder().Literal(0, "AB").bytes());
      ASSERT_EQ(0, chmod(patch.c_str(), 0));
      if (geteuid() == 0) {
        // Root reads any file: run as an ordinary user that may write the
        // target but not read the patch.
        launch.run_as = 65534;
        launch.argv[0] = qev_test::ProgramForAnyUser(f.dir, QEVPATCH_PATH);
        ASSERT_EQ(0, chmod(f.target.c_str(), 0666));
      }
    }
    if (c.quiet) launch.argv.push_back("-q");
    launch.argv.push_back(f.target);
    launch.argv.push_back(patch);
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.want_start, r.out.substr(0, c.want_start.size()));
    EXPECT_TRUE(r.out.size() >= c.want_end.size() &&
                r.out.compare(r.out.size() - c.want_end.size(), std::string::npos,
                              c.want_end) == 0)
        << r.out;
    EXPECT_EQ(before, ReadFile(f.target));
  }
}

// How a patch read from a pipe may end: what follows its records, and what
// QEVpatch says then. Faults are met only after every record before them has
// been applied, and what came before stays.
struct PipeEnding {
  const char* name;
  std::string tail;
  std::string want_out;
  int want_status;
};

std::vector<PipeEnding> PipeEndings() {
  return {
      {"sound", "", "", 0},
      {"negative Offset at the end", PatchBuilder::List().Literal(0x80000000u, "x").bytes(),
       "Seek Failed\n", 1},
      {"cut at the end", qev_test::Le32(5) + "\x09" "abc", "Patch File Truncated\n", 1},
  };
}

TEST(FaultPipePatch, LongPatchIsAppliedInOnePassInShortReads) {
  // Several times the reader's buffer, arriving in odd-sized pieces, so that
  // records are split across reads.
  const std::string before = RandomBytes(64 << 10, 10);
  PatchBuilder patch;
  PatchBuilder list = PatchBuilder::List();
  AddRandomRecords(3 * kMiB, 256 << 10, 11, &patch, &list);
  for (const PipeEnding& c : PipeEndings()) {
    SCOPED_TRACE(c.name);
    Files f;
    WriteFile(f.target, before);
    Launch launch({QEVPATCH_PATH, "-q", f.target, "/dev/stdin"});
    launch.stdin_bytes = patch.bytes() + c.tail;
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_TRUE(ReadFile(f.target) == qev_test::ModelApply(before, list.bytes()).target);
  }
}

// A named pipe is opened once and read to its end. Were it opened, closed and
// opened again, the close would leave the writer without a reader: its next
// write fails (or SIGPIPE kills it), and the second open finds what is left of
// the stream, or waits forever for a writer that is gone.
TEST(FaultPipePatch, NamedPipeIsReadWholeFromItsOnlyWriter) {
  const std::string before = RandomBytes(64 << 10, 12);
  PatchBuilder patch;
  PatchBuilder list = PatchBuilder::List();
  AddRandomRecords(200000, 96 << 10, 13, &patch, &list);
  const bool traced = CanTrace();
  for (const PipeEnding& c : PipeEndings()) {
    SCOPED_TRACE(c.name);
    Files f;
    WriteFile(f.target, before);
    const std::string fifo = f.dir.Path("patch.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string bytes = patch.bytes() + c.tail;
    std::future<std::size_t> fed =
        std::async(std::launch::async, FeedNamedPipe, fifo, bytes);
    Launch launch({QEVPATCH_PATH, "-q", f.target, fifo});
    launch.time_limit = std::chrono::seconds(20);
    if (traced) {
      // Whenever QEVpatch lets go of the pipe, it stays stopped until the
      // writer has given up or finished: the writer has every chance to meet
      // the missing reader.
      launch.after_syscall =
          AfterClosing(fifo, [&] { fed.wait_for(std::chrono::seconds(5)); });
    }
    const Outcome r = Start(launch);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_EQ(bytes.size(), fed.get());
    EXPECT_TRUE(ReadFile(f.target) == qev_test::ModelApply(before, list.bytes()).target);
  }
}

// Whether QEVpatch gets as far as its usage text under `limit`.
bool StartsUnder(const MemoryLimit& limit) {
  Launch launch({QEVPATCH_PATH});
  launch.memory_limit = limit;
  const Outcome r = Start(launch);
  return r.status == 1 && r.out.find("QEVpatch <options>") != std::string::npos;
}

// The least memory limit, to 16 KiB, under which QEVpatch starts at all;
// nullopt when it does not start even under 256 MiB (a sanitizer build
// reserves far more).
std::optional<rlim_t> LeastLimitToStart(bool address_space) {
  constexpr rlim_t kStep = 16 << 10;
  rlim_t high = kStep;
  while (!StartsUnder({address_space, high})) {
    if (high >= rlim_t{256} << 20) return std::nullopt;
    high *= 2;
  }
  rlim_t low = high / 2;  // does not start there, unless high is kStep
  while (high - low > kStep) {
    const rlim_t mid = low + (high - low) / 2;
    (StartsUnder({address_space, mid}) ? high : low) = mid;
  }
  return high;
}

// Short of memory, QEVpatch still applies the whole patch: where a large
// buffer cannot be had it works through a small one, and no allocation ends
// it in an uncaught exception. The limits run from just above the least one
// under which it starts, where hardly anything more can be had, to where
// every buffer fits.
TEST(FaultMemoryLimit, PatchIsAppliedWhateverMemoryIsLeft) {
  const std::string before = RandomBytes(64 << 10, 14);
  PatchBuilder patch;
  PatchBuilder list = PatchBuilder::List();
  AddRandomRecords(200000, 96 << 10, 15, &patch, &list);
  const std::string want = qev_test::ModelApply(before, list.bytes()).target;
  bool tried = false;
  for (const bool address_space : {false, true}) {
    SCOPED_TRACE(address_space ? "RLIMIT_AS" : "RLIMIT_DATA");
    const std::optional<rlim_t> least = LeastLimitToStart(address_space);
    if (!least) continue;
    tried = true;
    for (rlim_t extra = 256 << 10; extra <= 1536 << 10; extra += 256 << 10) {
      for (const bool from_pipe : {true, false}) {
        SCOPED_TRACE(std::to_string(*least + extra) + (from_pipe ? " bytes, from a pipe" : " bytes"));
        Files f;
        WriteFile(f.target, before);
        WriteFile(f.patch, patch.bytes());
        Launch launch({QEVPATCH_PATH, "-q", f.target, from_pipe ? "/dev/stdin" : f.patch});
        if (from_pipe) launch.stdin_bytes = patch.bytes();
        launch.memory_limit = MemoryLimit{address_space, *least + extra};
        const Outcome r = Start(launch);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0, r.status);
        EXPECT_TRUE(ReadFile(f.target) == want);
      }
    }
  }
  if (!tried) GTEST_SKIP() << "QEVpatch does not start under any memory limit tried";
}

#ifdef QEVTOOL_PATH
// Makes the system call the traced process just returned from return
// `value` instead (a negative errno for a failure).
bool SetResult(pid_t pid, std::int64_t value) {
#if defined(__x86_64__)
  user_regs_struct regs;
  iovec io{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) return false;
  regs.rax = static_cast<unsigned long long>(value);
#elif defined(__aarch64__)
  user_pt_regs regs;
  iovec io{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) return false;
  regs.regs[0] = static_cast<std::uint64_t>(value);
#else
  (void)pid;
  (void)value;
  return false;
#endif
  return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
}

bool CanSetResult() {
#if defined(__x86_64__) || defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

bool HasUnnamedFiles(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What a qevtool run did with its output's temporary file in `dir`.
struct TempFileWatch {
  std::string dir;              // where OUTPUT goes, without a trailing slash
  bool refuse_unnamed = false;  // fail O_TMPFILE there, as where it is unknown
  enum class Moment {
    kFirstWrite,
    kLinkedUnderTempName
  } moment = Moment::kFirstWrite;
  int signal = 0;  // sent at `moment`
  std::int64_t out_fd = -1;
  bool named = false;  // a named temporary file was created
  bool sent = false;
};

// True when `path` names an entry of `dir` itself.
bool InDir(const std::string& path, const std::string& dir) {
  const std::string::size_type slash = path.rfind('/');
  return slash != std::string::npos && path.substr(0, slash) == dir;
}

std::function<void(const Syscall&)> SignalAt(std::shared_ptr<TempFileWatch> w) {
  return [w](const Syscall& call) {
    if (w->sent || Failed(call.result)) return;
    switch (call.nr) {
      case SYS_openat: {
        std::string path = StringAt(call.pid, call.args[1]);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const auto flags = static_cast<int>(call.args[2]);
        if ((flags & O_TMPFILE) == O_TMPFILE && path == w->dir) {
          if (w->refuse_unnamed) {
            SetResult(call.pid, -EOPNOTSUPP);
            return;
          }
          w->out_fd = call.result;
        } else if ((flags & O_CREAT) != 0 && InDir(path, w->dir) &&
                   path.find("/.qevtool-") != std::string::npos) {
          w->named = true;
          w->out_fd = call.result;
        }
        return;
      }
      case SYS_write:
      case SYS_pwrite64:
      case SYS_copy_file_range: {
        const std::uint64_t fd =
            call.nr == SYS_copy_file_range ? call.args[2] : call.args[0];
        if (w->moment != TempFileWatch::Moment::kFirstWrite || w->out_fd < 0 ||
            fd != static_cast<std::uint64_t>(w->out_fd) || call.result <= 0) {
          return;
        }
        break;
      }
      case SYS_linkat:
        if (w->moment != TempFileWatch::Moment::kLinkedUnderTempName ||
            StringAt(call.pid, call.args[3]).find("/.qevtool-") ==
                std::string::npos) {
          return;
        }
        break;
      default:
        return;
    }
    w->sent = true;
    kill(call.pid, w->signal);
  };
}

// SIGINT, SIGTERM or SIGHUP while apply or create writes its output: the run
// ends by that signal and its directory holds nothing it did not hold
// before, whether the temporary file was unnamed or, where the file system
// has none, named.
TEST(FaultSignal, InterruptedQevtoolLeavesNothingBehind) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  struct Command {
    const char* name;
    std::vector<std::string> (*argv)(const Files&, const std::string& out);
  };
  const Command kCommands[] = {
      {"apply",
       [](const Files& f, const std::string& out) {
         return std::vector<std::string>{QEVTOOL_PATH, "apply",  "-o",
                                         out,          f.target, f.patch};
       }},
      {"create",
       [](const Files& f, const std::string& out) {
         return std::vector<std::string>{QEVTOOL_PATH, "create", f.target,
                                         f.dir.Path("modified"), out};
       }},
  };
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  for (const Command& command : kCommands) {
    for (const bool named : {false, true}) {
      for (const int sig : kSignals) {
        SCOPED_TRACE(std::string(command.name) +
                     (named ? ", named temporary file, " : ", ") +
                     strsignal(sig));
        Files f;
        const std::string original = RandomBytes(4 * kMiB, 12);
        WriteFile(f.target, original);
        WriteFile(f.dir.Path("modified"), Flipped(original));
        PatchBuilder patch;
        AddLiterals(&patch, 0, std::string(600, 'p'));
        WriteFile(f.patch, patch.bytes());
        const std::string dir =
            std::filesystem::canonical(f.dir.Path("")).string();
        if (!named && !HasUnnamedFiles(dir))
          GTEST_SKIP() << "no O_TMPFILE in " << dir;
        if (named && !CanSetResult())
          GTEST_SKIP() << "cannot change a result here";
        const std::vector<std::string> before = qev_test::DirEntries(dir);

        auto watch = std::make_shared<TempFileWatch>();
        watch->dir = dir;
        watch->refuse_unnamed = named;
        watch->signal = sig;
        Launch launch(command.argv(f, dir + "/out"));
        launch.after_syscall = SignalAt(watch);
        const Outcome r = Start(launch);
        ASSERT_TRUE(watch->sent) << "status " << r.status << ": " << r.err;
        EXPECT_EQ(named, watch->named);
        EXPECT_EQ(sig, r.signal);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, qev_test::DirEntries(dir));
      }
    }
  }
}

// A read of ORIGINAL or MODIFIED that fails partway (every read from 2 MiB
// on), on whichever thread reads it: create names that file and the
// system's reason, exits 2, leaves no patch behind and does not hang, with
// one thread searching or several, with a fingerprint or without.
TEST(FaultRead, CreateRefusesAnInputWhoseReadsFailPartway) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  if (!CanSetResult()) GTEST_SKIP() << "cannot change a result here";
  TempDir dir;
  const std::string original = RandomBytes(6 * kMiB, 21);
  std::string modified = original;
  for (const std::size_t at : {std::size_t{100}, 3 * kMiB, 5 * kMiB})
    modified[at] = static_cast<char>(modified[at] ^ 1);
  const std::string paths[] = {dir.Path("original"), dir.Path("modified")};
  WriteFile(paths[0], original);
  WriteFile(paths[1], modified);
  const std::vector<std::string> before = qev_test::DirEntries(dir.Path(""));
  for (const std::string& failing : paths) {
    for (const char* threads : {"1", "3"}) {
      for (const bool fingerprint : {true, false}) {
        SCOPED_TRACE(failing + ", -j " + threads +
                     (fingerprint ? "" : ", no fingerprint"));
        auto fd = std::make_shared<std::int64_t>(-1);
        auto failed = std::make_shared<int>(0);
        Launch launch({QEVTOOL_PATH, "create", "-j", threads});
        if (!fingerprint) launch.argv.push_back("--no-fingerprint");
        launch.argv.insert(launch.argv.end(),
                           {paths[0], paths[1], dir.Path("out.qev")});
        launch.follow_threads = true;
        launch.time_limit = std::chrono::seconds(60);
        launch.after_syscall = [=](const Syscall& call) {
          if (call.nr == SYS_openat && *fd < 0 && !Failed(call.result) &&
              StringAt(call.pid, call.args[1]) == failing) {
            *fd = call.result;
          } else if (call.nr == SYS_pread64 && *fd >= 0 &&
                     call.args[0] == static_cast<std::uint64_t>(*fd) &&
                     call.args[3] >= 2 * kMiB) {
            ++*failed;
            SetResult(call.pid, -EIO);
          }
        };
        const Outcome r = Start(launch);
        EXPECT_GT(*failed, 0);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(
            "qevtool: " + failing + ": read failed: " + strerror(EIO) + "\n",
            r.err);
        EXPECT_EQ(before, qev_test::DirEntries(dir.Path("")));
      }
    }
  }
}

// A user at the limit of its processes can start no thread: create, asked
// for several, searches on its own thread alone, to the very patch one
// thread gives, rather than wait for workers that never start.
TEST(FaultThreads, CreateWithNoThreadToBeHadSearchesOnOne) {
  // As root every limit on processes is waived: run as an ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user of no processes";
  TempDir dir;
  namespace fs = std::filesystem;
  // Edits every few hundred bytes, so that the search has work for threads.
  const std::string original = RandomBytes(4 * kMiB, 31);
  std::string modified = original;
  for (std::size_t at = 7; at < modified.size(); at += 1 + (at * 2654435761u) % 400)
    modified[at] = static_cast<char>(modified[at] ^ 0x5a);
  WriteFile(dir.Path("original"), original);
  WriteFile(dir.Path("modified"), modified);
  const std::string program = qev_test::ProgramForAnyUser(dir, QEVTOOL_PATH);
  fs::permissions(dir.Path(""), fs::perms::all);
  const Outcome one = Start(Launch({QEVTOOL_PATH, "create", "-q", "-j", "1", dir.Path("original"),
                                    dir.Path("modified"), dir.Path("one.qev")}));
  ASSERT_EQ(0, one.status) << one.err;
  Launch launch({program, "create", "-q", "-j", "4", dir.Path("original"), dir.Path("modified"),
                 dir.Path("four.qev")});
  launch.run_as = 65534;
  launch.process_limit = 1;
  launch.time_limit = std::chrono::seconds(60);
  const Outcome r = Start(launch);
  if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run at a process limit here";
  EXPECT_EQ(0, r.signal) << "hung";
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(ReadFile(dir.Path("four.qev")) == ReadFile(dir.Path("one.qev")));
}

// Another process changes ORIGINAL or MODIFIED while create reads it: cuts
// it short, or rewrites bytes in place behind and ahead of the reads, keeping
// the size and even putting the modification time back. What was read is
// then no one version of the file, and the searching threads and the writer
// read parts of it again: whatever the search made of it, create names the
// file, exits 2 and leaves no PATCH (nor any temporary file) behind, on one
// searching thread or several, with the change at the first read of the
// file's bytes or once the reads are past 4 MiB. A change to another file
// beside the inputs changes nothing.
TEST(FaultConcurrent, CreateRefusesAnInputChangedWhileRead) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  const std::string original = RandomBytes(6 * kMiB, 22);
  std::string modified = original;
  for (const std::size_t at : {std::size_t{5}, 2 * kMiB, 4 * kMiB + 3})
    modified[at] = static_cast<char>(modified[at] ^ 0x40);
  enum class Change { kCut, kRewrite, kRewriteKeepingTimes, kOtherFile };
  struct Case {
    Change change;
    bool in_original;  // ORIGINAL is changed (or read when the other file
                       // is), else MODIFIED
    const char* threads;
    std::uint64_t from;  // the change comes at the first read from here on
  };
  constexpr std::uint64_t kLate = 4 * kMiB;
  const Case kCases[] = {
      {Change::kCut, true, "1", 0},
      {Change::kCut, true, "3", 0},
      {Change::kCut, false, "1", 0},
      {Change::kCut, false, "3", 0},
      {Change::kRewrite, true, "1", 0},
      {Change::kRewrite, true, "3", 0},
      {Change::kRewrite, false, "1", 0},
      {Change::kRewrite, false, "3", 0},
      {Change::kRewrite, true, "1", kLate},
      {Change::kRewrite, true, "3", kLate},
      {Change::kRewrite, false, "1", kLate},
      {Change::kRewrite, false, "3", kLate},
      {Change::kRewriteKeepingTimes, true, "3", 0},
      {Change::kRewriteKeepingTimes, false, "1", kLate},
      {Change::kOtherFile, true, "1", 0},
      {Change::kOtherFile, false, "3", kLate},
  };
  const char* const kNames[] = {"cut short", "rewritten in place",
                                "rewritten in place, times put back",
                                "another file rewritten"};
  for (const Case& c : kCases) {
    const char* role = c.in_original ? "ORIGINAL" : "MODIFIED";
    SCOPED_TRACE(std::string(kNames[static_cast<int>(c.change)]) + ", " +
                 role + " read, -j " + c.threads + ", from byte " +
                 std::to_string(c.from));
    TempDir dir;
    const std::string o = dir.Path("original"), m = dir.Path("modified"),
                      other = dir.Path("other"), out = dir.Path("out.qev");
    WriteFile(o, original);
    WriteFile(m, modified);
    WriteFile(other, original);
    const std::vector<std::string> before = qev_test::DirEntries(dir.Path(""));
    const std::string read_path = c.in_original ? o : m;
    const std::string changed =
        c.change == Change::kOtherFile ? other : read_path;
    Launch launch({QEVTOOL_PATH, "create", "-j", c.threads, o, m, out});
    launch.follow_threads = true;
    launch.time_limit = std::chrono::seconds(60);
    auto fd = std::make_shared<std::int64_t>(-1);
    auto done = std::make_shared<bool>(false);
    // Right after a read at `read_at` returned.
    const auto change = [=](std::uint64_t read_at) {
      if (c.change == Change::kCut) {
        ASSERT_EQ(0, truncate(changed.c_str(),
                              static_cast<off_t>(3 * kMiB + 1000)));
        return;
      }
      struct stat st;
      ASSERT_EQ(0, stat(changed.c_str(), &st));
      const int w = open(changed.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(w, 0);
      // A byte that read has just taken, and one further on.
      for (const std::uint64_t at : {read_at + 100, 5 * kMiB + 7}) {
        char byte = 0;
        EXPECT_EQ(1, pread(w, &byte, 1, static_cast<off_t>(at)));
        byte = static_cast<char>(byte ^ 0x11);
        EXPECT_EQ(1, pwrite(w, &byte, 1, static_cast<off_t>(at)));
      }
      if (c.change == Change::kRewriteKeepingTimes) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        EXPECT_EQ(0, futimens(w, times));
      }
      close(w);
    };
    launch.after_syscall = [=](const Syscall& call) {
      if (call.nr == SYS_openat && *fd < 0 && !Failed(call.result) &&
          StringAt(call.pid, call.args[1]) == read_path) {
        *fd = call.result;
      } else if (call.nr == SYS_pread64 && !*done && *fd >= 0 &&
                 call.args[0] == static_cast<std::uint64_t>(*fd) &&
                 call.args[3] >= c.from) {
        *done = true;
        change(call.args[3]);
      }
    };
    const Outcome r = Start(launch);
    EXPECT_TRUE(*done);
    EXPECT_EQ(0, r.signal);
    if (c.change == Change::kOtherFile) {
      EXPECT_EQ(0, r.status) << r.err;
      const std::string target = dir.Path("target");
      WriteFile(target, original);
      // The fingerprint knows both files, and the records make one of the
      // other.
      const Outcome check = Start(Launch({QEVTOOL_PATH, "check", target, out}));
      EXPECT_EQ(1, check.status);
      EXPECT_NE(std::string::npos, check.out.find("ready to apply")) << check.out;
      EXPECT_EQ(0, Start(Launch({QEVPATCH_PATH, "-q", target, out})).status);
      EXPECT_TRUE(ReadFile(target) == modified);
      EXPECT_EQ(0, Start(Launch({QEVTOOL_PATH, "check", target, out})).status);
      continue;
    }
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("qevtool: " + changed + ": " + role +
                  " changed while it was read; no patch was written: run "
                  "create again once nothing else writes to it\n",
              r.err);
    EXPECT_EQ(before, qev_test::DirEntries(dir.Path("")));
  }
}

// Another process changes TARGET or a patch while apply reads it: rewrites
// TARGET in place as it is copied (a byte the copy has taken and one it has
// yet to take, so that the copy is neither version; the copy goes run of data
// by run of data, the hole between them left out), or rewrites a patch, to
// the same size and records as sound, between its check and its use. With a
// fingerprint or without, even with --ignore-fingerprint, and with the
// modification time put back, apply names the file, exits 2 and leaves no
// OUTPUT (nor any temporary file) behind; where the fingerprint would refuse
// too, the change is what it names. A change to another file beside the
// inputs changes nothing.
TEST(FaultConcurrent, ApplyRefusesAnInputChangedWhileRead) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  const std::string data = RandomBytes(4 * kMiB, 23);
  std::string original(4 * kMiB, '\0');
  for (const std::size_t at : {std::size_t{0}, 3 * kMiB})
    original.replace(at, kMiB, data, at, kMiB);
  // Unlike bytes, so that they are a literal record's, found in the patch.
  const std::string kMade = "pQ7!kx2#", kRewritten = "Rw5?jy3%";
  std::string modified = original;
  modified.replace(3 * kMiB + 100, kMade.size(), kMade);
  TempDir made;
  const std::string o = made.Path("original"), m = made.Path("modified");
  WriteFile(o, original);
  WriteFile(m, modified);
  const std::string with = made.Path("with.qev"),
                    without = made.Path("without.qev");
  ASSERT_EQ(0,
            Start(Launch({QEVTOOL_PATH, "-q", "create", o, m, with})).status);
  ASSERT_EQ(0, Start(Launch({QEVTOOL_PATH, "-q", "create", "--no-fingerprint",
                             o, m, without}))
                   .status);

  enum class Change { kTarget, kPatch, kOtherFile };
  struct Case {
    Change change;
    bool fingerprint;
    bool ignore_fingerprint;
    bool keep_times;  // the modification time is put back after the change
  };
  const Case kCases[] = {
      {Change::kTarget, true, false, false},
      {Change::kTarget, false, false, false},
      {Change::kTarget, true, true, false},
      {Change::kTarget, false, false, true},
      {Change::kPatch, true, false, false},
      {Change::kPatch, false, false, false},
      {Change::kPatch, true, true, false},
      {Change::kPatch, false, false, true},
      {Change::kOtherFile, true, false, false},
      {Change::kOtherFile, false, false, false},
  };
  const char* const kNames[] = {"TARGET rewritten in place",
                                "the patch rewritten in place",
                                "another file rewritten"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(
        std::string(kNames[static_cast<int>(c.change)]) +
        (c.fingerprint ? ", with a fingerprint" : ", without a fingerprint") +
        (c.ignore_fingerprint ? ", --ignore-fingerprint" : "") +
        (c.keep_times ? ", times put back" : ""));
    TempDir dir;
    const std::string target = dir.Path("target"),
                      patch = dir.Path("patch.qev"), other = dir.Path("other"),
                      out = dir.Path("out");
    {
      // As sparse as the file system allows: data, a hole, data.
      const int w =
          open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(w, 0);
      for (const std::size_t at : {std::size_t{0}, 3 * kMiB})
        ASSERT_EQ(
            static_cast<ssize_t>(kMiB),
            pwrite(w, original.data() + at, kMiB, static_cast<off_t>(at)));
      close(w);
    }
    const std::string patch_bytes = ReadFile(c.fingerprint ? with : without);
    const std::size_t made_at = patch_bytes.find(kMade);
    ASSERT_NE(std::string::npos, made_at);
    ASSERT_EQ(std::string::npos, patch_bytes.find(kMade, made_at + 1));
    WriteFile(patch, patch_bytes);
    WriteFile(other, original);
    const std::vector<std::string> before = qev_test::DirEntries(dir.Path(""));
    const std::string changed = c.change == Change::kTarget  ? target
                                : c.change == Change::kPatch ? patch
                                                             : other;
    Launch launch({QEVTOOL_PATH, "apply", "-o", out});
    if (c.ignore_fingerprint) launch.argv.push_back("--ignore-fingerprint");
    launch.argv.insert(launch.argv.end(), {target, patch});
    launch.time_limit = std::chrono::seconds(60);
    auto fd = std::make_shared<std::int64_t>(-1);
    auto done = std::make_shared<bool>(false);
    // Right after the first piece of TARGET is copied: the patch has been
    // checked and is yet to be applied.
    const auto change = [=] {
      struct stat st;
      ASSERT_EQ(0, stat(changed.c_str(), &st));
      const int w = open(changed.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(w, 0);
      if (c.change == Change::kPatch) {
        EXPECT_EQ(static_cast<ssize_t>(kRewritten.size()),
                  pwrite(w, kRewritten.data(), kRewritten.size(),
                         static_cast<off_t>(made_at)));
      } else {
        for (const std::size_t at : {std::size_t{100}, 3 * kMiB + 500}) {
          char byte = static_cast<char>(original[at] ^ 0x11);
          EXPECT_EQ(1, pwrite(w, &byte, 1, static_cast<off_t>(at)));
        }
      }
      if (c.keep_times) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        EXPECT_EQ(0, futimens(w, times));
      }
      close(w);
    };
    launch.after_syscall = [=](const Syscall& call) {
      if (call.nr == SYS_openat && *fd < 0 && !Failed(call.result) &&
          StringAt(call.pid, call.args[1]) == target) {
        *fd = call.result;
      } else if ((call.nr == SYS_copy_file_range || call.nr == SYS_pread64) &&
                 !*done && *fd >= 0 &&
                 call.args[0] == static_cast<std::uint64_t>(*fd) &&
                 call.result > 0) {
        *done = true;
        change();
      }
    };
    const Outcome r = Start(launch);
    EXPECT_TRUE(*done);
    EXPECT_EQ(0, r.signal);
    if (c.change == Change::kOtherFile) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_EQ(
          c.fingerprint,
          r.out.find("every file matched its fingerprint") != std::string::npos)
          << r.out;
      EXPECT_TRUE(ReadFile(out) == modified);
      continue;
    }
    EXPECT_EQ(2, r.status);
    const char* role = c.change == Change::kTarget ? "TARGET" : "PATCH";
    EXPECT_EQ("qevtool: " + changed + ": " + role +
                  " changed while it was read; nothing was written: run apply "
                  "again once nothing else writes to it\n",
              r.err);
    EXPECT_EQ(before, qev_test::DirEntries(dir.Path("")));
  }
}

// With -f the unnamed output gets a temporary name before it is renamed over
// OUTPUT; a signal right then still leaves no such name, and OUTPUT is
// either the old file or the whole new one (here the new: the link is done).
TEST(FaultSignal, InterruptedReplacementLeavesNoTemporaryName) {
  if (!CanTrace()) GTEST_SKIP() << "cannot trace processes here";
  Files f;
  const std::string dir = std::filesystem::canonical(f.dir.Path("")).string();
  if (!HasUnnamedFiles(dir)) GTEST_SKIP() << "no O_TMPFILE in " << dir;
  WriteFile(f.target, "0123456789");
  WriteFile(f.patch, PatchBuilder().Literal(0, "AB").bytes());
  WriteFile(f.dir.Path("out"), "old output");
  const std::vector<std::string> before = qev_test::DirEntries(dir);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto watch = std::make_shared<TempFileWatch>();
    watch->dir = dir;
    watch->moment = TempFileWatch::Moment::kLinkedUnderTempName;
    watch->signal = sig;
    Launch launch(
        {QEVTOOL_PATH, "apply", "-f", "-o", dir + "/out", f.target, f.patch});
    launch.after_syscall = SignalAt(watch);
    const Outcome r = Start(launch);
    ASSERT_TRUE(watch->sent) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(sig, r.signal);
    EXPECT_EQ(before, qev_test::DirEntries(dir));
    EXPECT_EQ("AB23456789", ReadFile(f.dir.Path("out")));
    WriteFile(f.dir.Path("out"), "old output");
  }
}
#endif  // QEVTOOL_PATH

}  // namespace

int main(int argc, char** argv) {
  // A patch fed through a pipe to a QEVpatch that stopped reading must not
  // end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
