#ifndef QEV_FUZZ_HARNESS_H_
#define QEV_FUZZ_HARNESS_H_

// Shared by the fuzz targets: a check that stops the run loudly (so that both
// libFuzzer and the corpus replay see a crash), and file descriptors over
// bytes held in memory.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qev/format.h"

#define QEV_FUZZ_CHECK(cond)                                    \
  do {                                                          \
    if (!(cond)) qev_fuzz::CheckFailed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace qev_fuzz {

[[noreturn]] inline void CheckFailed(const char* what, const char* file,
                                     int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// Owns a descriptor, closing it on every path out of a fuzz iteration.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, bytes, len);
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// A regular file in memory holding `len` bytes, positioned at `position`.
inline int MemoryFile(const std::uint8_t* bytes, std::size_t len,
                      off_t position = 0) {
  const int fd = memfd_create("qev-fuzz", MFD_CLOEXEC);
  QEV_FUZZ_CHECK(fd >= 0);
  QEV_FUZZ_CHECK(WriteAll(fd, bytes, len));
  QEV_FUZZ_CHECK(lseek(fd, position, SEEK_SET) == position);
  return fd;
}

// The whole contents of a regular file, read by position.
inline std::string Contents(int fd) {
  struct stat st;
  QEV_FUZZ_CHECK(fstat(fd, &st) == 0);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = pread(fd, &out[got], out.size() - got, static_cast<off_t>(got));
    QEV_FUZZ_CHECK(n > 0);
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// The read end of a pipe that already holds all `len` bytes and whose write
// end is closed, or -1 when the pipe cannot take that many.
inline int FilledPipe(const std::uint8_t* bytes, std::size_t len) {
  int ends[2];
  QEV_FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
  int capacity = fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  if (capacity < 0) capacity = fcntl(ends[1], F_GETPIPE_SZ);
  if (capacity < 0 || static_cast<std::size_t>(capacity) < len) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  QEV_FUZZ_CHECK(WriteAll(ends[1], bytes, len));
  close(ends[1]);
  return ends[0];
}

inline bool SameSummary(const qev::ListSummary& a, const qev::ListSummary& b) {
  return a.status == b.status && a.literal_records == b.literal_records &&
         a.fill_records == b.fill_records && a.bytes_written == b.bytes_written &&
         a.lowest_offset == b.lowest_offset && a.highest_end == b.highest_end &&
         a.stray_bytes == b.stray_bytes && a.fault_position == b.fault_position &&
         a.fault_index == b.fault_index;
}

}  // namespace qev_fuzz

#endif  // QEV_FUZZ_HARNESS_H_
