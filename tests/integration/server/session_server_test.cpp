// A session token goes only to the server that issued it. While the settings name another server
// (a typo, or a broken settings file whose defaults name the built-in address) nothing is sent
// with it, the program is signed out for that server and says why, and the stored session stays, so
// that correcting the settings brings the account back.
#include <filesystem>
#include <fstream>

#include "../proxy_trap.h"
#include "server/account.h"
#include "server/auth.h"
#include "server/dictionary_sync.h"
#include "server/session_check.h"
#include "server/stt.h"
#include "server_it.h"

using namespace voxlane;
using namespace voxlane::server;
using voxlane::server::testing::FakeApp;
namespace fs = std::filesystem;

namespace {

// Anything bound for a host on the network (the built-in address among them) goes through the
// environment's proxy, and this one takes it down. Set before any test starts a thread.
voxlane::testing::ProxyTrap& network() {
  static voxlane::testing::ProxyTrap trap;
  return trap;
}
const bool g_trap_set = [] {
  network().set_proxy_environment();
  return network().ok();
}();

const std::string kOgg = std::string("OggS\0fake-audio", 15);

class SessionServer : public voxlane::server::testing::ServerIt {
 protected:
  void SetUp() override {
    ServerIt::SetUp();
    ASSERT_TRUE(g_trap_set);
    server.set_transcript("hello");
  }
  void write_settings(const std::string& text) {
    paths::ensure_private_dir(config_path().parent_path());
    std::ofstream(config_path()) << text;
  }
  // Every request that carries a token, made the way the program makes it.
  void use_the_account(RecordingEventSink& events, FakeApp& app, bool delete_account = false) {
    (void)cmd_get_session_status(false);
    pull_dictionary();
    push_dictionary();
    (void)transcribe(kOgg, 1.0);
    (void)cmd_get_usage(events);
    if (delete_account) (void)cmd_delete_account(app);
  }
};

TEST_F(SessionServer, ATokenGoesOnlyToTheServerThatIssuedIt) {
  testserver::TestServer elsewhere;  // records whatever reaches it
  const std::string issuer = server.url();
  struct Case {
    const char* what;
    std::string settings;
    std::string named;  // the server the settings name, as the log shows it
  } cases[] = {
      {"a broken settings file (the built-in address)",
       "[api]\nserver_url = \"" + issuer + "\"\n\n[behavior]\nlanguage = 5\n", default_server_url()},
      {"a settings file that is not there (the built-in address)", "", default_server_url()},
      {"another server", "[api]\nserver_url = \"" + elsewhere.url() + "\"\n", elsewhere.url()},
  };
  configure();
  sign_in("tok-1", "ann@example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.settings.empty()) fs::remove(config_path());
    else write_settings(c.settings);
    server.clear_requests();
    const std::string why = "warning|voxlane_lib::session|The stored session was issued by \"" + issuer +
                            "\", but the settings name \"" + c.named + "\"";
    const int said = log_count(why);
    RecordingEventSink events;
    FakeApp app;
    use_the_account(events, app, /*delete_account=*/true);

    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(network().received().empty()) << network().received().front();
    EXPECT_TRUE(server.requests().empty()) << "nothing goes to its own server either: the settings do not name it";
    // Signed out for that server, saying why; the session is kept.
    EXPECT_EQ(cmd_get_session_status(false), SessionStatus::other_server(issuer));
    EXPECT_EQ(cmd_get_session_status(false).to_json().dump(),
              R"({"state":"unauthenticated","reason":"other_server","server":")" + issuer + "\"}");
    EXPECT_FALSE(has_session_for(Config::load().api.server_url));
    EXPECT_TRUE(has_stored_token());
    const auto refused = transcribe(kOgg, 1.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "err:dashboard.account.please_log_in");
    EXPECT_EQ(log_count(why), said + 1) << "said once, however many requests found it";

    // Right settings again: the same session works, with its own server only.
    configure();
    EXPECT_TRUE(has_session_for(Config::load().api.server_url));
    EXPECT_EQ(cmd_get_session_status(false).to_json()["state"], "authenticated");
    EXPECT_TRUE(transcribe(kOgg, 1.0));
    for (const char* path : {"/session", "/transcribe"}) {
      const auto sent = server.requests(path == std::string("/session") ? "GET" : "POST", path);
      ASSERT_EQ(sent.size(), 1u) << path;
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1") << path;
    }
  }
  EXPECT_EQ(load_email(), "ann@example.com");
}

