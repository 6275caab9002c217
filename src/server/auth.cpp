#include "server/auth.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "server/http.h"
#include "server/session_check.h"
#include "server/session_store.h"
#include "store/records.h"
#include "store/toml_text.h"

namespace voxlane::server {
namespace {

// The sign-in in progress: its nonce (never logged) and the server whose page it was sent to, which
// is the server that issues its token.
struct PendingLogin {
  std::string nonce;
  std::string origin;
};
std::mutex g_nonce_mu;
std::optional<PendingLogin> g_pending;

std::mutex g_opener_mu;
UrlOpener g_opener;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string out = v;
  curl_free(v);
  return out;
}

// The sign-in address must be an https URL (http only to this machine) before a browser gets it.
bool acceptable_sign_in_address(const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  return *scheme == "https" || (*scheme == "http" && is_loopback_host(*host));
}

// The sign-in page's address for the server at `origin` (an address acceptable_sign_in_address
// passed), built from the parts this program's URL parser reads in it: scheme, host, port and path,
// and nothing else (no user name, query or fragment), so that a browser goes to the host this
// program checked, however the text was spelled.
std::optional<std::string> sign_in_address(const std::string& origin, const std::string& nonce) {
  std::unique_ptr<CURLU, UrlDeleter> in(curl_url()), out(curl_url());
  if (curl_url_set(in.get(), CURLUPART_URL, origin.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = url_part(in.get(), CURLUPART_SCHEME);
  const auto host = url_part(in.get(), CURLUPART_HOST);
  const auto port = url_part(in.get(), CURLUPART_PORT);
  std::string path = url_part(in.get(), CURLUPART_PATH).value_or("");
  while (path.ends_with('/')) path.pop_back();
  path += "/auth/login";
  const std::string query = "nonce=" + nonce;
  if (!scheme || !host || curl_url_set(out.get(), CURLUPART_SCHEME, scheme->c_str(), 0) != CURLUE_OK ||
      curl_url_set(out.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK ||
      (port && curl_url_set(out.get(), CURLUPART_PORT, port->c_str(), 0) != CURLUE_OK) ||
      curl_url_set(out.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(out.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return url_part(out.get(), CURLUPART_URL);
}

// A bearer token: not empty, and no control character (it goes into a header line).
bool usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Hands the sign-in page (`address`, holding the pending nonce) to the browser. When no browser
// takes it, the sign-in stays pending and the window shows the address to open by hand; the log
// names the origin only.
std::optional<SignInByHand> open_sign_in_page(const std::string& origin, const std::string& address);

}  // namespace

const char* to_string(NonceVerdict v) {
  switch (v) {
    case NonceVerdict::Accept: return "Accept";
    case NonceVerdict::NoPendingLogin: return "NoPendingLogin";
    case NonceVerdict::MissingNonce: return "MissingNonce";
    case NonceVerdict::Mismatch: return "Mismatch";
  }
  return "?";
}

std::expected<void, std::string> open_url_with_system(const std::string& url) {
  UrlOpener opener;
  {
    std::lock_guard lk(g_opener_mu);
    opener = g_opener;
  }
  if (opener) {
    if (opener(url)) return {};
    return std::unexpected(std::string("the opener failed"));
  }
  // Long enough for a browser that cannot start to say so; one that is starting keeps xdg-open
  // waiting, and counts as opened.
  constexpr std::chrono::seconds kWatch{3};
  auto ended = process::start_watched({"xdg-open", url}, kWatch);
  if (!ended) return std::unexpected("xdg-open could not be started: " + ended.error());
  if (*ended && **ended != 0) return std::unexpected("xdg-open " + process::exit_status_text(**ended));
  return {};
}

void set_url_opener_for_tests(UrlOpener opener) {
  std::lock_guard lk(g_opener_mu);
  g_opener = std::move(opener);
}

void clear_pending_login_for_tests() {
  std::lock_guard lk(g_nonce_mu);
  g_pending.reset();
}

std::expected<std::optional<SignInByHand>, std::string> start_login(const Config& cfg) {
  if (cfg.api.server_url.empty()) return std::unexpected(std::string("server_url not configured"));
  const std::string origin = server_base(cfg.api.server_url);
  if (!acceptable_sign_in_address(origin + "/auth/login"))
    return std::unexpected(std::string("server_url must be an https origin"));
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return std::unexpected(std::string("failed to generate a login nonce"));
  static const char* hex = "0123456789abcdef";
  std::string nonce;
  for (unsigned char b : bytes) {
    nonce += hex[b >> 4];
    nonce += hex[b & 15];
  }
  // Over plain http to this machine, the page goes to the browser only while the address is this
  // user's: another account listening there would get the nonce and could hand back its own
  // session. The browser is sent to the numeric address that was checked. A refusal changes
  // nothing: no nonce is kept, an earlier pending one stays.
  auto checked = loopback_hand_over(origin);
  if (!checked) {
    log::get("voxlane_lib::auth")->error("Could not open the login URL: {}", checked.error().message);
    return std::unexpected(checked.error().user_text().value_or(checked.error().message));
  }
  const auto address = sign_in_address(*checked, nonce);
  if (!address) return std::unexpected(std::string("server_url must be an https origin"));
  {
    std::lock_guard lk(g_nonce_mu);
    g_pending = PendingLogin{nonce, origin};
  }
  return open_sign_in_page(origin, *address);
}

namespace {

std::optional<SignInByHand> open_sign_in_page(const std::string& origin, const std::string& address) {
  auto log = log::get("voxlane_lib::auth");
  if (auto opened = open_url_with_system(address); !opened) {
    log->error("Could not open the login URL {}/auth/login in a browser: {}; the sign-in window shows the address "
               "to open by hand",
               origin, opened.error());
    return SignInByHand{address, opened.error()};
  }
  log->info("Opened login URL in browser: {}/auth/login", origin);
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<SignInByHand>, std::string> cmd_login() { return start_login(Config::load()); }

namespace {

// As verify_login_nonce; on Accept `origin` is the server of the accepted sign-in.
NonceVerdict take_login(const std::optional<std::string>& nonce, std::string& origin) {
  std::lock_guard lk(g_nonce_mu);
  if (!g_pending || g_pending->nonce.empty()) return NonceVerdict::NoPendingLogin;
  if (!nonce || nonce->empty()) return NonceVerdict::MissingNonce;
  const std::string& want = g_pending->nonce;
  if (want.size() != nonce->size()) return NonceVerdict::Mismatch;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(want[i]) ^ static_cast<unsigned char>((*nonce)[i]);
  if (diff != 0) return NonceVerdict::Mismatch;
  origin = std::move(g_pending->origin);
  g_pending.reset();
  return NonceVerdict::Accept;
}

}  // namespace

NonceVerdict verify_login_nonce(const std::optional<std::string>& nonce) {
  std::string origin;
  return take_login(nonce, origin);
}

void handle_deep_link(AppHooks& app, std::string_view payload) {
  auto log = log::get("voxlane_lib");
  auto list = json::parse(payload);
  if (!list || !list->is_array()) return;
  for (const auto& item : *list)
    if (!item.is_string()) return;
  for (const auto& item : *list) {
    const std::string link = item.get<std::string>();
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (curl_url_set(u.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) continue;
    if (url_part(u.get(), CURLUPART_SCHEME) != "voxlane" || url_part(u.get(), CURLUPART_HOST) != "callback") continue;

    auto q = collect_query_pairs(link);
    auto get = [&](const char* k) -> std::optional<std::string> {
      auto it = q.find(k);
      if (it == q.end()) return std::nullopt;
      return it->second;
    };
    // A token that is empty or could never stand in a request header is refused like a wrong nonce:
    // nothing is stored and the pending sign-in stays open.
    const auto token = get("token");
    if (token && !usable_token(*token)) {
      log->warn("Discarded voxlane://callback deep link (InvalidToken) — no token saved");
      continue;
    }
    // So is an e-mail address with a control character (a line feed, an escape sequence).
    const auto email_value = get("email");
    if (email_value && !usable_email(*email_value)) {
      log->warn("Discarded voxlane://callback deep link (InvalidEmail) — no token saved");
      continue;
    }
    std::string origin;  // of the server that issued the token
    const NonceVerdict verdict = take_login(get("nonce"), origin);
    if (verdict != NonceVerdict::Accept) {
      log->warn("Discarded voxlane://callback deep link ({}) — no token saved", to_string(verdict));
      continue;
    }
    if (!token) continue;
    const std::string email = email_value.value_or("");
    const std::string plan = get("plan").value_or("free");
    log->info("Received session token via deep link: {} (plan: {})", toml_text::debug_quote(email),
              toml_text::debug_quote(plan));
    // The e-mail selects the user's files: store it only together with a stored token.
    if (auto saved = save_token(*token, origin); !saved) {
      log->error("Failed to save token: {}", saved.error());
      continue;
    }
    if (!email.empty()) {
      (void)save_email(email);
      app.reload_activity_from_transcripts();
    } else {
      app.spawn([&app] { session_email_refresh_task(app); });
    }
    if (app.window_exists("login")) {
      log->info("Login window detected, closing and proceeding");
      app.close_window("login");
      app.start_after_login();
    }
    app.emit("auth-login-success", {{"email", email}, {"plan", plan}});
  }
}

}  // namespace voxlane::server
