#ifndef QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_
#define QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_

#include <string>

namespace qevtool {

// A file that appears at its path whole or not at all. It is written as an
// unnamed temporary file in the directory of its final path and linked
// there by Commit, so that nothing is left behind by a failure or a signal.
// Where the file system has no unnamed files, it is written under a name
// ".qevtool-XXXXXX" beside its path, removed when dropped without Commit and
// by SIGINT, SIGTERM and SIGHUP (see signal_cleanup.h).
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file for `path`, readable and writable, with the
  // mode a new file gets. On failure returns false and says why in `*error`.
  bool Open(const std::string& path, std::string* error);
  int fd() const { return fd_; }

  // Flushes the file to disk and puts it at its path. With `replace` false,
  // an existing file at the path is an error and stays as it was. On failure
  // returns false and says why in `*error`.
  bool Commit(bool replace, std::string* error);

 private:
  bool CommitUnnamed(bool replace, std::string* error);
  bool CommitNamed(bool replace, std::string* error);

  std::string path_;
  std::string dir_;        // of path_, "" or ending in '/'
  std::string temp_path_;  // the named temporary file, if one is used
  int cleanup_slot_ = -1;  // its slot in the signal handler's list
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_
