#ifndef QEV_TOOLS_QEVTOOL_FILE_UTIL_H_
#define QEV_TOOLS_QEVTOOL_FILE_UTIL_H_

// File descriptors and whole-file copies for the subcommands.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace qevtool {

// Owns a file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` for reading; "-" is standard input, which may be named once
// in a run (a second "-" is an error). Standard input that is a regular file
// read part-way is copied from where it stands to a scratch file, so that
// every regular file returned reads from its start. On failure returns an
// invalid UniqueFd and says why in `*error`.
UniqueFd OpenForReading(const std::string& path, std::string* error);

// An unnamed temporary file in $TMPDIR or /tmp, gone once closed, even when
// a signal ends the process.
UniqueFd OpenScratchFile(std::string* error);

// Copies everything from the current position of `in` to the end into `out`
// at its current position: by copy_file_range where both files allow it,
// else through a buffer. On failure says why in `*error`. With `limit` at 0
// or more, stops once more than `limit` bytes have come and sets
// `*too_long`; what was copied by then stays in `out`.
bool CopyToEnd(int in, int out, std::string* error, std::int64_t limit = -1,
               bool* too_long = nullptr);

// Copies the whole of `in` into the empty file `out`. A regular file is
// copied by position, only its data: holes stay holes (they read as zeros
// either way). Anything else is copied as a stream. On failure says why in
// `*error`. `copied`, when given, is told how far a regular file's copy has
// come, in bytes of `in` (holes included), every few megabytes.
bool CopyWholeFile(
    int in, int out, std::string* error,
    const std::function<void(std::uint64_t copied)>& copied = nullptr);

// True when both stats describe one file, whatever names lead to it.
bool SameFile(const struct stat& a, const struct stat& b);

// Writes all of `count` bytes at the current position, retrying short
// writes. On failure returns false with errno set.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count);

// The same at `offset`, by position: the descriptor's own position stays.
bool WriteAllAt(int fd, const std::uint8_t* bytes, std::size_t count,
                off_t offset);

// Reads up to `count` bytes at `offset`, retrying short reads; returns the
// number read (less than `count` only at the end of the file), or -1.
ssize_t ReadFullyAt(int fd, void* buf, std::size_t count, off_t offset);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_FILE_UTIL_H_
