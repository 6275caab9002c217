#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_hooks.h"
#include "store/config.h"

namespace voxlane::server {

enum class NonceVerdict { Accept, NoPendingLogin, MissingNonce, Mismatch };
const char* to_string(NonceVerdict v);

// A sign-in whose page no browser could be opened for. It stays pending: the sign-in window shows
// `address` (it holds the nonce: never logged) for the user to open by hand, and says `reason`.
struct SignInByHand {
  std::string address;
  std::string reason;
};

// Makes a fresh sign-in nonce, keeps it as the pending one and opens "{origin}/auth/login?nonce={}"
// in the browser. nullopt when the opener took it; a SignInByHand when the opener could not be
// started or ended with a failure (the sign-in is still pending). Errors: "server_url not
// configured", "server_url must be an https origin" (http only for loopback hosts), "failed to
// generate a login nonce", and the coded "server held by another account" or "no listener found"
// texts of a plain-http loopback address that is not this user's (nothing is opened or kept then).
std::expected<std::optional<SignInByHand>, std::string> start_login(const Config& cfg);
// Body of the page command: reads the settings and starts the sign-in.
std::expected<std::optional<SignInByHand>, std::string> cmd_login();

// Checks a callback's nonce against the pending one (constant time); only Accept consumes it.
NonceVerdict verify_login_nonce(const std::optional<std::string>& nonce);

// Listener of "deep-link://new-url": the payload is a JSON list of link texts.
void handle_deep_link(AppHooks& app, std::string_view payload);

// Opens a URL with the system handler: xdg-open with an argument list, never this process's child.
// It is watched for a few seconds: an opener that is missing, or ends with a failure meanwhile (no
// browser, a broken one), is an error saying so; one still running then (waiting for the browser
// it started) has opened it. Tests replace it; nullptr goes back to xdg-open. The error never holds
// the URL.
using UrlOpener = std::function<bool(const std::string& url)>;
void set_url_opener_for_tests(UrlOpener opener);
std::expected<void, std::string> open_url_with_system(const std::string& url);

// Tests: forget the pending nonce.
void clear_pending_login_for_tests();

}  // namespace voxlane::server
