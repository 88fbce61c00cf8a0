#include "qev/input_reader.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qev {
namespace diff_internal {
namespace {

// A piece of 128 KiB is read and hashed while it stays in the reading
// core's cache (1 MiB here), and is long enough that handing it over costs
// little beside it.
constexpr std::size_t kPieceBytes = std::size_t{128} << 10;
// Ahead of the taker: 512 KiB in flight, which measured as fast as four
// times that and keeps the memory where it was. A side that sleeps is woken
// once half of that is there for it, not for every piece.
constexpr std::size_t kAheadSlots = 4;
constexpr std::size_t kBatch = kAheadSlots / 2;
// Read on demand: the piece in hand and the one after it.
constexpr std::size_t kOnDemandSlots = 2;
constexpr std::size_t kReaderStack = std::size_t{256} << 10;
// How long a side checks for work before it sleeps: about as long as a
// piece takes, far less than a sleep and a wake-up on a busy machine.
constexpr int kSpins = 2000;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

const std::uint8_t kZeros[kZeroRun] = {};

}  // namespace

const std::uint8_t* Zeros() { return kZeros; }

InputReader::InputReader(const io::File& file, bool by_position,
                         std::int64_t start, std::int64_t size, DiffInput input,
                         InputObserver* observer, bool ahead)
    : file_(file),
      by_position_(by_position),
      size_(size),
      input_(input),
      observer_(observer),
      bytes_(new std::uint8_t[(ahead ? kAheadSlots : kOnDemandSlots) *
                              kPieceBytes]),
      ring_(ahead ? kAheadSlots : kOnDemandSlots),
      at_(start),
      data_end_(by_position ? start
                            : std::numeric_limits<std::int64_t>::max()) {}

InputReader::~InputReader() {
  stop_ = true;
  {
    // The reader checks stop_ under the lock before it sleeps.
    std::lock_guard<std::mutex> lock(mu_);
  }
  reader_cv_.notify_all();
  thread_.Join();
}

bool InputReader::StartAhead() {
  if (ring_.size() < kAheadSlots) return false;
  threaded_ = thread_.Start(RunAhead, this, kReaderStack);
  return threaded_;
}

void InputReader::RunAhead(void* reader) {
  static_cast<InputReader*>(reader)->ReadAhead();
}

std::uint8_t* InputReader::Buffer(std::size_t piece) const {
  return bytes_.get() + (piece % ring_.size()) * kPieceBytes;
}

void InputReader::ReadAhead() {
  const std::size_t slots = ring_.size();
  try {
    for (;;) {
      const std::size_t k = pushed_.load(std::memory_order_relaxed);
      auto free = [&](std::size_t n) { return k + n - popped_ <= slots; };
      for (int spin = 0; spin < kSpins && !free(1) && !stop_; ++spin) Relax();
      if (!free(1)) {
        std::unique_lock<std::mutex> lock(mu_);
        reader_waits_ = true;
        reader_cv_.wait(lock, [&] { return stop_ || free(kBatch); });
        reader_waits_ = false;
      }
      if (stop_ || !ReadPiece()) return;
    }
  } catch (...) {
    // Out of memory in the observer, say: the taker meets it where the
    // bytes would have been, and throws it there. The slot is still free.
    thrown_ = std::current_exception();
    done_ = true;
    Push({Kind::kFailed, at_, 0});
  }
}

bool InputReader::ReadPiece() {
  if (at_ >= data_end_) {
    // Where the data lies from here: a hole is passed as one piece of
    // zeros, never read, and data is read up to the next hole.
    if (at_ < size_) {
      std::int64_t data = at_;
      if (!data_follows_) data = std::clamp(file_.NextData(at_), at_, size_);
      if (data > at_) {
        if (observer_ != nullptr)
          observer_->TakeZeros(input_, static_cast<std::uint64_t>(data - at_));
        data_follows_ = data < size_;
        Push({Kind::kZeros, at_, data - at_});
        at_ = data;
        return true;
      }
      data_follows_ = false;
      const std::int64_t hole = std::min(file_.NextHole(at_), size_);
      data_end_ = hole > at_ ? hole : size_;
    } else {
      data_end_ = std::numeric_limits<std::int64_t>::max();
    }
  }
  std::uint8_t* const bytes = Buffer(pushed_.load(std::memory_order_relaxed));
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(kPieceBytes), data_end_ - at_));
  const io::Result<std::size_t> got =
      by_position_ ? file_.ReadAt(bytes, want, at_) : file_.Read(bytes, want);
  if (!got.ok() || got.value == 0) {
    error_ = got.error;
    done_ = true;
    Push({got.ok() ? Kind::kEnd : Kind::kFailed, at_, 0});
    return false;
  }
  if (observer_ != nullptr) observer_->Take(input_, bytes, got.value);
  Push({Kind::kData, at_, static_cast<std::int64_t>(got.value)});
  at_ += static_cast<std::int64_t>(got.value);
  return true;
}

