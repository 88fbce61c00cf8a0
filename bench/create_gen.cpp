// Writes one seeded ORIGINAL/MODIFIED pair for timing `qevtool create`:
//   qev_bench_create_gen sparse|dense DIR MIB [SEED]
// makes DIR/original (MIB MiB of pseudo-random bytes) and DIR/modified.
//   sparse  about one edit per MiB (a few bytes to a few hundred, some of
//           them runs of one value), and 4 KiB more at the end, half zeros
//   dense   an edit every 1 to 200 bytes all through the file (so no 255
//           equal bytes in a row anywhere), some of them fill-worthy runs
// Prints the two sizes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// splitmix64: fast, and the same stream on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) {
    return lo + Next() % (hi - lo + 1);
  }
  void Fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 8) {
      const std::uint64_t x = Next();
      std::memcpy(p + k, &x, n - k < 8 ? n - k : 8);
    }
  }

 private:
  std::uint64_t state_;
};

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One edit at `at` in `block`: random bytes, or a run of one value.
std::size_t Edit(Rng& rng, std::uint8_t* block, std::size_t room,
                 std::size_t at, std::size_t max_len) {
  std::size_t len = static_cast<std::size_t>(rng.Between(1, max_len));
  if (len > room - at) len = room - at;
  if (rng.Next() % 4 == 0) {
    std::memset(block + at, static_cast<int>(rng.Next() & 0xff), len);
  } else {
    for (std::size_t k = 0; k < len; ++k)
      block[at + k] ^= static_cast<std::uint8_t>(1 + rng.Next() % 255);
  }
  return len;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s sparse|dense DIR MIB [SEED]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bool dense = kind == "dense";
  if (!dense && kind != "sparse") return 2;
  const std::string dir = argv[2];
  const std::size_t mib = std::strtoull(argv[3], nullptr, 10);
  Rng rng(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);

  const int o =
      open((dir + "/original").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int m =
      open((dir + "/modified").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || m < 0) {
    std::perror(dir.c_str());
    return 2;
  }
  std::vector<std::uint8_t> block(kMiB), changed(kMiB);
  std::size_t next_edit = 0;  // dense: where the next edit starts, in the block
  for (std::size_t b = 0; b < mib; ++b) {
    rng.Fill(block.data(), kMiB);
    std::memcpy(changed.data(), block.data(), kMiB);
    if (dense) {
      while (next_edit < kMiB) {
        next_edit += Edit(rng, changed.data(), kMiB, next_edit, 16);
        next_edit += static_cast<std::size_t>(rng.Between(1, 200));
      }
      next_edit -= kMiB;
    } else {
      const std::size_t at = static_cast<std::size_t>(rng.Between(0, kMiB - 1));
      Edit(rng, changed.data(), kMiB, at, rng.Next() % 8 == 0 ? 600 : 24);
    }
    if (!WriteAll(o, block.data(), kMiB) ||
        !WriteAll(m, changed.data(), kMiB)) {
      std::perror("write");
      return 2;
    }
  }
  std::size_t tail = 0;
  if (!dense) {
    // Growth: some bytes, then zeros that need not be written, then one more.
    tail = 4096;
    std::vector<std::uint8_t> grow(tail, 0);
    rng.Fill(grow.data(), 1000);
    grow[tail - 1] = 1;
    if (!WriteAll(m, grow.data(), tail)) return 2;
  }
  close(o);
  close(m);
  std::printf("%zu %zu\n", mib * kMiB, mib * kMiB + tail);
  return 0;
}
