#include "qev/content_hash.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
// On x86-64 the library picks the widest vector unit the processor has at
// run time (AVX2 hashes about five times as fast as the SSE2 baseline).
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace qev {
namespace {

constexpr std::size_t kZeroBlock = std::size_t{64} << 10;
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

const std::uint8_t* Zeros() {
  static const std::uint8_t kZeros[kZeroBlock] = {};
  return kZeros;
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
bool ReadAt(int fd, std::uint8_t* buf, std::size_t count, off_t offset,
            std::size_t* got) {
  *got = 0;
  while (*got < count) {
    const ssize_t n =
        pread(fd, buf + *got, count - *got, offset + static_cast<off_t>(*got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ContentHasher::ContentHasher() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(state_);
}

ContentHasher::~ContentHasher() { XXH3_freeState(state_); }

void ContentHasher::Update(const std::uint8_t* bytes, std::size_t len) {
  if (len == 0) return;
  XXH3_128bits_update(state_, bytes, len);
  size_ += len;
}

void ContentHasher::UpdateZeros(std::uint64_t count) {
  while (count > 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBlock));
    Update(Zeros(), n);
    count -= n;
  }
}

ContentId ContentHasher::Id() const {
  ContentId id;
  id.size = size_;
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
  std::copy(std::begin(canonical.digest), std::end(canonical.digest),
            id.hash.begin());
  return id;
}

bool HashFile(int fd, ContentId* out,
              const std::function<void(std::uint64_t)>& hashed) {
  ContentHasher hasher;
  std::vector<std::uint8_t> buf(kReadBlock);
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t at = 0;
  for (;;) {
    if (regular && at < st.st_size) {
      // Leap over a hole: it reads as zeros.
      const off_t data = lseek(fd, at, SEEK_DATA);
      const off_t until = data < 0 && errno == ENXIO ? st.st_size : data;
      if (until > at) {
        hasher.UpdateZeros(static_cast<std::uint64_t>(until - at));
        at = until;
      }
    }
    std::size_t got = 0;
    if (!ReadAt(fd, buf.data(), buf.size(), at, &got)) return false;
    if (got == 0) break;
    hasher.Update(buf.data(), got);
    at += static_cast<off_t>(got);
    if (hashed) hashed(static_cast<std::uint64_t>(at));
  }
  *out = hasher.Id();
  return true;
}

}  // namespace qev
