#ifndef QEV_TOOLS_QEVTOOL_PATCH_INPUT_H_
#define QEV_TOOLS_QEVTOOL_PATCH_INPUT_H_

// Opening the patches that info, check and apply read, and walking their
// record lists.

#include <cstdint>
#include <string>

#include "file_util.h"
#include "qev/format.h"
#include "qev/patch_file.h"

namespace qevtool {

// How a command reads a patch that is not a regular file (a pipe, a device).
enum class PatchUse {
  kReadTwice,  // copied to an unnamed temporary file once its header is sound
  kReadOnce,   // left as it is, standing right after its header
};

struct PatchInput {
  // Readable by position, any number of times; or, when `stream`, a stream
  // standing right after the header.
  qev::io::File file;
  bool stream = false;
  // A regular file as it was when opened, to tell whether it changed while
  // it was read (see ChangeWhileRead); for a stream, even one kept in a
  // temporary file that nothing else writes, kind kOther: nothing to check.
  qev::io::FileInfo info;
  qev::Header header;
  // Of the whole patch file, header included; for a stream, the header bytes
  // read (fewer than kHeaderSize only when the stream ended there).
  std::int64_t size = 0;
};

// A stream copied for kReadTwice may be at most this long; a longer one is
// refused rather than left to fill the temporary directory.
inline constexpr std::int64_t kMaxCopiedPatch = std::int64_t{1} << 32;

// Opens the patch at `path` and checks its header. The header of a stream is
// checked as it is read, before anything else is, so that a stream that is
// no QEV patch (/dev/zero) is refused at once. On failure returns false with
// a message for Error(path, ...) in `*error`.
bool OpenPatch(const std::string& path, PatchInput* out, std::string* error,
               PatchUse use = PatchUse::kReadTwice);

// Walks the whole record list, as QEVpatch checks it before writing.
bool ScanPatch(const PatchInput& patch, qev::ListSummary* out,
               std::string* error);

// What is wrong with a damaged list, e.g. "record 3 at byte 90 is cut short".
// `summary.status` must not be kOk.
std::string DamageText(const qev::ListSummary& summary);

// Calls `visit(record, index, position)` for every record the list holds
// before its first fault, in order; `position` is where the record starts in
// the patch file. Returns false when the patch cannot be read, with why in
// `*error` when given.
template <typename Visit>
bool ForEachRecord(const PatchInput& patch, Visit visit,
                   qev::io::Error* error = nullptr) {
  qev::RecordReader reader =
      qev::RecordReader::AtPosition(patch.file, qev::kHeaderSize);
  qev::Record record;
  for (std::uint64_t index = 0;; ++index) {
    if (reader.Next(&record) != qev::RecordStatus::kOk) {
      if (reader.failed() && error != nullptr) *error = reader.error();
      return !reader.failed();
    }
    if (record.Offset < 0) return true;
    visit(record, index,
          static_cast<std::uint64_t>(reader.position() + qev::kHeaderSize));
  }
}

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_PATCH_INPUT_H_
