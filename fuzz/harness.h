#ifndef QEV_FUZZ_HARNESS_H_
#define QEV_FUZZ_HARNESS_H_

// Shared by the fuzz targets: a check that stops the run loudly (so that both
// libFuzzer and the corpus replay see a crash), and files over bytes held in
// memory.

#if defined(__linux__)
// Memory files and pipe sizes have no portable form.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qev/format.h"
#include "qev/io.h"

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

inline bool WriteAll(const qev::io::File& file, const std::uint8_t* bytes,
                     std::size_t len) {
  return file.Write(bytes, len).ok();
}

// A regular file holding `len` bytes, positioned at its start: in memory
// where the system has such files, else a temporary one.
inline qev::io::File MemoryFile(const std::uint8_t* bytes, std::size_t len) {
#if defined(__linux__)
  const int fd = memfd_create("qev-fuzz", MFD_CLOEXEC);
  QEV_FUZZ_CHECK(fd >= 0);
  qev::io::File file = qev::io::File::Adopt(fd);
#else
  qev::io::Result<qev::io::File> scratch =
      qev::io::File::CreateScratch(qev::io::TemporaryDirectory());
  QEV_FUZZ_CHECK(scratch.ok());
  qev::io::File file = std::move(scratch.value);
#endif
  QEV_FUZZ_CHECK(WriteAll(file, bytes, len));
  QEV_FUZZ_CHECK(file.Seek(0).ok());
  return file;
}

// The whole contents of a regular file, read by position.
inline std::string Contents(const qev::io::File& file) {
  const qev::io::Result<qev::io::FileInfo> info = file.Info();
  QEV_FUZZ_CHECK(info.ok());
  std::string out(static_cast<std::size_t>(info.value.size), '\0');
  const qev::io::Result<std::size_t> got =
      file.ReadAt(out.data(), out.size(), 0);
  QEV_FUZZ_CHECK(got.ok() && got.value == out.size());
  return out;
}

// The read end of a pipe that already holds all `len` bytes and whose write
// end is closed, or an invalid File when the pipe cannot take that many
// (or, off Linux, cannot be made that large up front).
inline qev::io::File FilledPipe(const std::uint8_t* bytes, std::size_t len) {
#if !defined(__linux__)
  (void)bytes;
  (void)len;
  return qev::io::File();
#else
  int ends[2];
  QEV_FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
  qev::io::File read_end = qev::io::File::Adopt(ends[0]);
  const qev::io::File write_end = qev::io::File::Adopt(ends[1]);
  int capacity = fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  if (capacity < 0) capacity = fcntl(ends[1], F_GETPIPE_SZ);
  if (capacity < 0 || static_cast<std::size_t>(capacity) < len) {
    return qev::io::File();
  }
  QEV_FUZZ_CHECK(WriteAll(write_end, bytes, len));
  return read_end;
#endif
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
