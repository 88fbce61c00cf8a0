#include "fingerprint_check.h"

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "file_util.h"
#include "progress.h"
#include "qev/content_hash.h"
#include "report.h"

namespace qevtool {

bool ReadPatchFingerprint(const PatchInput& patch, qev::FingerprintRead* out,
                          std::string* error) {
  std::vector<std::uint8_t> head(qev::kMaxFingerprintSize);
  const ssize_t got = ReadFullyAt(patch.fd.get(), head.data(), head.size(),
                                  static_cast<off_t>(qev::kHeaderSize));
  if (got < 0) {
    *error = "cannot read: " + ErrnoText();
    return false;
  }
  *out = qev::ReadFingerprint(head.data(), static_cast<std::size_t>(got));
  return true;
}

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

bool IdentifyFile(int fd, qev::ContentId* out, std::string* error,
                  const std::string& what) {
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  Progress progress(what, regular ? static_cast<std::uint64_t>(st.st_size) : 0);
  const bool hashed = qev::HashFile(
      fd, out, [&progress](std::uint64_t done) { progress.Update(done); });
  progress.Done();
  if (hashed) return true;
  *error = "cannot read: " + ErrnoText();
  return false;
}

}  // namespace qevtool
