#ifndef QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_
#define QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_

#include <string>

#include "os.h"
#include "qev/io.h"

namespace qevtool {

// The name an output is given in messages: "standard output" for "-".
std::string OutputName(const std::string& path);

// What the file that output `path` names is, following links; for "-",
// standard output when it is a regular file. False when there is none, for
// comparing with the inputs' ids.
bool StatOutput(const std::string& path, qev::io::FileInfo* info);

// Why `path` may not be written as an output, or "" when it may: nothing is
// there, or a regular file and `replace` is set. A directory, a symbolic
// link (never followed: the data would land elsewhere) or any other kind of
// file (a named pipe, a device, a socket) is refused with or without
// `replace`. "-" (standard output) is always allowed.
std::string OutputRefusal(const std::string& path, bool replace);

// A file that appears at its path whole or not at all. It is written as a
// temporary file in the directory of its final path and put there by
// Commit, so that nothing is left behind by a failure or an interrupt: an
// unnamed file, linked in, where the system has them; else one named
// ".qevtool-XXXXXX" beside its path, removed when dropped without Commit and
// by an interrupt (see os.h).
//
// The path "-" is standard output: the file is then spooled in an unnamed
// temporary file in $TMPDIR (or /tmp) and copied out by Commit, so that
// nothing reaches standard output before the whole file is made, and the
// file can be written by position.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file for `path`, readable and writable, with the
  // mode a new file gets. On failure returns false and says why in `*error`.
  bool Open(const std::string& path, std::string* error);
  const qev::io::File& file() const { return temp_.file; }
  bool to_stdout() const { return to_stdout_; }

  // Flushes the file to disk and puts it at its path, closing it (or copies it
  // to standard output). With `replace` false, an existing file at the path is
  // an error and stays as it was; with it, only a regular file is replaced,
  // as OutputRefusal says. On failure returns false and says why in `*error`.
  bool Commit(bool replace, std::string* error);

 private:
  std::string path_;
  os::TempOutput temp_;  // for standard output, the spool file
  bool to_stdout_ = false;
  bool committed_ = false;
};

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_
