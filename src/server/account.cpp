#include "server/account.h"

#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "server/dictionary_store.h"
#include "server/http.h"
#include "server/session_store.h"
#include "store/config.h"
#include "store/toml_text.h"
#include "store/transcript_log.h"

namespace voxlane::server {
namespace {

HttpRequest account_request(const Config& cfg, const std::string& token, const char* method, const char* path) {
  HttpRequest r;
  r.method = method;
  r.url = server_url_for(cfg.api.server_url, path);
  r.headers = {{"Authorization", "Bearer " + token}};
  return r;
}

std::vector<std::string> error_texts(const json::Json& v) {
  std::vector<std::string> out;
  if (v.is_object() && v.contains("errors") && v["errors"].is_array())
    for (const auto& e : v["errors"])
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace

std::string AccountError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::NoToken: return "NoToken";
    case K::KeyringLocked: return "KeyringLocked";
    case K::NoServerUrl: return "NoServerUrl";
    case K::Network: return "Network";
    case K::Timeout: return "Timeout";
    case K::SessionExpired: return "SessionExpired";
    case K::Deleted: return "Deleted";
    case K::ServerMessage: return "ServerMessage(" + toml_text::debug_quote(message) + ")";
    case K::HttpStatus: return "HttpStatus(" + std::to_string(status) + ")";
    case K::Incomplete: {
      std::vector<std::string> q;
      for (const auto& e : errors) q.push_back(toml_text::debug_quote(e));
      return "Incomplete([" + join(q, ", ") + "])";
    }
  }
  return "?";
}

AccountError classify_delete_response(long status, const std::string& body) {
  using K = AccountError::Kind;
  const auto v = json::parse(body);
  if (status == 401) return AccountError::of(K::SessionExpired);
  if (status < 200 || status > 299) {
    if (v)
      if (auto message = server_message(*v)) return AccountError::server_message(std::move(*message));
    if (v && v->is_object() && v->contains("ok") && (*v)["ok"] == false)
      return AccountError::incomplete(error_texts(*v));
    return AccountError::http_status(status);
  }
  if (!v) return AccountError::incomplete({});
  if (v->is_object() && v->contains("ok") && (*v)["ok"] == true) return AccountError::of(K::Deleted);
  return AccountError::incomplete(error_texts(*v));
}

std::optional<std::string> account_error_to_message(const AccountError& e) {
  using K = AccountError::Kind;
  switch (e.kind) {
    case K::NoToken: return coded_error("dashboard.account.please_log_in");
    case K::KeyringLocked: return token_error_text(TokenUnavailable::KeyringLocked);
    case K::NoServerUrl: return coded_error("error.server_error", {"no_server_url"});
    case K::Network: return coded_error("error.network");
    case K::Timeout: return coded_error("error.timeout");
    case K::SessionExpired: return coded_error("error.session_expired");
    case K::ServerMessage: return e.message;
    case K::Incomplete: return coded_error("error.delete_incomplete");
    case K::HttpStatus: return coded_error("error.server_error", {std::to_string(e.status)});
    case K::Deleted: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Why a sign-out revoked nothing at the server: the token could not be read.
const char* not_sent_because(TokenUnavailable why) {
  switch (why) {
    case TokenUnavailable::SignedOut: return "no session was stored";
    case TokenUnavailable::KeyringLocked: return "its token is sealed in a keyring that stays locked";
    case TokenUnavailable::Unopenable: return "its token cannot be opened";
    case TokenUnavailable::OtherServer: return "it names no server that may be sent its token";
  }
  return "?";
}

}  // namespace

void cmd_logout() {
  auto log = log::get("voxlane_lib::auth");
  Config cfg = Config::load();
  // The session is revoked at the server that issued it, whatever server the settings name now (the
  // token goes to no other); settings that name none send nothing anywhere. A session from before
  // that names no server takes the settings' server as any request does.
  if (!cfg.api.server_url.empty())
    if (auto issuer = session_issuer()) cfg.api.server_url = *issuer;
  // Signing out never waits for a keyring: the local session goes whether the server hears of it or not.
  SessionRead read;
  const auto token = token_for_request(KeyringPrompt::DontAsk, cfg.api.server_url, {}, &read);
  // Without a token to send, the session that is forgotten is the one stored now (nothing waits).
  if (!token) read = session_as_stored();
  std::string outcome;  // what happened at the server, empty when it revoked the session
  if (!token) {
    outcome = not_sent_because(token.error());
  } else if (cfg.api.server_url.empty()) {
    outcome = "no server_url is configured";
  } else {
    auto res = send(account_request(cfg, *token, "DELETE", "/session"));
    if (!res) outcome = server_base(cfg.api.server_url) + " was not reached (" + res.error().message + ")";
    else if (res->status < 200 || res->status > 299)
      outcome = server_base(cfg.api.server_url) + " answered http " + status_text(res->status);
  }
  // A sign-in that landed while the revocation waited is not this sign-out's: it stays.
  const bool ended = end_session_if_unchanged(read);
  if (outcome.empty()) log->info("Logged out (session revoked)");
  else log->info("Logged out locally; the session was not revoked at the server: {}", outcome);
  if (!ended && read.found)
    log->info("A session signed in while the sign-out waited is kept; the one signed out is gone");
}

std::expected<json::Json, std::string> cmd_get_usage(EventSink& events) {
  const Config cfg = Config::load();
  // A 401 about a session that a sign-in replaced while the request waited is not the new one's:
  // the request is made again with it.
  bool expired = false;
  auto result = once_more_if_superseded([&](bool& superseded) -> std::expected<json::Json, std::string> {
    SessionRead read;
    const auto token = token_for_request(KeyringPrompt::UnlessDeclined, cfg.api.server_url, {}, &read);
    if (!token) {
      if (token.error() == TokenUnavailable::KeyringLocked) return std::unexpected(token_error_text(token.error()));
      if (token.error() == TokenUnavailable::Unopenable) {
        expired = true;
        return std::unexpected(coded_error("error.session_expired"));
      }
      return std::unexpected(std::string("Not logged in"));
    }
    if (cfg.api.server_url.empty()) return std::unexpected(std::string("No server URL configured"));
    auto res = send(account_request(cfg, *token, "GET", "/usage"));
    if (!res) return std::unexpected(res.error().user_text().value_or(res.error().message));
    if (res->status == 401) {
      superseded = !end_session_if_unchanged(read) && has_stored_token();
      expired = !superseded;
      return std::unexpected(coded_error("error.session_expired"));
    }
    if (res->status < 200 || res->status > 299)
      return std::unexpected(coded_error("error.server_error", {std::to_string(res->status)}));
    if (res->body_error) return std::unexpected("error decoding response body: " + *res->body_error);
    auto v = json::parse(res->body);
    if (!v) return std::unexpected("error decoding response body: " + v.error());
    return std::move(*v);
  });
  if (expired) events.emit("session-expired", nullptr);
  return result;
}

std::expected<void, std::string> cmd_delete_account(AppHooks& app) {
  using K = AccountError::Kind;
  auto log = log::get("voxlane_lib::auth");
  const Config cfg = Config::load();
  // The account deleted is the one whose token is sent: its e-mail is read with it, before the
  // request waits, so a sign-in that lands meanwhile neither loses its files nor its session.
  SessionRead read;
  const auto token = token_for_request(KeyringPrompt::Ask, cfg.api.server_url, {}, &read);
  AccountError outcome = AccountError::of(K::Deleted);
  if (!token) {
    outcome = AccountError::of(token.error() == TokenUnavailable::KeyringLocked ? K::KeyringLocked : K::NoToken);
  } else if (cfg.api.server_url.empty()) {
    outcome = AccountError::of(K::NoServerUrl);
  } else {
    auto res = send(account_request(cfg, *token, "DELETE", "/user/me"));
    if (!res) {
      log->error("Account delete request failed: {}", res.error().message);
      if (auto text = res.error().user_text()) outcome = AccountError::server_message(*text);
      else outcome = AccountError::of(res.error().kind == HttpError::Kind::Timeout ? K::Timeout : K::Network);
    } else {
      const std::string body = res->body_error ? std::string() : replace_invalid_utf8(res->body);
      outcome = classify_delete_response(res->status, body);
      if (outcome.kind == K::Deleted) log->info("Account deleted on server");
      else if (outcome.kind == K::Incomplete)
        log->error(
            "Account delete NOT confirmed (http {}); server errors: [{}]. Local data left untouched so the user "
            "can retry.",
            res->status, join(outcome.errors, ", "));
      else log->error("Account delete failed (http {}): {}", res->status, outcome.debug());
    }
  }
  if (auto message = account_error_to_message(outcome)) return std::unexpected(*message);

  const std::optional<std::string>& email = read.email;
  if (email) {
    delete_dictionary_for_email(*email);
    transcript_log::delete_for_email(*email);
  }
  // The activity list and the session files are the deleted account's only while no other
  // account signed in meanwhile (its sign-in reloaded the list from its own log).
  if (end_session_if_unchanged(read)) app.clear_activity_log();
  else log->info("An account signed in while the deletion waited; its session and activity list are kept");
  log::get("voxlane_lib")
      ->info("Account deleted (server + local, email={})",
             email ? "Some(" + toml_text::debug_quote(*email) + ")" : std::string("None"));
  return {};
}

}  // namespace voxlane::server
