#include "qev/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qev/encoder.h"
#include "qev/format.h"

// The drivers: they read both inputs in blocks (leaping over holes both
// files share) and feed them to the encoder.

namespace qev {
namespace {

using diff_internal::Encoder;
using diff_internal::kDefaultWindow;

// Where the next data of `fd` at or after `at` begins: `size` when only a
// hole follows, `at` itself when the file system cannot tell. Moves the
// descriptor's position, so regular inputs are read by position only.
off_t NextData(int fd, off_t at, off_t size) {
  if (at >= size) return size;
  const off_t data = lseek(fd, at, SEEK_DATA);
  if (data < 0) return errno == ENXIO ? size : at;
  return std::min(data, size);
}

// Reads up to `want` bytes, stopping early only at the end of the input:
// at `*at` (advanced) when `at` is given, else from the current position.
bool ReadFull(int fd, off_t* at, std::uint8_t* buf, std::size_t want,
              std::size_t* got) {
  *got = 0;
  while (*got < want) {
    const ssize_t n = at != nullptr ? pread(fd, buf + *got, want - *got, *at)
                                    : read(fd, buf + *got, want - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
    if (at != nullptr) *at += n;
  }
  return true;
}

// The longest MODIFIED a patch can make out of a shorter ORIGINAL: its last
// byte must be written by a record.
constexpr auto kLongestGrowth = static_cast<std::uint64_t>(kRecordEndLimit);

void Observe(InputObserver* observer, DiffInput input,
             const std::uint8_t* bytes, std::size_t len) {
  if (observer != nullptr && len > 0) observer->Take(input, bytes, len);
}

void ObserveZeros(InputObserver* observer, DiffInput input,
                  std::uint64_t count) {
  if (observer != nullptr && count > 0) observer->TakeZeros(input, count);
}

}  // namespace

DiffResult DiffFiles(int original_fd, int modified_fd, const PatchSink& sink,
                     const DiffOptions& options) {
  DiffResult early;
  if (options.description.size() > kDescriptionSize) {
    early.status = DiffStatus::kDescriptionTooLong;
    return early;
  }
  struct stat os {
  }, ms{};
  const bool regular = fstat(original_fd, &os) == 0 &&
                       fstat(modified_fd, &ms) == 0 && S_ISREG(os.st_mode) &&
                       S_ISREG(ms.st_mode);
  // Regular inputs are read by position: the hole queries move the
  // descriptors' own positions.
  off_t o_start = 0, m_start = 0;
  off_t o_len = 0, m_len = 0;
  if (regular) {
    o_start = std::min(std::max<off_t>(lseek(original_fd, 0, SEEK_CUR), 0),
                       os.st_size);
    m_start = std::min(std::max<off_t>(lseek(modified_fd, 0, SEEK_CUR), 0),
                       ms.st_size);
    o_len = os.st_size - o_start;
    m_len = ms.st_size - m_start;
    early.original_size = static_cast<std::uint64_t>(o_len);
    early.modified_size = static_cast<std::uint64_t>(m_len);
    if (m_len < o_len) {
      early.status = DiffStatus::kModifiedShorter;
      return early;
    }
    if (m_len > o_len && static_cast<std::uint64_t>(m_len) > kLongestGrowth) {
      early.status = DiffStatus::kUnreachable;
      early.offset = static_cast<std::int64_t>(m_len) - 1;
      return early;
    }
    posix_fadvise(original_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(modified_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  Encoder enc(sink, options.description, options.preamble,
              options.window == 0 ? kDefaultWindow : options.window,
              options.drop_behind);
  DiffResult& result = enc.result();
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::uint8_t> obuf(kBlock), mbuf(kBlock);
  // Each block is observed right after its read, while it is still in the
  // cache: the inputs are hashed about as fast as the hash runs.
  InputObserver* const observer = options.observer;
  std::uint64_t o_size = 0, m_size = 0;
  off_t o_at = o_start, m_at = m_start;
  off_t* const o_pos = regular ? &o_at : nullptr;
  off_t* const m_pos = regular ? &m_at : nullptr;
  bool o_done = false;
  for (;;) {
    if (regular) {
      // Where both files have a hole (or ORIGINAL has ended) both read as
      // zeros: leap over it instead of reading it.
      off_t equal_to = NextData(modified_fd, m_at, ms.st_size);
      if (o_at < os.st_size)
        equal_to = std::min(equal_to, NextData(original_fd, o_at, os.st_size));
      const std::int64_t hole = static_cast<std::int64_t>(equal_to - m_at);
      if (hole >= static_cast<std::int64_t>(kBlock)) {
        const std::int64_t leapt = enc.Leap(hole);
        if (leapt > 0) {
          m_size += static_cast<std::uint64_t>(leapt);
          m_at += static_cast<off_t>(leapt);
          const off_t o_step =
              std::min(static_cast<off_t>(leapt), os.st_size - o_at);
          o_size += static_cast<std::uint64_t>(o_step);
          o_at += o_step;
          ObserveZeros(observer, DiffInput::kModified,
                       static_cast<std::uint64_t>(leapt));
          ObserveZeros(observer, DiffInput::kOriginal,
                       static_cast<std::uint64_t>(o_step));
        }
      }
    }
    std::size_t m_got = 0;
    if (!ReadFull(modified_fd, m_pos, mbuf.data(), kBlock, &m_got)) {
      result.status = DiffStatus::kReadFailed;
      result.failed_input = DiffInput::kModified;
      return result;
    }
    Observe(observer, DiffInput::kModified, mbuf.data(), m_got);
    std::size_t o_got = 0;
    if (!o_done) {
      // Past MODIFIED's end one more byte tells whether ORIGINAL is longer.
      const std::size_t want = m_got > 0 ? m_got : 1;
      if (!ReadFull(original_fd, o_pos, obuf.data(), want, &o_got)) {
        result.status = DiffStatus::kReadFailed;
        result.failed_input = DiffInput::kOriginal;
        return result;
      }
      if (o_got < want) o_done = true;
      Observe(observer, DiffInput::kOriginal, obuf.data(), o_got);
    }
    o_size += o_got;
    m_size += m_got;
    result.original_size = o_size;
    result.modified_size = m_size;
    if (o_got > m_got) {
      result.status = DiffStatus::kModifiedShorter;
      return result;
    }
    if (m_got == 0) break;
    // An endless MODIFIED (a device, a pipe that never closes) is refused
    // as soon as it is longer than any patch can make it.
    if (o_done && m_size > o_size && m_size > kLongestGrowth) {
      result.status = DiffStatus::kModifiedTooLong;
      return result;
    }
    std::memset(obuf.data() + o_got, 0, m_got - o_got);
    if (!enc.Feed(obuf.data(), mbuf.data(), m_got)) return result;
  }
  enc.Finish(o_size, m_size);
  return result;
}

DiffResult DiffBytes(const std::uint8_t* original, std::size_t original_len,
                     const std::uint8_t* modified, std::size_t modified_len,
                     std::string* patch, const DiffOptions& options) {
  patch->clear();
  DiffResult early;
  early.original_size = original_len;
  early.modified_size = modified_len;
  if (options.description.size() > kDescriptionSize) {
    early.status = DiffStatus::kDescriptionTooLong;
    return early;
  }
  if (modified_len < original_len) {
    early.status = DiffStatus::kModifiedShorter;
    return early;
  }
  const PatchSink sink = [patch](const std::uint8_t* bytes, std::size_t len) {
    patch->append(reinterpret_cast<const char*>(bytes), len);
    return true;
  };
  Encoder enc(sink, options.description, options.preamble,
              options.window == 0 ? kDefaultWindow : options.window,
              options.drop_behind);
  DiffResult& result = enc.result();
  if (options.observer != nullptr) {
    options.observer->Take(DiffInput::kOriginal, original, original_len);
    options.observer->Take(DiffInput::kModified, modified, modified_len);
  }
  result.original_size = original_len;
  result.modified_size = modified_len;
  // Feed in pieces so that block edges are met as they are on files.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  std::vector<std::uint8_t> zeros;
  for (std::size_t k = 0; k < modified_len;) {
    const std::size_t n = std::min(kPiece, modified_len - k);
    const std::uint8_t* o = original + k;
    if (k + n > original_len) {
      zeros.assign(n, 0);
      if (k < original_len)
        std::memcpy(zeros.data(), original + k, original_len - k);
      o = zeros.data();
    }
    if (!enc.Feed(o, modified + k, n)) return result;
    k += n;
  }
  enc.Finish(original_len, modified_len);
  return result;
}

}  // namespace qev
