#ifndef QEV_LIB_QEV_PATCH_FILE_H_
#define QEV_LIB_QEV_PATCH_FILE_H_

// Reading patch files, in fixed-size buffers: memory does not grow with the
// size of the patch, and a reader works (more slowly) even when its large
// buffer cannot be had. Never prints, never exits.

#include <cstddef>
#include <cstdint>

#include "qev/fallback_buffer.h"
#include "qev/format.h"
#include "qev/io.h"

namespace qev {

enum class ReadHeaderStatus { kOk, kBadMagic, kUnknownMethod, kReadFailed };

// Reads and checks the header at the start of the patch file `patch` (read
// by position, so the handle's own position is left alone). On kReadFailed
// `*error`, when given, says why.
ReadHeaderStatus ReadPatchHeader(const io::File& patch, Header* out,
                                 io::Error* error = nullptr);

// Reads a record list through a fixed buffer, either by position from a file
// that can be read again, or from wherever a stream (a pipe) stands. Uses
// the file's handle without owning it: the file must outlive the reader.
class RecordReader {
 public:
  static RecordReader AtPosition(const io::File& file, std::int64_t start) {
    return RecordReader(file, start, true);
  }
  static RecordReader Stream(const io::File& file) {
    return RecordReader(file, 0, false);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Like ParseRecord on the rest of the list; the record's bytes stay valid
  // until the next call. After kEnd or kTruncated, failed() tells whether a
  // read error cut the list short.
  RecordStatus Next(Record* out);

  bool failed() const { return !error_.ok(); }
  // Why, when failed().
  const io::Error& error() const { return error_; }
  // Where in the list the record last returned (or found cut) starts.
  std::size_t position() const { return position_; }
  // How many bytes of the list are left unparsed after kEnd (stray bytes).
  std::size_t unparsed() const { return end_ - begin_; }

 private:
  using Buffer = FallbackBuffer<std::size_t{1} << 20, std::size_t{16} << 10>;
  // A refill keeps the unparsed tail and tops it up: the longest record must
  // fit beside it.
  static_assert(Buffer::kMinSize >= 2 * kMaxRecordSize);

  RecordReader(const io::File& file, std::int64_t start, bool positioned);
  void Refill();

  io::File file_;  // borrowed
  std::int64_t next_read_;
  bool positioned_;
  Buffer buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
  std::size_t position_ = 0;
  bool eof_ = false;
  io::Error error_;
};

// Walks the record list that starts at `start` of the regular file `patch`,
// without writing anything. Returns false when a read fails, with why in
// `*error` when given.
bool ScanRecordFile(const io::File& patch, std::int64_t start, ListSummary* out,
                    io::Error* error = nullptr);

}  // namespace qev

#endif  // QEV_LIB_QEV_PATCH_FILE_H_
