#include "qev/diff.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qev/encoder.h"
#include "qev/format.h"
#include "qev/input_reader.h"

// The drivers: they read both inputs in blocks (leaping over holes both
// files share) and feed them to the encoder.

namespace qev {
namespace {

using diff_internal::Encoder;
using diff_internal::kDefaultWindow;

// The longest MODIFIED a patch can make out of a shorter ORIGINAL: its last
// byte must be written by a record.
constexpr auto kLongestGrowth = static_cast<std::uint64_t>(kRecordEndLimit);

// A MODIFIED up to one job of the threads long (64 Ki positions) is searched
// on one thread: the threads could split it only at long runs of equal
// bytes, and starting them (about 3 ms here for twelve) costs more than
// that saves.
constexpr std::int64_t kThreadsFrom = std::int64_t{64} << 10;

// Peak resident memory of create on threads, as measured on the worst of
// the benchmark's pairs (1 GiB, an edit every 1 to 200 bytes): what every
// run holds (the program, the scanner and the reading ahead, output waiting
// for its turn or being written: about 7.2 MiB, plus 0.8 MiB of spread
// between runs, as the timing decides how many snapshots and pieces of
// output wait) and what each worker adds (its encoder's ring, read buffers
// and output, its thread's stack and heap, its jobs' snapshots).
constexpr std::size_t kMemoryBound = std::size_t{16} << 20;
constexpr std::size_t kSharedMemory = std::size_t{8} << 20;
constexpr std::size_t kWorkerMemory = std::size_t{640} << 10;  // 0.625 MiB

}  // namespace

namespace diff_internal {

unsigned ThreadsToUse(unsigned asked, unsigned cores) {
  constexpr auto kMost =
      static_cast<unsigned>((kMemoryBound - kSharedMemory) / kWorkerMemory);
  static_assert(kMost >= 1, "no room for a worker");
  // More than memory allows are not started even when asked for: the bound
  // holds whatever the count.
  return std::max(1u, std::min(asked != 0 ? asked : cores, kMost));
}

namespace {

// Inputs up to 1 MiB are read as they are needed: they take less time than
// starting the reading threads (a third of a millisecond each here).
constexpr std::int64_t kReadAheadFrom = std::int64_t{1} << 20;

// Reading threads for a pair of regular inputs. Three read the 1 GiB sparse
// pair about as fast as the page cache gives it to one; two were a fifth
// slower, four no faster and, on a busy machine, often much slower (each
// piece waits for the one before it to be hashed, on whichever thread has
// it). One would read both files alone.
#ifndef __EMSCRIPTEN__
unsigned PairThreads() { return std::clamp(io::ProcessorCount(), 3u, 4u) - 1; }
#endif

// ReadInputs with its readers, InputReaders or a PairReader's views.
template <class Reader>
bool ReadBoth(const InputFiles& files, Reader& original, Reader& modified,
              InputConsumer* consumer, DiffResult* result) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const bool regular = files.regular;
  const std::int64_t o_end = files.original_end;
  std::int64_t o_at = files.original_start, m_at = files.modified_start;
  std::uint64_t o_size = 0, m_size = 0;
  bool o_done = false;
  auto failed = [result](DiffInput input, io::Error error) {
    result->status = DiffStatus::kReadFailed;
    result->failed_input = input;
    result->read_error = error;
    return false;
  };
  for (;;) {
    if (regular) {
      // Where both files have a hole (or ORIGINAL has ended) both read as
      // zeros: leap over it instead of taking it.
      std::int64_t hole = modified.NextData() - m_at;
      if (o_at < o_end) hole = std::min(hole, original.NextData() - o_at);
      if (hole >= static_cast<std::int64_t>(kBlock)) {
        const std::int64_t leapt = consumer->Leap(hole);
        if (leapt > 0) {
          m_size += static_cast<std::uint64_t>(leapt);
          m_at += leapt;
          modified.Pass(leapt);
          const std::int64_t o_step =
              std::clamp<std::int64_t>(o_end - o_at, 0, leapt);
          o_size += static_cast<std::uint64_t>(o_step);
          o_at += o_step;
          original.Pass(o_step);
        }
      }
    }
    // A block is fed as its bytes come; the consumer learns where the block
    // ends, and where MODIFIED does.
    std::size_t in_block = 0;
    bool ended = false;
    while (in_block < kBlock) {
      const io::Result<InputSpan> m_read = modified.Peek(kBlock - in_block);
      if (!m_read.ok()) return failed(DiffInput::kModified, m_read.error);
      std::size_t n = m_read.value.size;
      if (n == 0) {
        if (!o_done) {
          // Past MODIFIED's end one more byte tells whether ORIGINAL is
          // longer.
          const io::Result<InputSpan> o_read = original.Peek(1);
          if (!o_read.ok()) return failed(DiffInput::kOriginal, o_read.error);
          if (o_read.value.size > 0) {
            result->original_size = o_size + 1;
            result->status = DiffStatus::kModifiedShorter;
            return false;
          }
          o_done = true;
        }
        ended = true;
        break;
      }
      // Past ORIGINAL's end its bytes read as zeros.
      const std::uint8_t* o = Zeros();
      bool from_original = false;
      if (!o_done) {
        const io::Result<InputSpan> o_read = original.Peek(n);
        if (!o_read.ok()) return failed(DiffInput::kOriginal, o_read.error);
        o_done = o_read.value.size == 0;
        if (!o_done) {
          n = std::min(n, o_read.value.size);
          o = o_read.value.data;
          from_original = true;
        }
      }
      if (!from_original) n = std::min(n, kZeroRun);
      if (from_original) o_size += n;
      m_size += n;
      result->original_size = o_size;
      result->modified_size = m_size;
      // An endless MODIFIED (a device, a pipe that never closes) is refused
      // as soon as it is longer than any patch can make it.
      if (o_done && m_size > o_size && m_size > kLongestGrowth) {
        result->status = DiffStatus::kModifiedTooLong;
        return false;
      }
      in_block += n;
      const bool last = in_block < kBlock && modified.EndsAfter(n);
      if (!consumer->Feed(o, m_read.value.data, n, last || in_block == kBlock))
        return false;
      modified.Take(n);
      m_at += static_cast<std::int64_t>(n);
      if (from_original) {
        original.Take(n);
        o_at += static_cast<std::int64_t>(n);
      }
      // MODIFIED ends here; the next block's read says so.
      if (last) break;
    }
    if (ended) break;
  }
  return true;
}

}  // namespace

bool ReadInputs(const InputFiles& files, InputObserver* observer,
                InputConsumer* consumer, DiffResult* result) {
  const std::int64_t o_at = files.original_start, m_at = files.modified_start;
#ifndef __EMSCRIPTEN__  // the browser build has no threads
  // Regular inputs are read ahead, both together, by threads that compare
  // and hash each piece while it is in their cache; this thread meets only
  // the bytes that differ.
  if (files.regular && files.modified_end - m_at > kReadAheadFrom) {
    PairReader pair(*files.original, o_at, files.original_end, *files.modified,
                    m_at, files.modified_end, observer);
    if (pair.Start(PairThreads()))
      return ReadBoth(files, pair.original(), pair.modified(), consumer,
                      result);
  }
#endif
  // Else each input is read as its bytes are needed: a pipe or device may
  // never end.
  InputReader original(*files.original, files.regular, o_at, files.original_end,
                       DiffInput::kOriginal, observer);
  InputReader modified(*files.modified, files.regular, m_at, files.modified_end,
                       DiffInput::kModified, observer);
  return ReadBoth(files, original, modified, consumer, result);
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
  return diff_internal::ThreadsToUse(asked, io::ProcessorCount());
}

// Hands the one-thread encoder's output to the sink on a thread of its own,
// so that the search goes on while the system takes it: a patch as big as
// its MODIFIED (random bytes appended) spent a fifth of its time in writes,
// copying into the page cache. The thread starts with the first full
// buffer; a patch that never fills one goes to the sink from the calling
// thread, at the end. Two buffers wait for the sink at most, besides the
// one the encoder fills.
class BackgroundWriter final : public diff_internal::OutputTaker {
 public:
  BackgroundWriter(const PatchSink& sink, std::size_t full)
      : sink_(sink), full_(full) {}
  // Drops what is still to be written (an exception stops the encoder).
  ~BackgroundWriter() { Stop(true); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  bool Take(std::string* out) override {
    if (state_ == State::kIdle && out->size() >= full_) StartThread(*out);
    if (state_ != State::kRunning) {
      const bool ok = sink_(reinterpret_cast<const std::uint8_t*>(out->data()),
                            out->size());
      out->clear();
      return ok;
    }
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [this] { return !free_.empty() || failed_; });
    if (failed_) return false;
    queue_[(queue_head_ + queued_) % kSpare] = std::move(*out);
    ++queued_;
    *out = std::move(free_.back());
    free_.pop_back();
    queued_cv_.notify_one();
    return true;
  }
  // Waits until everything taken is written: false when the sink refused
  // some of it. What the sink threw is thrown here.
  bool Close() {
    Stop(false);
    if (thrown_ != nullptr) std::rethrow_exception(std::exchange(thrown_, {}));
    return !failed_;
  }

