// Header and record-list parsing on arbitrary bytes. Every record the parser
// hands out must lie inside the input and agree with a byte-by-byte decoding
// done here, and the summary of a list must agree with walking it again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "harness.h"
#include "qev/format.h"

namespace {

void CheckHeader(const std::uint8_t* data, std::size_t size) {
  qev::Header header;
  const qev::HeaderStatus status = qev::ParseHeader(data, size, &header);
  const bool magic = size >= 5 && std::memcmp(data, "QEV10", 5) == 0;
  if (!magic) {
    QEV_FUZZ_CHECK(status == qev::HeaderStatus::kBadMagic);
    return;
  }
  const std::uint8_t method = size > 5 ? data[5] : 0;
  if (method != 0) {
    QEV_FUZZ_CHECK(status == qev::HeaderStatus::kUnknownMethod);
    return;
  }
  QEV_FUZZ_CHECK(status == qev::HeaderStatus::kOk);
  // The description is the text from byte 6 up to its first NUL, at most 50
  // bytes and never beyond the input.
  std::size_t end = 6;
  while (end < size && end < 56 && data[end] != 0) ++end;
  const std::size_t want = end > 6 ? end - 6 : 0;
  QEV_FUZZ_CHECK(header.description.size() == want);
  QEV_FUZZ_CHECK(header.description.size() <= qev::kDescriptionSize);
  QEV_FUZZ_CHECK(want == 0 || std::memcmp(header.description.data(), data + 6, want) == 0);
}

// Walks `list` with ParseRecord, checking each record against the raw bytes,
// and builds the summary that ScanRecords must return.
qev::ListSummary Rewalk(const std::uint8_t* list, std::size_t len) {
  qev::ListSummary want;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t left = len - pos;
    qev::Record record;
    const qev::RecordStatus status = qev::ParseRecord(list + pos, left, &record);
    if (left < 4) {
      QEV_FUZZ_CHECK(status == qev::RecordStatus::kEnd);
      want.stray_bytes = left;
      return want;
    }
    const std::uint8_t size = left < 5 ? 0 : list[pos + 4];
    const std::size_t need = 5 + (size == 0 ? 2u : size);
    if (left < need) {
      QEV_FUZZ_CHECK(status == qev::RecordStatus::kTruncated);
      want.status = qev::ListStatus::kTruncated;
      want.fault_position = pos;
      want.fault_index = want.records();
      return want;
    }
    QEV_FUZZ_CHECK(status == qev::RecordStatus::kOk);
    const std::uint32_t raw =
        static_cast<std::uint32_t>(qev::LoadLittleEndian<4>(list + pos));
    QEV_FUZZ_CHECK(static_cast<std::uint32_t>(record.Offset) == raw);
    QEV_FUZZ_CHECK(record.Size == size);
    QEV_FUZZ_CHECK(record.EncodedSize() == need);
    QEV_FUZZ_CHECK(record.EncodedSize() <= left);
    if (size == 0) {
      QEV_FUZZ_CHECK(record.IsFill());
      QEV_FUZZ_CHECK(record.data == list[pos + 5] && record.len == list[pos + 6]);
      QEV_FUZZ_CHECK(record.Count() == list[pos + 6]);
    } else {
      QEV_FUZZ_CHECK(!record.IsFill());
      QEV_FUZZ_CHECK(record.bytes == list + pos + 5);
      QEV_FUZZ_CHECK(record.Count() == size);
    }
    if (raw & 0x80000000u) {
      want.status = qev::ListStatus::kNegativeOffset;
      want.fault_position = pos;
      want.fault_index = want.records();
      return want;
    }
    ++(size == 0 ? want.fill_records : want.literal_records);
    const std::size_t count = record.Count();
    if (count > 0) {
      const std::int64_t start = raw;
      const std::int64_t end = start + static_cast<std::int64_t>(count);
      QEV_FUZZ_CHECK(record.End() == end);
      want.bytes_written += count;
      if (want.lowest_offset < 0 || start < want.lowest_offset) want.lowest_offset = start;
      want.highest_end = std::max(want.highest_end, end);
    }
    pos += need;
  }
}

void CheckList(const std::uint8_t* list, std::size_t len) {
  const qev::ListSummary got = qev::ScanRecords(list, len);
  const qev::ListSummary want = Rewalk(list, len);
  QEV_FUZZ_CHECK(qev_fuzz::SameSummary(got, want));
  QEV_FUZZ_CHECK(got.stray_bytes < 4);
  QEV_FUZZ_CHECK(got.fault_position <= len);
  QEV_FUZZ_CHECK(got.bytes_written <= 255 * got.records());
  QEV_FUZZ_CHECK((got.lowest_offset < 0) == (got.highest_end < 0));
  QEV_FUZZ_CHECK(got.lowest_offset <= got.highest_end);
  QEV_FUZZ_CHECK(got.highest_end < qev::kOffsetLimit + 255);
  QEV_FUZZ_CHECK(got.SizeAfter(0) == std::max<std::int64_t>(0, got.highest_end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckHeader(data, size);
  // The list as it stands after a header, and the whole input read as a
  // list, so that short inputs reach the record parser too.
  if (size >= qev::kHeaderSize) {
    CheckList(data + qev::kHeaderSize, size - qev::kHeaderSize);
  }
  CheckList(data, size);
  return 0;
}
