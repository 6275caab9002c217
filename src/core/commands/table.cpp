/*
 * Builds the shell's command table by passing one Registry through each area's registration, after
 * making the owner of the worker threads when the caller gives none.
 */
#include "core/commands/table.h"

#include "core/commands/registry.h"

namespace voxlane::core {

shell::CommandTable build_command_table(const CommandDeps& deps, std::shared_ptr<CommandWorkers> workers) {
  if (!workers) workers = std::make_shared<CommandWorkers>(deps.audio, deps.shell, deps.clock);
  shell::CommandTable table;
  // The areas write into `table` through this Registry.
  commands::Registry r(table, deps, std::move(workers));
  commands::register_settings(r);
  commands::register_onboarding(r);
  commands::register_microphone_and_keys(r);
  commands::register_windows(r);
  commands::register_logs(r);
  commands::register_account(r);
  commands::register_dictionary(r);
  commands::register_updates(r);
  return table;
}

}  // namespace voxlane::core
