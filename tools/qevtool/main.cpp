// qevtool: creates, inspects, checks and applies QEV patches.

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "commands.h"
#include "report.h"

#ifndef QEV_VERSION
#define QEV_VERSION "unknown"
#endif

namespace {

// "qevtool info --help" when the error is in a subcommand's arguments.
std::string HelpHint(const CLI::App& app) {
  std::string command = "qevtool";
  for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
  return "Try '" + command + " --help'.";
}

}  // namespace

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
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Usage errors are errors like any other.
    std::string what = e.what();
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      what = std::string("unknown subcommand '") + argv[1] + "'";
    }
    return qevtool::Error("", what + "\n" + HelpHint(app));
  }
  // Results that never reached standard output (a full disk, a closed pipe)
  // are a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return qevtool::Error("", "cannot write standard output: " + qevtool::ErrnoText());
  }
  return status;
}
