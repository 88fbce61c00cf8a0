/*
 * Reads and writes the byte layout of a patch: a header, then a list of literal and fill records.
 * The append functions add bytes to the end of a caller's string, so the header has to go in
 * before any record. On the reading side, the header is parsed into a struct, and records are
 * tallied one at a time into a summary that stops at the first negative offset.
 */
#include "qev/format.h"

#include <algorithm>
#include <cstring>

namespace qev {
namespace {

// Little-endian, into out[0, 4).
void EncodeOffset(char* out, std::int32_t offset) {
  // Unsigned, so the shifts bring in no sign bits; 0x01020304 goes out as 04 03 02 01.
  const auto u = static_cast<std::uint32_t>(offset);
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((u >> (8 * k)) & 0xFF);
}

}  // namespace

HeaderStatus ParseHeader(const std::uint8_t* bytes, std::size_t len,
                         Header* out) {
  if (len < kMagicSize || std::memcmp(bytes, kMagic, kMagicSize) != 0) {
    return HeaderStatus::kBadMagic;
  }
  // Input that ends right after the magic still parses, as the plain method with an empty
  // description.
  out->method = len > kMethodOffset ? bytes[kMethodOffset] : kPlainMethod;
  if (out->method != kPlainMethod) return HeaderStatus::kUnknownMethod;
  out->description.clear();
  if (len > kDescriptionOffset) {
    const std::uint8_t* text = bytes + kDescriptionOffset;
    const std::size_t avail =
        std::min(len - kDescriptionOffset, kDescriptionSize);
    // A description that fills its whole field has no terminator; the search then stops at the end
    // of the bytes at hand.
    const std::uint8_t* nul = std::find(text, text + avail, std::uint8_t{0});
    out->description.assign(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(nul - text));
  }
  return HeaderStatus::kOk;
}

bool AddRecord(const Record& record, std::size_t position,
               ListSummary* summary) {
  if (record.Offset < 0) {
    summary->status = ListStatus::kNegativeOffset;
    summary->fault_position = position;
    // Taken before this record is counted, so the tally covers just the records ahead of it.
    summary->fault_index = summary->records();
    return false;
  }
  ++(record.IsFill() ? summary->fill_records : summary->literal_records);
  const std::size_t count = record.Count();
  // A record that writes nothing still counts as a record but must not move the extent. Bytes
  // written twice by overlapping records are counted twice in bytes_written.
  if (count > 0) {
    summary->bytes_written += count;
    // A negative lowest_offset means no record has written anything yet.
    if (summary->lowest_offset < 0 || record.Offset < summary->lowest_offset) {
      summary->lowest_offset = record.Offset;
    }
    summary->highest_end = std::max(summary->highest_end, record.End());
  }
  return true;
}

ListSummary ScanRecords(const std::uint8_t* list, std::size_t len) {
  return ScanRecordsWith(list, len, [](const Record&) {});
}

void AppendHeader(std::string* out, std::string_view description) {
  out->append(kMagic, kMagicSize);
  out->push_back(static_cast<char>(kPlainMethod));
  const std::size_t n = std::min(description.size(), kDescriptionSize);
  out->append(description.data(), n);
  // Zero padding keeps the header one fixed size, so the records start at the same place whatever
  // the description's length.
  out->append(kDescriptionSize - n, '\0');
}

// The record, head and bytes, is put together apart and appended in one
// piece: the encoder writes a record every few bytes of a densely edited
// file.
void AppendLiteral(std::string* out, std::int32_t offset,
                   const std::uint8_t* bytes, std::size_t size) {
  char record[kLiteralHeadSize + kMaxRecordBytes];
  EncodeOffset(record, offset);
  // Must not be 0 here: a zero in this byte is what marks a fill.
  record[4] = static_cast<char>(size);
  if (size > kMaxRecordBytes) {  // the caller's error: kept off the stack
    out->append(record, kLiteralHeadSize);
    out->append(reinterpret_cast<const char*>(bytes), size);
    return;
  }
  std::memcpy(record + kLiteralHeadSize, bytes, size);
  out->append(record, kLiteralHeadSize + size);
}

void AppendFill(std::string* out, std::int32_t offset, std::uint8_t value,
                std::uint8_t count) {
  char record[kFillRecordSize];
  EncodeOffset(record, offset);
  record[4] = '\0';
  record[5] = static_cast<char>(value);
  record[6] = static_cast<char>(count);
  out->append(record, sizeof record);
}

}  // namespace qev
