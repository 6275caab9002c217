#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "server/app_hooks.h"

namespace voxlane::server {

// The outcome of an account deletion; Deleted is the success marker.
struct AccountError {
  enum class Kind {
    NoToken,
    KeyringLocked,  // the token is sealed in a keyring that stayed locked
    NoServerUrl,
    Network,
    Timeout,
    SessionExpired,
    ServerMessage,
    Incomplete,
    HttpStatus,
    Deleted
  };
  Kind kind;
  std::string message;              // ServerMessage
  std::vector<std::string> errors;  // Incomplete
  std::uint16_t status = 0;         // HttpStatus
  static AccountError of(Kind k) { return AccountError{k, {}, {}, 0}; }
  static AccountError server_message(std::string m) { return AccountError{Kind::ServerMessage, std::move(m), {}, 0}; }
  static AccountError incomplete(std::vector<std::string> e) {
    return AccountError{Kind::Incomplete, {}, std::move(e), 0};
  }
  static AccountError http_status(long s) {
    return AccountError{Kind::HttpStatus, {}, {}, static_cast<std::uint16_t>(s)};
  }
  // "NoToken", ServerMessage("text"), Incomplete(["a", "b"]), HttpStatus(500), ...
  std::string debug() const;
  bool operator==(const AccountError&) const = default;
};

AccountError classify_delete_response(long status, const std::string& body);
// The page's failure text; nullopt for Deleted.
std::optional<std::string> account_error_to_message(const AccountError& e);

// Signs out: revokes the token on the server when it can (best effort), then deletes the local
// session in every case. Never fails.
void cmd_logout();
// The server's usage record as it came. Errors: "Not logged in", "No server URL configured", the
// coded texts of error.session_expired (after which the session is gone and "session-expired" was
// sent) and error.server_error, or the client's description of a failure.
std::expected<json::Json, std::string> cmd_get_usage(EventSink& events);
// Deletes the account on the server, and only once the server confirms it, the user's dictionary,
// transcript log, the activity list and the session files.
std::expected<void, std::string> cmd_delete_account(AppHooks& app);

}  // namespace voxlane::server
