// qevtool: creates, inspects, checks and applies QEV patches.

#include <CLI/CLI.hpp>

#include <csignal>

#include "commands.h"

#ifndef QEV_VERSION
#define QEV_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // Writing past the file size limit must fail like any other write.
  std::signal(SIGXFSZ, SIG_IGN);

  CLI::App app{
      "Create, inspect, check and apply QEV patches, the binary patches that "
      "QEVpatch applies in place.",
      "qevtool"};
  app.set_version_flag("--version", "qevtool " QEV_VERSION);
  app.require_subcommand(1);
  app.get_formatter()->column_width(26);
  int status = qevtool::kExitOk;
  qevtool::AddCreateCommand(app, &status);
  qevtool::AddInfoCommand(app, &status);
  qevtool::AddCheckCommand(app, &status);
  qevtool::AddApplyCommand(app, &status);
  // Set after the subcommands, which would otherwise take it over.
  app.footer(
      "Run 'qevtool SUBCOMMAND --help' for a subcommand's options.\n"
      "Exit status: 0 success; 1 only from check, when the patch is not (fully) "
      "applied; 2 for every error.\n"
      "See qevtool(1) and QEVpatch(1).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors are errors (2); --help and --version are not.
    const int code = app.exit(e);
    return code == 0 ? qevtool::kExitOk : qevtool::kExitError;
  }
  return status;
}
