#ifndef QEV_TOOLS_QEVTOOL_FILE_UTIL_H_
#define QEV_TOOLS_QEVTOOL_FILE_UTIL_H_

// Opening the subcommands' inputs, telling whether one changed while it was
// read, and whole-file copies, on qev/io.h's files.

#include <cstdint>
#include <functional>
#include <string>

#include "qev/io.h"

namespace qevtool {

// Opens `path` for reading; "-" is standard input, which may be named once
// in a run (a second "-" is an error). Standard input that is a regular file
// read part-way is copied from where it stands to a scratch file, so that
// every regular file returned reads from its start. On failure returns an
// invalid File and says why in `*error`.
qev::io::File OpenForReading(const std::string& path, std::string* error);

// Why the input `file`, found as `opened` when it was opened, is not now the
// file that was opened: "" when it is (the same kind, identity, size and
// modification and status-change times). A regular file rewritten while it
// is read gives bytes it never held all at once, and one read twice can give
// different bytes each time: whatever is made of them could be neither
// version's. Pipes and devices are read once, as they come, with nothing to
// hold them to: always "". The message names the file by `role` ("TARGET")
// and says what was not written (`unwritten`, "nothing was written") and to
// run `command` again.
std::string ChangeWhileRead(const qev::io::File& file,
                            const qev::io::FileInfo& opened,
                            const std::string& role,
                            const std::string& unwritten,
                            const std::string& command);

// An unnamed temporary file in $TMPDIR or /tmp, gone once closed, even when
// a signal ends the process.
qev::io::File OpenScratchFile(std::string* error);

// Copies everything from the current position of `in` to the end into `out`
// at its current position: inside the system where both files allow it,
// else through a buffer. On failure says why in `*error`. With `limit` at 0
// or more, stops once more than `limit` bytes have come and sets
// `*too_long`; what was copied by then stays in `out`.
bool CopyToEnd(const qev::io::File& in, const qev::io::File& out,
               std::string* error, std::int64_t limit = -1,
               bool* too_long = nullptr);

// Copies the whole of `in` into the empty file `out`. A regular file is
// copied by position, only its data: holes stay holes (they read as zeros
// either way). Anything else is copied as a stream. On failure says why in
// `*error`. `copied`, when given, is told how far a regular file's copy has
// come, in bytes of `in` (holes included), every few megabytes.
bool CopyWholeFile(
    const qev::io::File& in, const qev::io::File& out, std::string* error,
    const std::function<void(std::uint64_t copied)>& copied = nullptr);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_FILE_UTIL_H_
