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

void cmd_logout() {
  Config cfg = Config::load();
  // The session is revoked at the server that issued it, whatever server the settings name now (the
  // token goes to no other); settings that name none send nothing anywhere. A session from before
  // that names no server takes the settings' server as any request does.
  if (!cfg.api.server_url.empty())
    if (auto issuer = session_issuer()) cfg.api.server_url = *issuer;
  // Signing out never waits for a keyring: the local session goes whether the server hears of it or not.
  const auto token = token_for_request(KeyringPrompt::DontAsk, cfg.api.server_url);
  if (token && !cfg.api.server_url.empty()) (void)send(account_request(cfg, *token, "DELETE", "/session"));
  delete_session();
  log::get("voxlane_lib::auth")->info("Logged out (session revoked)");
}

std::expected<json::Json, std::string> cmd_get_usage(EventSink& events) {
  const Config cfg = Config::load();
  SessionMark read{};
  const auto token = token_for_request(KeyringPrompt::UnlessDeclined, cfg.api.server_url, {}, &read);
  if (!token) {
    if (token.error() == TokenUnavailable::KeyringLocked) return std::unexpected(token_error_text(token.error()));
    if (token.error() == TokenUnavailable::Unopenable) {
      events.emit("session-expired", nullptr);
      return std::unexpected(coded_error("error.session_expired"));
    }
    return std::unexpected(std::string("Not logged in"));
  }
  if (cfg.api.server_url.empty()) return std::unexpected(std::string("No server URL configured"));
  auto res = send(account_request(cfg, *token, "GET", "/usage"));
  if (!res) return std::unexpected(res.error().user_text().value_or(res.error().message));
  if (res->status == 401) {
    end_session_if_unchanged(read);
    events.emit("session-expired", nullptr);
    return std::unexpected(coded_error("error.session_expired"));
  }
  if (res->status < 200 || res->status > 299)
    return std::unexpected(coded_error("error.server_error", {std::to_string(res->status)}));
  if (res->body_error) return std::unexpected("error decoding response body: " + *res->body_error);
  auto v = json::parse(res->body);
  if (!v) return std::unexpected("error decoding response body: " + v.error());
  return std::move(*v);
}

std::expected<void, std::string> cmd_delete_account(AppHooks& app) {
  using K = AccountError::Kind;
  auto log = log::get("voxlane_lib::auth");
  const Config cfg = Config::load();
  const auto token = token_for_request(KeyringPrompt::Ask, cfg.api.server_url);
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

  const auto email = load_email();
  if (email) {
    delete_dictionary_for_email(*email);
    transcript_log::delete_for_email(*email);
  }
  app.clear_activity_log();
  delete_session();
  log::get("voxlane_lib")
      ->info("Account deleted (server + local, email={})",
             email ? "Some(" + toml_text::debug_quote(*email) + ")" : std::string("None"));
  return {};
}

}  // namespace voxlane::server
