/*
 * Passes the page's dictionary commands to the store, which picks the account's file, and to the
 * server pull.
 */
#include "server/dictionary_commands.h"

#include "server/dictionary_store.h"
#include "server/dictionary_sync.h"
#include "server/session_store.h"

namespace voxlane::server {

// A file that cannot be read or parsed shows as an empty list.
std::string cmd_get_dictionary() { return load_dictionary().to_json(); }

void cmd_add_dictionary_entry(const std::string& term, const std::optional<std::string>& source) {
  add_dictionary_entry(term, source.value_or("manual"));
}

void cmd_remove_dictionary_entry(const std::string& term) { remove_dictionary_entry(term); }

bool cmd_toggle_dictionary_entry(const std::string& term) { return toggle_dictionary_entry(term); }

void cmd_sync_dictionary_pull(EventSink& events) {
  // Sampled before the pull, so that a user who was already signed out gets no expiry event.
  const bool had_token = load_token().has_value();
  pull_dictionary();
  if (had_token && !load_token()) events.emit("session-expired", nullptr);
}

}  // namespace voxlane::server
