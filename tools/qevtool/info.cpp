#include "commands.h"
#include "report.h"

namespace qevtool {

// Placeholder until the subcommand lands.
void AddInfoCommand(CLI::App& app, int* status) {
  app.add_subcommand("info", "not built yet")->callback([status] {
    *status = Error("info", "not built yet");
  });
}

}  // namespace qevtool
