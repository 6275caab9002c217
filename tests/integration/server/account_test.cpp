#include <thread>

#include "server/account.h"
#include "server/dictionary_store.h"
#include "server/dictionary_sync.h"
#include "server/session_check.h"
#include "server_it.h"
#include "store/transcript_log.h"

using namespace voxlane;
using namespace voxlane::server;
using testserver::Reply;
using J = nlohmann::json;

class Account : public voxlane::server::testing::ServerIt {
 protected:
  void SetUp() override {
    ServerIt::SetUp();
    wire_session_into_store();
  }
  // Runs `request` on a thread of its own. Once the server has `method` `path` and holds its answer,
  // the user signs in as new@example.com (token "tok-new"); then the answer goes out.
  void sign_in_while_it_waits(const char* method, const char* path, const std::function<void()>& request) {
    std::thread t(request);
    for (int i = 0; i < 2000 && server.requests(method, path).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(server.requests(method, path).empty());
    EXPECT_TRUE(save_token("tok-new", server.url()));
    EXPECT_TRUE(save_email("new@example.com"));
    server.release_held();
    t.join();
  }
  voxlane::server::testing::FakeApp app;
};

TEST_F(Account, SessionCheckOutcomesAndWhichEndTheSession) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // nullopt: the test server's own answer
    std::string want_json;       // the status as the pages get it, or a prefix of the reason
    bool signed_out;
  };
  const Case cases[] = {
      {"valid", std::nullopt,
       R"({"state":"authenticated","info":{"email":"ann@example.com","role":"user","logged_in":true,"banned":null,"plan":"pro","source":null,"planLabel":null}})",
       false},
      {"401", Reply::json(401, {{"message", "no"}}), R"({"state":"unauthenticated"})", true},
      {"not logged in", Reply::json(200, {{"email", "a@b.c"}, {"logged_in", false}}), R"({"state":"unauthenticated"})",
       true},
      {"only the required keys", Reply::json(200, {{"email", "a@b.c"}, {"logged_in", true}}),
       R"({"state":"authenticated","info":{"email":"a@b.c","role":"user","logged_in":true,"banned":null,"plan":"free","source":null,"planLabel":null}})",
       false},
      {"500", Reply::json(500, {}), R"({"state":"unknown","reason":"http 500 Internal Server Error"})", false},
      {"no logged_in", Reply::json(200, {{"email", "a@b.c"}}),
       R"({"state":"unknown","reason":"parse: missing field `logged_in`"})", false},
      {"not JSON", Reply::text(200, "<html>"), R"({"state":"unknown","reason":"parse: )", false},
  };
  configure();
  for (const auto& c : cases) {
    sign_in();
    server.clear_scripts();
    if (c.reply) server.script("GET", "/session", *c.reply);
    const std::string got = json::dump(cmd_get_session_status().to_json());
    EXPECT_TRUE(got.starts_with(c.want_json)) << c.name << ": " << got;
    EXPECT_EQ(signed_out(), c.signed_out) << c.name;
  }
}

// An answer that ends the session (401, or "not signed in") ends the one the request read: a
// session signed in while the answer was on its way stays, and the check reports on that one.
TEST_F(Account, AnAnswerThatEndsTheSessionSparesOneSignedInMeanwhile) {
  for (const auto& ending : {Reply::json(401, {{"error", "expired"}}), Reply::json(200, {{"email", "old@example.com"}, {"logged_in", false}})}) {
    SCOPED_TRACE(ending.status == 401 ? "401" : "not signed in");
    configure();
    sign_in("tok-old", "old@example.com");
    server.add_token("tok-new", {"new@example.com", "team", true, J::object()});
    server.clear_requests();
    Reply held = ending;
    held.hold = true;
    held.times = 1;
    server.script("GET", "/session", held);
    SessionStatus status;
    sign_in_while_it_waits("GET", "/session", [&] { status = cmd_get_session_status(false); });
    EXPECT_EQ(load_token(), "tok-new");
    EXPECT_EQ(load_email(), "new@example.com");
    EXPECT_EQ(status.to_json()["state"], "authenticated");
    const auto sent = server.requests("GET", "/session");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-new");
    server.clear_scripts();
  }
  // Without a sign-in meanwhile the answer ends the session, as always.
  server.script("GET", "/session", Reply::json(401, {{"error", "expired"}}));
  EXPECT_EQ(cmd_get_session_status(false), SessionStatus::unauthenticated());
  EXPECT_TRUE(signed_out());
}

