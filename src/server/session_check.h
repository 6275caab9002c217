#pragma once
#include <functional>
#include <optional>

#include "common/events.h"
#include "server/session_store.h"
#include "store/config.h"
#include "store/records.h"

namespace voxlane::server {
class AppHooks;

// Asks the server whether the stored token is still valid (GET /session). A 401 and a record with
// logged_in false delete the local session; every "unknown" outcome keeps it. A token in a locked
// keyring gives "unknown" with the reason "keyring prompt open" while an unlock prompt of ours is on
// screen (also one a dictation opened, or one left after the request's limit), else "keyring
// declined" when this check's prompt was declined, "keyring prompt not shown" when it could not be
// shown at all (the next check that may prompt asks again), and "keyring locked" when it asked none;
// `prompt` says whether to ask for the unlock first (background refreshes: not after a declined or
// unanswered prompt), and `waiting_for_unlock` is called when the check starts waiting for that
// unlock.
// `read`, when given, receives the session the answer is about.
SessionStatus check_session(const Config& cfg, KeyringPrompt prompt = KeyringPrompt::UnlessDeclined,
                            const std::function<void()>& waiting_for_unlock = {}, SessionRead* read = nullptr);
// check_session reduced to its record: present only when authenticated.
std::optional<SessionInfo> fetch_session_info(const Config& cfg, SessionRead* read = nullptr);

// Page commands (they read the settings at each call). The dashboard's check is the user's own
// action and may ask for the keyring's unlock, calling `waiting_for_unlock` when it starts waiting
// for it (the command tells the page, which says so while the prompt is up); its `repeat`s while
// it waits for a decisive answer never ask.
SessionStatus cmd_get_session_status(bool repeat = false, const std::function<void()>& waiting_for_unlock = {});
std::optional<SessionInfo> cmd_get_session();

// After a sign-in without an e-mail: stores the server's e-mail and reloads the activity list.
void session_email_refresh_task(AppHooks& app);
// After a refused dictation: tells the pages the account's current plan ("auth-login-success").
void plan_refresh_task(EventSink& events);

}  // namespace voxlane::server
