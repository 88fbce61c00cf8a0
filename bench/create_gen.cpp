// Writes one seeded ORIGINAL/MODIFIED pair for timing `qevtool create`:
//   qev_bench_create_gen KIND DIR MIB [SEED]
// makes DIR/original and DIR/modified. KIND is one of
//   sparse         MIB MiB of pseudo-random bytes with about one edit per
//                  MiB (a few bytes to a few hundred, some of them runs of
//                  one value), and 4 KiB more at the end, half zeros
//   dense          the same bytes with an edit every 1 to 200 bytes all
//                  through (so no 255 equal bytes in a row anywhere), some of
//                  them fill-worthy runs
//   append-random  1 MiB of random bytes, and MODIFIED that with MIB MiB of
//                  random bytes appended
//   append-binary  the same with bytes shaped like an executable's (runs of
//                  zeros, small integers, repeated words, short repeated
//                  sequences among random bytes), which is what makes the
//                  search hold many candidate fills
//   shift          MIB MiB shaped like an executable, and MODIFIED the same
//                  with a byte inserted every 1 to 8 KiB, so that everything
//                  after each insertion has moved
// Prints the two sizes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Bytes shaped like an executable's, a piece at a time: the words and
// sequences it repeats are drawn once, as a program's common instructions
// and constants are.
class BinaryShape {
 public:
  explicit BinaryShape(Rng& rng) : rng_(rng) {
    for (auto& word : words_) {
      word.resize(static_cast<std::size_t>(rng_.Between(2, 8)));
      rng_.Fill(word.data(), word.size());
    }
  }

  void Fill(std::uint8_t* out, std::size_t len) {
    std::size_t k = 0;
    while (k < len) {
      std::uint8_t piece[512];
      const std::size_t n = Piece(piece);
      const std::size_t take = std::min(n, len - k);
      std::memcpy(out + k, piece, take);
      k += take;
    }
  }

 private:
  std::size_t Piece(std::uint8_t* out) {
    const std::uint64_t kind = rng_.Next() % 16;
    if (kind < 2) {  // padding: mostly short runs of zeros, now and then long
      const std::size_t n = static_cast<std::size_t>(
          rng_.Next() % 16 == 0 ? rng_.Between(64, 400) : rng_.Between(1, 24));
      std::memset(out, 0, n);
      return n;
    }
    if (kind < 5) {  // small integers, four or eight bytes wide
      const std::size_t width = rng_.Next() % 2 == 0 ? 4 : 8;
      const std::size_t count = static_cast<std::size_t>(rng_.Between(1, 12));
      std::memset(out, 0, width * count);
      for (std::size_t c = 0; c < count; ++c) {
        const std::uint64_t v = rng_.Next() % 1024;
        out[c * width] = static_cast<std::uint8_t>(v);
        out[c * width + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      return width * count;
    }
    if (kind < 11) {  // common words
      std::size_t n = 0;
      for (std::uint64_t c = rng_.Between(1, 6); c > 0; --c) {
        const auto& word = words_[rng_.Next() % words_.size()];
        std::memcpy(out + n, word.data(), word.size());
        n += word.size();
      }
      return n;
    }
    if (kind < 13) {  // a short sequence repeated
      std::uint8_t seq[16];
      const std::size_t len = static_cast<std::size_t>(rng_.Between(1, 16));
      rng_.Fill(seq, len);
      const std::size_t times =
          std::min<std::size_t>(static_cast<std::size_t>(rng_.Between(2, 20)),
                                sizeof(seq) * 20 / len);
      for (std::size_t t = 0; t < times; ++t)
        std::memcpy(out + t * len, seq, len);
      return len * times;
    }
    const std::size_t n = static_cast<std::size_t>(rng_.Between(1, 48));
    rng_.Fill(out, n);
    return n;
  }

  Rng& rng_;
  std::vector<std::vector<std::uint8_t>> words_ =
      std::vector<std::vector<std::uint8_t>>(200);
};

// ORIGINAL of 1 MiB and MODIFIED that with `mib` MiB appended, all random
// or all shaped like an executable.
int Append(Rng& rng, bool binary, int o, int m, std::size_t mib) {
  BinaryShape shape(rng);
  std::vector<std::uint8_t> block(kMiB);
  for (std::size_t b = 0; b <= mib; ++b) {
    if (binary) {
      shape.Fill(block.data(), kMiB);
    } else {
      rng.Fill(block.data(), kMiB);
    }
    if ((b == 0 && !WriteAll(o, block.data(), kMiB)) ||
        !WriteAll(m, block.data(), kMiB)) {
      std::perror("write");
      return 2;
    }
  }
  std::printf("%zu %zu\n", kMiB, (mib + 1) * kMiB);
  return 0;
}

// `mib` MiB shaped like an executable, and a byte inserted into it every 1
// to 8 KiB.
int Shift(Rng& rng, int o, int m, std::size_t mib) {
  BinaryShape shape(rng);
  std::vector<std::uint8_t> block(kMiB), shifted;
  std::size_t next_insert = 0, total = 0;
  for (std::size_t b = 0; b < mib; ++b) {
    shape.Fill(block.data(), kMiB);
    shifted.clear();
    std::size_t k = 0;
    while (k < kMiB) {
      const std::size_t take = std::min(next_insert, kMiB - k);
      shifted.insert(shifted.end(), block.begin() + static_cast<long>(k),
                     block.begin() + static_cast<long>(k + take));
      k += take;
      next_insert -= take;
      if (next_insert == 0) {
        shifted.push_back(static_cast<std::uint8_t>(rng.Next()));
        next_insert = static_cast<std::size_t>(rng.Between(1024, 8192));
      }
    }
    total += shifted.size();
    if (!WriteAll(o, block.data(), kMiB) ||
        !WriteAll(m, shifted.data(), shifted.size())) {
      std::perror("write");
      return 2;
    }
  }
  std::printf("%zu %zu\n", mib * kMiB, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s sparse|dense|append-random|append-binary|shift "
                 "DIR MIB [SEED]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bool dense = kind == "dense";
  const std::string dir = argv[2];
  const std::size_t mib = std::strtoull(argv[3], nullptr, 10);
  Rng rng(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  if (!dense && kind != "sparse" && kind != "append-random" &&
      kind != "append-binary" && kind != "shift") {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }

  const int o =
      open((dir + "/original").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int m =
      open((dir + "/modified").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || m < 0) {
    std::perror(dir.c_str());
    return 2;
  }
  if (kind == "append-random" || kind == "append-binary")
    return Append(rng, kind == "append-binary", o, m, mib);
  if (kind == "shift") return Shift(rng, o, m, mib);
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
