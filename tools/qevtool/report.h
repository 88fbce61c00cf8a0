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

// How much qevtool says, set once from -q and -v: quiet prints errors only
// (results are told by the exit status), verbose explains more.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity verbosity);
bool Quiet();
bool Verbose();

// Prints "qevtool: <subject>: warning: <what>" on standard error, unless
// quiet.
void Warning(const std::string& subject, const std::string& what);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_REPORT_H_