TEST_F(Account, SessionCheckWithoutTokenServerOrNetwork) {
  configure();
  EXPECT_EQ(json::dump(cmd_get_session_status().to_json()), R"({"state":"unauthenticated"})");
  sign_in();
  configure(std::string(""));
  EXPECT_EQ(json::dump(cmd_get_session_status().to_json()),
            R"({"state":"unknown","reason":"server_url not configured"})");
  const std::string nobody = testserver::TestServer::refused_url();
  sign_in("tok-1", "ann@example.com", nobody);
  configure(nobody);
  EXPECT_TRUE(json::dump(cmd_get_session_status().to_json()).starts_with(R"({"state":"unknown","reason":"network: )"));
  EXPECT_TRUE(load_token());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Account, GetSessionAndThePlanRefresh) {
  configure();
  sign_in();
  auto info = cmd_get_session();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->plan, "pro");
  plan_refresh_task(app);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0],
            (std::pair<std::string, J>{"auth-login-success", {{"email", "ann@example.com"}, {"plan", "pro"}}}));

  server.script("GET", "/session", Reply::json(200, {{"email", ""}, {"logged_in", true}}));
  ASSERT_TRUE(save_email("kept@example.com"));
  session_email_refresh_task(app);  // an empty e-mail from the server stores nothing
  EXPECT_EQ(load_email(), "kept@example.com");
  EXPECT_TRUE(app.calls.empty());

  server.clear_scripts();
  server.script("GET", "/session", Reply::json(401, {}));
  EXPECT_FALSE(cmd_get_session());
  EXPECT_TRUE(signed_out());
}

// The e-mail the session refresh fetches follows the sign-in callback's rule: an address with a
// control character is never stored (it names the user's files and is shown and logged), the stored
// one stays, and the log says why with the address escaped.
TEST_F(Account, TheEmailRefreshStoresNoAddressWithAControlCharacter) {
  struct Case {
    const char* name;
    std::string email;
    std::string logged;  // the address as the log line shows it
  };
  const Case refused[] = {
      {"line feed", "eve@example.com\nwarning|forged", R"("eve@example.com\nwarning|forged")"},
      {"tab", "eve\t@example.com", R"("eve\t@example.com")"},
      {"escape sequence", "\x1b[2Jeve@example.com", R"("\u{1b}[2Jeve@example.com")"},
      {"delete", "eve\x7f@example.com", R"("eve\u{7f}@example.com")"},
      {"C1 control", "eve\xc2\x85@example.com", ""},
  };
  configure();
  sign_in();
  const std::string warning = "warning|voxlane_lib::auth|The server's e-mail address ";
  int warned = 0;
  for (const auto& c : refused) {
    server.clear_scripts();
    server.script("GET", "/session", Reply::json(200, {{"email", c.email}, {"logged_in", true}}));
    session_email_refresh_task(app);
    EXPECT_EQ(load_email(), "ann@example.com") << c.name;
    EXPECT_EQ(log_count(warning), ++warned) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(log_count(warning + c.logged + " holds a control character; the stored one is kept"), 1) << c.name;
    }
  }
  EXPECT_TRUE(app.calls.empty());
  EXPECT_FALSE(signed_out());

  server.clear_scripts();
  server.script("GET", "/session", Reply::json(200, {{"email", "new@example.com"}, {"logged_in", true}}));
  session_email_refresh_task(app);
  EXPECT_EQ(load_email(), "new@example.com");
  EXPECT_EQ(app.calls, std::vector<std::string>{"reload"});
}

