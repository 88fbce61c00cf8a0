// Writes the seed corpora of the fuzz targets from the record cases that the
// tests use, so that fuzzing starts from inputs known to reach every branch:
//   seed_corpus fuzz/corpus
// Each file is named for its content's hash, as libFuzzer names its own.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qev/fingerprint.h"
#include "support/code_like.h"
#include "support/patch_builder.h"
#include "support/record_cases.h"

namespace {

void Save(const std::filesystem::path& dir, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  char name[32];
  std::snprintf(name, sizeof name, "seed-%016zx",
                std::hash<std::string>{}(bytes));
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// A create input: ORIGINAL's length (two bytes, so at most 64 KiB), the byte
// that picks the windows and the threads' run, ORIGINAL, MODIFIED.
std::string CreateInput(std::uint8_t pick, const std::string& original,
                        const std::string& modified) {
  std::string input;
  input.push_back(static_cast<char>(original.size() & 0xFF));
  input.push_back(static_cast<char>(original.size() >> 8));
  input.push_back(static_cast<char>(pick));
  return input + original + modified;
}

// Pairs of the shapes that open stretches longer than a settle interval, so
// that the threads guess inside them: code appended past ORIGINAL's end,
// code shifted by bytes put in (and taken out further on), small integers
// changed every few hundred bytes. Each picks a different threads' run (see
// Threaded in create_fuzz.cpp): thread count, job length, window.
void SaveLongStretches(const std::filesystem::path& dir) {
  std::mt19937_64 gen(0x5eed);
  using qev_test::CodeLike;
  auto pick = [](unsigned top, unsigned low) {
    return static_cast<std::uint8_t>(top << 6 | low);
  };
  auto shifted = [&](const std::string& o, std::size_t at, std::size_t put) {
    return o.substr(0, at) + CodeLike(gen, put) + o.substr(at);
  };
  {
    const std::string o = CodeLike(gen, 8 << 10);
    Save(dir, CreateInput(pick(0, 5), o, o + CodeLike(gen, 40 << 10)));
  }
  {
    const std::string o = CodeLike(gen, 4 << 10);
    Save(dir, CreateInput(pick(2, 40), o, o + CodeLike(gen, 36 << 10)));
  }
  {
    const std::string o = CodeLike(gen, 36 << 10);
    Save(dir, CreateInput(pick(1, 1), o, shifted(o, 1000, 3)));
  }
  {
    // Longer than the smallest window the threads take: they settle.
    const std::string o = CodeLike(gen, 30 << 10);
    Save(dir, CreateInput(pick(3, 0), o,
                          shifted(o, 500, 7) + CodeLike(gen, 50 << 10)));
  }
  {
    // Put in near the start, taken out further on: the stretch closes.
    const std::string o = CodeLike(gen, 36 << 10);
    std::string m = shifted(o, 2 << 10, 16);
    m.erase(30 << 10, 16);
    Save(dir, CreateInput(pick(2, 20), o, m));
  }
  {
    const std::string o = CodeLike(gen, 24 << 10);
    std::string m = o;
    for (std::size_t at = 64; at + 2 < m.size(); at += 100 + gen() % 300) {
      m[at] =
          static_cast<char>(static_cast<unsigned char>(m[at]) + 1 + gen() % 16);
    }
    Save(dir, CreateInput(pick(0, 3), o, m + CodeLike(gen, 4 << 10)));
  }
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
                             static_cast<char>(c.target.size()) + c.target +
                             c.list);
    // Only pairs that create takes: MODIFIED no shorter.
    if (c.want == qev::ApplyStatus::kOk &&
        c.want_target.size() >= c.target.size()) {
      Save(root / "create", CreateInput(flags, c.target, c.want_target));
    }
  }
  SaveLongStretches(root / "create");
  return 0;
}