// A session stored before sessions named their server takes the one that the settings file, read as
// written, names at its first read; never the built-in address of a broken file's defaults.
TEST_F(SessionServer, ASessionFromBeforeTakesTheServerOfItsFirstReadFromReadableSettings) {
  server.add_token("tok-old", {"ann@example.com", "pro", true, nlohmann::json::object()});
  testserver::TestServer elsewhere;
  paths::ensure_private_dir(data_dir());
  std::ofstream(session_token_path()) << "tok-old";  // as the program before wrote it without a keyring

  // Its first read meets a broken settings file: it is not bound, and nothing is sent.
  write_settings("[api]\nserver_url = \"" + server.url() + "\"\nmodel = 7\n");
  RecordingEventSink events;
  FakeApp app;
  use_the_account(events, app);
  EXPECT_TRUE(network().received().empty()) << network().received().front();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(cmd_get_session_status(false), SessionStatus::other_server(""));
  EXPECT_FALSE(session_issuer());
  EXPECT_EQ(log_count("warning|voxlane_lib::session|The stored session does not name the server that issued it"), 1);

  // Readable settings: bound to the server they name, and used there.
  configure();
  EXPECT_EQ(cmd_get_session_status(false).to_json()["state"], "authenticated");
  EXPECT_EQ(session_issuer(), server.url());
  EXPECT_EQ(server.requests("GET", "/session").at(0).header("Authorization"), "Bearer tok-old");

  // From then on it is that server's only.
  configure(elsewhere.url());
  use_the_account(events, app);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(cmd_get_session_status(false), SessionStatus::other_server(server.url()));
}

// Settings that voxlane wrote from its defaults in place of a file it could not read (the wizard's
// first save after a broken file) name a server the user never chose: a session from before waits
// through them, as through the broken file itself, and one issued by the user's server is not sent
// to the built-in one. A first-run file names no server, so a session from before takes the
// built-in one, as before; and once the user's own file names a server again, it takes that one.
TEST_F(SessionServer, SettingsWrittenFromTheDefaultsGiveNoSessionAServer) {
  const std::string broken = "[api]\nserver_url = \"" + server.url() + "\"\n\n[behavior]\nlanguage = 5\n";
  struct Case {
    const char* what;
    bool from_before;  // the token file names no server
    bool first_run;    // a first-run file, else a broken file and then voxlane's saves
  } cases[] = {{"current session, broken file then saves", false, false},
               {"session from before, broken file then saves", true, false},
               {"current session, first-run file", false, true},
               {"session from before, first-run file", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir());
    paths::ensure_private_dir(data_dir());
    server.add_token("tok-1", {"ann@example.com", "pro", true, nlohmann::json::object()});
    if (c.from_before) std::ofstream(session_token_path()) << "tok-1";
    else ASSERT_TRUE(save_token("tok-1", server.url()));
    if (c.first_run) {
      (void)Config::load();  // writes the first-run text, which names no server
      ASSERT_EQ(read_text(config_path()).find("server_url"), std::string::npos);
    } else {
      write_settings(broken);
    }
    const std::size_t trapped = network().received().size();
    server.clear_requests();
    RecordingEventSink events;
    FakeApp app;
    use_the_account(events, app);
    if (!c.first_run) {
      // The wizard's first save and one more: the file now names the built-in server.
      ASSERT_TRUE(save_onboarding_step(1));
      ASSERT_TRUE(save_mute_on_recording(false));
      ASSERT_EQ(Config::load().api.server_url, default_server_url());
    }
    const bool built_in_is_its_server = c.from_before && c.first_run;
    EXPECT_EQ(has_session_for(Config::load().api.server_url), built_in_is_its_server);
    if (built_in_is_its_server) {
      // Its token is for the built-in server (a request there would need the network).
      EXPECT_EQ(token_for_request(KeyringPrompt::DontAsk, default_server_url()), "tok-1");
      EXPECT_EQ(session_issuer(), default_server_url());
      continue;
    }
    use_the_account(events, app);
    EXPECT_EQ(network().received().size(), trapped) << network().received().back();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(session_issuer(), c.from_before ? std::nullopt : std::optional(server.url()));
    EXPECT_TRUE(has_stored_token()) << "kept for when the settings name its server again";

    // The user's own file names the server again: the session works there, and only there.
    configure();
    EXPECT_EQ(cmd_get_session_status(false).to_json()["state"], "authenticated");
    EXPECT_EQ(session_issuer(), server.url());
    EXPECT_EQ(server.requests("GET", "/session").at(0).header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(network().received().size(), trapped);
  }
}

// The token of a sign-in is for the server whose page issued it, whatever the settings name by the
// time the browser hands it back.
TEST_F(SessionServer, ASignInIsForTheServerWhosePageIssuedIt) {
  testserver::TestServer elsewhere;
  configure();
  clear_pending_login_for_tests();
  std::string opened;
  set_url_opener_for_tests([&](const std::string& url) {
    opened = url;
    return true;
  });
  ASSERT_TRUE(cmd_login());
  set_url_opener_for_tests(nullptr);
  const std::string nonce = opened.substr(opened.find("nonce=") + 6);
  server.add_token("tok-new", {"ann@example.com", "pro", true, nlohmann::json::object()});

  configure(elsewhere.url());
  FakeApp app;
  handle_deep_link(app, nlohmann::json::array({"voxlane://callback?nonce=" + nonce + "&token=tok-new&email=ann%40example.com"})
                            .dump());
  EXPECT_EQ(load_token(), "tok-new");
  EXPECT_EQ(session_issuer(), server.url());
  RecordingEventSink events;
  use_the_account(events, app);
  EXPECT_TRUE(elsewhere.requests().empty());

  configure();
  EXPECT_EQ(cmd_get_session_status(false).to_json()["state"], "authenticated");
}

}  // namespace