// Signing out ends the local session whatever the server says, and revokes it at the server that
// issued it, also while the settings name another one: the token goes to no other server.
TEST_F(Account, LogoutAlwaysEndsTheLocalSession) {
  const std::string unreachable = testserver::TestServer::refused_url();
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // the server the settings name (the test server unless given)
    std::optional<std::string> issuer;    // the server that issued the session (likewise)
    bool token;
    std::size_t revoked;  // DELETE /session at the test server
  };
  const Case cases[] = {{"server revokes", std::nullopt, std::nullopt, true, 1},
                        {"the settings name another server", unreachable, std::nullopt, true, 1},
                        {"its issuer is unreachable", std::nullopt, unreachable, true, 0},
                        {"no server", std::string(""), std::nullopt, true, 0},
                        {"no token", std::nullopt, std::nullopt, false, 0}};
  for (const auto& c : cases) {
    configure(c.settings);
    server.clear_requests();
    if (c.token) {
      sign_in("tok-1", "ann@example.com", c.issuer);
    } else {
      ASSERT_TRUE(save_email("left@example.com"));
    }
    cmd_logout();
    EXPECT_TRUE(signed_out()) << c.name;
    const auto sent = server.requests("DELETE", "/session");
    ASSERT_EQ(sent.size(), c.revoked) << c.name;
    if (c.revoked) EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1") << c.name;
  }
  EXPECT_EQ(log_count("info|voxlane_lib::auth|Logged out (session revoked)"), 2) << "the two the server revoked";
}

// A token sealed in a locked keyring is never sent and never ends the session: the status is
// unknown (the dashboard repeats it without a prompt), the account actions say the keyring is
// locked, the background work skips, and only the actions of the user (the dashboard opened again
// included) prompt again after a decline. Signing out still ends the local session without a prompt.
TEST_F(Account, ALockedKeyringIsNeitherSentNorASignOut) {
  configure();
  sign_in();
  save_dictionary({{{"mine", true, "manual"}}});
  keys_->locked = true;
  RecordingEventSink events;
  EXPECT_EQ(json::dump(cmd_get_session_status().to_json()), R"({"state":"unknown","reason":"keyring declined"})");
  EXPECT_EQ(keys_->prompts, 1);
  EXPECT_EQ(cmd_get_usage(events).error(), "err:error.keyring_locked");
  EXPECT_EQ(json::dump(cmd_get_session_status(true).to_json()), R"({"state":"unknown","reason":"keyring locked"})");
  EXPECT_EQ(keys_->prompts, 1) << "the dashboard's own repeats never prompt";
  pull_dictionary();
  push_dictionary();
  plan_refresh_task(events);
  EXPECT_EQ(keys_->prompts, 1) << "background work does not prompt after a decline";
  EXPECT_EQ(json::dump(cmd_get_session_status().to_json()), R"({"state":"unknown","reason":"keyring declined"})");
  EXPECT_EQ(keys_->prompts, 2) << "the dashboard opened again asks again";
  EXPECT_EQ(cmd_delete_account(app).error(), "err:error.keyring_locked");
  EXPECT_EQ(keys_->prompts, 3);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(has_stored_token());
  EXPECT_EQ(load_email(), "ann@example.com");
  EXPECT_TRUE(events.events().empty());

  cmd_logout();
  EXPECT_TRUE(signed_out());
  EXPECT_EQ(keys_->prompts, 3);
  EXPECT_TRUE(server.requests().empty());
}

// The dashboard waits for a locked keyring by checking every 2 s: a minute of repeats that find
// nothing new adds nothing to the log, not even the settings' load; what changes (the settings
// edited by hand, a prompt of ours on screen, the keyring opened) is told, each once.
TEST_F(Account, AWaitingChecksRepeatsLogOnlyWhatChanged) {
  configure();
  sign_in();
  keys_->locked = true;
  auto status = [](bool repeat) { return json::dump(cmd_get_session_status(repeat).to_json()); };
  const std::string locked = R"({"state":"unknown","reason":"keyring locked"})";
  auto lines = [] { return log::captured(); };
  auto a_minute_of_repeats = [&](const std::string& want, const char* what) {
    const auto before = lines();
    for (int poll = 0; poll < 30; ++poll) EXPECT_EQ(status(true), want) << what << ", poll " << poll;
    EXPECT_EQ(lines(), before) << what;
  };
  EXPECT_EQ(status(false), R"({"state":"unknown","reason":"keyring declined"})");
  EXPECT_EQ(log_count("Config loaded from"), 1) << "the dashboard's own check logs its load";
  EXPECT_EQ(log_count("keyring that stays locked (the unlock was declined)"), 1);
  EXPECT_EQ(status(true), locked);
  EXPECT_EQ(log_count("keyring that stays locked (the keyring is locked)"), 1) << "declined, then locked";
  a_minute_of_repeats(locked, "locked");

  // The settings edited by hand: the next repeat logs the load once.
  configure(std::nullopt, "", "de");
  EXPECT_EQ(status(true), locked);
  EXPECT_EQ(log_count("Config loaded from"), 2);
  a_minute_of_repeats(locked, "locked after the edit");

  // A prompt of ours left on screen (a dictation opened it, or its request gave up): said, not logged.
  keys_->prompt_showing = true;
  a_minute_of_repeats(R"({"state":"unknown","reason":"keyring prompt open"})", "prompt open");
  keys_->prompt_showing = false;

  // Unlocked elsewhere: the next repeat finds the account, and the log says the keyring is open.
  keys_->locked = false;
  EXPECT_TRUE(status(true).starts_with(R"({"state":"authenticated")"));
  EXPECT_EQ(log_count("The keyring that holds the session key is open again"), 1);
  EXPECT_EQ(log_count("keyring that stays locked"), 2);
  EXPECT_EQ(log_count("Config loaded from"), 2);
}

