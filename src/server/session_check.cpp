#include "server/session_check.h"

#include "common/log.h"
#include "server/app_hooks.h"
#include "server/http.h"
#include "server/session_store.h"
#include "store/toml_text.h"

namespace voxlane::server {

namespace {

// One check. `superseded` is set when the server ended the session but another one was stored
// while the request was under way (a sign-in): that one is not ended.
SessionStatus check_once(const Config& cfg, KeyringPrompt prompt, const std::function<void()>& waiting_for_unlock,
                         bool& superseded, SessionRead& read) {
  const auto token = token_for_request(prompt, cfg.api.server_url, waiting_for_unlock, &read);
  if (!token) {
    if (token.error() == TokenUnavailable::KeyringLocked) {
      if (keyring_prompt_open()) return SessionStatus::unknown("keyring prompt open");
      switch (last_unlock_end()) {
        case UnlockEnd::NotShown: return SessionStatus::unknown("keyring prompt not shown");
        case UnlockEnd::Declined: return SessionStatus::unknown("keyring declined");
        case UnlockEnd::NotAsked: break;
      }
      return SessionStatus::unknown("keyring locked");
    }
    if (token.error() == TokenUnavailable::OtherServer) return SessionStatus::other_server(session_issuer().value_or(""));
    return SessionStatus::unauthenticated();
  }
  if (cfg.api.server_url.empty()) return SessionStatus::unknown("server_url not configured");
  HttpRequest req;
  req.url = server_url_for(cfg.api.server_url, "/session");
  req.headers = {{"Authorization", "Bearer " + *token}};
  auto res = send(req);
  if (!res) return SessionStatus::unknown("network: " + res.error().message);
  if (res->status == 401) {
    superseded = !end_session_if_unchanged(read);
    return SessionStatus::unauthenticated();
  }
  if (res->status < 200 || res->status > 299) return SessionStatus::unknown("http " + status_text(res->status));
  if (res->body_error) return SessionStatus::unknown("parse: " + *res->body_error);
  auto info = SessionInfo::from_json_text(res->body);
  if (!info) return SessionStatus::unknown("parse: " + info.error());
  if (!info->logged_in) {
    superseded = !end_session_if_unchanged(read);
    return SessionStatus::unauthenticated();
  }
  return SessionStatus::authenticated(std::move(*info));
}

}  // namespace

SessionStatus check_session(const Config& cfg, KeyringPrompt prompt, const std::function<void()>& waiting_for_unlock,
                            SessionRead* read) {
  // An answer about the session before is not about the one stored since: that one is checked on its own.
  return once_more_if_superseded([&](bool& superseded) {
    SessionRead seen;
    SessionStatus status = check_once(cfg, prompt, waiting_for_unlock, superseded, seen);
    if (read) *read = seen;
    return status;
  });
}

std::optional<SessionInfo> fetch_session_info(const Config& cfg, SessionRead* read) {
  SessionStatus s = check_session(cfg, KeyringPrompt::UnlessDeclined, {}, read);
  if (auto* a = std::get_if<SessionStatus::Authenticated>(&s.state)) return std::move(a->info);
  return std::nullopt;
}

// The dashboard repeats its check every 2 s while the keyring stays locked: a repeat logs the
// settings' load only when it found something new.
namespace {
RepeatingConfigLoad g_status_settings;
}  // namespace

SessionStatus cmd_get_session_status(bool repeat, const std::function<void()>& waiting_for_unlock) {
  return check_session(g_status_settings.load(repeat), repeat ? KeyringPrompt::DontAsk : KeyringPrompt::Ask,
                       waiting_for_unlock);
}
std::optional<SessionInfo> cmd_get_session() { return fetch_session_info(Config::load()); }

void session_email_refresh_task(AppHooks& app) {
  SessionRead read;
  auto info = fetch_session_info(Config::load(), &read);
  if (!info || info->email.empty()) return;
  // The same rule as the sign-in callback's: an address with a control character (a line feed, an
  // escape sequence) is never stored, and the one already stored stays.
  if (!usable_email(info->email)) {
    log::get("voxlane_lib::auth")
        ->warn("The server's e-mail address {} holds a control character; the stored one is kept",
               toml_text::debug_quote(info->email));
    return;
  }
  // The answer is about the session the check read: a sign-in that landed while it waited keeps
  // its own e-mail (and with it its dictionary and transcript log).
  if (!save_email_if_unchanged(read, info->email)) {
    log::get("voxlane_lib::auth")
        ->info("The session changed while its e-mail was fetched; the e-mail of the session stored since is kept");
    return;
  }
  app.reload_activity_from_transcripts();
}

void plan_refresh_task(EventSink& events) {
  auto info = fetch_session_info(Config::load());
  if (!info) return;
  events.emit("auth-login-success", {{"email", info->email}, {"plan", info->plan}});
}

}  // namespace voxlane::server
