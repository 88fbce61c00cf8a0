#ifndef QEV_TOOLS_QEVTOOL_FINGERPRINT_CHECK_H_
#define QEV_TOOLS_QEVTOOL_FINGERPRINT_CHECK_H_

// Reading a patch's fingerprint and comparing files with it, for info,
// check and apply.

#include <string>

#include "patch_input.h"
#include "qev/fingerprint.h"

namespace qevtool {

// Reads the fingerprint at the start of `patch`'s record list. Returns false
// when the patch cannot be read, with a message in `*error`.
bool ReadPatchFingerprint(const PatchInput& patch, qev::FingerprintRead* out,
                          std::string* error);

// What is wrong with a damaged fingerprint, e.g. "cut short after 5
// records". `read` must be damaged().
std::string FingerprintDamageText(const qev::FingerprintRead& read);

// "37 bytes, hash 28fe2fb71d17": a size and a short hash prefix.
std::string ShortId(const qev::ContentId& id);

// Hashes the whole of `file`, with a progress line saying `what` (a
// subcommand's name). Returns false when it cannot be read, with a message
// in `*error`.
bool IdentifyFile(const qev::io::File& file, qev::ContentId* out,
                  std::string* error, const std::string& what);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_FINGERPRINT_CHECK_H_
