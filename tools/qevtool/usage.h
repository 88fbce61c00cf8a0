#ifndef QEV_TOOLS_QEVTOOL_USAGE_H_
#define QEV_TOOLS_QEVTOOL_USAGE_H_

// The command line's own conveniences: -q and -v on every level, and usage
// errors that say what was wrong (the unknown option by name, the nearest
// subcommand or option to a misspelt one).

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace qevtool {

// Adds -q,--quiet and -v,--verbose to `app`, setting report.h's verbosity
// as they are parsed (before the subcommand runs).
void AddVerbosityFlags(CLI::App* app);

// The message for a usage error that parsing `argv` on `app` raised,
// without the "qevtool: " prefix.
std::string UsageErrorText(const CLI::App& app, const CLI::ParseError& error,
                           int argc, char** argv);

// The candidate that `word` most likely misspells: the only one it starts,
// or the nearest within two edits; "" when none is near.
std::string NearestWord(const std::string& word,
                        const std::vector<std::string>& candidates);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_USAGE_H_
