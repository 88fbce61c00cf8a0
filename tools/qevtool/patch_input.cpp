#include "patch_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qevtool {

bool OpenPatch(const std::string& path, PatchInput* out, std::string* error) {
  UniqueFd fd = OpenForReading(path, error);
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    UniqueFd scratch = OpenScratchFile(error);
    if (!scratch.valid()) return false;
    if (!CopyToEnd(fd.get(), scratch.get(), error)) {
      *error = "cannot read: " + *error;
      return false;
    }
    if (fstat(scratch.get(), &st) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    fd = std::move(scratch);
  }
  switch (qev::ReadPatchHeader(fd.get(), &out->header)) {
    case qev::ReadHeaderStatus::kOk:
      break;
    case qev::ReadHeaderStatus::kBadMagic:
      *error = "not a QEV patch (it does not start with QEV10)";
      return false;
    case qev::ReadHeaderStatus::kUnknownMethod: {
      // ReadPatchHeader keeps the method byte it refused.
      *error = "unknown encoding method " + std::to_string(out->header.method) +
               " (only method 0 is known)";
      return false;
    }
    case qev::ReadHeaderStatus::kReadFailed:
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
  }
  out->size = st.st_size;
  out->fd = std::move(fd);
  return true;
}

bool ScanPatch(const PatchInput& patch, qev::ListSummary* out,
               std::string* error) {
  if (!qev::ScanRecordFile(patch.fd.get(), qev::kHeaderSize, out)) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::string DamageText(const qev::ListSummary& summary) {
  const std::string where =
      "record " + std::to_string(summary.fault_index) + " at byte " +
      std::to_string(summary.fault_position + qev::kHeaderSize);
  if (summary.status == qev::ListStatus::kNegativeOffset) {
    return where + " has a negative offset";
  }
  return where + " is cut short by the end of the patch";
}

}  // namespace qevtool
