#include "patch_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qevtool {

namespace {

// The message for a header that ReadPatchHeader or ParseHeader refused.
std::string HeaderError(bool bad_magic, const qev::Header& header) {
  if (bad_magic) return "not a QEV patch (it does not start with QEV10)";
  // The header keeps the method byte it refused.
  return "unknown encoding method " + std::to_string(header.method) +
         " (only method 0 is known)";
}

// Reads the header from the stream `fd`: as much of kHeaderSize bytes as it
// holds. Returns how many bytes were read, or -1 on a read error.
ssize_t ReadStreamHeader(int fd, std::uint8_t* raw) {
  std::size_t got = 0;
  while (got < qev::kHeaderSize) {
    const ssize_t n = read(fd, raw + got, qev::kHeaderSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Opens a stream whose header has been checked, as `use` wants it.
bool KeepStream(UniqueFd fd, const std::uint8_t* raw, std::size_t got,
                PatchUse use, PatchInput* out, std::string* error) {
  if (use == PatchUse::kReadOnce) {
    out->fd = std::move(fd);
    out->stream = true;
    out->size = static_cast<std::int64_t>(got);
    return true;
  }
  UniqueFd scratch = OpenScratchFile(error);
  if (!scratch.valid()) return false;
  if (!WriteAll(scratch.get(), raw, got)) {
    *error =
        "cannot copy to a temporary file: " + std::string(std::strerror(errno));
    return false;
  }
  bool too_long = false;
  if (!CopyToEnd(fd.get(), scratch.get(), error,
                 kMaxCopiedPatch - static_cast<std::int64_t>(got), &too_long)) {
    *error = "cannot read: " + *error;
    return false;
  }
  if (too_long) {
    *error = "longer than " + std::to_string(kMaxCopiedPatch) +
             " bytes, too long to be kept in a temporary file; save it to a "
             "file first";
    return false;
  }
  struct stat st;
  if (fstat(scratch.get(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  out->fd = std::move(scratch);
  out->size = st.st_size;
  return true;
}

}  // namespace

bool OpenPatch(const std::string& path, PatchInput* out, std::string* error,
               PatchUse use) {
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
    std::uint8_t raw[qev::kHeaderSize];
    const ssize_t got = ReadStreamHeader(fd.get(), raw);
    if (got < 0) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    const auto len = static_cast<std::size_t>(got);
    switch (qev::ParseHeader(raw, len, &out->header)) {
      case qev::HeaderStatus::kOk:
        return KeepStream(std::move(fd), raw, len, use, out, error);
      case qev::HeaderStatus::kBadMagic:
        *error = HeaderError(true, out->header);
        return false;
      case qev::HeaderStatus::kUnknownMethod:
        *error = HeaderError(false, out->header);
        return false;
    }
  }
  switch (qev::ReadPatchHeader(fd.get(), &out->header)) {
    case qev::ReadHeaderStatus::kOk:
      break;
    case qev::ReadHeaderStatus::kBadMagic:
      *error = HeaderError(true, out->header);
      return false;
    case qev::ReadHeaderStatus::kUnknownMethod:
      *error = HeaderError(false, out->header);
      return false;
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
