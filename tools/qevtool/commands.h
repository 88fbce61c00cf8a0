#ifndef QEV_TOOLS_QEVTOOL_COMMANDS_H_
#define QEV_TOOLS_QEVTOOL_COMMANDS_H_

// qevtool's subcommands. Each Add*Command registers its subcommand, options
// and help on `app`; when that subcommand runs, its callback stores the
// process exit status in `*status`: 0 success, 1 only for `check` finding the
// patch not (fully) applied, 2 for every error, 3 only for `check` finding
// that the target is neither the file a fingerprinted patch was made for nor
// its result.

#include <CLI/CLI.hpp>

namespace qevtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotApplied = 1;
inline constexpr int kExitError = 2;
inline constexpr int kExitOtherFile = 3;

void AddCreateCommand(CLI::App& app, int* status);
void AddInfoCommand(CLI::App& app, int* status);
void AddCheckCommand(CLI::App& app, int* status);
void AddApplyCommand(CLI::App& app, int* status);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_COMMANDS_H_
