#ifndef QEV_TESTS_SUPPORT_RECORD_MODEL_H_
#define QEV_TESTS_SUPPORT_RECORD_MODEL_H_

// What applying a record list must do, written as plainly as possible and
// apart from the engine: records in order, later ones win, growth fills the
// gap with zeros, a cut record or a negative Offset stops the list.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qev_test {

enum class ModelOutcome { kOk, kTruncated, kNegativeOffset };

struct ModelResult {
  ModelOutcome outcome = ModelOutcome::kOk;
  std::string target;  // after the records before the fault
};

inline ModelResult ModelApply(std::string target, const std::string& list) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(list[i]); };
  std::size_t pos = 0;
  while (list.size() - pos >= 4) {
    const std::uint32_t raw = byte(pos) | (std::uint32_t{byte(pos + 1)} << 8) |
                              (std::uint32_t{byte(pos + 2)} << 16) |
                              (std::uint32_t{byte(pos + 3)} << 24);
    const std::size_t left = list.size() - pos - 4;
    if (left < 1) return {ModelOutcome::kTruncated, target};
    const std::size_t size = byte(pos + 4);
    const std::size_t need = size == 0 ? 2 : size;
    if (left - 1 < need) return {ModelOutcome::kTruncated, target};
    if (raw & 0x80000000u) return {ModelOutcome::kNegativeOffset, target};
    const std::string bytes =
        size == 0 ? std::string(byte(pos + 6), static_cast<char>(list[pos + 5]))
                  : list.substr(pos + 5, size);
    if (!bytes.empty()) {
      if (target.size() < raw + bytes.size()) target.resize(raw + bytes.size(), '\0');
      target.replace(raw, bytes.size(), bytes);
    }
    pos += 5 + need;
  }
  return {ModelOutcome::kOk, target};
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_RECORD_MODEL_H_
