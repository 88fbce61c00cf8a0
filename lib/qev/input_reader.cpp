#include "qev/input_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

namespace qev {
namespace diff_internal {
namespace {

// A piece of 128 KiB is read and hashed while it stays in the core's cache
// (1 MiB here), and is long enough that a read costs little beside it.
constexpr std::size_t kPieceBytes = std::size_t{128} << 10;
// A read that fails without saying why is still a failure.
io::Error AsFailure(io::Error error) {
  return error.ok() ? io::Error{io::Errc::kIo, 0} : error;
}

const std::uint8_t kZeros[kZeroRun] = {};

}  // namespace

const std::uint8_t* Zeros() { return kZeros; }

InputReader::InputReader(const io::File& file, bool by_position,
                         std::int64_t start, std::int64_t size, DiffInput input,
                         InputObserver* observer)
    : file_(file),
      by_position_(by_position),
      size_(size),
      input_(input),
      observer_(observer),
      bytes_(new std::uint8_t[kSlots * kPieceBytes]),
      at_(start),
      data_end_(by_position ? start
                            : std::numeric_limits<std::int64_t>::max()) {}

std::uint8_t* InputReader::Buffer(std::size_t piece) const {
  return bytes_.get() + (piece % kSlots) * kPieceBytes;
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
  std::uint8_t* const bytes = Buffer(pushed_);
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
  ring_[pushed_ % kSlots] = piece;
  ++pushed_;
}

bool InputReader::Have(std::size_t n) {
  while (pushed_ - popped_ < n) {
    if (done_) return false;
    ReadPiece();
  }
  return true;
}

void InputReader::Drop() {
  used_ = 0;
  ++popped_;
}

io::Result<InputSpan> InputReader::Peek(std::size_t want) {
  io::Result<InputSpan> out;
  if (!Have(1)) return out;
  const Piece& piece = Head();
  const auto left = static_cast<std::size_t>(piece.size) - used_;
  switch (piece.kind) {
    case Kind::kData:
      out.value.data = Buffer(popped_) + used_;
      out.value.size = std::min(want, left);
      break;
    case Kind::kZeros:
      out.value.data = kZeros;
      out.value.size = std::min({want, left, kZeroRun});
      break;
    case Kind::kEnd:
      break;
    case Kind::kFailed:
      out.error = AsFailure(error_);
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
  return ring_[(popped_ + 1) % kSlots].kind == Kind::kEnd;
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

namespace {

// A piece of each input, 64 KiB, and two pieces in flight per reading
// thread (the one it reads and one the calling thread takes): as fast on the
// sparse pair as pieces of 128 KiB, in the memory one input's reading ahead
// took before.
constexpr std::size_t kPairPieceBytes = std::size_t{64} << 10;
constexpr std::size_t kPairSlotsPerThread = 2;
constexpr std::size_t kBufferAlign = 4096;
constexpr std::size_t kReaderStack = std::size_t{256} << 10;
// How long a side checks for work before it sleeps: about as long as a
// piece takes, far less than a sleep and a wake-up on a busy machine.
constexpr int kSpins = 2000;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long a sleeping side waits before it looks again, should it ever miss
// its wake-up: long enough that readers asleep beside a slow search do not
// keep waking (at 1 ms they cost it a fifth of its time).
constexpr auto kNap = std::chrono::milliseconds(20);

}  // namespace

bool PairReader::Walk::Run(std::int64_t at, std::int64_t* end) {
  if (at >= run_end) {
    const std::int64_t data =
        std::clamp(file->NextData(start + at) - start, at, size);
    if (data > at) {
      run_data = false;
      run_end = data;
    } else {
      const std::int64_t hole =
          std::min(file->NextHole(start + at) - start, size);
      run_data = true;
      run_end = hole > at ? hole : size;
    }
  }
  *end = run_end;
  return run_data;
}

PairReader::PairReader(const io::File& original, std::int64_t o_start,
                       std::int64_t o_end, const io::File& modified,
                       std::int64_t m_start, std::int64_t m_end,
                       InputObserver* observer)
    : walks_{{&original, o_start, std::max<std::int64_t>(o_end - o_start, 0)},
             {&modified, m_start, std::max<std::int64_t>(m_end - m_start, 0)}},
      length_(std::max(walks_[0].size, walks_[1].size)),
      observer_(observer),
      views_{View(this, 0, o_start), View(this, 1, m_start)} {}

PairReader::~PairReader() {
  stop_ = true;
  for (Waiters* waiters : {&for_slot_, &for_turn_, &for_piece_}) {
    // A sleeper checks stop_ under the lock before it sleeps.
    std::lock_guard<std::mutex> lock(mu_);
    waiters->cv.notify_all();
  }
  for (unsigned t = 0; t < thread_count_; ++t) threads_[t].Join();
}

bool PairReader::Start(unsigned threads) {
  threads = std::max(threads, 1u);
  slots_ = std::vector<Slot>(threads * kPairSlotsPerThread);
  // The buffers start on a page: the kernel's copy into one a few bytes
  // past it (the allocator's header) took a third more time per byte.
  bytes_.reset(
      new std::uint8_t[slots_.size() * 2 * kPairPieceBytes + kBufferAlign]);
  const auto base = reinterpret_cast<std::uintptr_t>(bytes_.get());
  buffers_ =
      bytes_.get() + ((kBufferAlign - base % kBufferAlign) % kBufferAlign);
  threads_.reset(new io::Thread[threads]);
  for (unsigned t = 0; t < threads; ++t) {
    if (!threads_[t].Start(RunReader, this, kReaderStack)) break;
    ++thread_count_;
  }
  return thread_count_ > 0;
}

void PairReader::RunReader(void* pair) {
  static_cast<PairReader*>(pair)->ReadPieces();
}

std::uint8_t* PairReader::Buffer(std::size_t number, int side) const {
  return buffers_ +
         ((number % slots_.size()) * 2 + static_cast<std::size_t>(side)) *
             kPairPieceBytes;
}

template <class Ready, class Woken>
void PairReader::Await(Waiters* waiters, const Ready& ready,
                       const Woken& woken) {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (ready() || stop_) return;
    Relax();
  }
  std::unique_lock<std::mutex> lock(mu_);
  ++waiters->sleeping;
  while (!woken() && !stop_) waiters->cv.wait_for(lock, kNap);
  --waiters->sleeping;
}

void PairReader::Wake(Waiters* waiters, bool one) {
  if (waiters->sleeping == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (one) {
    waiters->cv.notify_one();
  } else {
    waiters->cv.notify_all();
  }
}

void PairReader::ReadPieces() {
  std::size_t number;
  while (Plan(&number)) {
    Slot& slot = slots_[number % slots_.size()];
    Read(&slot, number);
    // Shown in order: this piece's turn comes once the one before is shown.
    auto turn = [&] { return shown_.load() == number; };
    Await(&for_turn_, turn, turn);
    if (stop_) return;
    Show(&slot);
    slot.ready.store(number + 1);
    shown_.store(number + 1);
    Wake(&for_turn_);
    Wake(&for_piece_);
  }
}

bool PairReader::Plan(std::size_t* number) {
  std::unique_lock<std::mutex> lock(plan_mu_);
  // A slot is free once the views are done with the piece it held last.
  for (;;) {
    if (stop_ || planned_all_) return false;
    if (planned_ - released_ < slots_.size()) break;
    lock.unlock();
    // A reader that sleeps is woken once half the slots are free, not for
    // each one.
    Await(
        &for_slot_, [&] { return planned_ - released_ < slots_.size(); },
        [&] { return HalfFree(); });
    lock.lock();
  }
  const std::size_t k = planned_;
  Slot& slot = slots_[k % slots_.size()];
  const std::int64_t at = next_at_;
  slot.at = at;
  slot.same = false;
  if (at >= length_) {
    // The end: a piece of nothing.
    planned_all_ = true;
    slot.size = 0;
    for (Part& part : slot.parts) part = Part{};
  } else {
    std::int64_t end = length_;
    bool any_data = false;
    for (int side = 0; side < 2; ++side) {
      Walk& walk = walks_[side];
      Part& part = slot.parts[side];
      part = Part{};
      if (at >= walk.size) {
        part.kind = Kind::kEnd;  // past this input's end
        continue;
      }
      std::int64_t run_end;
      const bool data = walk.Run(at, &run_end);
      part.kind = data ? Kind::kData : Kind::kZeros;
      any_data = any_data || data;
      end = std::min(end, run_end);
    }
    // Data in pieces that stay in a core's cache; a hole both share as one.
    if (any_data)
      end = std::min(end, at + static_cast<std::int64_t>(kPairPieceBytes));
    slot.size = end - at;
    for (Part& part : slot.parts)
      if (part.kind != Kind::kEnd)
        part.size = static_cast<std::size_t>(end - at);
    next_at_ = end;
  }
  planned_.store(k + 1);
  *number = k;
  return true;
}

void PairReader::Read(Slot* slot, std::size_t number) {
  for (int side = 0; side < 2; ++side) {
    Part& part = slot->parts[side];
    if (part.kind != Kind::kData) continue;
    const Walk& walk = walks_[side];
    const io::Result<std::size_t> got = walk.file->ReadAt(
        Buffer(number, side), part.size, walk.start + slot->at);
    if (!got.ok()) {
      part.kind = Kind::kFailed;
      part.error = got.error;
    } else if (got.value < part.size) {
      // The file is shorter than it was: it ends here.
      part.size = got.value;
      part.ends = true;
      if (got.value == 0) part.kind = Kind::kEnd;
    }
  }
  const Part& o = slot->parts[0];
  const Part& m = slot->parts[1];
  slot->same = o.kind == Kind::kData && m.kind == Kind::kData && !o.ends &&
               !m.ends &&
               std::memcmp(Buffer(number, 0), Buffer(number, 1), o.size) == 0;
}

void PairReader::Show(Slot* slot) {
  const std::size_t number = shown_.load();
  for (int side = 0; side < 2; ++side) {
    Part& part = slot->parts[side];
    if (stopped_[side]) {
      // Whatever was read past an end or a failure is not the input's.
      part = Part{};
      slot->same = false;
      continue;
    }
    const DiffInput input =
        side == 0 ? DiffInput::kOriginal : DiffInput::kModified;
    try {
      if (observer_ != nullptr && part.kind == Kind::kData)
        observer_->Take(input, Buffer(number, side), part.size);
      if (observer_ != nullptr && part.kind == Kind::kZeros)
        observer_->TakeZeros(input, part.size);
    } catch (...) {
      // Out of memory in the observer, say: the view throws it where the
      // bytes would have been.
      part.kind = Kind::kFailed;
      part.thrown = std::current_exception();
      slot->same = false;
    }
    if (part.kind == Kind::kEnd || part.kind == Kind::kFailed || part.ends)
      stopped_[side] = true;
  }
}

const PairReader::Slot& PairReader::Wait(std::size_t number) {
  const Slot& slot = slots_[number % slots_.size()];
  auto ready = [&] { return slot.ready.load() == number + 1; };
  Await(&for_piece_, ready, ready);
  return slot;
}

void PairReader::Release() {
  std::size_t done = std::numeric_limits<std::size_t>::max();
  for (const View& view : views_)
    if (!view.ended_) done = std::min(done, view.piece_);
  // Both views at their ends hold nothing: every piece is free.
  if (done == std::numeric_limits<std::size_t>::max()) done = planned_;
  if (done > released_) {
    released_.store(done);
    // One reader fills the free slots faster than three woken together.
    if (HalfFree()) Wake(&for_slot_, true);
  }
}

void PairReader::View::Advance() {
  const Slot& slot = pair_->slots_[piece_ % pair_->slots_.size()];
  ended_at_ = start_ + slot.at + static_cast<std::int64_t>(used_);
  ++piece_;
  used_ = 0;
  pair_->Release();
}

io::Result<InputSpan> PairReader::View::Peek(std::size_t want) {
  io::Result<InputSpan> out;
  if (ended_) return out;
  const Slot& slot = pair_->Wait(piece_);
  const Part& part = slot.parts[side_];
  switch (part.kind) {
    case Kind::kData:
      out.value.data = pair_->Buffer(piece_, slot.same ? 1 : side_) + used_;
      out.value.size = std::min(want, part.size - used_);
      break;
    case Kind::kZeros:
      out.value.data = Zeros();
      out.value.size = std::min({want, part.size - used_, kZeroRun});
      break;
    case Kind::kEnd:
      ended_ = true;
      pair_->Release();
      break;
    case Kind::kFailed:
      if (part.thrown != nullptr) std::rethrow_exception(part.thrown);
      out.error = AsFailure(part.error);
      break;
  }
  return out;
}

void PairReader::View::Take(std::size_t n) {
  used_ += n;
  const Part& part = pair_->slots_[piece_ % pair_->slots_.size()].parts[side_];
  if (used_ == part.size) Advance();
}

bool PairReader::View::EndsAfter(std::size_t n) {
  if (ended_) return true;
  const Part& part = pair_->Wait(piece_).parts[side_];
  if (used_ + n < part.size) return false;
  if (part.ends) return true;
  const Part& next = pair_->Wait(piece_ + 1).parts[side_];
  return next.kind == Kind::kEnd;
}

void PairReader::View::Pass(std::int64_t n) {
  while (n > 0 && !ended_) {
    const Part& part = pair_->Wait(piece_).parts[side_];
    if (part.kind == Kind::kEnd || part.kind == Kind::kFailed) return;
    const std::int64_t step =
        std::min(n, static_cast<std::int64_t>(part.size - used_));
    used_ += static_cast<std::size_t>(step);
    n -= step;
    if (used_ == part.size) Advance();
  }
}

std::int64_t PairReader::View::NextData() {
  if (ended_) return ended_at_;
  const Slot& slot = pair_->Wait(piece_);
  const Part& part = slot.parts[side_];
  if (part.kind == Kind::kZeros)
    return start_ + slot.at + static_cast<std::int64_t>(part.size);
  return start_ + slot.at + static_cast<std::int64_t>(used_);
}

}  // namespace diff_internal
}  // namespace qev
