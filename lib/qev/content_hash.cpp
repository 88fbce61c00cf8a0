/*
 * Turns a stream of bytes into a size and a 128-bit XXH3 hash. HashFile walks a file by position,
 * passing the bytes it reads to Update and the lengths of holes to UpdateZeros, which itself goes
 * through Update, so hash state and byte count advance together. Id combines the two at the end.
 */
#include "qev/content_hash.h"

#include <xxhash.h>
// On x86-64 the library picks the widest vector unit the processor has at
// run time (AVX2 hashes about five times as fast as the SSE2 baseline).
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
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
    // The minimum is taken in 64 bits, so narrowing to size_t cannot cut off a large count. 150000
    // zeros go in as 65536, 65536 and 18928.
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBlock));
    Update(Zeros(), n);
    count -= n;
  }
}

ContentId ContentHasher::Id() const {
  ContentId id;
  id.size = size_;
  // The canonical form has a fixed byte order, so the id is the same on any machine. Taking the
  // digest leaves the state unchanged.
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
  std::copy(std::begin(canonical.digest), std::end(canonical.digest),
            id.hash.begin());
  return id;
}

bool HashFile(const io::File& file, ContentId* out,
              const std::function<void(std::uint64_t)>& hashed,
              io::Error* error) {
  ContentHasher hasher;
  std::vector<std::uint8_t> buf(kReadBlock);
  const io::Result<io::FileInfo> info = file.Info();
  const bool regular = info.ok() && info.value.kind == io::FileKind::kRegular;
  std::int64_t at = 0;
  for (;;) {
    // With a hole reaching the end, `at` lands on the size and the read below gets 0 bytes, which
    // ends the loop.
    if (regular && at < info.value.size) {
      // Leap over a hole: it reads as zeros.
      const std::int64_t until = std::min(file.NextData(at), info.value.size);
      if (until > at) {
        hasher.UpdateZeros(static_cast<std::uint64_t>(until - at));
        at = until;
      }
    }
    const io::Result<std::size_t> got = file.ReadAt(buf.data(), buf.size(), at);
    if (!got.ok()) {
      if (error != nullptr) *error = got.error;
      return false;
    }
    if (got.value == 0) break;
    hasher.Update(buf.data(), got.value);
    at += static_cast<std::int64_t>(got.value);
    // `at` includes leapt holes, but a hole at the end is not reported.
    if (hashed) hashed(static_cast<std::uint64_t>(at));
  }
  *out = hasher.Id();
  return true;
}

}  // namespace qev
