// Included before every source of the WebAssembly build. The browser's C
// library lacks the hole-finding lseek modes; their Linux values make
// lseek fail with EINVAL there, which every caller takes as "this file
// system cannot tell" and reads on.
#ifndef QEV_WEB_SRC_WASM_COMPAT_H_
#define QEV_WEB_SRC_WASM_COMPAT_H_

#include <unistd.h>

#ifndef SEEK_DATA
#define SEEK_DATA 3
#endif
#ifndef SEEK_HOLE
#define SEEK_HOLE 4
#endif

#endif  // QEV_WEB_SRC_WASM_COMPAT_H_
