#ifndef QEV_LIB_QEV_PATCH_FILE_H_
#define QEV_LIB_QEV_PATCH_FILE_H_

// Reading patch files through file descriptors, in fixed-size buffers: memory
// does not grow with the size of the patch, and a reader works (more slowly)
// even when its large buffer cannot be had. Never prints, never exits.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "qev/fallback_buffer.h"
#include "qev/format.h"

namespace qev {

enum class ReadHeaderStatus { kOk, kBadMagic, kUnknownMethod, kReadFailed };

// Reads and checks the header at the start of the patch file `fd` (read by
// position, so the descriptor's own position is left alone).
ReadHeaderStatus ReadPatchHeader(int fd, Header* out);

// Reads a record list through a fixed buffer, either by position from a file
// that can be read again, or from wherever a stream (a pipe) stands.
class RecordReader {
 public:
  static RecordReader AtPosition(int fd, off_t start) {
    return RecordReader(fd, start, true);
  }
  static RecordReader Stream(int fd) { return RecordReader(fd, 0, false); }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Like ParseRecord on the rest of the list; the record's bytes stay valid
  // until the next call. After kEnd or kTruncated, failed() tells whether a
  // read error cut the list short.
  RecordStatus Next(Record* out);

  bool failed() const { return failed_; }
  // Where in the list the record last returned (or found cut) starts.
  std::size_t position() const { return position_; }
  // How many bytes of the list are left unparsed after kEnd (stray bytes).
  std::size_t unparsed() const { return end_ - begin_; }

 private:
  using Buffer = FallbackBuffer<std::size_t{1} << 20, std::size_t{16} << 10>;
  // A refill keeps the unparsed tail and tops it up: the longest record must
  // fit beside it.
  static_assert(Buffer::kMinSize >= 2 * kMaxRecordSize);

  RecordReader(int fd, off_t start, bool positioned);
  void Refill();

  int fd_;
  off_t next_read_;
  bool positioned_;
  Buffer buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
  std::size_t position_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// Walks the record list that starts at `start` of the regular file `fd`,
// without writing anything. Returns false when a read fails.
bool ScanRecordFile(int fd, off_t start, ListSummary* out);

}  // namespace qev

#endif  // QEV_LIB_QEV_PATCH_FILE_H_
