// What the browser page asks of the library beyond qevtool's own commands
// (which it runs as they are, through main): applying a patch and hashing a
// file. The worker mounts the user's files read-only, and every result is
// kept outside wasm memory: applying walks the result a window at a time and
// hands each finished piece back to JavaScript, either as bytes or as "the
// source's own bytes here", so a target far larger than the wasm heap can be
// patched and an untouched stretch is never copied at all.

#include <emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qev/content_hash.h"
#include "qev/fingerprint.h"
#include "qev/format.h"
#include "qev/patch_file.h"

// The worker's handlers for the pieces of a result, in order, and for
// progress (a fraction of the work, 0 to 1).
EM_JS(void, EmitBytes, (const std::uint8_t* bytes, std::size_t len),
      { Module.qevBytes(bytes, len); });
EM_JS(void, EmitSource, (double offset, double len),
      { Module.qevSource(offset, len); });
EM_JS(void, EmitZeros, (double len), { Module.qevZeros(len); });
EM_JS(void, ReportProgress, (double fraction),
      { Module.qevProgress(fraction); });

namespace {

// Results of qev_web_apply, mirrored in worker.js.
enum WebStatus : int {
  kOk = 0,
  kCannotOpenSource = 1,
  kCannotOpenPatch = 2,
  kNotQev = 3,
  kUnknownMethod = 4,
  kTruncated = 5,
  kNegativeOffset = 6,
  kReadFailed = 7,
  kOutOfMemory = 8,
};

// Which parts of the result records touch is kept per block; touched blocks
// are rebuilt in memory, the others are handed over as references. Each
// run of blocks is one read and one piece of the result, and the browser
// pays dearly for many of either, so blocks are large.
constexpr std::int64_t kBlock = std::int64_t{1} << 20;
// The result is rebuilt a window at a time: the most wasm memory it takes.
constexpr std::int64_t kWindow = std::int64_t{128} << 20;
static_assert(kWindow % kBlock == 0);
// Untouched gaps of up to this many blocks between touched ones are
// rebuilt as if touched.
constexpr std::size_t kGapBlocks = 2;
// Untouched source bytes are read for the hash in pieces of this size.
constexpr std::int64_t kHashChunk = std::int64_t{32} << 20;
// A record list up to this size is read into memory whole.
constexpr std::int64_t kListInMemory = std::int64_t{256} << 20;

using qev::io::File;

// The file at `path` open for reading; invalid when it cannot be opened.
File OpenRead(const char* path) {
  return std::move(File::OpenRead(path).value);
}

std::int64_t FileSize(const File& file) {
  const qev::io::Result<qev::io::FileInfo> info = file.Info();
  return info.ok() ? info.value.size : -1;
}

// Reads all `len` bytes at `at`; false when the file cannot give them.
bool ReadAt(const File& file, std::uint8_t* buf, std::int64_t len,
            std::int64_t at) {
  const qev::io::Result<std::size_t> got =
      file.ReadAt(buf, static_cast<std::size_t>(len), at);
  return got.ok() && got.value == static_cast<std::size_t>(len);
}

// Counts work done and reports it now and then.
class Progress {
 public:
  explicit Progress(double total) : total_(std::max(total, 1.0)) {}
  void Add(double work) {
    done_ += work;
    if (done_ - reported_ >= total_ / 200) {
      reported_ = done_;
      ReportProgress(std::min(done_ / total_, 1.0));
    }
  }
  void Total(double total) { total_ = std::max(total, 1.0); }

 private:
  double total_;
  double done_ = 0;
  double reported_ = 0;
};

// Hands the result over in order and, when asked, hashes it on the way, so
// that the file a patch makes is known without reading it all again.
class ResultOut {
 public:
  ResultOut(const File& source, std::int64_t source_size,
            qev::ContentHasher* hasher, Progress* progress)
      : source_(source),
        source_size_(source_size),
        hasher_(hasher),
        progress_(progress) {}

  void Bytes(const std::uint8_t* bytes, std::size_t len) {
    EmitBytes(bytes, len);
    if (hasher_ != nullptr) hasher_->Update(bytes, len);
  }