void InputReader::Push(const Piece& piece) {
  const std::size_t k = pushed_.load(std::memory_order_relaxed);
  ring_[k % ring_.size()] = piece;
  pushed_ = k + 1;
  // Seen waiting after the count went up: it sleeps, or is about to, under
  // the lock (see Have).
  if (taker_waits_ && (k + 1 - popped_ >= kBatch || done_)) {
    std::lock_guard<std::mutex> lock(mu_);
    taker_cv_.notify_one();
  }
}

bool InputReader::Have(std::size_t n) {
  const std::size_t popped = popped_.load(std::memory_order_relaxed);
  auto ready = [&](std::size_t want) { return pushed_ - popped >= want; };
  if (ready(n)) return true;
  if (!threaded_) {
    while (!ready(n)) {
      if (done_) return false;
      ReadPiece();
    }
    return true;
  }
  for (int spin = 0; spin < kSpins && !ready(n) && !done_; ++spin) Relax();
  if (!ready(n) && !done_) {
    std::unique_lock<std::mutex> lock(mu_);
    taker_waits_ = true;
    taker_cv_.wait(lock, [&] { return ready(kBatch) || done_; });
    taker_waits_ = false;
  }
  return ready(n);
}

void InputReader::Drop() {
  used_ = 0;
  const std::size_t popped = popped_.load(std::memory_order_relaxed) + 1;
  popped_ = popped;
  if (reader_waits_ && pushed_ - popped + kBatch <= ring_.size()) {
    std::lock_guard<std::mutex> lock(mu_);
    reader_cv_.notify_one();
  }
}

io::Result<InputSpan> InputReader::Peek(std::size_t want) {
  io::Result<InputSpan> out;
  if (!Have(1)) return out;
  const Piece& piece = Head();
  const auto left = static_cast<std::size_t>(piece.size) - used_;
  switch (piece.kind) {
    case Kind::kData:
      out.value.data = Buffer(popped_.load(std::memory_order_relaxed)) + used_;
      out.value.size = std::min(want, left);
      break;
    case Kind::kZeros:
      out.value.data = kZeros;
      out.value.size = std::min({want, left, kZeroRun});
      break;
    case Kind::kEnd:
      break;
    case Kind::kFailed:
      if (thrown_ != nullptr) std::rethrow_exception(thrown_);
      out.error = error_;
      // A read that fails without saying why is still a failure.
      if (out.error.ok()) out.error = {io::Errc::kIo, 0};
      break;
  }
  return out;
}

void InputReader::Take(std::size_t n) {
  used_ += n;
  if (used_ == static_cast<std::size_t>(Head().size)) Drop();
}

bool InputReader::EndsAfter(std::size_t n) {
  if (used_ + n < static_cast<std::size_t>(Head().size)) return false;
  if (!Have(2)) return true;
  const std::size_t next = popped_.load(std::memory_order_relaxed) + 1;
  return ring_[next % ring_.size()].kind == Kind::kEnd;
}

void InputReader::Pass(std::int64_t n) {
  while (n > 0 && Have(1)) {
    const Piece& piece = Head();
    if (piece.kind == Kind::kEnd || piece.kind == Kind::kFailed) return;
    const std::int64_t step =
        std::min(n, piece.size - static_cast<std::int64_t>(used_));
    used_ += static_cast<std::size_t>(step);
    n -= step;
    if (used_ == static_cast<std::size_t>(piece.size)) Drop();
  }
}

std::int64_t InputReader::NextData() {
  Have(1);  // the last piece stays, so there is always a head
  const Piece& piece = Head();
  if (piece.kind == Kind::kZeros) return piece.at + piece.size;
  return piece.at + static_cast<std::int64_t>(used_);
}

}  // namespace diff_internal
}  // namespace qev
