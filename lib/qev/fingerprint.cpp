/*
 * Lays a fingerprint out as a flat payload, spreads that over fill records of four payload bytes
 * each, and reads it back. AppendFingerprint fills the payload and then cuts it into records;
 * ReadFingerprint rebuilds the same payload record by record and takes the fields out only once
 * version and count have passed. Both sides share the positions below and the byte order within a
 * record, so a change to one must be made to the other.
 */
#include "qev/fingerprint.h"

#include <algorithm>
#include <cstring>

namespace qev {
namespace {

// Where version 1 keeps its fields in the payload.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kRecordsAt = 5;
constexpr std::size_t kOriginalSizeAt = 8;
constexpr std::size_t kResultSizeAt = 16;
constexpr std::size_t kOriginalHashAt = 24;
constexpr std::size_t kResultHashAt = 40;
// This is 255, the highest count the one-byte field can claim, so the payload array in
// ReadFingerprint holds 1020 bytes and no claimed count can overrun it.
constexpr std::size_t kMaxRecords = kMaxFingerprintSize / kFillRecordSize;

void Store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

bool IsFingerprintRecord(const Record& record) {
  // Seen as unsigned, a negative Offset has a top byte of at least 0x80, so this test turns it
  // away as well.
  return record.IsFill() && record.len == 0 &&
         (static_cast<std::uint32_t>(record.Offset) >> 24) == 0;
}

FingerprintRead ReadFingerprint(const std::uint8_t* list, std::size_t len) {
  FingerprintRead out;
  len = std::min(len, kMaxFingerprintSize);
  std::uint8_t payload[kMaxRecords * kFingerprintBytesPerRecord];
  std::size_t records = 0;
  std::size_t pos = 0;
  // The record count is known from the second record on; until then at
  // least two are needed.
  std::size_t wanted = 2;
  Record record;
  while (records < wanted &&
         ParseRecord(list + pos, len - pos, &record) == RecordStatus::kOk &&
         IsFingerprintRecord(record)) {
    const auto offset = static_cast<std::uint32_t>(record.Offset);
    std::uint8_t* p = payload + records * kFingerprintBytesPerRecord;
    p[0] = static_cast<std::uint8_t>(offset);
    p[1] = static_cast<std::uint8_t>(offset >> 8);
    p[2] = static_cast<std::uint8_t>(offset >> 16);
    p[3] = record.data;
    // The marker fills the first record exactly, so one record settles whether a fingerprint is
    // there; returning here leaves status kNone and records 0.
    if (records == 0 &&
        std::memcmp(p, kFingerprintMarker, kFingerprintMarkerSize) != 0) {
      return out;
    }
    ++records;
    pos += kFillRecordSize;
    // The count is payload byte 5, which arrives with the second record. A claimed 0 or 1 is
    // raised to 2, the records already read.
    if (records == 2) wanted = std::max<std::size_t>(payload[kRecordsAt], 2);
  }
  if (records == 0) return out;
  out.records = records;
  if (records < 2) {
    out.status = FingerprintStatus::kCut;
    return out;
  }
  out.version = payload[kVersionAt];
  // Tested before the count, since another version may have a different length; `records` still
  // tells how many records to pass over.
  if (out.version != kFingerprintVersion) {
    out.status = FingerprintStatus::kUnknownVersion;
    return out;
  }
  if (payload[kRecordsAt] != kFingerprintRecords) {
    out.status = FingerprintStatus::kBadLength;
    return out;
  }
  if (records < kFingerprintRecords) {
    out.status = FingerprintStatus::kCut;
    return out;
  }
  Fingerprint& f = out.fingerprint;
  f.original.size = LoadLittleEndian<8>(payload + kOriginalSizeAt);
  f.result.size = LoadLittleEndian<8>(payload + kResultSizeAt);
  std::memcpy(f.original.hash.data(), payload + kOriginalHashAt,
              kContentHashSize);
  std::memcpy(f.result.hash.data(), payload + kResultHashAt, kContentHashSize);
  out.status = FingerprintStatus::kValid;
  return out;
}

void AppendFingerprint(std::string* out, const Fingerprint& fingerprint) {
  std::uint8_t payload[kFingerprintPayloadSize] = {};
  std::memcpy(payload, kFingerprintMarker, kFingerprintMarkerSize);
  payload[kVersionAt] = kFingerprintVersion;
  payload[kRecordsAt] = static_cast<std::uint8_t>(kFingerprintRecords);
  Store64(payload + kOriginalSizeAt, fingerprint.original.size);
  Store64(payload + kResultSizeAt, fingerprint.result.size);
  std::memcpy(payload + kOriginalHashAt, fingerprint.original.hash.data(),
              kContentHashSize);
  std::memcpy(payload + kResultHashAt, fingerprint.result.hash.data(),
              kContentHashSize);
  for (std::size_t at = 0; at < kFingerprintPayloadSize;
       at += kFingerprintBytesPerRecord) {
    const std::uint8_t* p = payload + at;
    // The marker "QEVF" becomes Offset 0x564551 with value 'F'. Three bytes stay below 2^24, so
    // the Offset is never negative.
    const auto offset = static_cast<std::int32_t>(LoadLittleEndian<3>(p));
    AppendFill(out, offset, p[3], 0);
  }
}

std::string HashHex(const ContentId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kContentHashSize);
  for (const std::uint8_t b : id.hash) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

std::string HashPrefix(const ContentId& id, std::size_t digits) {
  return HashHex(id).substr(0, digits);
}

}  // namespace qev
