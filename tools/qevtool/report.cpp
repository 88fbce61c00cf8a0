/*
 * Prints the tool's messages on standard error and keeps the verbosity that decides which appear.
 * Warning goes through Error, so both erase the progress line and escape their text alike, but
 * only warnings are dropped when quiet.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "progress.h"
#include "text.h"

namespace qevtool {
namespace {

Verbosity verbosity = Verbosity::kNormal;

}  // namespace

int Error(const std::string& subject, const std::string& what) {
  ClearProgressLine();
  const std::string text = SafeForTerminal(what);
  if (subject.empty()) {
    std::fprintf(stderr, "qevtool: %s\n", text.c_str());
  } else {
    std::fprintf(stderr, "qevtool: %s: %s\n", InputName(subject).c_str(),
                 text.c_str());
  }
  return kExitError;
}

std::string InputName(const std::string& path) {
  return path == "-" ? "standard input" : ShowName(path);
}

// Call before anything else can change errno.
std::string ErrnoText() { return std::strerror(errno); }

void SetVerbosity(Verbosity v) { verbosity = v; }
bool Quiet() { return verbosity == Verbosity::kQuiet; }
bool Verbose() { return verbosity == Verbosity::kVerbose; }

void Warning(const std::string& subject, const std::string& what) {
  // Error's exit status is dropped here, so a warning gives its caller none to return.
  if (!Quiet()) Error(subject, "warning: " + what);
}

}  // namespace qevtool
