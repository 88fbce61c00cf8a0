// The file-backed record reader on arbitrary record lists: read by position
// from a file or once from a pipe, it must hand out exactly the records, at
// exactly the positions, that the in-memory parser finds, and the file scan
// must summarise the list as the in-memory scan does.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "qev/format.h"
#include "qev/patch_file.h"

namespace {

void SameRecords(qev::RecordReader& reader, const std::uint8_t* list, std::size_t len) {
  std::size_t pos = 0;
  for (;;) {
    qev::Record from_reader;
    qev::Record in_memory;
    const qev::RecordStatus a = reader.Next(&from_reader);
    const qev::RecordStatus b = qev::ParseRecord(list + pos, len - pos, &in_memory);
    QEV_FUZZ_CHECK(a == b);
    QEV_FUZZ_CHECK(!reader.failed());
    QEV_FUZZ_CHECK(reader.position() == pos);
    if (a != qev::RecordStatus::kOk) {
      if (a == qev::RecordStatus::kEnd) QEV_FUZZ_CHECK(reader.unparsed() == len - pos);
      return;
    }
    QEV_FUZZ_CHECK(from_reader.Offset == in_memory.Offset);
    QEV_FUZZ_CHECK(from_reader.Size == in_memory.Size);
    QEV_FUZZ_CHECK(from_reader.EncodedSize() == in_memory.EncodedSize());
    if (in_memory.IsFill()) {
      QEV_FUZZ_CHECK(from_reader.data == in_memory.data && from_reader.len == in_memory.len);
    } else {
      QEV_FUZZ_CHECK(std::memcmp(from_reader.bytes, in_memory.bytes, in_memory.Size) == 0);
    }
    pos += in_memory.EncodedSize();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The list behind a header's worth of bytes, as in a patch file.
  std::string file(qev::kHeaderSize, 'h');
  file.append(reinterpret_cast<const char*>(data), size);
  const qev::io::File fd = qev_fuzz::MemoryFile(
      reinterpret_cast<const std::uint8_t*>(file.data()), file.size());

  qev::ListSummary from_file;
  QEV_FUZZ_CHECK(qev::ScanRecordFile(fd, qev::kHeaderSize, &from_file));
  QEV_FUZZ_CHECK(qev_fuzz::SameSummary(qev::ScanRecords(data, size), from_file));

  qev::RecordReader positioned =
      qev::RecordReader::AtPosition(fd, qev::kHeaderSize);
  SameRecords(positioned, data, size);

  const qev::io::File pipe = qev_fuzz::FilledPipe(data, size);
  if (pipe.valid()) {
    qev::RecordReader stream = qev::RecordReader::Stream(pipe);
    SameRecords(stream, data, size);
  }
  return 0;
}