  // [from, to) of a stretch no record touches: the source's bytes where it
  // has them, zeros past its end. `held`, when given, already holds those
  // bytes for the hash; else they are read for it. Returns false when the
  // source cannot be read.
  bool Untouched(std::int64_t from, std::int64_t to,
                 const std::uint8_t* held = nullptr) {
    if (from >= to) return true;
    const std::int64_t split = std::clamp(source_size_, from, to);
    if (split > from) {
      EmitSource(static_cast<double>(from), static_cast<double>(split - from));
    }
    if (to > split) EmitZeros(static_cast<double>(to - split));
    if (hasher_ == nullptr) return true;
    if (held != nullptr) {
      hasher_->Update(held, static_cast<std::size_t>(to - from));
      return true;
    }
    if (split > from && !HashSource(from, split)) return false;
    if (to > split)
      hasher_->UpdateZeros(static_cast<std::uint64_t>(to - split));
    return true;
  }

 private:
  bool HashSource(std::int64_t from, std::int64_t to) {
    scratch_.resize(static_cast<std::size_t>(kHashChunk));
    for (std::int64_t at = from; at < to; at += kHashChunk) {
      const std::int64_t n = std::min(kHashChunk, to - at);
      if (!ReadAt(source_, scratch_.data(), n, at)) return false;
      hasher_->Update(scratch_.data(), static_cast<std::size_t>(n));
      progress_->Add(static_cast<double>(n));
    }
    return true;
  }

  const File& source_;
  std::int64_t source_size_;
  qev::ContentHasher* hasher_;
  Progress* progress_;
  std::vector<std::uint8_t> scratch_;
};

// The records that reach into one window: where the first and the last of
// them start in the list.
struct Span {
  std::int64_t first = -1;
  std::int64_t last = -1;
};

// Walks the record list from a given place in it, read from memory when the
// whole list could be held there (it is walked once per window), else
// through a RecordReader.
class ListCursor {
 public:
  ListCursor(const File& patch, const std::vector<std::uint8_t>& memory,
             bool in_memory, std::size_t from)
      : memory_(memory),
        in_memory_(in_memory),
        from_(from),
        next_(from),
        reader_(qev::RecordReader::AtPosition(
            patch, static_cast<std::int64_t>(qev::kHeaderSize +
                                             (in_memory ? 0 : from)))) {}

  qev::RecordStatus Next(qev::Record* out) {
    if (!in_memory_) return reader_.Next(out);
    position_ = next_;
    const qev::RecordStatus status =
        qev::ParseRecord(memory_.data() + next_, memory_.size() - next_, out);
    if (status == qev::RecordStatus::kOk) next_ += out->EncodedSize();
    return status;
  }
  // Where the record last returned starts in the list.
  std::size_t position() const {
    return in_memory_ ? position_ : from_ + reader_.position();
  }
  bool failed() const { return !in_memory_ && reader_.failed(); }

