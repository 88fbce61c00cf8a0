#include "commands.h"
#include "report.h"

namespace qevtool {

// Placeholder until the subcommand lands.
void AddCheckCommand(CLI::App& app, int* status) {
  app.add_subcommand("check", "not built yet")->callback([status] {
    *status = Error("check", "not built yet");
  });
}

}  // namespace qevtool