 private:
  enum class State { kIdle, kRunning, kAlone };
  static constexpr std::size_t kSpare = 2;
  static constexpr std::size_t kStack = std::size_t{256} << 10;

  void StartThread(const std::string& model) {
    state_ = State::kAlone;
    free_.resize(kSpare);
    for (std::string& buffer : free_) buffer.reserve(model.capacity());
    if (thread_.Start(Run, this, kStack)) state_ = State::kRunning;
  }
  static void Run(void* self) { static_cast<BackgroundWriter*>(self)->Write(); }
  void Write() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      queued_cv_.wait(lock, [this] { return queued_ > 0 || closing_; });
      if (queued_ == 0) return;
      std::string buffer = std::move(queue_[queue_head_]);
      queue_head_ = (queue_head_ + 1) % kSpare;
      --queued_;
      bool ok = !failed_ && !dropping_;
      lock.unlock();
      if (ok) {
        try {
          ok = sink_(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                     buffer.size());
        } catch (...) {
          thrown_ = std::current_exception();
          ok = false;
        }
      }
      buffer.clear();
      lock.lock();
      if (!ok && !dropping_) failed_ = true;
      free_.push_back(std::move(buffer));
      freed_.notify_one();
    }
  }
  // Ends the thread once the buffers waiting are written, or dropped.
  void Stop(bool drop) {
    if (state_ != State::kRunning) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      dropping_ = drop;
      queued_cv_.notify_one();
    }
    thread_.Join();
    state_ = State::kAlone;
  }

  const PatchSink& sink_;
  const std::size_t full_;
  State state_ = State::kIdle;  // the calling thread's alone
  std::mutex mu_;
  std::condition_variable queued_cv_, freed_;
  std::string queue_[kSpare];  // waiting for the sink, oldest at the head
  std::size_t queue_head_ = 0, queued_ = 0;
  std::vector<std::string> free_;
  bool closing_ = false, dropping_ = false;
  bool failed_ = false;        // the sink refused bytes, or threw
  std::exception_ptr thrown_;  // by the sink, on the writer's thread
  io::Thread thread_;
};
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
    // One thread searches a MODIFIED reaching the offset limit (past it
    // every position is checked on its own), one of at most a job (see
    // kThreadsFrom) unless a test shortens the jobs to run the threads on
    // small inputs, and with a window too small for four settle intervals
    // (the threads settle on one thread's schedule).
    if (threads > 1 && m_len < kOffsetLimit - 1 &&
        (m_len > kThreadsFrom || options.job_length != 0) &&
        (options.window == 0 ||
         options.window >= 4 * diff_internal::kSettleInterval)) {
      std::optional<DiffResult> result =
          diff_internal::DiffInParallel(files, sink, options, threads);
      // None when no thread could be started: one thread does it all.
      if (result) return *result;
    }
#endif
  }

#ifndef __EMSCRIPTEN__
  BackgroundWriter writer(sink, diff_internal::kLoneOutputFlush);
#endif
  Encoder enc(sink, options.description, options.preamble,
              options.window == 0 ? kDefaultWindow : options.window,
              options.drop_behind, diff_internal::kLoneOutputFlush);
  DiffResult& result = enc.result();
#ifndef __EMSCRIPTEN__
  enc.SetOutputTaker(&writer);
#endif
  EncoderInput input(&enc);
  if (diff_internal::ReadInputs(files, options.observer, &input, &result))
    enc.Finish(result.original_size, result.modified_size);
#ifndef __EMSCRIPTEN__
  // The last buffers may fail to be written after the encoder is done.
  if (!writer.Close() && result.status == DiffStatus::kOk)
    result.status = DiffStatus::kWriteFailed;
#endif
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
