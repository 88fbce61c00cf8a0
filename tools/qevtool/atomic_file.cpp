/*
 * Builds an output file out of sight and puts it in place in one step. Open makes a temporary
 * file, the caller writes through file(), and Commit publishes it at the path or copies it to
 * standard output. OutputRefusal holds the rules on what may be replaced and is used both by
 * commands beforehand and by Commit. The destructor discards whatever was not committed, so an
 * early return needs no cleanup.
 */
#include "atomic_file.h"

#include "file_util.h"
#include "os.h"

namespace qevtool {
namespace {

const char* KindOf(os::PathKind kind) {
  switch (kind) {
    case os::PathKind::kPipe:
      return "a named pipe";
    case os::PathKind::kCharDevice:
      return "a character device";
    case os::PathKind::kBlockDevice:
      return "a block device";
    case os::PathKind::kSocket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

}  // namespace

std::string OutputName(const std::string& path) {
  return path == "-" ? "standard output" : path;
}

bool StatOutput(const std::string& path, qev::io::FileInfo* info) {
  const qev::io::Result<qev::io::FileInfo> got =
      path != "-" ? qev::io::InfoOf(path)
                  : qev::io::File::StandardOutput().Info();
  if (!got.ok()) return false;
  // A terminal or pipe on standard output is no file that an input could be confused with, so it
  // counts as absent.
  if (path == "-" && got.value.kind != qev::io::FileKind::kRegular) {
    return false;
  }
  *info = got.value;
  return true;
}

std::string OutputRefusal(const std::string& path, bool replace) {
  if (path == "-") return "";
  const os::PathKind kind = os::KindAt(path);
  // Nothing there, or creating it will say why.
  if (kind == os::PathKind::kNone) return "";
  if (kind == os::PathKind::kDirectory) return "is a directory";
  if (kind == os::PathKind::kSymlink) {
    return "is a symbolic link; only a regular file is replaced, never "
           "through a link";
  }
  if (kind != os::PathKind::kRegular) {
    return std::string("is ") + KindOf(kind) +
           "; only a regular file is replaced";
  }
  if (!replace) return "already exists (use -f to replace it)";
  return "";
}

AtomicFile::~AtomicFile() {
  // A failed Commit leaves the flag unset, so its temporary file is discarded here too.
  if (!committed_) os::DiscardTempOutput(&temp_);
}

bool AtomicFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (path == "-") {
    to_stdout_ = true;
    temp_.file = OpenScratchFile(error);
    return temp_.file.valid();
  }
  if (const qev::io::Error e = os::CreateTempOutput(path, &temp_)) {
    *error =
        "cannot create a temporary file beside it: " + qev::io::Describe(e);
    return false;
  }
  return true;
}

bool AtomicFile::Commit(bool replace, std::string* error) {
  if (to_stdout_) {
    // Writing has moved the file position, and the copy runs from the current position to the end.
    if (const qev::io::Error e = temp_.file.Seek(0)) {
      *error = "cannot read back its temporary file: " + qev::io::Describe(e);
      return false;
    }
    if (!CopyToEnd(temp_.file, qev::io::File::StandardOutput(), error)) {
      *error = "cannot write: " + *error;
      return false;
    }
    committed_ = true;
    return true;
  }
  // The data goes to disk before the name does, so that a crash in between does not leave an
  // incomplete file at the path.
  if (const qev::io::Error e = os::FlushToDisk(temp_.file)) {
    *error = qev::io::Describe(e);
    return false;
  }
  // What stands at the path may have changed since the command checked it.
  if (std::string why = OutputRefusal(path_, replace); !why.empty()) {
    *error = why;
    return false;
  }
  // A file can still appear after the check above; without `replace` that surfaces as kExists and
  // gets the same message.
  if (const qev::io::Error e = os::PublishTempOutput(&temp_, path_, replace)) {
    *error = e.code == qev::io::Errc::kExists
                 ? "already exists (use -f to replace it)"
                 : qev::io::Describe(e);
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace qevtool
