// qevtool's system services on POSIX systems (os.h).

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os.h"
#include "progress.h"

namespace qevtool::os {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A few slots are plenty: a command writes one output at a time. The handler
// reads them, so they are plain memory, filled before `used` is set.
struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
Slot slots[4];

// InterruptsHeld's nesting, and the mask the outermost one restores.
int held_depth = 0;
sigset_t mask_before_held;

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls: unlink, write, signal, raise.
extern "C" void RemoveAndReraise(int sig) {
  for (Slot& slot : slots) {
    if (slot.used) unlink(slot.path);
  }
  ClearProgressLineOnSignal();
  // The signal is blocked while this runs; it is delivered, with its default
  // action, as soon as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr char kTempPrefix[] = ".qevtool-";

qev::io::Error ErrorOf(int e) {
  return {e == EEXIST ? qev::io::Errc::kExists : qev::io::Errc::kOther, e};
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The directory part of `path`: "" or ending in '/'.
std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A name ".qevtool-" and six random letters or digits in `dir`.
std::string RandomTempName(const std::string& dir) {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bits)) {
    // Without randomness a clash is only likelier; linkat() refuses it.
    static std::uint64_t counter = 0;
    bits = (static_cast<std::uint64_t>(getpid()) << 20) + ++counter;
  }
  std::string name = dir + kTempPrefix;
  for (int i = 0; i < 6; ++i, bits /= sizeof kChars - 1) {
    name.push_back(kChars[bits % (sizeof kChars - 1)]);
  }
  return name;
}

// Links the unnamed file `fd` in at `path`.
qev::io::Error PublishUnnamed(int fd, const std::string& path, bool replace) {
  const std::string proc = ProcFdPath(fd);
  // A signal between linking a name and renaming it would leave that name.
  InterruptsHeld held;
  if (!replace) {
    // linkat() refuses to overwrite, so a file that appeared meanwhile stays.
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(),
               AT_SYMLINK_FOLLOW) != 0)
      return ErrorOf(errno);
    return {};
  }
  // A file cannot be renamed before it has a name: link it under a fresh
  // one, then rename that over the path in one step.
  const std::string dir = DirectoryOf(path);
  std::string temp;
  for (int tries = 1;; ++tries) {
    temp = RandomTempName(dir);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(),
               AT_SYMLINK_FOLLOW) == 0)
      break;
    if (errno != EEXIST || tries == 100) return ErrorOf(errno);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return ErrorOf(e);
  }
  return {};
}

// Puts the named temporary file `temp` at `path`.
qev::io::Error PublishNamed(const std::string& temp, const std::string& path,
                            bool replace) {
  InterruptsHeld held;
  if (replace)
    return rename(temp.c_str(), path.c_str()) == 0 ? qev::io::Error{}
                                                   : ErrorOf(errno);
  if (link(temp.c_str(), path.c_str()) != 0) return ErrorOf(errno);
  unlink(temp.c_str());
  return {};
}

}  // namespace

void SetUpProcess() {
  qev::io::SetUpProcess();
  InstallInterruptCleanup();
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WriteStderrRaw(const char* bytes, std::size_t count) {
  // Nothing to do about a failed write on the way out.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, bytes, count);
}

void InstallInterruptCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveAndReraise;
  action.sa_mask = CleanupSignals();
  for (const int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &action, nullptr);
  }
}

InterruptsHeld::InterruptsHeld() {
  if (held_depth++ > 0) return;
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, &mask_before_held);
}

InterruptsHeld::~InterruptsHeld() {
  if (--held_depth > 0) return;
  pthread_sigmask(SIG_SETMASK, &mask_before_held, nullptr);
}

int RemoveOnInterrupt(const std::string& path) {
  const std::size_t len = path.size();
  if (len >= PATH_MAX || path.find('\0') != std::string::npos) return -1;
  for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), len + 1);
    std::atomic_signal_fence(std::memory_order_release);  // path before flag
    slots[i].used = 1;
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetOnInterrupt(int slot) {
  if (slot >= 0) slots[slot].used = 0;
}

PathKind KindAt(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return PathKind::kNone;
  if (S_ISREG(st.st_mode)) return PathKind::kRegular;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return PathKind::kSymlink;
  if (S_ISFIFO(st.st_mode)) return PathKind::kPipe;
  if (S_ISCHR(st.st_mode)) return PathKind::kCharDevice;
  if (S_ISBLK(st.st_mode)) return PathKind::kBlockDevice;
  if (S_ISSOCK(st.st_mode)) return PathKind::kSocket;
  return PathKind::kOther;
}

qev::io::Error CreateTempOutput(const std::string& path, TempOutput* temp) {
  const std::string dir = DirectoryOf(path);
  const int unnamed = open(dir.empty() ? "." : dir.c_str(),
                           O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // Linking needs the file's /proc entry; without /proc take a named file.
  if (unnamed >= 0 && access(ProcFdPath(unnamed).c_str(), F_OK) == 0) {
    temp->file = qev::io::File::Adopt(unnamed);
    return {};
  }
  if (unnamed >= 0) close(unnamed);

  // No unnamed files here: a named one, recorded for the signal handler
  // before any signal can end the process with it unrecorded.
  InterruptsHeld held;
  std::string pattern = dir + kTempPrefix + "XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return ErrorOf(errno);
  temp->file = qev::io::File::Adopt(fd);
  temp->name = pattern;
  temp->slot = RemoveOnInterrupt(temp->name);
  if (temp->slot < 0) {
    DiscardTempOutput(temp);
    return ErrorOf(ENAMETOOLONG);
  }
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return {};
}

qev::io::Error FlushToDisk(const qev::io::File& file) {
  return fsync(file.native()) == 0 ? qev::io::Error{} : ErrorOf(errno);
}

void StartWriteBack(const qev::io::File& file, std::int64_t offset,
                    std::int64_t length) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  // Only a hint: FlushToDisk still waits for everything, and reports errors.
  sync_file_range(file.native(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

qev::io::Error PublishTempOutput(TempOutput* temp, const std::string& path,
                                 bool replace) {
  if (temp->name.empty()) {
    if (const qev::io::Error e =
            PublishUnnamed(temp->file.native(), path, replace))
      return e;
    temp->file.Close();
    return {};
  }
  if (const qev::io::Error e = temp->file.Close()) return e;
  // Forgotten in the same step: the name is the output's now.
  InterruptsHeld held;
  if (const qev::io::Error e = PublishNamed(temp->name, path, replace))
    return e;
  ForgetName(temp);
  return {};
}

void DiscardTempOutput(TempOutput* temp) {
  temp->file.Close();
  if (temp->name.empty()) return;
  InterruptsHeld held;
  unlink(temp->name.c_str());
  ForgetName(temp);
}

}  // namespace qevtool::os