// An unlock prompt that could not be shown (the keyring's prompter did not start) is no answer of
// the user's: the status says so, the log says why, and the next check that may prompt asks again;
// once a prompt was shown and declined, the requests that ask unless declined stop asking.
TEST_F(Account, APromptThatCouldNotBeShownIsAskedAgainAtTheNextCheck) {
  configure();
  sign_in();
  keys_->locked = true;
  keys_->prompt_fails = true;
  auto status = [](bool repeat) { return json::dump(cmd_get_session_status(repeat).to_json()); };
  const std::string not_shown = R"({"state":"unknown","reason":"keyring prompt not shown"})";
  EXPECT_EQ(status(false), not_shown);
  EXPECT_EQ(keys_->prompts, 1);
  EXPECT_EQ(log_count("warning|voxlane_lib::session|The session token is sealed with a key in a keyring that stays "
                      "locked (the unlock prompt could not be shown: no display)"),
            1);
  EXPECT_EQ(log_count("declined"), 0);
  EXPECT_EQ(status(true), R"({"state":"unknown","reason":"keyring locked"})") << "a repeat asks nothing";
  EXPECT_EQ(keys_->prompts, 1);
  RecordingEventSink events;
  EXPECT_EQ(cmd_get_usage(events).error(), "err:error.keyring_locked");
  EXPECT_EQ(keys_->prompts, 2) << "not taken for a decline: a request that asks unless declined asks again";
  EXPECT_EQ(status(false), not_shown);
  EXPECT_EQ(keys_->prompts, 3);

  keys_->prompt_fails = false;  // the prompter starts now, and the user cancels it
  EXPECT_EQ(status(false), R"({"state":"unknown","reason":"keyring declined"})");
  EXPECT_EQ(keys_->prompts, 4);
  EXPECT_EQ(cmd_get_usage(events).error(), "err:error.keyring_locked");
  EXPECT_EQ(keys_->prompts, 4) << "after a decline it asks no more";
  EXPECT_TRUE(has_stored_token());
}

TEST_F(Account, UsageAnswersAndFailures) {
  RecordingEventSink events;
  auto no_token = cmd_get_usage(events);
  EXPECT_EQ(no_token.error(), "Not logged in");
  configure(std::string(""));
  sign_in();
  EXPECT_EQ(cmd_get_usage(events).error(), "No server URL configured");

  configure();
  server.set_transcript("x");
  auto usage = cmd_get_usage(events);
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (J{{"total_audio_duration_ms", 0}, {"total_requests", 0}}));

  server.script("GET", "/usage", Reply::json(503, {{"message", "busy"}}));
  EXPECT_EQ(cmd_get_usage(events).error(), "err:error.server_error|503");
  server.clear_scripts();
  server.script("GET", "/usage", Reply::text(200, "not json"));
  EXPECT_TRUE(cmd_get_usage(events).error().starts_with("error decoding response body: "));
  EXPECT_TRUE(events.events().empty());

  server.clear_scripts();
  server.script("GET", "/usage", Reply::json(401, {}));
  EXPECT_EQ(cmd_get_usage(events).error(), "err:error.session_expired");
  EXPECT_TRUE(signed_out());
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].first, "session-expired");
}

