#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qevtool {

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

bool AtomicFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string pattern = dir + ".qevtool-XXXXXX";
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  temp_path_ = pattern;
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

bool AtomicFile::Commit(bool replace, std::string* error) {
  const bool flushed = fsync(fd_) == 0;
  const int saved = errno;
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  if (!flushed || !closed) {
    *error = std::strerror(flushed ? errno : saved);
    return false;
  }
  if (replace) {
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
      *error = std::strerror(errno);
      return false;
    }
  } else {
    // link() refuses to overwrite, so a file that appeared meanwhile stays.
    if (link(temp_path_.c_str(), path_.c_str()) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    unlink(temp_path_.c_str());
  }
  committed_ = true;
  return true;
}

}  // namespace qevtool
