#pragma once
#include <optional>

#include "common/events.h"
#include "store/config.h"
#include "store/records.h"

namespace voxlane::server {
class AppHooks;

// Asks the server whether the stored token is still valid (GET /session). A 401 and a record with
// logged_in false delete the local session; every "unknown" outcome keeps it.
SessionStatus check_session(const Config& cfg);
// check_session reduced to its record: present only when authenticated.
std::optional<SessionInfo> fetch_session_info(const Config& cfg);

// Page commands (they read the settings at each call).
SessionStatus cmd_get_session_status();
std::optional<SessionInfo> cmd_get_session();

// After a sign-in without an e-mail: stores the server's e-mail and reloads the activity list.
void session_email_refresh_task(AppHooks& app);
// After a refused dictation: tells the pages the account's current plan ("auth-login-success").
void plan_refresh_task(EventSink& events);

}  // namespace voxlane::server
