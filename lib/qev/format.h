#ifndef QEV_LIB_QEV_FORMAT_H_
#define QEV_LIB_QEV_FORMAT_H_

// The QEV patch format: a 56-byte header, then a list of records, every
// number little-endian. docs/FORMAT.md describes it in full. Nothing here
// prints, exits or touches a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qev {

inline constexpr char kMagic[] = "QEV10";
inline constexpr std::size_t kMagicSize = 5;
inline constexpr std::size_t kMethodOffset = 5;
inline constexpr std::size_t kDescriptionOffset = 6;
inline constexpr std::size_t kDescriptionSize = 50;
inline constexpr std::size_t kHeaderSize = 56;
inline constexpr std::uint8_t kPlainMethod = 0;

inline constexpr std::size_t kOffsetFieldSize = 4;
inline constexpr std::size_t kLiteralHeadSize = 5;  // Offset, Size
inline constexpr std::size_t kFillRecordSize = 7;   // Offset, 0, data, len
inline constexpr std::size_t kMaxRecordBytes = 255;
// The longest record on disk: a literal carrying kMaxRecordBytes.
inline constexpr std::size_t kMaxRecordSize = kLiteralHeadSize + kMaxRecordBytes;
// Records start below this position in the target: Offset is a signed
// 32-bit number and a negative one cannot be sought to.
inline constexpr std::int64_t kOffsetLimit = std::int64_t{1} << 31;
// No record ends past this position: the furthest a patch can lengthen a
// file.
inline constexpr std::int64_t kRecordEndLimit =
    kOffsetLimit - 1 + static_cast<std::int64_t>(kMaxRecordBytes);

enum class HeaderStatus { kOk, kBadMagic, kUnknownMethod };

struct Header {
  std::uint8_t method = kPlainMethod;
  std::string description;  // up to its first NUL, at most 50 bytes
};

// Checks the first `len` bytes of a patch file; `len` may be below
// kHeaderSize. A missing method byte reads as method 0 and a description cut
// short ends where the bytes do.
HeaderStatus ParseHeader(const std::uint8_t* bytes, std::size_t len,
                         Header* out);

// One record as it stands in the list. `Size` 0 marks a fill record, which
// writes the byte `data` `len` times; any other `Size` is a literal record
// whose `Size` bytes start at `bytes`, inside the buffer it was parsed from.
struct Record {
  std::int32_t Offset = 0;
  std::uint8_t Size = 0;
  std::uint8_t data = 0;
  std::uint8_t len = 0;
  const std::uint8_t* bytes = nullptr;

  bool IsFill() const { return Size == 0; }
  // How many bytes the record writes into the target.
  std::size_t Count() const { return IsFill() ? len : Size; }
  // Where its bytes would end in the target.
  std::int64_t End() const { return std::int64_t{Offset} + static_cast<std::int64_t>(Count()); }
  // How many bytes it takes up in the patch.
  std::size_t EncodedSize() const {
    return IsFill() ? kFillRecordSize : kLiteralHeadSize + Size;
  }
};

enum class RecordStatus {
  kOk,
  kEnd,        // fewer than four bytes left: the list is over
  kTruncated,  // an Offset is there but the rest of its record is not
};

// The unsigned little-endian number in the `kBytes` bytes at `p`: every
// multi-byte field of the format is read through this. Compilers turn it
// into one load where the processor allows.
template <std::size_t kBytes>
inline std::uint64_t LoadLittleEndian(const std::uint8_t* p) {
  static_assert(kBytes >= 1 && kBytes <= 8);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kBytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// The little-endian Offset field at `p`.
inline std::int32_t DecodeOffset(const std::uint8_t* p) {
  const auto u =
      static_cast<std::uint32_t>(LoadLittleEndian<kOffsetFieldSize>(p));
  // Modular conversion: implementation-defined before C++20, and what GCC
  // and Clang do.
  return static_cast<std::int32_t>(u);
}

// Reads the record at the start of `bytes` (`len` bytes available). On kOk
// fills `out`, whose `bytes` then points into `bytes`. Inline: the readers
// call it once per record, millions of times.
inline RecordStatus ParseRecord(const std::uint8_t* bytes, std::size_t len,
                                Record* out) {
  if (len < kOffsetFieldSize) return RecordStatus::kEnd;
  if (len < kLiteralHeadSize) return RecordStatus::kTruncated;
  Record r;
  r.Offset = DecodeOffset(bytes);
  r.Size = bytes[kOffsetFieldSize];
  if (r.IsFill()) {
    if (len < kFillRecordSize) return RecordStatus::kTruncated;
    r.data = bytes[kLiteralHeadSize];
    r.len = bytes[kLiteralHeadSize + 1];
  } else {
    if (len - kLiteralHeadSize < r.Size) return RecordStatus::kTruncated;
    r.bytes = bytes + kLiteralHeadSize;
  }
  *out = r;
  return RecordStatus::kOk;
}

enum class ListStatus {
  kOk,
  kTruncated,       // a record is cut short by the end of the patch
  kNegativeOffset,  // a record's Offset has its top bit set
};

// What a whole record list holds, as far as its first fault.
struct ListSummary {
  ListStatus status = ListStatus::kOk;
  std::uint64_t literal_records = 0;
  std::uint64_t fill_records = 0;
  std::uint64_t bytes_written = 0;
  // Over records that write at least one byte; -1 when none does.
  std::int64_t lowest_offset = -1;
  std::int64_t highest_end = -1;
  std::size_t stray_bytes = 0;     // 1 to 3 bytes after the last record
  std::size_t fault_position = 0;  // where in the list the faulty record starts
  std::uint64_t fault_index = 0;   // and which record it is, from 0

  std::uint64_t records() const { return literal_records + fill_records; }
  // The smallest target size after applying, given its size before.
  std::int64_t SizeAfter(std::int64_t size_before) const {
    return highest_end > size_before ? highest_end : size_before;
  }
};

// Folds one parsed record into `summary`. Returns false (and records the
// fault) when the record cannot be applied.
bool AddRecord(const Record& record, std::size_t position, ListSummary* summary);

// Walks the record list `list` (everything after the header) to its end or
// its first fault.
ListSummary ScanRecords(const std::uint8_t* list, std::size_t len);

// ScanRecords that also calls `on_record(record)` for every record it
// accepts, for callers that need more of each record in the same pass.
template <typename OnRecord>
ListSummary ScanRecordsWith(const std::uint8_t* list, std::size_t len,
                            OnRecord&& on_record) {
  ListSummary summary;
  std::size_t pos = 0;
  Record record;
  for (;;) {
    switch (ParseRecord(list + pos, len - pos, &record)) {
      case RecordStatus::kEnd:
        summary.stray_bytes = len - pos;
        return summary;
      case RecordStatus::kTruncated:
        summary.status = ListStatus::kTruncated;
        summary.fault_position = pos;
        summary.fault_index = summary.records();
        return summary;
      case RecordStatus::kOk:
        if (!AddRecord(record, pos, &summary)) return summary;
        on_record(record);
        pos += record.EncodedSize();
        break;
    }
  }
}

// Writers, for building patches. A description longer than kDescriptionSize
// is the caller's error; AppendHeader cuts it. Offsets must be non-negative
// and counts at most kMaxRecordBytes.
void AppendHeader(std::string* out, std::string_view description);
void AppendLiteral(std::string* out, std::int32_t offset,
                   const std::uint8_t* bytes, std::size_t size);
void AppendFill(std::string* out, std::int32_t offset, std::uint8_t value,
                std::uint8_t count);

}  // namespace qev

#endif  // QEV_LIB_QEV_FORMAT_H_
