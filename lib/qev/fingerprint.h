#ifndef QEV_LIB_QEV_FINGERPRINT_H_
#define QEV_LIB_QEV_FINGERPRINT_H_

// The fingerprint: the sizes and hashes of the file a patch was made for and
// of the file it makes, carried in fill records that write nothing (len 0)
// right after the header, so that every applier passes over them and a
// reader of a pipe meets them first. docs/FORMAT.md describes the layout in
// full. Nothing here hashes, prints or touches a file; qev/content_hash.h
// computes the hashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qev/format.h"

namespace qev {

// Each fingerprint record carries four payload bytes: its Offset's three low
// bytes (the top one is 0, so the Offset stays below 2^24) and its value.
inline constexpr std::size_t kFingerprintBytesPerRecord = 4;
inline constexpr char kFingerprintMarker[] = "QEVF";
inline constexpr std::size_t kFingerprintMarkerSize = 4;
inline constexpr std::uint8_t kFingerprintVersion = 1;
// Version 1: marker, version, record count, two reserved bytes, two sizes of
// 8 bytes and two hashes of 16: 56 payload bytes in 14 records.
inline constexpr std::size_t kFingerprintPayloadSize = 56;
inline constexpr std::size_t kFingerprintRecords =
    kFingerprintPayloadSize / kFingerprintBytesPerRecord;
inline constexpr std::size_t kFingerprintSize =
    kFingerprintRecords * kFillRecordSize;
// The most list bytes a fingerprint of any version can take: its record
// count is one byte.
inline constexpr std::size_t kMaxFingerprintSize = 255 * kFillRecordSize;
inline constexpr std::size_t kContentHashSize = 16;

// A file's size and XXH3-128 hash, the hash in its canonical byte order
// (the high 64 bits first, each half big-endian), as xxh128sum prints it.
struct ContentId {
  std::uint64_t size = 0;
  std::array<std::uint8_t, kContentHashSize> hash{};

  bool operator==(const ContentId& other) const {
    return size == other.size && hash == other.hash;
  }
  bool operator!=(const ContentId& other) const { return !(*this == other); }
};

struct Fingerprint {
  ContentId original;  // the file the patch was made for
  ContentId result;    // the file applying it makes
};

enum class FingerprintStatus {
  kNone,  // the list does not start with the marker
  kValid,
  kCut,             // marker there, but records end before its fields do
  kUnknownVersion,  // marker there, a version this reader does not know
  kBadLength,       // a known version whose record count does not fit it
};

struct FingerprintRead {
  FingerprintStatus status = FingerprintStatus::kNone;
  std::uint8_t version = 0;  // 0 when not even that could be read
  // How many records at the start of the list carry the fingerprint (or
  // what is left of it): 0 for kNone.
  std::size_t records = 0;
  Fingerprint fingerprint;  // for kValid only

  bool damaged() const {
    return status != FingerprintStatus::kNone &&
           status != FingerprintStatus::kValid;
  }
};

// True when `record` has the shape of a fingerprint record: a fill that
// writes nothing, with its Offset's top byte 0.
bool IsFingerprintRecord(const Record& record);

// Reads the fingerprint at the start of the record list `list`, of which
// `len` bytes are at hand (at most kMaxFingerprintSize are ever looked at,
// so a caller may pass just that much of a longer list).
FingerprintRead ReadFingerprint(const std::uint8_t* list, std::size_t len);

// Appends the kFingerprintSize bytes of `fingerprint`'s records.
void AppendFingerprint(std::string* out, const Fingerprint& fingerprint);

// The first `digits` hex digits of a hash (all 32 at most), for messages.
std::string HashPrefix(const ContentId& id, std::size_t digits = 12);
// The whole hash in hex, as xxh128sum prints it.
std::string HashHex(const ContentId& id);

}  // namespace qev

#endif  // QEV_LIB_QEV_FINGERPRINT_H_
