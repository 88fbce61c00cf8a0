#ifndef QEV_TOOLS_QEVTOOL_REPORT_H_
#define QEV_TOOLS_QEVTOOL_REPORT_H_

#include <string>

namespace qevtool {

// Prints "qevtool: <subject>: <what>" (or "qevtool: <what>" when `subject`
// is empty) on standard error and returns kExitError, for `return Error(...)`.
int Error(const std::string& subject, const std::string& what);

// The text of the current errno, for messages.
std::string ErrnoText();

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_REPORT_H_
