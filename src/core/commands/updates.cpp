// Update check and installation: bodies of the server services' updater.
#include "core/commands/registry.h"
#include "server/update.h"

namespace voxlane::core::commands {

void register_updates(Registry& r) {
  const CommandDeps d = r.deps;

  r.async("cmd_check_update", [d](const Args&) -> CommandResult { return server::cmd_check_update(d.updater); });

  r.async("cmd_install_update", [d](const Args&) -> CommandResult {
    if (auto installed = server::cmd_install_update(*d.app_hooks, d.updater); !installed) return failure(installed);
    return null_reply();
  });
}

}  // namespace voxlane::core::commands
