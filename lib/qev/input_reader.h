#ifndef QEV_LIB_QEV_INPUT_READER_H_
#define QEV_LIB_QEV_INPUT_READER_H_

// One input of the encoder, read in order into a ring of buffers and shown
// to the observer on the way (the fingerprint's hash). The reading can go on
// ahead on a thread of its own, so that copying the bytes out of the system
// and hashing them overlap with the encoder's work on the calling thread;
// without one, the calls that need bytes read them. Holes of a regular file
// are never read: they come as runs of zeros. Internal to the library.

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
              std::int64_t size, DiffInput input, InputObserver* observer,
              bool ahead);
  // Stops the reading thread, if there is one, and waits for it.
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Starts reading ahead on a thread. False when no thread can be started:
  // the reading is then done by the calls below, as they need it.
  bool StartAhead();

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
  enum class Kind { kData, kZeros, kEnd, kFailed };
  // Pieces go round a ring of slots, each with a buffer of its own; the
  // reader fills slot k % slots once the taker has dropped piece k - slots.
  struct Piece {
    Kind kind = Kind::kEnd;
    std::int64_t at = 0;
    std::int64_t size = 0;
  };

  static void RunAhead(void* reader);
  void ReadAhead();
  // Reads piece number pushed_ (a hole as one piece); false once it is the
  // last. With no thread, the taker calls it.
  bool ReadPiece();
  // Waits (or, with no thread, reads) until `n` pieces from the head are
  // there or no more will come; false then.
  bool Have(std::size_t n);
  void Push(const Piece& piece);
  // Done with the head piece: its slot is the reader's again.
  void Drop();
  const Piece& Head() const { return ring_[popped_ % ring_.size()]; }
  std::uint8_t* Buffer(std::size_t piece) const;

  const io::File& file_;
  const bool by_position_;
  const std::int64_t size_;
  const DiffInput input_;
  InputObserver* const observer_;
  bool threaded_ = false;  // a thread reads ahead

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::vector<Piece> ring_;
  // Counts of pieces pushed by the reader and dropped by the taker, each
  // written by its own side only; a piece is published by its count.
  std::atomic<std::size_t> pushed_{0}, popped_{0};
  std::atomic<bool> done_{false};  // the last piece (kEnd or kFailed) is in
  // A side that finds nothing to do spins a little, then sleeps, saying so.
  std::mutex mu_;
  std::condition_variable reader_cv_, taker_cv_;
  std::atomic<bool> reader_waits_{false}, taker_waits_{false};
  std::atomic<bool> stop_{false};
  std::size_t used_ = 0;  // of the head piece
  io::Error error_;       // for kFailed
  std::exception_ptr thrown_;
  // The reader's side.
  std::int64_t at_;
  std::int64_t data_end_;      // data is known to lie up to here
  bool data_follows_ = false;  // at_ is where a hole ended
  io::Thread thread_;
};

}  // namespace diff_internal
}  // namespace qev

#endif  // QEV_LIB_QEV_INPUT_READER_H_
