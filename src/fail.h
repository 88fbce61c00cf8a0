#ifndef QEV_SRC_FAIL_H_
#define QEV_SRC_FAIL_H_

// Prints `text` on standard output and ends the process with status 1; the
// process end flushes and closes the streams still open.
[[noreturn]] void Fail(const char* text);

#endif  // QEV_SRC_FAIL_H_
