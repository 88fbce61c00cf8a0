#include "commands.h"
#include "report.h"

namespace qevtool {

// Placeholder until the subcommand lands.
void AddCreateCommand(CLI::App& app, int* status) {
  app.add_subcommand("create", "not built yet")->callback([status] {
    *status = Error("create", "not built yet");
  });
}

}  // namespace qevtool
