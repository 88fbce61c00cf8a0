// The least work any patcher must do: read the patch once and dirty (one
// store, so one write fault, per page), through
// a shared mapping, every target page the patch writes to (lengthening the
// target first where it grows). The pages come precomputed from
// qev_bench_gen, so that this program is timed as a whole process, exactly
// like the patcher.
// Usage: qev_bench_floor TARGET PATCH PAGES

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

bool ReadAll(int fd, std::vector<std::uint8_t>* out) {
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->insert(out->end(), buf, buf + n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TARGET PATCH PAGES\n", argv[0]);
    return 2;
  }
  const int target = open(argv[1], O_RDWR);
  const int patch = open(argv[2], O_RDONLY);
  const int pages_fd = open(argv[3], O_RDONLY);
  if (target < 0 || patch < 0 || pages_fd < 0) {
    std::perror("open");
    return 1;
  }
  std::vector<std::uint8_t> raw;
  if (!ReadAll(pages_fd, &raw) || raw.size() < 8) return 1;
  std::vector<std::uint64_t> pages(raw.size() / 8);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b)
      v = (v << 8) | raw[i * 8 + static_cast<std::size_t>(b)];
    pages[i] = v;
  }

  // cat patch > /dev/null, with cat's own 128 KiB buffer.
  static std::uint8_t buf[128 << 10];
  for (;;) {
    const ssize_t n = read(patch, buf, sizeof buf);
    if (n < 0) return 1;
    if (n == 0) break;
  }

  const auto final_size = static_cast<off_t>(pages[0]);
  struct stat st;
  if (fstat(target, &st) != 0) return 1;
  if (final_size > st.st_size && ftruncate(target, final_size) != 0) return 1;
  if (pages.size() == 1) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  const auto first = static_cast<off_t>(pages[1]) * page;
  const auto length = static_cast<std::size_t>(final_size - first);
  void* map =
      mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, target, first);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* bytes = static_cast<volatile std::uint8_t*>(map);
  for (std::size_t i = 1; i < pages.size(); ++i) {
    const auto at =
        static_cast<std::size_t>(static_cast<off_t>(pages[i]) * page - first);
    bytes[at] = 0;
  }
  munmap(map, length);
  close(target);
  close(patch);
  return 0;
}
