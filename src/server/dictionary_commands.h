#pragma once
#include <optional>
#include <string>

#include "common/events.h"

namespace voxlane::server {

// Bodies of the dashboard's dictionary commands.

// The page form {"entries":[{"term","enabled","source"},...]} of the stored list.
std::string cmd_get_dictionary();
// Adds `term` with `source`, or "manual" when the page gives none.
void cmd_add_dictionary_entry(const std::string& term, const std::optional<std::string>& source);
void cmd_remove_dictionary_entry(const std::string& term);
// The entry's new `enabled` value (false when no entry matched).
bool cmd_toggle_dictionary_entry(const std::string& term);
// Pulls now; when the pull ended the session (a 401), tells the pages once with "session-expired".
void cmd_sync_dictionary_pull(EventSink& events);

}  // namespace voxlane::server
