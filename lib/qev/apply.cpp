#include "qev/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "qev/format.h"
#include "qev/patch_file.h"

namespace qev {
namespace {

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

ApplyStatus EndStatus(RecordStatus status, const RecordReader& reader) {
  if (reader.failed()) return ApplyStatus::kReadFailed;
  return status == RecordStatus::kTruncated ? ApplyStatus::kTruncated
                                            : ApplyStatus::kOk;
}

// Reads the list once, writing each record as it comes.
ApplyStatus StreamApply(RecordReader& reader, int target_fd) {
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
  ListSummary summary;
  if (!ScanRecordFile(patch_fd, start, &summary)) return ApplyStatus::kReadFailed;
  switch (summary.status) {
    case ListStatus::kOk: return ApplyStatus::kOk;
    case ListStatus::kTruncated: return ApplyStatus::kTruncated;
    case ListStatus::kNegativeOffset: return ApplyStatus::kSeekFailed;
  }
  return ApplyStatus::kReadFailed;
}

}  // namespace

ApplyStatus ApplyRecordList(int patch_fd, int target_fd,
                            const ApplyOptions& options) {
  (void)options;  // every target is written by position for now
  struct stat patch_stat;
  if (fstat(patch_fd, &patch_stat) != 0) return ApplyStatus::kReadFailed;
  if (!S_ISREG(patch_stat.st_mode)) {
    RecordReader reader = RecordReader::Stream(patch_fd);
    return StreamApply(reader, target_fd);
  }
  const off_t start = lseek(patch_fd, 0, SEEK_CUR);
  if (start < 0) return ApplyStatus::kReadFailed;
  const ApplyStatus checked = CheckList(patch_fd, start);
  if (checked != ApplyStatus::kOk) return checked;
  RecordReader reader = RecordReader::AtPosition(patch_fd, start);
  return StreamApply(reader, target_fd);
}

}  // namespace qev
