/*
 * Parses a patch's header and walks its record list through a sliding window over one buffer.
 * Next() parses at begin_, calling Refill() when too little is buffered, and ScanRecordFile()
 * passes the records to AddRecord(). A read error is kept in the reader and consulted once the
 * parser runs out of bytes.
 */
#include "qev/patch_file.h"

#include <cstring>

namespace qev {

ReadHeaderStatus ReadPatchHeader(const io::File& patch, Header* out,
                                 io::Error* error) {
  std::uint8_t raw[kHeaderSize];
  const io::Result<std::size_t> got = patch.ReadAt(raw, kHeaderSize, 0);
  if (!got.ok()) {
    if (error != nullptr) *error = got.error;
    return ReadHeaderStatus::kReadFailed;
  }
  // A file shorter than the header is no read failure: the parser gets the count really read and
  // judges it.
  switch (ParseHeader(raw, got.value, out)) {
    case HeaderStatus::kOk: return ReadHeaderStatus::kOk;
    case HeaderStatus::kBadMagic: return ReadHeaderStatus::kBadMagic;
    case HeaderStatus::kUnknownMethod: return ReadHeaderStatus::kUnknownMethod;
  }
  return ReadHeaderStatus::kReadFailed;
}

RecordReader::RecordReader(const io::File& file, std::int64_t start,
                           bool positioned)
    : file_(io::File::Borrow(file.native())),
      next_read_(start),
      positioned_(positioned) {}

RecordStatus RecordReader::Next(Record* out) {
  // With fewer bytes than the longest record, one could straddle the buffered end. After eof_ the
  // tail is all there is.
  if (end_ - begin_ < kMaxRecordSize && !eof_) Refill();
  // Taken before begin_ moves, so it marks the record's start: consumed_ 1000 and begin_ 24 give
  // 1024.
  position_ = consumed_ + begin_;
  const RecordStatus status =
      ParseRecord(buf_.data() + begin_, end_ - begin_, out);
  if (status == RecordStatus::kOk) begin_ += out->EncodedSize();
  return status;
}

void RecordReader::Refill() {
  std::uint8_t* const buf = buf_.data();
  const std::size_t size = buf_.size();
  // Source and target may overlap, hence memmove. This overwrites the bytes the previous record
  // may point to.
  std::memmove(buf, buf + begin_, end_ - begin_);
  consumed_ += begin_;
  end_ -= begin_;
  begin_ = 0;
  const std::size_t want = size - end_;
  const io::Result<std::size_t> got =
      positioned_ ? file_.ReadAt(buf + end_, want, next_read_)
                  : file_.Read(buf + end_, want);
  if (!got.ok()) error_ = got.error;
  // Short only at the end of the list (or on an error).
  if (got.value < want) eof_ = true;
  // Bytes that came before an error still count, so whole records among them are returned first.
  end_ += got.value;
  next_read_ += static_cast<std::int64_t>(got.value);
}

bool ScanRecordFile(const io::File& patch, std::int64_t start, ListSummary* out,
                    io::Error* error) {
  RecordReader reader = RecordReader::AtPosition(patch, start);
  auto failed = [&reader, error] {
    if (error != nullptr) *error = reader.error();
    return false;
  };
  *out = ListSummary();
  Record record;
  for (;;) {
    switch (reader.Next(&record)) {
      case RecordStatus::kOk:
        // True means only that reading worked; the verdict on the list is in *out.
        if (!AddRecord(record, reader.position(), out)) return true;
        break;
      case RecordStatus::kEnd:
        out->stray_bytes = reader.unparsed();
        return !reader.failed() || failed();
      case RecordStatus::kTruncated:
        // Checked first, so that a failed read is not reported as a truncated patch.
        if (reader.failed()) return failed();
        out->status = ListStatus::kTruncated;
        out->fault_position = reader.position();
        out->fault_index = out->records();
        return true;
    }
  }
}

}  // namespace qev
