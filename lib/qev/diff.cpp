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

#ifndef __EMSCRIPTEN__
// Beyond this many threads the encoder's memory would pass its bound.
constexpr unsigned kMaxThreads = 8;
#endif

}  // namespace

namespace diff_internal {

bool ReadInputs(const InputFiles& files, InputObserver* observer,
                std::size_t piece, InputConsumer* consumer,
                DiffResult* result) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  piece = std::min(piece, kBlock);
  std::vector<std::uint8_t> obuf(piece), mbuf(piece);
  const io::File& original = *files.original;
  const io::File& modified = *files.modified;
  const bool regular = files.regular;
  const std::int64_t o_end = files.original_end, m_end = files.modified_end;
  std::uint64_t o_size = 0, m_size = 0;
  std::int64_t o_at = files.original_start, m_at = files.modified_start;
  std::int64_t* const o_pos = regular ? &o_at : nullptr;
  std::int64_t* const m_pos = regular ? &m_at : nullptr;
  bool o_done = false;
  // Past ORIGINAL's end obuf must read as zeros; only its first `dirty`
  // bytes may hold anything else, so that zeros already there are not
  // written again for every block.
  std::size_t dirty = 0;
  for (;;) {
    if (regular) {
      // Where both files have a hole (or ORIGINAL has ended) both read as
      // zeros: leap over it instead of reading it.
      std::int64_t equal_to = NextData(modified, m_at, m_end);
      if (o_at < o_end)
        equal_to = std::min(equal_to, NextData(original, o_at, o_end));
      const std::int64_t hole = equal_to - m_at;
      if (hole >= static_cast<std::int64_t>(kBlock)) {
        const std::int64_t leapt = consumer->Leap(hole);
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
    // A block is read and fed a piece at a time; the consumer learns where
    // the block ends.
    std::size_t in_block = 0;
    bool ended = false;
    while (in_block < kBlock) {
      const std::size_t want_m = std::min(piece, kBlock - in_block);
      const io::Result<std::size_t> m_read =
          ReadFull(modified, m_pos, mbuf.data(), want_m);
      if (!m_read.ok()) {
        result->status = DiffStatus::kReadFailed;
        result->failed_input = DiffInput::kModified;
        result->read_error = m_read.error;
        return false;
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
          result->status = DiffStatus::kReadFailed;
          result->failed_input = DiffInput::kOriginal;
          result->read_error = o_read.error;
          return false;
        }
        o_got = o_read.value;
        if (o_got < want) o_done = true;
        Observe(observer, DiffInput::kOriginal, obuf.data(), o_got);
      }
      o_size += o_got;
      m_size += m_got;
      result->original_size = o_size;
      result->modified_size = m_size;
      if (o_got > m_got) {
        result->status = DiffStatus::kModifiedShorter;
        return false;
      }
      if (m_got == 0) {
        ended = true;
        break;
      }
      // An endless MODIFIED (a device, a pipe that never closes) is refused
      // as soon as it is longer than any patch can make it.
      if (o_done && m_size > o_size && m_size > kLongestGrowth) {
        result->status = DiffStatus::kModifiedTooLong;
        return false;
      }
      dirty = std::max(dirty, o_got);
      if (dirty > o_got) {
        const std::size_t clear_to = std::min(dirty, m_got);
        std::memset(obuf.data() + o_got, 0, clear_to - o_got);
        if (clear_to == dirty) dirty = o_got;
      }
      in_block += m_got;
      // A short read is the end of MODIFIED: the next one says so.
      const bool short_read = m_got < want_m;
      if (!consumer->Feed(obuf.data(), mbuf.data(), m_got,
                          short_read || in_block == kBlock))
        return false;
      if (short_read) break;
    }
    if (ended) break;
  }
  return true;
}

}  // namespace diff_internal

namespace {

// Feeds an encoder of one thread.
class EncoderInput final : public diff_internal::InputConsumer {
 public:
  explicit EncoderInput(Encoder* enc) : enc_(enc) {}
  std::int64_t Leap(std::int64_t n) override { return enc_->Leap(n); }
  bool Feed(const std::uint8_t* o, const std::uint8_t* m, std::size_t len,
            bool chunk_end) override {
    return enc_->Feed(o, m, len, chunk_end);
  }

 private:
  Encoder* enc_;
};

#ifndef __EMSCRIPTEN__
unsigned ThreadsFor(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(1u, std::min(io::ProcessorCount(), kMaxThreads));
}
#endif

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
  diff_internal::InputFiles files;
  files.original = &original;
  files.modified = &modified;
  files.regular = oi.ok() && mi.ok() &&
                  oi.value.kind == io::FileKind::kRegular &&
                  mi.value.kind == io::FileKind::kRegular;
  files.original_end = oi.value.size;
  files.modified_end = mi.value.size;
  // Regular inputs are read by position, from where they stood.
  if (files.regular) {
    files.original_start = std::clamp<std::int64_t>(original.Position().value,
                                                    0, files.original_end);
    files.modified_start = std::clamp<std::int64_t>(modified.Position().value,
                                                    0, files.modified_end);
    const std::int64_t o_len = files.original_end - files.original_start;
    const std::int64_t m_len = files.modified_end - files.modified_start;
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
#ifndef __EMSCRIPTEN__  // the browser build has no threads
    const unsigned threads = ThreadsFor(options.threads);
    // Past the offset limit every position is checked on its own; one thread
    // does that.
    // The threads settle on one thread's schedule, which takes a window
    // that holds four settle intervals.
    if (threads > 1 && m_len < kOffsetLimit - 1 &&
        (options.window == 0 ||
         options.window >= 4 * diff_internal::kSettleInterval))
      return diff_internal::DiffInParallel(files, sink, options, threads);
#endif
  }

  Encoder enc(sink, options.description, options.preamble,
              options.window == 0 ? kDefaultWindow : options.window,
              options.drop_behind, diff_internal::kLoneOutputFlush);
  DiffResult& result = enc.result();
  EncoderInput input(&enc);
  // Each block is observed right after its read, while it is still in the
  // cache: the inputs are hashed about as fast as the hash runs.
  if (!diff_internal::ReadInputs(files, options.observer, std::size_t{1} << 20,
                                 &input, &result))
    return result;
  enc.Finish(result.original_size, result.modified_size);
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
