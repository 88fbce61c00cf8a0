#ifndef QEV_LIB_QEV_CONTENT_HASH_H_
#define QEV_LIB_QEV_CONTENT_HASH_H_

// Hashing file contents for fingerprints, with XXH3-128. Built as its own
// library (qev_hash), so that QEVpatch, which never checks a fingerprint,
// does not depend on xxHash. Never prints, never exits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "qev/fingerprint.h"
#include "qev/io.h"

struct XXH3_state_s;

namespace qev {

// Takes a file's bytes in order, in pieces of any size.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void Update(const std::uint8_t* bytes, std::size_t len);
  // The same as Update on `count` zero bytes, for holes that were not read.
  void UpdateZeros(std::uint64_t count);
  // The size and hash of everything taken so far.
  ContentId Id() const;

 private:
  XXH3_state_s* state_;
  std::uint64_t size_ = 0;
};

// Hashes the whole of `file`, read by position from its start (so its own
// position is left alone); holes in a regular file are hashed as the zeros
// they read as, without being read. Returns false when a read fails, with
// why in `*error` when given. `hashed`, when given, is told how many bytes
// have been hashed so far, after each block.
bool HashFile(const io::File& file, ContentId* out,
              const std::function<void(std::uint64_t hashed)>& hashed = nullptr,
              io::Error* error = nullptr);

}  // namespace qev

#endif  // QEV_LIB_QEV_CONTENT_HASH_H_