TEST(ClassifyDelete, EveryAnswerShape) {
  using K = AccountError::Kind;
  struct Case {
    long status;
    std::string body;
    AccountError want;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {200, R"({"ok":true})", AccountError::of(K::Deleted), std::nullopt},
      {200, "", AccountError::incomplete({}), "err:error.delete_incomplete"},
      {200, R"({"ok":false,"errors":["dictionary kept",5]})", AccountError::incomplete({"dictionary kept"}),
       "err:error.delete_incomplete"},
      {200, R"({"message":"done?"})", AccountError::incomplete({}), "err:error.delete_incomplete"},
      {500, R"({"message":"  busy  "})", AccountError::server_message("busy"), "busy"},
      {500, R"({"ok":false})", AccountError::incomplete({}), "err:error.delete_incomplete"},
      {500, "oops", AccountError::http_status(500), "err:error.server_error|500"},
      {401, R"({"ok":true})", AccountError::of(K::SessionExpired), "err:error.session_expired"},
      // The server's message as the page shows it: no control characters, at most 300 characters.
      {500, R"({"message":" \u001b[2Jbusy\u0000\nnow\u009b "})", AccountError::server_message("[2Jbusy\nnow"),
       "[2Jbusy\nnow"},
      {500, R"({"message":"\u0007 \u0085","ok":false})", AccountError::incomplete({}), "err:error.delete_incomplete"},
      {503, J{{"message", std::string(400, 'w')}}.dump(),
       AccountError::server_message(std::string(300, 'w') + "\u2026"), std::string(300, 'w') + "\u2026"},
  };
  for (const auto& c : cases) {
    const AccountError got = classify_delete_response(c.status, c.body);
    EXPECT_EQ(got, c.want) << c.status << " " << c.body << " -> " << got.debug();
    EXPECT_EQ(account_error_to_message(got), c.message) << c.body;
  }
  EXPECT_EQ(AccountError::server_message("a \"b\"").debug(), R"(ServerMessage("a \"b\""))");
  EXPECT_EQ(AccountError::incomplete({"x", "y"}).debug(), R"(Incomplete(["x", "y"]))");
  EXPECT_EQ(AccountError::http_status(502).debug(), "HttpStatus(502)");
}

TEST_F(Account, ConfirmedDeletionWipesTheUsersDataInOrder) {
  configure();
  sign_in();
  save_dictionary({{{"mine", true, "manual"}}});
  const auto dict = dictionary_path();
  transcript_log::append({1, "en", "m", "hello", std::nullopt, std::nullopt});
  const auto transcripts = transcript_log::transcript_file_path();
  ASSERT_TRUE(std::filesystem::exists(transcripts));
  ASSERT_TRUE(cmd_delete_account(app));
  EXPECT_FALSE(std::filesystem::exists(dict));
  EXPECT_FALSE(std::filesystem::exists(transcripts));
  EXPECT_EQ(app.calls, std::vector<std::string>{"clear-activity"});
  EXPECT_TRUE(signed_out());
  EXPECT_FALSE(server.has_token("tok-1"));
  EXPECT_EQ(log_count("info|voxlane_lib|Account deleted (server + local, email=Some(\"ann@example.com\"))"), 1);
}

TEST_F(Account, UnconfirmedDeletionChangesNothingLocally) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<Reply> reply;
    std::string error;
    const char* log;
  };
  const Case cases[] = {
      {"incomplete", std::nullopt, Reply::json(200, {{"ok", false}, {"errors", {"dictionary kept", 3}}}),
       "err:error.delete_incomplete",
       "error|voxlane_lib::auth|Account delete NOT confirmed (http 200); server errors: [dictionary kept]. Local data "
       "left untouched so the user can retry."},
      {"401", std::nullopt, Reply::json(401, {{"ok", true}}), "err:error.session_expired",
       "Account delete failed (http 401): SessionExpired"},
      {"message", std::nullopt, Reply::json(500, {{"message", " no "}}), "no",
       "Account delete failed (http 500): ServerMessage(\"no\")"},
      {"refused", testserver::TestServer::refused_url(), std::nullopt, "err:error.network",
       "Account delete request failed: "},
      {"no server", std::string(""), std::nullopt, "err:error.server_error|no_server_url", nullptr},
  };
  for (const auto& c : cases) {
    configure(c.url);
    sign_in("tok-1", "ann@example.com", c.url);
    save_dictionary({{{"mine", true, "manual"}}});
    server.clear_scripts();
    if (c.reply) server.script("DELETE", "/user/me", *c.reply);
    log::clear_captured();
    auto r = cmd_delete_account(app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(load_token()) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dictionary_path())) << c.name;
    if (c.log) {
      EXPECT_EQ(log_count(c.log), 1) << c.name;
    }
  }
  EXPECT_TRUE(app.calls.empty());
}

