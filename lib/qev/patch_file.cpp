#include "qev/patch_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qev {
ReadHeaderStatus ReadPatchHeader(int fd, Header* out) {
  std::uint8_t raw[kHeaderSize];
  std::size_t got = 0;
  while (got < kHeaderSize) {
    const ssize_t n = pread(fd, raw + got, kHeaderSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadHeaderStatus::kReadFailed;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  switch (ParseHeader(raw, got, out)) {
    case HeaderStatus::kOk: return ReadHeaderStatus::kOk;
    case HeaderStatus::kBadMagic: return ReadHeaderStatus::kBadMagic;
    case HeaderStatus::kUnknownMethod: return ReadHeaderStatus::kUnknownMethod;
  }
  return ReadHeaderStatus::kReadFailed;
}

RecordReader::RecordReader(int fd, off_t start, bool positioned)
    : fd_(fd), next_read_(start), positioned_(positioned) {}

RecordStatus RecordReader::Next(Record* out) {
  if (end_ - begin_ < kMaxRecordSize && !eof_) Refill();
  position_ = consumed_ + begin_;
  const RecordStatus status =
      ParseRecord(buf_.data() + begin_, end_ - begin_, out);
  if (status == RecordStatus::kOk) begin_ += out->EncodedSize();
  return status;
}

void RecordReader::Refill() {
  std::uint8_t* const buf = buf_.data();
  const std::size_t size = buf_.size();
  std::memmove(buf, buf + begin_, end_ - begin_);
  consumed_ += begin_;
  end_ -= begin_;
  begin_ = 0;
  while (end_ < size && !eof_) {
    const ssize_t n = positioned_
                          ? pread(fd_, buf + end_, size - end_, next_read_)
                          : read(fd_, buf + end_, size - end_);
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

bool ScanRecordFile(int fd, off_t start, ListSummary* out) {
  RecordReader reader = RecordReader::AtPosition(fd, start);
  *out = ListSummary();
  Record record;
  for (;;) {
    switch (reader.Next(&record)) {
      case RecordStatus::kOk:
        if (!AddRecord(record, reader.position(), out)) return true;
        break;
      case RecordStatus::kEnd:
        out->stray_bytes = reader.unparsed();
        return !reader.failed();
      case RecordStatus::kTruncated:
        if (reader.failed()) return false;
        out->status = ListStatus::kTruncated;
        out->fault_position = reader.position();
        out->fault_index = out->records();
        return true;
    }
  }
}

}  // namespace qev