 private:
  const std::vector<std::uint8_t>& memory_;
  bool in_memory_;
  std::size_t from_;
  std::size_t next_;
  std::size_t position_ = 0;
  qev::RecordReader reader_;
};

int Apply(const File& source, const File& patch, qev::ContentHasher* hasher) {
  const std::int64_t source_size = FileSize(source);
  if (source_size < 0) return kCannotOpenSource;
  const std::int64_t patch_size = FileSize(patch);
  if (patch_size < 0) return kCannotOpenPatch;
  qev::Header header;
  switch (qev::ReadPatchHeader(patch, &header)) {
    case qev::ReadHeaderStatus::kOk:
      break;
    case qev::ReadHeaderStatus::kBadMagic:
      return kNotQev;
    case qev::ReadHeaderStatus::kUnknownMethod:
      return kUnknownMethod;
    case qev::ReadHeaderStatus::kReadFailed:
      return kReadFailed;
  }
  const std::int64_t list_bytes =
      std::max<std::int64_t>(patch_size - qev::kHeaderSize, 0);
  const auto list_size = static_cast<double>(list_bytes);
  Progress progress(list_size);

  // Reading the browser's files costs far more per call than per byte, so
  // the list is read in one go when it fits.
  std::vector<std::uint8_t> memory;
  bool in_memory = false;
  if (list_bytes <= kListInMemory) {
    try {
      memory.resize(static_cast<std::size_t>(list_bytes));
      in_memory = true;
    } catch (const std::bad_alloc&) {
      in_memory = false;
    }
    if (in_memory &&
        !ReadAt(patch, memory.data(), list_bytes, qev::kHeaderSize)) {
      return kReadFailed;
    }
  }

  // The whole list is checked, and what it touches noted, before anything is
  // handed over: a refused patch produces nothing.
  qev::ListSummary summary;
  std::vector<std::uint8_t> touched;
  std::vector<Span> spans;
  {
    ListCursor reader(patch, memory, in_memory, 0);
    qev::Record r;
    std::size_t read_so_far = 0;
    for (;;) {
      const qev::RecordStatus status = reader.Next(&r);
      if (status == qev::RecordStatus::kEnd) {
        if (reader.failed()) return kReadFailed;
        break;
      }
      if (status == qev::RecordStatus::kTruncated) {
        return reader.failed() ? kReadFailed : kTruncated;
      }
      const std::size_t at = reader.position();
      if (!qev::AddRecord(r, at, &summary)) return kNegativeOffset;
      progress.Add(static_cast<double>(at - read_so_far));
      read_so_far = at;
      if (r.Count() == 0) continue;
      const std::int64_t last_byte = r.End() - 1;
      const auto last_block = static_cast<std::size_t>(last_byte / kBlock);
      if (touched.size() <= last_block) touched.resize(last_block + 1, 0);
      for (auto b = static_cast<std::size_t>(r.Offset / kBlock);
           b <= last_block; ++b) {
        touched[b] = 1;
      }
      const auto last_window = static_cast<std::size_t>(last_byte / kWindow);
      if (spans.size() <= last_window) spans.resize(last_window + 1);
      for (auto w = static_cast<std::size_t>(r.Offset / kWindow);
           w <= last_window; ++w) {
        if (spans[w].first < 0) spans[w].first = static_cast<std::int64_t>(at);
        spans[w].last = static_cast<std::int64_t>(at);
      }
    }
  }
  const std::int64_t result_size = summary.SizeAfter(source_size);
  // A short gap between touched runs costs less to read than the extra read
  // and piece it would take: rebuild it too.
  for (std::size_t b = 0; b < touched.size();) {
    if (touched[b]) {
      ++b;
      continue;
    }
    std::size_t e = b;
    while (e < touched.size() && !touched[e]) ++e;
    if (b > 0 && e < touched.size() && e - b <= kGapBlocks) {
      std::fill(touched.begin() + static_cast<std::ptrdiff_t>(b),
                touched.begin() + static_cast<std::ptrdiff_t>(e), 1);
    }
    b = e;
  }

  // Second part of the work: per window, the touched source bytes read and
  // the list's span replayed.
  double work = list_size;
  for (std::size_t w = 0; w < spans.size(); ++w) {
    if (spans[w].first < 0) continue;
    work += static_cast<double>(spans[w].last - spans[w].first) +
            qev::kMaxRecordSize;
  }
  double touched_bytes = 0;
  for (const std::uint8_t t : touched) touched_bytes += t ? kBlock : 0;
  work += touched_bytes;
  if (hasher != nullptr) {
    work += std::max(static_cast<double>(result_size) - touched_bytes, 0.0);
  }
  progress.Total(work);
  ResultOut out(source, source_size, hasher, &progress);

  std::vector<std::uint8_t> buf;
  try {
    buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(
        kWindow, (result_size + kBlock - 1) / kBlock * kBlock)));
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  const auto is_touched = [&touched](std::size_t b) {
    return b < touched.size() && touched[b] != 0;
  };
  std::int64_t handed_over = 0;
  for (std::size_t w = 0; w < spans.size(); ++w) {
    if (spans[w].first < 0) continue;
    const std::int64_t w0 = static_cast<std::int64_t>(w) * kWindow;
    const std::int64_t w1 = std::min(w0 + kWindow, result_size);
    if (!out.Untouched(handed_over, w0)) return kReadFailed;
    const auto b0 = static_cast<std::size_t>(w0 / kBlock);
    const auto b1 = static_cast<std::size_t>((w1 + kBlock - 1) / kBlock);
    // [from, to) of the result for blocks [b, e) of this window.
    const auto from_of = [](std::size_t b) {
      return static_cast<std::int64_t>(b) * kBlock;
    };
    const auto to_of = [w1](std::size_t e) {
      return std::min(static_cast<std::int64_t>(e) * kBlock, w1);
    };

    // Fill each run of touched blocks with what the source holds there; the
    // whole window in one read when all of it is to be hashed anyway.
    const bool whole = hasher != nullptr;
    for (std::size_t b = b0; b < b1;) {
      std::size_t e = b;
      while (e < b1 && (whole || is_touched(e) == is_touched(b))) ++e;
      if (whole || is_touched(b)) {
        const std::int64_t from = from_of(b);
        const std::int64_t to = to_of(e);
        const std::int64_t have = std::clamp(source_size, from, to);
        std::uint8_t* at = buf.data() + (from - w0);
        if (have > from && !ReadAt(source, at, have - from, from)) {
          return kReadFailed;
        }
        std::memset(at + (have - from), 0, static_cast<std::size_t>(to - have));
        progress.Add(static_cast<double>(to - from));
      }
      b = e;
    }

    // Replay the records that reach into the window, in list order, each
    // cut to the window.
    const auto first = static_cast<std::size_t>(spans[w].first);
    const auto span = static_cast<std::size_t>(spans[w].last) - first;
    ListCursor reader(patch, memory, in_memory, first);
    qev::Record r;
    std::size_t replayed = 0;
    while (reader.Next(&r) == qev::RecordStatus::kOk) {
      const std::size_t at = reader.position() - first;
      if (at > span) break;
      if (at - replayed >= (std::size_t{1} << 20)) {
        progress.Add(static_cast<double>(at - replayed));
        replayed = at;
      }
      const std::int64_t from = std::max<std::int64_t>(r.Offset, w0);
      const std::int64_t to = std::min(r.End(), w1);
      if (from >= to) continue;
      std::uint8_t* dest = buf.data() + (from - w0);
      const auto n = static_cast<std::size_t>(to - from);
      if (r.IsFill()) {
        std::memset(dest, r.data, n);
      } else {
        std::memcpy(dest, r.bytes + (from - r.Offset), n);
      }
    }
    if (reader.failed()) return kReadFailed;
    progress.Add(static_cast<double>(span - replayed));

    // Hand the window over: touched runs as bytes, the rest as references.
    for (std::size_t b = b0; b < b1;) {
      std::size_t e = b;
      while (e < b1 && is_touched(e) == is_touched(b)) ++e;
      if (is_touched(b)) {
        out.Bytes(buf.data() + (from_of(b) - w0),
                  static_cast<std::size_t>(to_of(e) - from_of(b)));
      } else if (!out.Untouched(
                     from_of(b), to_of(e),
                     whole ? buf.data() + (from_of(b) - w0) : nullptr)) {
        return kReadFailed;
      }
      b = e;
    }
    handed_over = w1;
  }
  if (!out.Untouched(handed_over, result_size)) return kReadFailed;
  ReportProgress(1);
  return kOk;
}

