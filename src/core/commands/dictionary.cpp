// The dashboard's dictionary: edits of the stored list, each pushed to the server in the
// background when it changed the list, and the manual pull. An edit that could not be made (the
// file cannot be read, or the write failed) answers why and pushes nothing.
#include "core/commands/registry.h"
#include "server/dictionary_store.h"
#include "server/dictionary_sync.h"
#include "server/session_store.h"

namespace voxlane::core::commands {

void register_dictionary(Registry& r) {
  const CommandDeps d = r.deps;

  r.sync("cmd_get_dictionary",
         [](const Args&) -> CommandResult { return nlohmann::json::parse(server::load_dictionary().to_json()); });

  r.sync("cmd_add_dictionary_entry", [](const Args& a) -> CommandResult {
    auto term = a.text("term");
    if (!term) return failure(term);
    auto source = a.optional_text("source");
    if (!source) return failure(source);
    auto added = server::add_dictionary_entry(*term, source->value_or("manual"));
    if (!added) return failure(added);
    if (*added) server::start_background_push();
    return null_reply();
  });

  r.sync("cmd_remove_dictionary_entry", [](const Args& a) -> CommandResult {
    auto term = a.text("term");
    if (!term) return failure(term);
    if (auto removed = server::remove_dictionary_entry(*term); !removed) return failure(removed);
    server::start_background_push();
    return null_reply();
  });

  r.sync("cmd_toggle_dictionary_entry", [](const Args& a) -> CommandResult {
    auto term = a.text("term");
    if (!term) return failure(term);
    auto enabled = server::toggle_dictionary_entry(*term);
    if (!enabled) return failure(enabled);
    server::start_background_push();
    return nlohmann::json(*enabled);
  });

  // Pulls now; when the pull ended the session (a 401), tells the pages once with "session-expired".
  r.async("cmd_sync_dictionary_pull", [d](const Args&) -> CommandResult {
    const bool had_token = server::has_stored_token();
    server::pull_dictionary();
    if (had_token && !server::has_stored_token()) d.shell->emit("session-expired", nullptr);
    return null_reply();
  });
}

}  // namespace voxlane::core::commands
