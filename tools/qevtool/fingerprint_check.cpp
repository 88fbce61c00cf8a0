/*
 * Reads the fingerprint stored in a patch, computes the same kind of identity for a file, and
 * words both for messages. ReadPatchFingerprint yields a status that FingerprintDamageText turns
 * into a phrase, while IdentifyFile yields an id that ShortId abbreviates. Comparing the two is
 * left to the caller.
 */
#include "fingerprint_check.h"

#include <cstdint>
#include <vector>

#include "file_util.h"
#include "progress.h"
#include "qev/content_hash.h"
#include "report.h"

namespace qevtool {

// True means only that the read worked; a missing or damaged fingerprint shows in `out->status`. A
// patch shorter than the buffer is no error, as only the bytes obtained are parsed.
bool ReadPatchFingerprint(const PatchInput& patch, qev::FingerprintRead* out,
                          std::string* error) {
  std::vector<std::uint8_t> head(qev::kMaxFingerprintSize);
  const qev::io::Result<std::size_t> got =
      patch.file.ReadAt(head.data(), head.size(), qev::kHeaderSize);
  if (!got.ok()) {
    *error = "cannot read: " + qev::io::Describe(got.error);
    return false;
  }
  *out = qev::ReadFingerprint(head.data(), got.value);
  return true;
}

// Returns an empty string when there is no damage, which includes having no fingerprint.
std::string FingerprintDamageText(const qev::FingerprintRead& read) {
  switch (read.status) {
    case qev::FingerprintStatus::kCut:
      return "cut short after " + std::to_string(read.records) + " record" +
             (read.records == 1 ? "" : "s");
    case qev::FingerprintStatus::kUnknownVersion:
      return "unknown version " + std::to_string(read.version);
    case qev::FingerprintStatus::kBadLength:
      return "malformed: version " + std::to_string(read.version) + " takes " +
             std::to_string(qev::kFingerprintRecords) +
             " records, this one says otherwise";
    case qev::FingerprintStatus::kNone:
    case qev::FingerprintStatus::kValid:
      break;
  }
  return "";
}

std::string ShortId(const qev::ContentId& id) {
  return std::to_string(id.size) + " byte" + (id.size == 1 ? "" : "s") +
         ", hash " + qev::HashPrefix(id);
}

// A failed Info is not reported: it merely leaves the progress total at 0, and the outcome rests
// on HashFile.
bool IdentifyFile(const qev::io::File& file, qev::ContentId* out,
                  std::string* error, const std::string& what) {
  const qev::io::Result<qev::io::FileInfo> info = file.Info();
  const bool regular =
      info.ok() && info.value.kind == qev::io::FileKind::kRegular;
  Progress progress(what,
                    regular ? static_cast<std::uint64_t>(info.value.size) : 0);
  qev::io::Error read_error;
  const bool hashed = qev::HashFile(
      file, out, [&progress](std::uint64_t done) { progress.Update(done); },
      &read_error);
  progress.Done();
  if (hashed) return true;
  *error = "cannot read: " + qev::io::Describe(read_error);
  return false;
}

}  // namespace qevtool
