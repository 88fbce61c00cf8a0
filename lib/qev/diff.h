#ifndef QEV_LIB_QEV_DIFF_H_
#define QEV_LIB_QEV_DIFF_H_

// The patch encoder: finds the smallest record list that turns ORIGINAL into
// MODIFIED and writes it, header first. Both inputs are read once, in order,
// through fixed buffers; memory does not grow with their size. Never prints,
// never exits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qev/io.h"

namespace qev {

enum class DiffStatus {
  kOk,
  kModifiedShorter,     // MODIFIED ends before ORIGINAL: no patch shortens
  kUnreachable,         // a byte to write lies where no record can reach;
                        // DiffResult::offset names it
  kModifiedTooLong,     // MODIFIED, longer than ORIGINAL, went on past the
                        // longest file a patch can make (DiffResult's
                        // modified_size says how far it was read)
  kDescriptionTooLong,  // more than kDescriptionSize bytes
  kReadFailed,          // an input could not be read; DiffResult's
                        // failed_input names it, read_error says why
  kWriteFailed,         // the sink refused bytes
};

enum class DiffInput { kNone, kOriginal, kModified };

struct DiffResult {
  DiffStatus status = DiffStatus::kOk;
  std::int64_t offset = -1;                   // for kUnreachable
  DiffInput failed_input = DiffInput::kNone;  // for kReadFailed
  io::Error read_error;                       // for kReadFailed
  std::uint64_t original_size = 0;            // as far as they were read
  std::uint64_t modified_size = 0;
  std::uint64_t literal_records = 0;
  std::uint64_t fill_records = 0;
  std::uint64_t patch_size = 0;  // bytes handed to the sink, header included
};

// Takes the patch as it is produced, in pieces of any size. Returning false
// (a failed write) stops the encoder with kWriteFailed. DiffFiles calls it
// one piece at a time and in order, but not always from the calling thread:
// the pieces are written on a thread of their own while the search goes
// on. DiffFiles returns only once the calls are over.
using PatchSink =
    std::function<bool(const std::uint8_t* bytes, std::size_t len)>;

// Sees both inputs as they are read for the encoder, each byte once and in
// order: bytes read as they are, holes passed unread as counts of zeros. For
// hashing the inputs on the way, without reading them twice. The calls for
// one input come one at a time, but regular inputs are read ahead on threads
// of their own: the calls may come from threads other than the caller's
// (for the two inputs even at once), and run ahead of the encoder (on
// failure, past where it stopped). DiffFiles returns only once the calls are
// over.
class InputObserver {
 public:
  virtual void Take(DiffInput input, const std::uint8_t* bytes,
                    std::size_t len) = 0;
  virtual void TakeZeros(DiffInput input, std::uint64_t count) = 0;

 protected:
  ~InputObserver() = default;
};

struct DiffOptions {
  std::string_view description;  // at most kDescriptionSize bytes
  // Records the caller puts right after the header, before the encoder's
  // own (a fingerprint, say). Counted in patch_size, not in the record
  // counts.
  std::string_view preamble;
  InputObserver* observer = nullptr;
  // How many positions of one unbroken stretch of differences the encoder
  // may hold before it must settle on a prefix; 0 picks the default (about a
  // million). Tests shrink it to reach the rare forced settling.
  std::size_t window = 0;
  // Whether a candidate fill is dropped once what it could still save ahead
  // cannot make up what it is behind by. Only tests turn it off, to check
  // against the slower search that it never costs a byte.
  bool drop_behind = true;
  // How many threads DiffFiles may use: 0 picks one per core, 1 the
  // one-thread encoder; never more than memory allows (ThreadsToUse: 12),
  // whatever is asked. The patch is the same whatever the count.
  unsigned threads = 1;
  // How long a piece of the input one thread takes on at least, in
  // positions; 0 picks the default. Tests shrink it so that pieces meet
  // everywhere.
  std::size_t job_length = 0;
};

// Reads `original` and `modified` from where they stand to their ends and
// hands the patch to `sink`. On any status but kOk the sink may already have
// taken part of a patch, which the caller throws away.
DiffResult DiffFiles(const io::File& original, const io::File& modified,
                     const PatchSink& sink, const DiffOptions& options = {});

// The same on two byte ranges held in memory; `*patch` is replaced by the
// whole patch (header included).
DiffResult DiffBytes(const std::uint8_t* original, std::size_t original_len,
                     const std::uint8_t* modified, std::size_t modified_len,
                     std::string* patch, const DiffOptions& options = {});

}  // namespace qev

#endif  // QEV_LIB_QEV_DIFF_H_
