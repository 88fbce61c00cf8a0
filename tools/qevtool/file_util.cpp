#include "file_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "os.h"

namespace qevtool {
namespace {

constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;
// Small enough for a progress line to move, large enough to cost nothing.
constexpr std::size_t kCopyRangeChunk = std::size_t{64} << 20;

// copy_file_range is refused between file systems on older kernels and
// between some kinds of file; those cases fall back to plain copying.
bool CopyRangeUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == EBADF || err == ETXTBSY || err == EPERM;
}

// Copies [offset, offset + len) of `in` to the same place in `out`, telling
// `copied` (if given) the offset reached.
bool CopyRange(int in, int out, off_t offset, off_t len, std::string* error,
               const std::function<void(std::uint64_t)>& copied) {
  off_t in_at = offset;
  off_t out_at = offset;
  const off_t end = offset + len;
  while (in_at < end) {
    const auto chunk = static_cast<std::size_t>(
        std::min<off_t>(end - in_at, static_cast<off_t>(kCopyRangeChunk)));
    const ssize_t n = copy_file_range(in, &in_at, out, &out_at, chunk, 0);
    if (n > 0) {
      if (copied) copied(static_cast<std::uint64_t>(in_at));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !CopyRangeUnsupported(errno)) {
      *error = std::strerror(errno);
      return false;
    }
    break;
  }
  std::vector<std::uint8_t> buf;
  while (in_at < end) {
    buf.resize(kCopyBuffer);
    const auto want = static_cast<std::size_t>(
        std::min<off_t>(end - in_at, static_cast<off_t>(buf.size())));
    const ssize_t n = pread(in, buf.data(), want, in_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    if (!WriteAllAt(out, buf.data(), static_cast<std::size_t>(n), in_at)) {
      *error = std::strerror(errno);
      return false;
    }
    in_at += n;
    if (copied) copied(static_cast<std::uint64_t>(in_at));
  }
  return true;
}

// Standard input as a file of its own, read from its start or as a stream.
UniqueFd OpenStandardInput(std::string* error) {
  // Two arguments cannot both have all of one stream.
  static bool taken = false;
  if (taken) {
    *error = "named more than once; standard input can be read only once";
    return UniqueFd();
  }
  taken = true;
  UniqueFd in(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!in.valid()) {
    *error = std::strerror(errno);
    return in;
  }
  struct stat st;
  if (fstat(in.get(), &st) != 0) {
    *error = std::strerror(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode) || lseek(in.get(), 0, SEEK_CUR) == 0) return in;
  UniqueFd copy = OpenScratchFile(error);
  if (!copy.valid()) return copy;
  if (!CopyToEnd(in.get(), copy.get(), error)) return UniqueFd();
  if (lseek(copy.get(), 0, SEEK_SET) != 0) {
    *error = std::strerror(errno);
    return UniqueFd();
  }
  return copy;
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// Writes all `count` bytes at `*at` (advanced) when `at` is given, else at
// the descriptor's position.
bool WriteFully(int fd, const std::uint8_t* bytes, std::size_t count,
                off_t* at) {
  while (count > 0) {
    const ssize_t n = at != nullptr ? pwrite(fd, bytes, count, *at)
                                    : write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
    if (at != nullptr) *at += n;
  }
  return true;
}

}  // namespace

bool WriteAllAt(int fd, const std::uint8_t* bytes, std::size_t count,
                off_t offset) {
  return WriteFully(fd, bytes, count, &offset);
}

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  return WriteFully(fd, bytes, count, nullptr);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd OpenForReading(const std::string& path, std::string* error) {
  if (path == "-") return OpenStandardInput(error);
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) *error = std::strerror(errno);
  return UniqueFd(fd);
}

UniqueFd OpenScratchFile(std::string* error) {
  const char* env = getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Not every file system knows O_TMPFILE: a named file, unlinked at once,
    // with no signal in between.
    os::InterruptsHeld held;
    std::string pattern = dir + "/qevtool-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) *error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
  return UniqueFd(fd);
}

bool CopyToEnd(int in, int out, std::string* error, std::int64_t limit,
               bool* too_long) {
  // With a limit, room for one byte past it: that byte tells it is passed.
  std::int64_t room = limit < 0 ? -1 : limit + 1;
  if (too_long != nullptr) *too_long = false;
  auto chunk = [&room](std::size_t most) {
    return room < 0 ? most
                    : static_cast<std::size_t>(std::min<std::int64_t>(
                          room, static_cast<std::int64_t>(most)));
  };
  // Counts `n` bytes copied; true once the limit is passed.
  auto passed = [&room, too_long](ssize_t n) {
    if (room < 0) return false;
    room -= n;
    if (room > 0) return false;
    *too_long = true;
    return true;
  };
  for (;;) {
    const ssize_t n =
        copy_file_range(in, nullptr, out, nullptr, chunk(kCopyRangeChunk), 0);
    if (n > 0) {
      if (passed(n)) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !CopyRangeUnsupported(errno)) {
      *error = std::strerror(errno);
      return false;
    }
    // At the end, or not possible here. Some files (in /proc, for one)
    // report an end too early; the plain loop below has the last word.
    break;
  }
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = read(in, buf.data(), chunk(buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buf.data(), static_cast<std::size_t>(n))) {
      *error = std::strerror(errno);
      return false;
    }
    if (passed(n)) return true;
  }
}

bool CopyWholeFile(int in, int out, std::string* error,
                   const std::function<void(std::uint64_t)>& copied) {
  struct stat st;
  if (fstat(in, &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return CopyToEnd(in, out, error);
  const off_t size = st.st_size;
  off_t at = 0;
  while (at < size) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    off_t hole = size;
    if (data < 0) {
      data = at;  // no hole support here: copy everything
    } else {
      hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    if (data >= size) break;
    if (!CopyRange(in, out, data, hole - data, error, copied)) return false;
    at = hole;
  }
  // The holes, and a hole at the end, as the target has them.
  if (ftruncate(out, size) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

ssize_t ReadFullyAt(int fd, void* buf, std::size_t count, off_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fd, bytes + got, count - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace qevtool