// What qev_web_result_id returns.
std::string& ResultId() {
  static std::string id;
  return id;
}

}  // namespace

extern "C" {

// Applies the patch at `patch_path` to the file at `source_path`, handing the
// whole result over through EmitBytes, EmitSource and EmitZeros, in order;
// with `hash` set, the result's size and hash are then what
// qev_web_result_id returns. Returns a WebStatus. A patch that is refused
// (not a QEV patch, a record cut short or with a negative offset) is refused
// before anything is handed over; after a read failure the caller drops what
// it was given.
EMSCRIPTEN_KEEPALIVE int qev_web_apply(const char* source_path,
                                       const char* patch_path, int hash) {
  ResultId().clear();
  const File source = OpenRead(source_path);
  if (!source.valid()) return kCannotOpenSource;
  const File patch = OpenRead(patch_path);
  if (!patch.valid()) return kCannotOpenPatch;
  int status;
  try {
    qev::ContentHasher hasher;
    status = Apply(source, patch, hash != 0 ? &hasher : nullptr);
    if (status == kOk && hash != 0) {
      const qev::ContentId id = hasher.Id();
      ResultId() = std::to_string(id.size) + " " + qev::HashHex(id);
    }
  } catch (const std::bad_alloc&) {
    status = kOutOfMemory;
  }
  return status;
}

// The result of the last qev_web_apply asked to hash it, as "SIZE HEX".
EMSCRIPTEN_KEEPALIVE const char* qev_web_result_id() {
  return ResultId().c_str();
}

// The size and XXH3-128 hash of the file at `path`, as "SIZE HEX", or ""
// when it cannot be read.
EMSCRIPTEN_KEEPALIVE const char* qev_web_hash(const char* path) {
  static std::string out;
  out.clear();
  const File file = OpenRead(path);
  qev::ContentId id;
  if (file.valid() && qev::HashFile(file, &id)) {
    out = std::to_string(id.size) + " " + qev::HashHex(id);
  }
  return out.c_str();
}

}  // extern "C"
