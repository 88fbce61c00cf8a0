#ifndef QEV_TOOLS_QEVTOOL_REPORT_H_
#define QEV_TOOLS_QEVTOOL_REPORT_H_

#include <string>

namespace qevtool {

// Prints "qevtool: <subject>: <what>" (or "qevtool: <what>" when `subject`
// is empty) on standard error and returns kExitError, for `return Error(...)`.
// `subject` is shown by InputName; `what` is escaped by SafeForTerminal, so
// names quoted in it are best shown by InputName or ShowName too.
int Error(const std::string& subject, const std::string& what);

// The name an input is given in messages: "standard input" for "-", else
// the name as ShowName shows it.
std::string InputName(const std::string& path);

// The text of the current errno, for messages.
std::string ErrnoText();

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_REPORT_H_
