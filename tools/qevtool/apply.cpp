#include "commands.h"
#include "report.h"

namespace qevtool {

// Placeholder until the subcommand lands.
void AddApplyCommand(CLI::App& app, int* status) {
  app.add_subcommand("apply", "not built yet")->callback([status] {
    *status = Error("apply", "not built yet");
  });
}

}  // namespace qevtool
