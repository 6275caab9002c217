// The dashboard's dictionary: bodies of the server services' dictionary store and sync.
#include "core/commands/registry.h"
#include "server/dictionary_commands.h"

namespace voxlane::core::commands {

void register_dictionary(Registry& r) {
  const CommandDeps d = r.deps;

  r.sync("cmd_get_dictionary", [](const Args&) -> CommandResult {
    return nlohmann::json::parse(server::cmd_get_dictionary());
  });

  r.sync("cmd_add_dictionary_entry", [](const Args& a) -> CommandResult {
    auto term = a.text("term");
    if (!term) return failure(term);
    auto source = a.optional_text("source");
    if (!source) return failure(source);
    server::cmd_add_dictionary_entry(*term, *source);
    return null_reply();
  });

  r.sync("cmd_remove_dictionary_entry", [](const Args& a) -> CommandResult {
    auto term = a.text("term");
    if (!term) return failure(term);
    server::cmd_remove_dictionary_entry(*term);
    return null_reply();
  });

  r.sync("cmd_toggle_dictionary_entry", [](const Args& a) -> CommandResult {
    auto term = a.text("term");
    if (!term) return failure(term);
    return nlohmann::json(server::cmd_toggle_dictionary_entry(*term));
  });

  r.sync("cmd_sync_dictionary_pull", [d](const Args&) -> CommandResult {
    server::cmd_sync_dictionary_pull(*d.shell);
    return null_reply();
  });
}

}  // namespace voxlane::core::commands
