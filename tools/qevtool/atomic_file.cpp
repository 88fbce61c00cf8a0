#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "file_util.h"
#include "os.h"

namespace qevtool {
namespace {

constexpr char kTempPrefix[] = ".qevtool-";

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string OutputName(const std::string& path) {
  return path == "-" ? "standard output" : path;
}

bool StatOutput(const std::string& path, struct stat* st) {
  if (path != "-") return stat(path.c_str(), st) == 0;
  return fstat(STDOUT_FILENO, st) == 0 && S_ISREG(st->st_mode);
}

std::string OutputRefusal(const std::string& path, bool replace) {
  if (path == "-") return "";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return "";  // nothing there, or creating it will say why
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (S_ISLNK(st.st_mode)) {
    return "is a symbolic link; only a regular file is replaced, never "
           "through a link";
  }
  if (!S_ISREG(st.st_mode)) {
    return std::string("is ") + KindOf(st.st_mode) +
           "; only a regular file is replaced";
  }
  if (!replace) return "already exists (use -f to replace it)";
  return "";
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_path_.empty()) {
    os::InterruptsHeld held;
    unlink(temp_path_.c_str());
    os::ForgetOnInterrupt(cleanup_slot_);
  }
}

bool AtomicFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (path == "-") {
    to_stdout_ = true;
    UniqueFd spool = OpenScratchFile(error);
    if (!spool.valid()) return false;
    fd_ = spool.release();
    return true;
  }
  const std::string::size_type slash = path.rfind('/');
  dir_ = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string dir = dir_.empty() ? "." : dir_;
  fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // Linking needs the file's /proc entry; without /proc take a named file.
  if (fd_ >= 0 && access(ProcFdPath(fd_).c_str(), F_OK) == 0) return true;
  if (fd_ >= 0) close(fd_);

  // No unnamed files here: a named one, recorded for the signal handler
  // before any signal can end the process with it unrecorded.
  os::InterruptsHeld held;
  std::string pattern = dir_ + kTempPrefix + "XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("cannot create a temporary file beside it: ") +
             std::strerror(errno);
    return false;
  }
  temp_path_ = pattern;
  cleanup_slot_ = os::RemoveOnInterrupt(temp_path_);
  if (cleanup_slot_ < 0) {
    *error = "cannot create a temporary file beside it: its name is too long";
    return false;  // the destructor removes it
  }
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

bool AtomicFile::Commit(bool replace, std::string* error) {
  if (to_stdout_) {
    if (lseek(fd_, 0, SEEK_SET) != 0) {
      *error = std::string("cannot read back its temporary file: ") +
               std::strerror(errno);
      return false;
    }
    if (!CopyToEnd(fd_, STDOUT_FILENO, error)) {
      *error = "cannot write: " + *error;
      return false;
    }
    committed_ = true;
    return true;
  }
  if (fsync(fd_) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // What stands at the path may have changed since the command checked it.
  if (std::string why = OutputRefusal(path_, replace); !why.empty()) {
    *error = why;
    return false;
  }
  return temp_path_.empty() ? CommitUnnamed(replace, error)
                            : CommitNamed(replace, error);
}

bool AtomicFile::CommitUnnamed(bool replace, std::string* error) {
  const std::string proc = ProcFdPath(fd_);
  // A signal between linking a name and renaming it would leave that name.
  os::InterruptsHeld held;
  if (!replace) {
    // linkat() refuses to overwrite, so a file that appeared meanwhile stays.
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
      *error = errno == EEXIST ? "already exists (use -f to replace it)"
                               : std::strerror(errno);
      return false;
    }
  } else {
    // A file cannot be renamed before it has a name: link it under a fresh
    // one, then rename that over the path in one step.
    std::string temp;
    for (int tries = 1;; ++tries) {
      temp = RandomTempName(dir_);
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(),
                 AT_SYMLINK_FOLLOW) == 0)
        break;
      if (errno != EEXIST || tries == 100) {
        *error = std::strerror(errno);
        return false;
      }
    }
    if (rename(temp.c_str(), path_.c_str()) != 0) {
      *error = std::strerror(errno);
      unlink(temp.c_str());
      return false;
    }
  }
  committed_ = true;
  close(fd_);
  fd_ = -1;
  return true;
}

bool AtomicFile::CommitNamed(bool replace, std::string* error) {
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  if (!closed) {
    *error = std::strerror(errno);
    return false;
  }
  os::InterruptsHeld held;
  if (replace) {
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
      *error = std::strerror(errno);
      return false;
    }
  } else {
    if (link(temp_path_.c_str(), path_.c_str()) != 0) {
      *error = errno == EEXIST ? "already exists (use -f to replace it)"
                               : std::strerror(errno);
      return false;
    }
    unlink(temp_path_.c_str());
  }
  os::ForgetOnInterrupt(cleanup_slot_);
  committed_ = true;
  return true;
}

}  // namespace qevtool
