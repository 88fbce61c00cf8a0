#ifndef QEV_BENCH_RNG_H_
#define QEV_BENCH_RNG_H_

// The benchmark generators' random numbers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qev_bench {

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
  // Uniform enough in [lo, hi] for a workload.
  std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) {
    return lo + Next() % (hi - lo + 1);
  }
  void Fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = Next();
      std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace qev_bench

#endif  // QEV_BENCH_RNG_H_