TEST_F(Account, DeletionWithoutEmailKeepsOtherFiles) {
  configure();
  sign_in("tok-2", "");
  write_text(data_dir() / "dictionary.toml", "[[entries]]\nterm = \"shared\"\nenabled = true\nsource = \"manual\"\n");
  ASSERT_TRUE(cmd_delete_account(app));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "dictionary.toml"));
  EXPECT_TRUE(signed_out());
  EXPECT_EQ(log_count("Account deleted (server + local, email=None)"), 1);
}

namespace {

// The files of `email`'s account: its dictionary and its transcript log, written while it is the
// stored e-mail (they follow it).
struct AccountFiles {
  std::filesystem::path dictionary, transcripts;
  bool exist() const { return std::filesystem::exists(dictionary) && std::filesystem::exists(transcripts); }
  bool gone() const { return !std::filesystem::exists(dictionary) && !std::filesystem::exists(transcripts); }
};
AccountFiles make_account_files(const std::string& email) {
  EXPECT_TRUE(save_email(email));
  EXPECT_TRUE(save_dictionary({{{email, true, "manual"}}}));
  transcript_log::append({1, "en", "m", "said by " + email, std::nullopt, std::nullopt});
  return {dictionary_path(), transcript_log::transcript_file_path()};
}

}  // namespace

