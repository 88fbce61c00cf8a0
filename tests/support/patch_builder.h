#ifndef QEV_TESTS_SUPPORT_PATCH_BUILDER_H_
#define QEV_TESTS_SUPPORT_PATCH_BUILDER_H_

// Writes patch bytes field by field, as the format's tables read,
// little-endian by hand so that the tests do not lean on the encoder they
// check.

#include <cstdint>
#include <string>
#include <string_view>

namespace qev_test {

inline const std::uint8_t* Data(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

inline std::string Le32(std::uint32_t v) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFFu));
  }
  return out;
}

// A 56-byte header: magic, method byte, description padded with NULs (or cut
// at 50 bytes).
inline std::string HeaderBytes(std::string_view magic, std::uint8_t method,
                               std::string_view description) {
  std::string out(magic);
  out.push_back(static_cast<char>(method));
  std::string text(description.substr(0, 50));
  text.resize(50, '\0');
  return out + text;
}

class PatchBuilder {
 public:
  explicit PatchBuilder(std::string_view description = "demo")
      : bytes_(HeaderBytes("QEV10", 0, description)) {}
  // Builds a bare record list, without a header.
  static PatchBuilder List() { return PatchBuilder(NoHeader{}); }

  PatchBuilder& Literal(std::uint32_t offset, std::string_view data) {
    bytes_ += Le32(offset);
    bytes_.push_back(static_cast<char>(data.size()));
    bytes_ += data;
    return *this;
  }
  PatchBuilder& Fill(std::uint32_t offset, std::uint8_t value,
                     std::uint8_t count) {
    bytes_ += Le32(offset);
    bytes_.push_back('\0');
    bytes_.push_back(static_cast<char>(value));
    bytes_.push_back(static_cast<char>(count));
    return *this;
  }
  PatchBuilder& Raw(std::string_view raw) {
    bytes_ += raw;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  struct NoHeader {};
  explicit PatchBuilder(NoHeader) {}

  std::string bytes_;
};

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_PATCH_BUILDER_H_
