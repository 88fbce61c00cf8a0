// Writes the seed corpora of the fuzz targets from the record cases that the
// tests use, so that fuzzing starts from inputs known to reach every branch:
//   seed_corpus fuzz/corpus
// Each file is named for its content's hash, as libFuzzer names its own.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qev/fingerprint.h"
#include "support/patch_builder.h"
#include "support/record_cases.h"

namespace {

void Save(const std::filesystem::path& dir, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "seed-%016zx", std::hash<std::string>{}(bytes));
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_corpus CORPUS_DIR\n");
    return 1;
  }
  const std::filesystem::path root = argv[1];
  using qev_test::HeaderBytes;
  using qev_test::PatchBuilder;

  // Headers of every kind, each followed by a record so the list is reached.
  const std::string record = PatchBuilder::List().Literal(1, "AB").bytes();
  const std::vector<std::string> headers = {
      HeaderBytes("QEV10", 0, "demo") + record,
      HeaderBytes("qev10", 0, "x") + record,
      HeaderBytes("QEV10", 1, "x") + record,
      HeaderBytes("QEV10", 0, std::string(50, 'D')) + record,
      HeaderBytes("QEV10", 0, std::string("ab\0cd", 5)),
      std::string("QEV10\0hel", 9),
      "QEV10",
  };
  for (const std::string& h : headers) Save(root / "records", h);

  // Fingerprints: sound, cut at a few lengths, of an unknown version, and
  // in front of every record case.
  qev::Fingerprint f;
  f.original.size = 10;
  f.result.size = 14;
  f.original.hash.fill(0x5A);
  f.result.hash.fill(0xA5);
  std::string fingerprint;
  qev::AppendFingerprint(&fingerprint, f);
  for (std::size_t cut : {std::size_t{7}, std::size_t{13}, std::size_t{50},
                          fingerprint.size() - 1}) {
    Save(root / "fingerprint", fingerprint.substr(0, cut));
  }
  std::string version2 = fingerprint;
  // The version is the second record's first Offset byte.
  version2[qev::kFillRecordSize] = 2;
  Save(root / "fingerprint", version2);

  std::uint8_t flags = 0;
  for (const qev_test::RecordCase& c : qev_test::RecordCases()) {
    Save(root / "records", HeaderBytes("QEV10", 0, c.name) + c.list);
    Save(root / "reader", c.list);
    Save(root / "fingerprint", fingerprint + c.list);
    // Flags byte, target length, target, list; the flags walk through every
    // way of reaching the engine, thread counts included.
    Save(root / "apply", std::string(1, static_cast<char>(flags++ % 32)) +
                             static_cast<char>(c.target.size()) + c.target + c.list);
    // ORIGINAL's length (two bytes), a window byte, ORIGINAL, MODIFIED.
    if (c.want == qev::ApplyStatus::kOk && c.want_target.size() >= c.target.size()) {
      std::string pair;
      pair.push_back(static_cast<char>(c.target.size() & 0xFF));
      pair.push_back(static_cast<char>(c.target.size() >> 8));
      pair.push_back(static_cast<char>(flags));
      Save(root / "create", pair + c.target + c.want_target);
    }
  }
  return 0;
}
