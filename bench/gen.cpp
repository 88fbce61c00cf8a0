// Writes one seeded benchmark workload into a directory:
//   target    the file to patch (saved as soon as it is made, so that a
//             2 GiB workload is never held twice)
//   patch.qev the patch
//   expected  the target as it must be after patching
//   pages     what the floor program dirties: the final size, then the index
//             of every target page a record writes to (all little-endian
//             64-bit), ascending
// Usage: qev_bench_gen W1|W2|W3|W4|C1|C2|C3|C4 DIR [SEED]

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev/format.h"
#include "rng.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

using qev_bench::Rng;

struct Workload {
  std::string dir;
  std::vector<std::uint8_t> target;  // before, then the model of after
  std::string patch;
  std::size_t original_size = 0;
  bool saved = false;  // whether the target before patching was saved
};

bool Save(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Builds the patch and applies each record to the model as it goes; the
// first builder of a workload writes the header.
class Builder {
 public:
  explicit Builder(Workload* w) : w_(w) {
    if (w_->patch.empty()) qev::AppendHeader(&w_->patch, "benchmark");
  }

  void Literal(std::size_t offset, const std::uint8_t* bytes,
               std::size_t size) {
    qev::AppendLiteral(&w_->patch, static_cast<std::int32_t>(offset), bytes,
                       size);
    Reach(offset + size);
    std::memcpy(w_->target.data() + offset, bytes, size);
  }
  void Fill(std::size_t offset, std::uint8_t value, std::uint8_t count) {
    qev::AppendFill(&w_->patch, static_cast<std::int32_t>(offset), value,
                    count);
    Reach(offset + count);
    std::memset(w_->target.data() + offset, value, count);
  }

 private:
  void Reach(std::size_t end) {
    if (end > w_->target.size()) w_->target.resize(end, 0);
  }
  Workload* w_;
};

void RandomTarget(Workload* w, std::size_t size, Rng* rng) {
  w->target.resize(size);
  rng->Fill(w->target.data(), size);
  w->original_size = size;
  w->saved = Save(w->dir + "/target", w->target.data(), size);
}

// About 80% literals of 1 to 32 bytes, 20% fills of 1 to 255, anywhere.
void RandomRecords(Workload* w, std::size_t records, Rng* rng) {
  Builder b(w);
  const std::size_t size = w->target.size();
  std::uint8_t bytes[32];
  for (std::size_t i = 0; i < records; ++i) {
    if (rng->Between(0, 99) < 80) {
      const auto n = static_cast<std::size_t>(rng->Between(1, 32));
      rng->Fill(bytes, n);
      b.Literal(static_cast<std::size_t>(rng->Between(0, size - n)), bytes, n);
    } else {
      const auto n = static_cast<std::uint8_t>(rng->Between(1, 255));
      b.Fill(static_cast<std::size_t>(rng->Between(0, size - n)),
             static_cast<std::uint8_t>(rng->Next()), n);
    }
  }
}

// Ascending 255-byte literals over [from, to).
void AscendingLiterals(Workload* w, std::size_t from, std::size_t to,
                       Rng* rng) {
  Builder b(w);
  std::uint8_t bytes[qev::kMaxRecordBytes];
  for (std::size_t at = from; at < to; at += qev::kMaxRecordBytes) {
    const std::size_t n = std::min(qev::kMaxRecordBytes, to - at);
    rng->Fill(bytes, n);
    b.Literal(at, bytes, n);
  }
}

// `count` 255-byte literals spread over the whole target with random gaps:
// ascending, as create writes them, or each at a random place.
void SpreadLiterals(Workload* w, std::size_t count, bool ascending, Rng* rng) {
  Builder b(w);
  const std::size_t size = w->target.size();
  const std::size_t n = qev::kMaxRecordBytes;
  const std::size_t mean_gap = size / count - n;
  std::uint8_t bytes[qev::kMaxRecordBytes];
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (ascending) {
      at += static_cast<std::size_t>(rng->Between(0, 2 * mean_gap));
      if (at + n > size) break;
    } else {
      at = static_cast<std::size_t>(rng->Between(0, size - n));
    }
    rng->Fill(bytes, n);
    b.Literal(at, bytes, n);
    if (ascending) at += n;
  }
}

