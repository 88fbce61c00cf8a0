#include "qev/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qev/format.h"

namespace qev {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Reads a record list through a fixed buffer, from a position of a regular
// file (so that it can be read again) or from wherever a stream stands.
class ListReader {
 public:
  ListReader(int fd, off_t start, bool positioned)
      : fd_(fd), next_read_(start), positioned_(positioned), buf_(kReadChunk) {}

  // Like ParseRecord on the rest of the list. After kEnd or kTruncated,
  // failed() tells whether a read error cut the list short.
  RecordStatus Next(Record* out) {
    if (end_ - begin_ < kMaxRecordSize && !eof_) Refill();
    const RecordStatus status =
        ParseRecord(buf_.data() + begin_, end_ - begin_, out);
    if (status == RecordStatus::kOk) {
      position_ = consumed_ + begin_;
      begin_ += out->EncodedSize();
    }
    return status;
  }

  bool failed() const { return failed_; }
  // Where in the list the record last returned starts.
  std::size_t position() const { return position_; }

 private:
  void Refill() {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    consumed_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    while (end_ < buf_.size() && !eof_) {
      const ssize_t n =
          positioned_
              ? pread(fd_, buf_.data() + end_, buf_.size() - end_, next_read_)
              : read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = n < 0;
        eof_ = true;
        break;
      }
      end_ += static_cast<std::size_t>(n);
      next_read_ += n;
    }
  }

  int fd_;
  off_t next_read_;
  bool positioned_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t consumed_ = 0;
  std::size_t position_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

ApplyStatus WriteAt(int fd, const std::uint8_t* bytes, std::size_t count,
                    off_t offset) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, bytes, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return ApplyStatus::kSeekFailed;
    if (n <= 0) return ApplyStatus::kWriteFailed;
    bytes += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ApplyStatus::kOk;
}

// Writes one record that is known to be sound, with positioned writes.
ApplyStatus WriteRecord(int fd, const Record& record) {
  if (record.Offset < 0) return ApplyStatus::kSeekFailed;
  if (!record.IsFill()) {
    return WriteAt(fd, record.bytes, record.Size, record.Offset);
  }
  if (record.len == 0) {
    // Writes nothing, but a target that cannot be positioned still fails.
    return lseek(fd, record.Offset, SEEK_SET) < 0 ? ApplyStatus::kSeekFailed
                                                  : ApplyStatus::kOk;
  }
  std::uint8_t Buffer[kMaxRecordBytes];
  std::memset(Buffer, record.data, record.len);
  return WriteAt(fd, Buffer, record.len, record.Offset);
}

ApplyStatus EndStatus(RecordStatus status, const ListReader& reader) {
  if (reader.failed()) return ApplyStatus::kReadFailed;
  return status == RecordStatus::kTruncated ? ApplyStatus::kTruncated
                                            : ApplyStatus::kOk;
}

// Reads the list once, writing each record as it comes.
ApplyStatus StreamApply(ListReader& reader, int target_fd) {
  Record record;
  for (;;) {
    const RecordStatus status = reader.Next(&record);
    if (status != RecordStatus::kOk) return EndStatus(status, reader);
    const ApplyStatus written = WriteRecord(target_fd, record);
    if (written != ApplyStatus::kOk) return written;
  }
}

// Walks the whole list without writing; kOk when every record can be applied.
ApplyStatus CheckList(int patch_fd, off_t start) {
  ListReader reader(patch_fd, start, /*positioned=*/true);
  ListSummary summary;
  Record record;
  for (;;) {
    const RecordStatus status = reader.Next(&record);
    if (status != RecordStatus::kOk) return EndStatus(status, reader);
    if (!AddRecord(record, reader.position(), &summary)) {
      return ApplyStatus::kSeekFailed;
    }
  }
}

}  // namespace

ApplyStatus ApplyRecordList(int patch_fd, int target_fd,
                            const ApplyOptions& options) {
  (void)options;  // every target is written by position for now
  struct stat patch_stat;
  if (fstat(patch_fd, &patch_stat) != 0) return ApplyStatus::kReadFailed;
  if (!S_ISREG(patch_stat.st_mode)) {
    ListReader reader(patch_fd, 0, /*positioned=*/false);
    return StreamApply(reader, target_fd);
  }
  const off_t start = lseek(patch_fd, 0, SEEK_CUR);
  if (start < 0) return ApplyStatus::kReadFailed;
  const ApplyStatus checked = CheckList(patch_fd, start);
  if (checked != ApplyStatus::kOk) return checked;
  ListReader reader(patch_fd, start, /*positioned=*/true);
  return StreamApply(reader, target_fd);
}

}  // namespace qev
