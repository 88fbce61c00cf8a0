#ifndef QEV_LIB_QEV_INPUT_READER_H_
#define QEV_LIB_QEV_INPUT_READER_H_

// The encoder's inputs, read in order and shown to the observer on the way
// (the fingerprint's hash): one input as its bytes are needed (a pipe, a
// device, or where no thread can start), or both regular inputs read ahead
// by threads. Holes of a regular file are never read: they come as runs of
// zeros. Internal to the library.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "qev/diff.h"
#include "qev/io.h"

namespace qev {
namespace diff_internal {

// Zero bytes to read from, as many as kZeroRun: holes and ORIGINAL past its
// end are taken from here.
inline constexpr std::size_t kZeroRun = std::size_t{64} << 10;
const std::uint8_t* Zeros();

// What a piece read ahead holds: bytes, zeros (a hole), or nothing
// because the input ended or its read failed.
enum class PieceKind { kData, kZeros, kEnd, kFailed };

// A run of an input's bytes: `size` of them at `data`.
struct InputSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

class InputReader {
 public:
  // Reads `file` from `start` on: by position when `by_position` (a regular
  // file of `size` bytes, whose holes are looked for), else from where the
  // handle stands. `observer` (may be null) sees every byte read and hole
  // passed, as `input`.
  InputReader(const io::File& file, bool by_position, std::int64_t start,
              std::int64_t size, DiffInput input, InputObserver* observer);
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Up to `want` (at least 1) bytes from the current position, without
  // taking them: at least one unless the input has ended (size 0), fewer
  // than `want` at the end of a buffer too. Valid until Take or Pass. A read
  // failure gives its error.
  io::Result<InputSpan> Peek(std::size_t want);
  // Takes `n` bytes of the last Peek.
  void Take(std::size_t n);
  // Whether the input ends right after the `n` bytes the last Peek gave.
  bool EndsAfter(std::size_t n);
  // Passes over `n` bytes that read as zeros (a hole), or to the end.
  void Pass(std::int64_t n);
  // Where the next data lies at or after the current position: a hole's
  // end when there is one, else the position (within the first `size`
  // bytes, like io::File::NextData bounded by the size).
  std::int64_t NextData();

 private:
  using Kind = PieceKind;
  // Pieces go round a ring of slots, each with a buffer of its own: the
  // piece in hand and the one after it.
  static constexpr std::size_t kSlots = 2;
  struct Piece {
    Kind kind = Kind::kEnd;
    std::int64_t at = 0;
    std::int64_t size = 0;
  };

  // Reads piece number pushed_ (a hole as one piece); false once it is the
  // last.
  bool ReadPiece();
  // Reads until `n` pieces from the head are there or no more will come;
  // false then.
  bool Have(std::size_t n);
  void Push(const Piece& piece);
  // Done with the head piece: its slot is free again.
  void Drop();
  const Piece& Head() const { return ring_[popped_ % kSlots]; }
  std::uint8_t* Buffer(std::size_t piece) const;

  const io::File& file_;
  const bool by_position_;
  const std::int64_t size_;
  const DiffInput input_;
  InputObserver* const observer_;

  std::unique_ptr<std::uint8_t[]> bytes_;
  Piece ring_[kSlots];
  // Counts of pieces read and dropped.
  std::size_t pushed_ = 0, popped_ = 0;
  bool done_ = false;     // the last piece (kEnd or kFailed) is in
  std::size_t used_ = 0;  // of the head piece
  io::Error error_;       // for kFailed
  std::int64_t at_;
  std::int64_t data_end_;      // data is known to lie up to here
  bool data_follows_ = false;  // at_ is where a hole ended
};

// Both regular inputs read ahead together by a few threads: the same
// positions of both make a piece, each thread reads the pieces it takes of
// both files into buffers of its own and compares them while they are in its
// core's cache, and the pieces are shown to the observer in order, one
// thread after another. The calling thread then only meets the bytes where
// they differ: a piece found equal gives ORIGINAL's view MODIFIED's bytes,
// so that the comparison sees one pointer twice. The files are read up to
// the sizes they had when it started; a file that turns out shorter ends
// where its reads stop. Holes are never read.
class PairReader {
 public:
  // Positions count from `o_start` in ORIGINAL and `m_start` in MODIFIED,
  // up to the files' sizes `o_end` and `m_end`.
  PairReader(const io::File& original, std::int64_t o_start, std::int64_t o_end,
             const io::File& modified, std::int64_t m_start, std::int64_t m_end,
             InputObserver* observer);
  // Stops the threads and waits for them.
  ~PairReader();
  PairReader(const PairReader&) = delete;
  PairReader& operator=(const PairReader&) = delete;

