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

#include "rng.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

using qev_bench::Rng;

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
