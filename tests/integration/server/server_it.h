#pragma once
// Shared set-up of the tests that talk to the loopback test server.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../unit/server/server_fixture.h"
#include "server/app_hooks.h"
#include "store/config.h"
#include "test_server/test_server.h"

namespace voxlane::server::testing {

// Records what the server services ask of the application; spawned tasks run at once.
class FakeApp final : public AppHooks {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(event, payload);
  }
  void reload_activity_from_transcripts() override { note("reload"); }
  void clear_activity_log() override { note("clear-activity"); }
  bool window_exists(const std::string& label) override {
    std::lock_guard lk(mu);
    return label == "login" && login_open;
  }
  void close_window(const std::string& label) override {
    note("close:" + label);
    std::lock_guard lk(mu);
    if (label == "login") login_open = false;
  }
  void start_after_login() override { note("after-login"); }
  void spawn(std::function<void()> task) override {
    note("spawn");
    task();
  }
  void exit_process(int code) override { note("exit:" + std::to_string(code)); }

  void note(const std::string& s) {
    std::lock_guard lk(mu);
    calls.push_back(s);
  }
  std::mutex mu;
  bool login_open = false;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

class ServerIt : public ServerTest {
 protected:
  testserver::TestServer server;

  // Points the settings at `url` (the test server unless given).
  void configure(std::optional<std::string> url = std::nullopt, std::string model = "", std::string language = "en") {
    Config c = Config::defaults();
    c.api.server_url = url ? *url : server.url();
    c.api.model = std::move(model);
    c.behavior.language = std::move(language);
    paths::ensure_private_dir(config_path().parent_path());
    ASSERT_TRUE(write_config_atomic(config_path(), c.serialize()));
  }
  // A signed-in user whose token the server knows, issued by `issuer` (the test server unless given).
  void sign_in(const std::string& token = "tok-1", const std::string& email = "ann@example.com",
               std::optional<std::string> issuer = std::nullopt) {
    server.add_token(token, {email, "pro", true, nlohmann::json::object()});
    ASSERT_TRUE(save_token(token, issuer.value_or(server.url())));
    if (!email.empty()) {
      ASSERT_TRUE(save_email(email));
    }
  }
  bool signed_out() const {
    return !std::filesystem::exists(session_token_path()) && !std::filesystem::exists(session_email_path());
  }
};

}  // namespace voxlane::server::testing
