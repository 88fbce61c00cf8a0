#ifndef QEV_TESTS_SUPPORT_TEMP_DIR_H_
#define QEV_TESTS_SUPPORT_TEMP_DIR_H_

// A scratch directory that is removed with everything in it, even after a
// failed assertion, plus whole-file helpers.

#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qev_test {

class TempDir {
 public:
  TempDir() {
#if defined(_WIN32)
    // No mkdtemp: try random names until one is free.
    std::random_device random;
    for (int attempt = 0; path_.empty(); ++attempt) {
      const std::filesystem::path dir =
          std::filesystem::temp_directory_path() /
          ("qev-test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(dir, error)) path_ = dir;
      if (error || attempt == 100) throw std::runtime_error("cannot make a scratch directory");
    }
#else
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qev-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Paths are UTF-8 on every system.
  std::string Path(const std::string& name) const {
    return (path_ / std::filesystem::u8path(name)).u8string();
  }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;  // in bulk: a byte at a time is slow in debug builds
  bytes << in.rdbuf();
  return bytes.str();
}

// Opens `dir` to every user and copies the program at `program` into it;
// returns the copy's path. A test that runs a program as another user needs
// it where that user can reach it, and a build directory inside a private
// checkout (a clone in root's home, or in a mktemp -d directory) is not.
inline std::string ProgramForAnyUser(const TempDir& dir, const std::string& program) {
  namespace fs = std::filesystem;
  const fs::path copy = dir.Path(fs::path(program).filename().string());
  fs::permissions(dir.Path("."), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy.string();
}

// The name a test itself uses for `path`: on Windows with the prefix that
// lifts the 260-character limit, since the test's own file calls do not add
// it.
inline std::string OwnName(const std::string& path) {
#if defined(_WIN32)
  if (path.rfind("\\\\?\\", 0) == 0) return path;  // already in that form
  // That form takes the path as it is: no "." or ".." in it, no '/', no
  // separator at the end.
  std::string name =
      std::filesystem::u8path(path).lexically_normal().u8string();
  if (name.size() > 3 && name.back() == '\\') name.pop_back();
  return "\\\\?\\" + name;
#else
  return path;
#endif
}

// The names in `dir`, sorted, without "." and "..".
inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
#if defined(_WIN32)
  // The run-time's directory listing is held to 260 characters; this is not.
  const std::wstring pattern =
      std::filesystem::u8path(OwnName(dir)).wstring() + L"\\*";
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot list " + dir);
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(std::filesystem::path(name).u8string());
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
#else
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir), error)) {
    names.push_back(e.path().filename().u8string());
  }
  if (error) throw std::runtime_error("cannot list " + dir);
#endif
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_TEMP_DIR_H_
