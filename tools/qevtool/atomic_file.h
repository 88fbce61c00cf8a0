#ifndef QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_
#define QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_

#include <string>

namespace qevtool {

// A file written under a temporary name in the directory of its final path
// and moved there by Commit, so that the path holds either nothing new or
// the whole file. Dropped without Commit, the temporary file is removed.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file for `path`. On failure returns false and
  // says why in `*error`.
  bool Open(const std::string& path, std::string* error);
  int fd() const { return fd_; }

  // Flushes the file to disk and moves it to its path. With `replace`
  // false, an existing file at the path is an error and stays as it was.
  bool Commit(bool replace, std::string* error);

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_ATOMIC_FILE_H_
