/*
 * Opens a patch, accepts it only once its header has been parsed, and puts the faults of its
 * record list into words. OpenPatch splits on the kind of file: a regular file is checked and kept
 * as it is, while a pipe or device has its header read off the front and then goes through
 * KeepStream, which keeps the stream itself or copies it to a scratch file. ScanPatch starts right
 * after the header and fills the summary that DamageText turns into a message.
 */
#include "patch_input.h"

namespace qevtool {

namespace {

using qev::io::Describe;
using qev::io::File;

// The message for a header that ReadPatchHeader or ParseHeader refused.
std::string HeaderError(bool bad_magic, const qev::Header& header) {
  if (bad_magic) return "not a QEV patch (it does not start with QEV10)";
  // The header keeps the method byte it refused.
  return "unknown encoding method " + std::to_string(header.method) +
         " (only method 0 is known)";
}

// Opens a stream whose header has been checked, as `use` wants it.
bool KeepStream(File file, const std::uint8_t* raw, std::size_t got,
                PatchUse use, PatchInput* out, std::string* error) {
  if (use == PatchUse::kReadOnce) {
    out->file = std::move(file);
    out->stream = true;
    out->size = static_cast<std::int64_t>(got);
    return true;
  }
  File scratch = OpenScratchFile(error);
  if (!scratch.valid()) return false;
  // The header bytes have already been taken from the stream and cannot be read from it again, so
  // they go in first; the copy then has the same byte positions as the patch, with the records
  // starting after the header.
  if (const qev::io::Error e = scratch.Write(raw, got)) {
    *error = "cannot copy to a temporary file: " + Describe(e);
    return false;
  }
  bool too_long = false;
  // The bytes already written count towards the limit: with 10 of them, at most 4294967286 more
  // may follow, which keeps the whole copy within kMaxCopiedPatch.
  if (!CopyToEnd(file, scratch, error,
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
  const qev::io::Result<qev::io::FileInfo> info = scratch.Info();
  if (!info.ok()) {
    *error = Describe(info.error);
    return false;
  }
  // `info` keeps its default here, since the scratch file's details say nothing about the stream
  // it came from.
  out->file = std::move(scratch);
  out->size = info.value.size;
  return true;
}

}  // namespace

bool OpenPatch(const std::string& path, PatchInput* out, std::string* error,
               PatchUse use) {
  File file = OpenForReading(path, error);
  if (!file.valid()) return false;
  const qev::io::Result<qev::io::FileInfo> info = file.Info();
  if (!info.ok()) {
    *error = Describe(info.error);
    return false;
  }
  if (info.value.kind == qev::io::FileKind::kDirectory) {
    *error = "is a directory";
    return false;
  }
  if (info.value.kind != qev::io::FileKind::kRegular) {
    // As much of the header as the stream holds, read before anything else.
    std::uint8_t raw[qev::kHeaderSize];
    const qev::io::Result<std::size_t> got = file.Read(raw, sizeof raw);
    if (!got.ok()) {
      *error = "cannot read: " + Describe(got.error);
      return false;
    }
    // Each status returns, so only regular files reach the code below.
    switch (qev::ParseHeader(raw, got.value, &out->header)) {
      case qev::HeaderStatus::kOk:
        return KeepStream(std::move(file), raw, got.value, use, out, error);
      case qev::HeaderStatus::kBadMagic:
        *error = HeaderError(true, out->header);
        return false;
      case qev::HeaderStatus::kUnknownMethod:
        *error = HeaderError(false, out->header);
        return false;
    }
  }
  qev::io::Error read_error;
  switch (qev::ReadPatchHeader(file, &out->header, &read_error)) {
    case qev::ReadHeaderStatus::kOk:
      break;
    case qev::ReadHeaderStatus::kBadMagic:
      *error = HeaderError(true, out->header);
      return false;
    case qev::ReadHeaderStatus::kUnknownMethod:
      *error = HeaderError(false, out->header);
      return false;
    case qev::ReadHeaderStatus::kReadFailed:
      *error = "cannot read: " + Describe(read_error);
      return false;
  }
  out->info = info.value;
  out->size = info.value.size;
  out->file = std::move(file);
  return true;
}

bool ScanPatch(const PatchInput& patch, qev::ListSummary* out,
               std::string* error) {
  qev::io::Error read_error;
  if (!qev::ScanRecordFile(patch.file, qev::kHeaderSize, out, &read_error)) {
    *error = "cannot read: " + Describe(read_error);
    return false;
  }
  return true;
}

std::string DamageText(const qev::ListSummary& summary) {
  // The summary counts positions from the start of the list, so a fault at position 0 is shown as
  // byte kHeaderSize of the patch file.
  const std::string where =
      "record " + std::to_string(summary.fault_index) + " at byte " +
      std::to_string(summary.fault_position + qev::kHeaderSize);
  // Any other status gets the cut-short wording, kOk included, hence the precondition.
  if (summary.status == qev::ListStatus::kNegativeOffset) {
    return where + " has a negative offset";
  }
  return where + " is cut short by the end of the patch";
}

}  // namespace qevtool
