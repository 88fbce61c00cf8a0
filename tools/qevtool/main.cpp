// qevtool: creates, inspects, checks and applies QEV patches.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "os.h"
#include "qev/io.h"
#include "report.h"
#include "usage.h"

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

// The subcommand being run, or "".
const char* CommandName(const CLI::App& app) {
  const std::vector<CLI::App*> subs = app.get_subcommands();
  return subs.empty() ? "" : subs[0]->get_name().c_str();
}

// Reports an exception that ended `command` ("" before one was chosen).
// Prints without building strings: memory may still be short.
int Failed(const char* command, const char* what) {
  if (*command == '\0') {
    std::fprintf(stderr, "qevtool: %s\n", what);
  } else {
    std::fprintf(stderr, "qevtool: %s: %s\n", command, what);
  }
  return qevtool::kExitError;
}

int Main(int argc, char** argv) {
  CLI::App app{
      "Create, inspect, check and apply QEV patches, the binary patches that "
      "QEVpatch applies in place.",
      "qevtool"};
  app.set_version_flag("-V,--version", "qevtool " QEV_VERSION);
  app.require_subcommand(1);
  // Options are "-x" and "--name" everywhere: on Windows "/name" is a path
  // (from the root of the current drive), as it is on POSIX systems. Set
  // before the subcommands, which take it over.
  app.allow_windows_style_options(false);
  app.get_formatter()->column_width(26);
  int status = qevtool::kExitOk;
  qevtool::AddCreateCommand(app, &status);
  qevtool::AddInfoCommand(app, &status);
  qevtool::AddCheckCommand(app, &status);
  qevtool::AddApplyCommand(app, &status);
  // -q and -v go before the subcommand or among its own options.
  qevtool::AddVerbosityFlags(&app);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    qevtool::AddVerbosityFlags(sub);
  }
  // Set after the subcommands, which would otherwise take it over.
  app.footer(
      "Run 'qevtool SUBCOMMAND --help' for a subcommand's options.\n"
      "Exit status: 0 success; 1 only from check, when the patch is not "
      "(fully) applied; 2 for every error; 3 only from check, when the target "
      "is neither the file a patch's fingerprint names nor its result.\n"
      "See qevtool(1) and QEVpatch(1).");
  // The subcommand runs inside parse(). Catching here unwinds it, so what it
  // owns is released on the way: a temporary output file is removed.
  try {
    app.parse(argc, argv);
  } catch (const std::bad_alloc&) {
    return Failed(CommandName(app), "out of memory");
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Usage errors are errors like any other.
    qevtool::Error("", qevtool::UsageErrorText(app, e, argc, argv));
    std::fprintf(stderr, "%s\n", HelpHint(app).c_str());
    return qevtool::kExitError;
  } catch (const std::exception& e) {
    return Failed(CommandName(app), e.what());
  }
  // Results that never reached standard output (a full disk, a closed pipe)
  // are a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return qevtool::Error("", "cannot write standard output: " + qevtool::ErrnoText());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  qevtool::os::SetUpProcess();
  // Main's own catches name the subcommand; these take what is thrown
  // before one is chosen, setting up the command line.
  try {
    // The arguments as UTF-8, in writable strings: CLI11 takes char**.
    std::vector<std::string> args = qev::io::Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return Main(static_cast<int>(args.size()), pointers.data());
  } catch (const std::bad_alloc&) {
    return Failed("", "out of memory");
  } catch (const std::exception& e) {
    return Failed("", e.what());
  }
}
