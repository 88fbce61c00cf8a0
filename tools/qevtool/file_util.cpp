#include "file_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qevtool {
namespace {

constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;
constexpr std::size_t kCopyRangeChunk = std::size_t{1} << 30;

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// copy_file_range is refused between file systems on older kernels and
// between some kinds of file; those cases fall back to plain copying.
bool CopyRangeUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == EBADF || err == ETXTBSY || err == EPERM;
}

}  // namespace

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
    // Not every file system knows O_TMPFILE: a named file, unlinked at once.
    std::string pattern = dir + "/qevtool-XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) *error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
  return UniqueFd(fd);
}

bool CopyToEnd(int in, int out, std::string* error) {
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyRangeChunk, 0);
    if (n > 0) continue;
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
    const ssize_t n = read(in, buf.data(), buf.size());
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
  }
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