  // Starts up to `threads` readers; false when none starts (nothing may
  // then be asked of the views).
  bool Start(unsigned threads);

  // One input as the calling thread takes it, with InputReader's calls.
  class View {
   public:
    io::Result<InputSpan> Peek(std::size_t want);
    void Take(std::size_t n);
    bool EndsAfter(std::size_t n);
    void Pass(std::int64_t n);
    std::int64_t NextData();

   private:
    friend class PairReader;
    View(PairReader* pair, int side, std::int64_t start)
        : pair_(pair), side_(side), start_(start), ended_at_(start) {}
    void Advance();
    PairReader* pair_;
    int side_;
    std::int64_t start_;
    std::size_t piece_ = 0;  // the head piece's number
    std::size_t used_ = 0;   // of its part
    bool ended_ = false;     // the input has ended; it holds no piece
    std::int64_t ended_at_;  // where the last piece taken ended
  };
  View& original() { return views_[0]; }
  View& modified() { return views_[1]; }

 private:
  using Kind = PieceKind;
  // One input's share of a piece: `size` bytes (fewer than the piece's for
  // a file that ended inside it, which `ends` says).
  struct Part {
    Kind kind = Kind::kEnd;
    std::size_t size = 0;
    bool ends = false;
    io::Error error;
    std::exception_ptr thrown;
  };
  struct Slot {
    std::atomic<std::size_t> ready{0};  // piece number + 1, once published
    std::int64_t at = 0;                // its first position
    std::int64_t size = 0;
    bool same = false;  // both parts are data, whole and equal
    Part parts[2];
  };
  // Where one input's data and holes lie, walked forward by the planner.
  struct Walk {
    const io::File* file;
    std::int64_t start, size;  // the positions it has: [0, size)
    std::int64_t run_end = 0;
    bool run_data = false;
    // The run [at, *end) holds data (true) or a hole.
    bool Run(std::int64_t at, std::int64_t* end);
  };

  static void RunReader(void* pair);
  void ReadPieces();
  // The next piece's number and range, once a slot is free for it; false
  // when there are no more or the reader is to stop.
  bool Plan(std::size_t* number);
  void Read(Slot* slot, std::size_t number);
  void Show(Slot* slot);
  const Slot& Wait(std::size_t number);
  void Release();
  bool HalfFree() const {
    return planned_ - released_ + slots_.size() / 2 <= slots_.size();
  }
  std::uint8_t* Buffer(std::size_t number, int side) const;
  // Threads that wait for one kind of event.
  struct Waiters {
    std::atomic<int> sleeping{0};
    std::condition_variable cv;
  };
  // Spins a little until `ready` holds, then sleeps (a bounded time, so a
  // missed wake-up only delays) until `woken` does; or until the reader is
  // to stop.
  template <class Ready, class Woken>
  void Await(Waiters* waiters, const Ready& ready, const Woken& woken);
  void Wake(Waiters* waiters, bool one = false);

  Walk walks_[2];
  std::int64_t length_;  // positions in all
  InputObserver* const observer_;
  View views_[2];
  std::vector<Slot> slots_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint8_t* buffers_ = nullptr;  // in bytes_, at a page's start
  std::unique_ptr<io::Thread[]> threads_;
  unsigned thread_count_ = 0;

  std::mutex plan_mu_;  // the planner: next_at_ and walks_
  std::int64_t next_at_ = 0;
  bool planned_all_ = false;
  std::atomic<std::size_t> planned_{0};   // pieces handed out
  std::atomic<std::size_t> shown_{0};     // pieces shown to the observer
  std::atomic<std::size_t> released_{0};  // pieces the views are done with
  bool stopped_[2] = {false, false};      // an input ended or failed; by Show
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // for sleeping
  Waiters for_slot_, for_turn_, for_piece_;
};

}  // namespace diff_internal
}  // namespace qev

#endif  // QEV_LIB_QEV_INPUT_READER_H_
