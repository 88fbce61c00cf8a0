#ifndef QEV_LIB_QEV_FALLBACK_BUFFER_H_
#define QEV_LIB_QEV_FALLBACK_BUFFER_H_

// A work buffer that never fails to exist: kLarge bytes from the heap where
// memory allows, else kSmall bytes inside the object itself. Code that reads
// or writes through it works with either size; a small one only costs it more
// system calls. The bytes are left uninitialised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace qev {

template <std::size_t kLarge, std::size_t kSmall>
class FallbackBuffer {
 public:
  static_assert(kSmall > 0 && kSmall <= kLarge);
  static constexpr std::size_t kMinSize = kSmall;  // what size() is at least

  FallbackBuffer() : large_(new (std::nothrow) std::uint8_t[kLarge]) {}
  // Not copied or moved: data() may point into the object itself.
  FallbackBuffer(const FallbackBuffer&) = delete;
  FallbackBuffer& operator=(const FallbackBuffer&) = delete;

  std::uint8_t* data() { return large_ ? large_.get() : small_; }
  std::size_t size() const { return large_ ? kLarge : kSmall; }

 private:
  std::unique_ptr<std::uint8_t[]> large_;
  std::uint8_t small_[kSmall];
};

}  // namespace qev

#endif  // QEV_LIB_QEV_FALLBACK_BUFFER_H_
