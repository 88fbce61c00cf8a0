// The fingerprint reader on arbitrary record lists: it looks at no byte past
// the list or past the most a fingerprint can take, tells damage from absence
// consistently with the records it stands in, reads back exactly what the
// writer wrote, and a fingerprint put in front of any list changes nothing
// that list writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "harness.h"
#include "qev/fingerprint.h"
#include "qev/format.h"

namespace {

// How many records at the start of `list` have a fingerprint record's shape.
std::size_t ShapedRecords(const std::uint8_t* list, std::size_t len) {
  std::size_t n = 0;
  std::size_t pos = 0;
  qev::Record r;
  while (qev::ParseRecord(list + pos, len - pos, &r) ==
             qev::RecordStatus::kOk &&
         qev::IsFingerprintRecord(r)) {
    ++n;
    pos += qev::kFillRecordSize;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // An exact-size copy, so that the sanitizer catches any read past it.
  std::unique_ptr<std::uint8_t[]> list(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(list.get(), data, size);
  const qev::FingerprintRead got = qev::ReadFingerprint(list.get(), size);

  const std::size_t shaped = ShapedRecords(list.get(), size);
  QEV_FUZZ_CHECK(got.records <= shaped);
  QEV_FUZZ_CHECK((got.status == qev::FingerprintStatus::kNone) ==
                 (got.records == 0));
  if (got.status == qev::FingerprintStatus::kValid) {
    QEV_FUZZ_CHECK(got.records == qev::kFingerprintRecords);
    std::string again;
    qev::AppendFingerprint(&again, got.fingerprint);
    QEV_FUZZ_CHECK(again.size() == qev::kFingerprintSize);
    // The reserved bytes are not compared: readers ignore them.
    const qev::FingerprintRead reread = qev::ReadFingerprint(
        reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
    QEV_FUZZ_CHECK(reread.status == qev::FingerprintStatus::kValid);
    QEV_FUZZ_CHECK(reread.fingerprint.original == got.fingerprint.original);
    QEV_FUZZ_CHECK(reread.fingerprint.result == got.fingerprint.result);
  }
  // Only the first kMaxFingerprintSize bytes matter.
  const qev::FingerprintRead head = qev::ReadFingerprint(
      list.get(), std::min(size, qev::kMaxFingerprintSize));
  QEV_FUZZ_CHECK(head.status == got.status && head.records == got.records &&
                 head.version == got.version);

  // A fingerprint built from the input, in front of the list: the list
  // writes the same bytes to the same places, and any fault is the same one.
  qev::Fingerprint f;
  for (std::size_t i = 0; i < qev::kContentHashSize && i < size; ++i) {
    f.original.hash[i] = data[i];
    f.result.hash[qev::kContentHashSize - 1 - i] = data[i];
  }
  f.original.size = size;
  f.result.size = ~std::uint64_t{0} - size;
  std::string with;
  qev::AppendFingerprint(&with, f);
  with.append(reinterpret_cast<const char*>(data), size);
  const auto* w = reinterpret_cast<const std::uint8_t*>(with.data());
  const qev::FingerprintRead front = qev::ReadFingerprint(w, with.size());
  QEV_FUZZ_CHECK(front.status == qev::FingerprintStatus::kValid);
  QEV_FUZZ_CHECK(front.fingerprint.original == f.original &&
                 front.fingerprint.result == f.result);
  const qev::ListSummary a = qev::ScanRecords(list.get(), size);
  const qev::ListSummary b = qev::ScanRecords(w, with.size());
  QEV_FUZZ_CHECK(a.status == b.status);
  QEV_FUZZ_CHECK(a.literal_records == b.literal_records);
  QEV_FUZZ_CHECK(a.fill_records + qev::kFingerprintRecords == b.fill_records);
  QEV_FUZZ_CHECK(a.bytes_written == b.bytes_written);
  QEV_FUZZ_CHECK(a.lowest_offset == b.lowest_offset &&
                 a.highest_end == b.highest_end);
  QEV_FUZZ_CHECK(a.stray_bytes == b.stray_bytes);
  if (a.status != qev::ListStatus::kOk) {
    QEV_FUZZ_CHECK(a.fault_position + qev::kFingerprintSize ==
                   b.fault_position);
  }
  return 0;
}
