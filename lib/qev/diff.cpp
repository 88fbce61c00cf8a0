#include "qev/diff.h"

#include <algorithm>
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

// The next data of `file` at or after `at`, within its first `size` bytes.
std::int64_t NextData(const io::File& file, std::int64_t at,
                      std::int64_t size) {
  if (at >= size) return size;
  return std::min(file.NextData(at), size);
}

// Reads up to `want` bytes, stopping early only at the end of the input:
// at `*at` (advanced) when `at` is given, else from the current position.
io::Result<std::size_t> ReadFull(const io::File& file, std::int64_t* at,
                                 std::uint8_t* buf, std::size_t want) {
  if (at == nullptr) return file.Read(buf, want);
  io::Result<std::size_t> got = file.ReadAt(buf, want, *at);
  *at += static_cast<std::int64_t>(got.value);
  return got;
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

DiffResult DiffFiles(const io::File& original, const io::File& modified,
                     const PatchSink& sink, const DiffOptions& options) {
  DiffResult early;
  if (options.description.size() > kDescriptionSize) {
    early.status = DiffStatus::kDescriptionTooLong;
    return early;
  }
  const io::Result<io::FileInfo> oi = original.Info();
  const io::Result<io::FileInfo> mi = modified.Info();
  const bool regular = oi.ok() && mi.ok() &&
                       oi.value.kind == io::FileKind::kRegular &&
                       mi.value.kind == io::FileKind::kRegular;
  const std::int64_t o_end = oi.value.size;
  const std::int64_t m_end = mi.value.size;
  // Regular inputs are read by position, from where they stood.
  std::int64_t o_start = 0, m_start = 0;
  if (regular) {
    o_start = std::clamp<std::int64_t>(original.Position().value, 0, o_end);
    m_start = std::clamp<std::int64_t>(modified.Position().value, 0, m_end);
    const std::int64_t o_len = o_end - o_start;
    const std::int64_t m_len = m_end - m_start;
    early.original_size = static_cast<std::uint64_t>(o_len);
    early.modified_size = static_cast<std::uint64_t>(m_len);
    if (m_len < o_len) {
      early.status = DiffStatus::kModifiedShorter;
      return early;
    }
    if (m_len > o_len && static_cast<std::uint64_t>(m_len) > kLongestGrowth) {
      early.status = DiffStatus::kUnreachable;
      early.offset = m_len - 1;
      return early;
    }
    original.AdviseSequential();
    modified.AdviseSequential();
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
  std::int64_t o_at = o_start, m_at = m_start;
  std::int64_t* const o_pos = regular ? &o_at : nullptr;
  std::int64_t* const m_pos = regular ? &m_at : nullptr;
  bool o_done = false;
  for (;;) {
    if (regular) {
      // Where both files have a hole (or ORIGINAL has ended) both read as
      // zeros: leap over it instead of reading it.
      std::int64_t equal_to = NextData(modified, m_at, m_end);
      if (o_at < o_end)
        equal_to = std::min(equal_to, NextData(original, o_at, o_end));
      const std::int64_t hole = equal_to - m_at;
      if (hole >= static_cast<std::int64_t>(kBlock)) {
        const std::int64_t leapt = enc.Leap(hole);
        if (leapt > 0) {
          m_size += static_cast<std::uint64_t>(leapt);
          m_at += leapt;
          const std::int64_t o_step = std::min(leapt, o_end - o_at);
          o_size += static_cast<std::uint64_t>(o_step);
          o_at += o_step;
          ObserveZeros(observer, DiffInput::kModified,
                       static_cast<std::uint64_t>(leapt));
          ObserveZeros(observer, DiffInput::kOriginal,
                       static_cast<std::uint64_t>(o_step));
        }
      }
    }
    const io::Result<std::size_t> m_read =
        ReadFull(modified, m_pos, mbuf.data(), kBlock);
    if (!m_read.ok()) {
      result.status = DiffStatus::kReadFailed;
      result.failed_input = DiffInput::kModified;
      result.read_error = m_read.error;
      return result;
    }
    const std::size_t m_got = m_read.value;
    Observe(observer, DiffInput::kModified, mbuf.data(), m_got);
    std::size_t o_got = 0;
    if (!o_done) {
      // Past MODIFIED's end one more byte tells whether ORIGINAL is longer.
      const std::size_t want = m_got > 0 ? m_got : 1;
      const io::Result<std::size_t> o_read =
          ReadFull(original, o_pos, obuf.data(), want);
      if (!o_read.ok()) {
        result.status = DiffStatus::kReadFailed;
        result.failed_input = DiffInput::kOriginal;
        result.read_error = o_read.error;
        return result;
      }
      o_got = o_read.value;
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
