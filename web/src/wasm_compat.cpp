// System calls the browser's C library does not have, failing the way a
// kernel or file system without them does, so callers take their usual
// fallbacks: plain reads and writes for copy_file_range, a counter for
// getrandom, growth without reserving space for fallocate.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// The browser's C library starts with a umask that takes every permission
// away, so a file made with the usual 0666 & ~umask could not even be read
// back; start from the usual one instead.
__attribute__((constructor)) static void UsualUmask() { umask(022); }

extern "C" {

ssize_t copy_file_range(int, off_t*, int, off_t*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

ssize_t getrandom(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

}  // extern "C"