bool Make(const std::string& name, std::uint64_t seed, Workload* w) {
  Rng rng(seed);
  if (name == "W1") {
    RandomTarget(w, 256 * kMiB, &rng);
    RandomRecords(w, 1000000, &rng);
  } else if (name == "W2") {
    RandomTarget(w, 64 * kMiB, &rng);
    AscendingLiterals(w, 0, 64 * kMiB, &rng);
  } else if (name == "W3") {
    RandomTarget(w, 1 * kMiB, &rng);
    AscendingLiterals(w, 1 * kMiB, 65 * kMiB, &rng);
  } else if (name == "W4") {
    RandomTarget(w, 16 * kMiB, &rng);
    RandomRecords(w, 10000, &rng);
  } else if (name == "C1" || name == "C2") {
    // About 190 MB of patch over 2 GiB: in order, or in no order at all.
    RandomTarget(w, 2048 * kMiB, &rng);
    SpreadLiterals(w, 730000, name == "C1", &rng);
  } else if (name == "C4") {
    // About 190 MB of short records in no order over 2 GiB.
    RandomTarget(w, 2048 * kMiB, &rng);
    RandomRecords(w, 10000000, &rng);
  } else if (name == "C3") {
    // Layered: the last of four rewrites wins everywhere.
    RandomTarget(w, 64 * kMiB, &rng);
    for (int layer = 0; layer < 4; ++layer) {
      AscendingLiterals(w, 0, 64 * kMiB, &rng);
    }
  } else {
    return false;
  }
  return true;
}

// Every page a record writes to, from the patch itself.
std::vector<std::uint64_t> TouchedPages(const std::string& patch,
                                        std::uint64_t final_size) {
  const long page_size = sysconf(_SC_PAGESIZE);
  const auto page =
      static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
  std::vector<bool> touched((final_size + page - 1) / page);
  const auto* list =
      reinterpret_cast<const std::uint8_t*>(patch.data()) + qev::kHeaderSize;
  const std::size_t len = patch.size() - qev::kHeaderSize;
  std::size_t pos = 0;
  qev::Record r;
  while (qev::ParseRecord(list + pos, len - pos, &r) ==
         qev::RecordStatus::kOk) {
    pos += r.EncodedSize();
    if (r.Count() == 0) continue;
    const auto first = static_cast<std::uint64_t>(r.Offset) / page;
    const auto last = static_cast<std::uint64_t>(r.End() - 1) / page;
    for (std::uint64_t p = first; p <= last; ++p) touched[p] = true;
  }
  std::vector<std::uint64_t> out{final_size};
  for (std::uint64_t p = 0; p < touched.size(); ++p) {
    if (touched[p]) out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s W1|W2|W3|W4|C1|C2|C3|C4 DIR [SEED]\n",
                 argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const std::string dir = argv[2];
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  Workload w;
  w.dir = dir;
  if (!Make(name, seed, &w)) {
    std::fprintf(stderr, "unknown workload %s\n", name.c_str());
    return 2;
  }
  const std::vector<std::uint64_t> pages =
      TouchedPages(w.patch, w.target.size());
  if (!w.saved || !Save(dir + "/patch.qev", w.patch.data(), w.patch.size()) ||
      !Save(dir + "/expected", w.target.data(), w.target.size()) ||
      !Save(dir + "/pages", pages.data(), pages.size() * sizeof(pages[0]))) {
    std::perror("write");
    return 1;
  }
  std::printf("%s: target %zu bytes, patch %zu bytes, %zu pages touched\n",
              name.c_str(), w.original_size, w.patch.size(), pages.size() - 1);
  return 0;
}
