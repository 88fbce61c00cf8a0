// qevtool: creates, inspects, checks and applies QEV patches.

#include <CLI/CLI.hpp>

#include <csignal>

#include "commands.h"

int main(int argc, char** argv) {
  // Writing past the file size limit must fail like any other write.
  std::signal(SIGXFSZ, SIG_IGN);

  CLI::App app{"Create, inspect, check and apply QEV patches.", "qevtool"};
  app.set_version_flag("--version", "qevtool 1.0.0");
  app.require_subcommand(1);
  int status = qevtool::kExitOk;
  qevtool::AddCreateCommand(app, &status);
  qevtool::AddInfoCommand(app, &status);
  qevtool::AddCheckCommand(app, &status);
  qevtool::AddApplyCommand(app, &status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors are errors (2); --help and --version are not.
    const int code = app.exit(e);
    return code == 0 ? qevtool::kExitOk : qevtool::kExitError;
  }
  return status;
}
