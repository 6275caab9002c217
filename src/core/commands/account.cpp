// Sign-in, sign-out, the session, usage and account deletion: bodies of the server services.
#include "common/json.h"
#include "core/commands/registry.h"
#include "server/account.h"
#include "server/auth.h"
#include "server/session_check.h"
#include "server/session_store.h"

namespace voxlane::core::commands {

namespace {

nlohmann::json plain(const json::OrderedJson& v) { return nlohmann::json::parse(json::dump(v)); }

}  // namespace

void register_account(Registry& r) {
  const CommandDeps d = r.deps;

  // Null when a browser took the sign-in page; else the page's address for the user to open by hand
  // and why no browser took it (the sign-in stays pending).
  r.sync("cmd_login", [](const Args&) -> CommandResult {
    auto started = server::cmd_login();
    if (!started) return failure(started);
    if (!*started) return null_reply();
    return nlohmann::json{{"opened", false}, {"address", (*started)->address}, {"reason", (*started)->reason}};
  });

  r.async("cmd_logout", [](const Args&) -> CommandResult {
    server::cmd_logout();
    return null_reply();
  });

  r.async("cmd_get_session", [](const Args&) -> CommandResult {
    auto info = server::cmd_get_session();
    return info ? plain(info->to_json()) : nlohmann::json(nullptr);
  });

  // While the check waits for the keyring's unlock prompt, the dashboard says so.
  r.async("cmd_get_session_status", [d](const Args& a) -> CommandResult {
    auto repeat = a.optional_boolean("repeat");
    if (!repeat) return std::unexpected(repeat.error());
    auto waiting = [shell = d.shell] { shell->emit("session-check-keyring-prompt", nullptr); };
    return plain(server::cmd_get_session_status(*repeat, waiting).to_json());
  });

  r.sync("cmd_get_auth_mode", [](const Args&) -> CommandResult {
    return nlohmann::json{{"mode", server::has_session_for(Config::load().api.server_url) ? "service" : "none"}};
  });

  r.async("cmd_get_usage", [d](const Args&) -> CommandResult { return server::cmd_get_usage(*d.shell); });

  r.async("cmd_delete_account", [d](const Args&) -> CommandResult {
    if (auto deleted = server::cmd_delete_account(*d.app_hooks); !deleted) return failure(deleted);
    return null_reply();
  });
}

}  // namespace voxlane::core::commands