// Each path that ends a session, wipes an account's files or names its e-mail after its request
// waited acts on what it read when the request was sent: a sign-in that lands while it waits keeps
// its session, its e-mail, its dictionary and its transcript log, and a deletion wipes the files of
// the account it deleted.
TEST_F(Account, APathThatWaitedEndsOnlyWhatItRead) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Reply reply;
    bool old_files_deleted;
  };
  const Case cases[] = {
      {"sign-out", "DELETE", "/session", Reply::json(200, {{"ok", true}}), false},
      {"deletion", "DELETE", "/user/me", Reply::json(200, {{"ok", true}}), true},
      {"usage answered 401", "GET", "/usage", Reply::json(401, {{"error", "expired"}}), false},
      {"e-mail refresh", "GET", "/session", Reply::json(200, {{"email", "old@example.com"}, {"logged_in", true}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure();
    delete_session();
    const AccountFiles old_files = make_account_files("old@example.com");
    const AccountFiles new_files = make_account_files("new@example.com");
    sign_in("tok-old", "old@example.com");
    server.add_token("tok-new", {"new@example.com", "team", true, J::object()});
    server.clear_requests();
    server.clear_scripts();
    Reply held = c.reply;
    held.hold = true;
    held.times = 1;
    server.script(c.method, c.path, held);
    RecordingEventSink events;
    std::expected<J, std::string> usage;
    std::expected<void, std::string> deleted;
    sign_in_while_it_waits(c.method, c.path, [&] {
      const std::string_view what = c.name;
      if (what == "sign-out") cmd_logout();
      else if (what == "deletion") deleted = cmd_delete_account(app);
      else if (what == "usage answered 401") usage = cmd_get_usage(events);
      else session_email_refresh_task(app);
    });
    EXPECT_EQ(server.requests(c.method, c.path)[0].header("Authorization"), "Bearer tok-old");
    EXPECT_EQ(load_token(), "tok-new");
    EXPECT_EQ(load_email(), "new@example.com");
    EXPECT_TRUE(new_files.exist());
    if (c.old_files_deleted) {
      EXPECT_TRUE(old_files.gone());
      EXPECT_TRUE(deleted);
      EXPECT_EQ(log_count("Account deleted (server + local, email=Some(\"old@example.com\"))"), 1);
    } else {
      EXPECT_TRUE(old_files.exist());
    }
    // The usage page shows the new account's usage, not an expired session.
    if (std::string_view(c.path) == "/usage") {
      EXPECT_TRUE(usage) << usage.error();
      EXPECT_TRUE(events.events().empty());
      const auto sent = server.requests("GET", "/usage");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-new");
    }
  }
  EXPECT_TRUE(app.calls.empty()) << "the activity list is the new account's";
}

// A read that rewrites the token file (it writes down the server of a session from before, or
// seals a token kept unsealed while the keyring was locked) marks the text it left: a 401 to that
// request ends the session, and a sign-in that lands while it waits is still kept.
TEST_F(Account, A401EndsASessionItsOwnReadRewrote) {
  enum class Rewrite { NamesServer, Seals };
  enum class Path { Usage, Check, DictionaryPull };
  struct Case {
    const char* name;
    Rewrite rewrite;
    Path path;
  };
  const Case cases[] = {
      {"usage, server written down", Rewrite::NamesServer, Path::Usage},
      {"usage, sealed", Rewrite::Seals, Path::Usage},
      {"session check, server written down", Rewrite::NamesServer, Path::Check},
      {"session check, sealed", Rewrite::Seals, Path::Check},
      {"dictionary pull, server written down", Rewrite::NamesServer, Path::DictionaryPull},
      {"dictionary pull, sealed", Rewrite::Seals, Path::DictionaryPull},
  };
  auto store_session = [&](Rewrite rewrite) {
    delete_session();
    server.add_token("tok-old", {"old@example.com", "pro", true, J::object()});
    keys_->locked = rewrite == Rewrite::Seals;
    ASSERT_TRUE(save_token("tok-old", rewrite == Rewrite::NamesServer ? "" : server.url()));
    ASSERT_TRUE(save_email("old@example.com"));
    keys_->locked = false;
  };
  auto run = [&](Path path) {
    RecordingEventSink events;
    if (path == Path::Usage) (void)cmd_get_usage(events);
    else if (path == Path::Check) (void)cmd_get_session_status(false);
    else pull_dictionary();
  };
  auto request_of = [](Path path) -> std::pair<const char*, const char*> {
    if (path == Path::Usage) return {"GET", "/usage"};
    if (path == Path::Check) return {"GET", "/session"};
    return {"GET", "/dictionary"};
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [method, path] = request_of(c.path);
    server.clear_scripts();
    server.clear_requests();
    store_session(c.rewrite);
    server.script(method, path, Reply::json(401, {{"error", "revoked"}}));
    run(c.path);
    EXPECT_TRUE(signed_out()) << "the revoked token is cleared";

    // The same with a sign-in landing while the request waits: the new session stays.
    server.clear_scripts();
    server.clear_requests();
    store_session(c.rewrite);
    server.add_token("tok-new", {"new@example.com", "team", true, J::object()});
    Reply held = Reply::json(401, {{"error", "revoked"}});
    held.hold = true;
    held.times = 1;
    server.script(method, path, held);
    sign_in_while_it_waits(method, path, [&] { run(c.path); });
    EXPECT_EQ(load_token(), "tok-new");
    EXPECT_EQ(load_email(), "new@example.com");
  }
}

// The log says what a sign-out did at the server: "revoked" only when the server answered so.
TEST_F(Account, SignOutSaysWhatHappenedAtTheServer) {
  struct Case {
    const char* name;
    std::optional<std::string> issuer;  // the test server unless given
    std::optional<Reply> reply;
    bool token;
    const char* log;
  };
  const Case cases[] = {
      {"revoked", std::nullopt, std::nullopt, true, "info|voxlane_lib::auth|Logged out (session revoked)"},
      {"refused", testserver::TestServer::refused_url(), std::nullopt, true, " was not reached ("},
      {"answered 500", std::nullopt, Reply::json(500, {}), true, " answered http 500 Internal Server Error"},
      {"no token", std::nullopt, std::nullopt, false,
       "Logged out locally; the session was not revoked at the server: no session was stored"},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_scripts();
    if (c.reply) server.script("DELETE", "/session", *c.reply);
    if (c.token) sign_in("tok-1", "ann@example.com", c.issuer);
    log::clear_captured();
    cmd_logout();
    EXPECT_TRUE(signed_out());
    EXPECT_EQ(log_count(c.log), 1);
    EXPECT_EQ(log_count("Logged out"), 1);
    EXPECT_EQ(log_count("Logged out (session revoked)"), c.reply || c.issuer || !c.token ? 0 : 1);
  }
}
