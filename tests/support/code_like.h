#ifndef QEV_TESTS_SUPPORT_CODE_LIKE_H_
#define QEV_TESTS_SUPPORT_CODE_LIKE_H_

// Bytes shaped like an executable's, for the threads' tests: runs of
// zeros, small integers in words, a word repeated, and code-like bytes.
// Each run of zeros ends with a byte that is not, so that a long stretch of
// these appended to a file stays open past the file's end (where the
// original reads as zeros).

#include <cstddef>
#include <random>
#include <string>

namespace qev_test {

inline std::string CodeLike(std::mt19937_64& gen, std::size_t n) {
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
  };
  std::string b;
  while (b.size() < n) {
    switch (pick(0, 3)) {
      case 0:
        b.append(static_cast<std::size_t>(pick(1, 150)), '\0');
        b += static_cast<char>(pick(1, 255));
        break;
      case 1:
        for (int k = pick(2, 40); k > 0; --k) {
          const int v = pick(0, 300);
          b += static_cast<char>(v & 0xff);
          b += static_cast<char>(v >> 8);
          b.append(2, '\0');
        }
        break;
      case 2: {
        std::string word(4, '\0');
        for (char& c : word) c = static_cast<char>(pick(0, 255));
        for (int k = pick(2, 30); k > 0; --k) b += word;
        break;
      }
      default:
        for (int k = pick(8, 200); k > 0; --k)
          b += static_cast<char>(pick(0, 255));
    }
  }
  b.resize(n);
  return b;
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_CODE_LIKE_H_
