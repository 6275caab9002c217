// Deep links as the desktop hands them over (a JSON list of link texts from any web page), with a
// sign-in waiting: the text NONCE in the input stands for the waiting sign-in's nonce, so the
// fuzzer reaches the token's storage too. A sign-in that is reported as done has stored a token.
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "fuzz_util.h"
#include "server/auth.h"
#include "server/session_store.h"
#include "store/records.h"

namespace {
using namespace voxlane;

// Both calls give the same fixed 32 bytes, so sealing and reading a token need no keyring.
class Keys final : public server::TokenKeyStore {
 public:
  server::KeyAnswer find_key(bool) override { return {server::KeyAnswer::Kind::Found, std::string(32, '\x5a'), {}}; }
  std::expected<std::string, server::SealRefusal> sealing_key() override { return std::string(32, '\x5a'); }
};

class Hooks final : public server::AppHooks {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (event == "auth-login-success") ++successes;
  }
  void reload_activity_from_transcripts() override {}
  void clear_activity_log() override {}
  bool window_exists(const std::string&) override { return false; }
  void close_window(const std::string&) override {}
  void start_after_login() override {}
  // The function is dropped unrun, so no background work outlives the hooks object of one input.
  void spawn(std::function<void()>) override {}
  void exit_process(int) override {}
  int successes = 0;
};

std::string g_nonce;

// libFuzzer calls the entry point many times in one process; the folder and the test seams are set
// up on the first call alone.
void set_up() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static, since mkdtemp writes the final name into it and the exit handler, which captures
    // nothing, reads it later.
    static char tmpl[] = "/tmp/voxlane-fuzz-deep-link-XXXXXX";
    paths::set_base_for_tests(std::filesystem::path(::mkdtemp(tmpl)));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
    server::set_token_key_store_for_tests(std::make_shared<Keys>());
    // Stands in for the browser during start_login: skips the 6 characters of "nonce=" and keeps
    // the rest of the URL, so the nonce has to come last.
    server::set_url_opener_for_tests([](const std::string& url) {
      g_nonce = url.substr(url.find("nonce=") + 6);
      return true;
    });
    log::capture_for_tests(true);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_up();
  log::clear_captured();
  std::string payload(fuzz::as_text(data, size));

  for (const auto& [k, v] : collect_query_pairs(payload))
    FUZZ_REQUIRE(is_valid_utf8(k) && is_valid_utf8(v), "query pairs are UTF-8");
  const std::string logged = loggable_link(payload);
  // The first "?" or "#" must begin exactly "?***", so a leftover fragment fails too.
  const auto q = logged.find_first_of("?#");
  FUZZ_REQUIRE(q == std::string::npos || logged.substr(q) == "?***", "a logged link never shows its query");
  for (unsigned char c : logged) FUZZ_REQUIRE(c > 0x20 && c < 0x7F, "a logged link stays one printable line");

  Config cfg;
  cfg.api.server_url = "https://example.invalid";
  if (!server::start_login(cfg)) return 0;
  // The search resumes behind the inserted nonce: a match at 10 with a 20-character nonce
  // continues at 30, so inserted text is never replaced again.
  for (auto at = payload.find("NONCE"); at != std::string::npos; at = payload.find("NONCE", at + g_nonce.size()))
    payload.replace(at, 5, g_nonce);

  // A token left by an earlier input would satisfy the load_token check below.
  server::delete_session();
  Hooks hooks;
  server::handle_deep_link(hooks, payload);
  if (hooks.successes > 0) FUZZ_REQUIRE(server::load_token().has_value(), "a reported sign-in has stored a token");
  server::clear_pending_login_for_tests();
  return 0;
}
