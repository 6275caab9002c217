#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/auth.h"
#include "server/http.h"
#include "../sign_in_browser.h"
#include "../stranger_listener.h"
#include "server_it.h"
#include "support/temp_dir.h"

using namespace voxlane;
using namespace voxlane::server;
using J = nlohmann::json;

class Auth : public voxlane::server::testing::ServerIt {
 protected:
  void SetUp() override {
    ServerIt::SetUp();
    clear_pending_login_for_tests();
    set_url_opener_for_tests([this](const std::string& url) {
      std::lock_guard lk(opened_mu);
      opened.push_back(url);
      return true;
    });
  }
  void TearDown() override {
    set_url_opener_for_tests(nullptr);
    clear_pending_login_for_tests();
    ServerIt::TearDown();
  }
  // Starts a sign-in and gives the nonce that went to the browser.
  std::string start() {
    auto r = cmd_login();
    EXPECT_TRUE(r) << (r ? "" : r.error());
    std::lock_guard lk(opened_mu);
    const std::string& url = opened.back();
    return url.substr(url.find("nonce=") + 6);
  }
  static std::string callback(const std::string& query) { return J::array({"voxlane://callback?" + query}).dump(); }

  std::mutex opened_mu;
  std::vector<std::string> opened;
  voxlane::server::testing::FakeApp app;
};

TEST_F(Auth, StartLoginOpensTheOriginsSignInPageWithAFreshNonce) {
  configure(server.url() + "///");
  const std::string n1 = start();
  const std::string n2 = start();
  EXPECT_EQ(opened[0], server.url() + "/auth/login?nonce=" + n1);
  EXPECT_EQ(n1.size(), 32u);
  EXPECT_EQ(n1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(log_count("info|voxlane_lib::auth|Opened login URL in browser: " + server.url() + "/auth/login"), 2);
  for (const auto& line : log::captured()) EXPECT_EQ(line.find(n1), std::string::npos) << "nonce logged: " << line;
}

TEST_F(Auth, StartLoginRefusesMissingOrUnsafeOrigins) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {{"", "server_url not configured"},
                        {"http://example.com", "server_url must be an https origin"},
                        {"javascript:alert(1)", "server_url must be an https origin"},
                        {"/", "server_url must be an https origin"}};
  for (const auto& c : cases) {
    configure(c.url);
    auto r = cmd_login();
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(verify_login_nonce("x"), NonceVerdict::NoPendingLogin);
}

// A plain-http loopback address goes to the browser only while this user holds it: another
// account listening there (on any address the host names) gets no nonce, the page says why, and the
// stored session and a sign-in already pending are as they were.
TEST_F(Auth, TheSignInPageIsNotOpenedAtAnAddressThatIsNotTheUsers) {
  sign_in("tok-kept", "kept@example.com");
  configure();
  const std::string pending = start();
  opened.clear();
  const auto stored = read_text(session_token_path());
  auto refused = [&](const std::string& url, const char* text, const std::string& log_line) {
    SCOPED_TRACE(url);
    configure(url);
    auto r = cmd_login();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(log_count("error|voxlane_lib::auth|Could not open the login URL: nothing was sent: the server address " +
                        log_line),
              1);
    EXPECT_EQ(read_text(session_token_path()), stored);
    EXPECT_EQ(load_email(), "kept@example.com");
  };
  // Nobody listens there: nobody's could be confirmed either.
  const std::string nobody = voxlane::testserver::TestServer::refused_url();
  refused(nobody, "err:error.server_listener_not_found", nobody.substr(7) + " has no listener");
  if (::getuid() == 0) {
    using voxlane::testing::StrangerListener;
    struct Case {
      const char* listen;
      bool on_own_port;  // beside the user's own server, on another address of "localhost"
      const char* host;
      const char* at;
    };
    const Case cases[] = {{"127.0.0.1", false, "127.0.0.1", "127.0.0.1"},
                          {"::1", false, "[::1]", "[::1]"},
                          {"::1", true, "localhost", "[::1]"},
                          {"0.0.0.0", false, "localhost", "127.0.0.1"}};
    for (const auto& c : cases) {
      StrangerListener stranger(c.listen, c.on_own_port ? server.port() : 0);
      ASSERT_TRUE(stranger.ok()) << c.listen;
      const std::string port = std::to_string(stranger.port());
      refused(std::string("http://") + c.host + ":" + port + "/", "err:error.server_held_by_other_account",
              std::string(c.at) + ":" + port + " is held by another account of this machine (user id 65534)");
      EXPECT_EQ(stranger.received(), "") << c.listen;
    }
  }
  // The sign-in pending before is still the one a callback completes.
  configure();
  handle_deep_link(app, callback("nonce=" + pending + "&token=tok-new&email=new%40example.com"));
  EXPECT_EQ(load_token(), "tok-new");
  if (::getuid() != 0) GTEST_SKIP() << "another account's listener needs root (the test desktop runs as root)";
}

// The browser is handed the address that was checked, as this program reads it: "localhost"
// becomes the numeric address found to be the user's (another account that takes the other one
// after the check gets nothing), and the page's address is built from the parsed parts, so a
// server_url that a browser would read as another host (refused by the settings reader) cannot
// send it there either.
TEST_F(Auth, TheBrowserIsHandedTheAddressThatWasChecked) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string server_url;
    std::string opened;  // the page's address, up to the nonce
  };
  const Case cases[] = {
      {"http://localhost:" + port, "http://127.0.0.1:" + port + "/auth/login?nonce="},
      {"http://LocalHost:" + port + "//", "http://127.0.0.1:" + port + "/auth/login?nonce="},
      {"http://evil.example\\@127.0.0.1:" + port, "http://127.0.0.1:" + port + "/auth/login?nonce="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url);
    opened.clear();
    Config cfg = Config::defaults();
    cfg.api.server_url = c.server_url;
    ASSERT_TRUE(start_login(cfg));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].substr(0, opened[0].size() - 32), c.opened);
  }
  // The backslash address from the settings file: refused when read, with a line that says why;
  // nothing goes to the host a browser would have read.
  write_text(config_path(), "[api]\nserver_url = 'http://evil.example\\@127.0.0.1:" + port + "'\n");
  EXPECT_EQ(Config::load().api.server_url, default_server_url());
  EXPECT_EQ(log_count("holds a backslash, which a browser reads as \"/\""), 1);
  if (::getuid() != 0) GTEST_SKIP() << "another account's listener needs root (the test desktop runs as root)";
  // Another account takes ::1 on the user's port after the check: the browser goes to 127.0.0.1.
  configure("http://localhost:" + port);
  opened.clear();
  const std::string nonce = start();
  voxlane::testing::StrangerListener stranger("::1", server.port());
  ASSERT_TRUE(stranger.ok());
  ASSERT_EQ(opened.size(), 1u);
  std::string page;  // as a browser that tries ::1 first would load it: at the address it was given
  if (FILE* f = ::popen(("curl -s --noproxy '*' '" + opened[0] + "'").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) page.append(buf, n);
    ::pclose(f);
  }
  EXPECT_EQ(voxlane::testing::form_field(page, "nonce"), nonce);
  EXPECT_EQ(stranger.received(), "");
}

TEST_F(Auth, NonceVerdicts) {
  configure();
  EXPECT_EQ(verify_login_nonce("abc"), NonceVerdict::NoPendingLogin);
  EXPECT_EQ(verify_login_nonce(std::nullopt), NonceVerdict::NoPendingLogin);  // no pending comes first
  const std::string first = start();
  const std::string second = start();
  std::string upper = second;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> nonce;
    NonceVerdict want;
  };
  const Case cases[] = {{std::nullopt, NonceVerdict::MissingNonce},
                        {"", NonceVerdict::MissingNonce},
                        {first, NonceVerdict::Mismatch},
                        {upper, NonceVerdict::Mismatch},
                        {second + "0", NonceVerdict::Mismatch},
                        {second, NonceVerdict::Accept},
                        {second, NonceVerdict::NoPendingLogin}};
  for (const auto& c : cases) EXPECT_EQ(verify_login_nonce(c.nonce), c.want) << c.nonce.value_or("<none>");
}

TEST_F(Auth, AcceptedCallbackStoresTheSessionAndTellsThePages) {
  configure();
  app.login_open = true;
  const std::string nonce = start();
  handle_deep_link(app, callback("nonce=" + nonce + "&token=a+b%2Bc&email=ann%40example.com&plan=pro&x=1"));
  EXPECT_EQ(load_token(), "a b+c");
  EXPECT_EQ(load_email(), "ann@example.com");
  EXPECT_EQ(app.calls, (std::vector<std::string>{"reload", "close:login", "after-login"}));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "auth-login-success");
  EXPECT_EQ(app.events[0].second, (J{{"email", "ann@example.com"}, {"plan", "pro"}}));
  EXPECT_EQ(log_count("info|voxlane_lib|Received session token via deep link: \"ann@example.com\" (plan: \"pro\")"), 1);
  EXPECT_EQ(log_count("Login window detected, closing and proceeding"), 1);
}

TEST_F(Auth, CallbackWithoutEmailFetchesItAndDefaultsThePlan) {
  configure();
  server.add_token("tok-9", {"later@example.com", "team", true, J::object()});
  const std::string nonce = start();
  handle_deep_link(app, callback("nonce=" + nonce + "&token=tok-9"));
  EXPECT_EQ(load_email(), "later@example.com");                         // from the e-mail refresh task
  EXPECT_EQ(app.calls, (std::vector<std::string>{"spawn", "reload"}));  // no sign-in window: nothing started
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].second, (J{{"email", ""}, {"plan", "free"}}));
}

TEST_F(Auth, RefusedCallbacksChangeNothing) {
  configure();
  const std::string nonce = start();
  handle_deep_link(app,
                   J::array({"voxlane://callback?nonce=wrong&token=t", "https://callback/?nonce=" + nonce + "&token=t",
                             "voxlane://other?nonce=" + nonce + "&token=t", "not a url", "voxlane://callback?token=t"})
                       .dump());
  handle_deep_link(app, R"({"not":"a list"})");
  handle_deep_link(app, "[1,2]");
  EXPECT_FALSE(load_token());
  EXPECT_TRUE(app.events.empty());
  EXPECT_EQ(log_count("Discarded voxlane://callback deep link (Mismatch) — no token saved"), 1);
  EXPECT_EQ(log_count("Discarded voxlane://callback deep link (MissingNonce) — no token saved"), 1);

  // The pending nonce survived the refusals: two callbacks of the same attempt, the first wins.
  handle_deep_link(app, J::array({"voxlane://callback?nonce=" + nonce + "&token=t1&email=a%40b.c",
                                  "voxlane://callback?nonce=" + nonce + "&token=t2&email=x%40y.z"})
                            .dump());
  EXPECT_EQ(load_token(), "t1");
  EXPECT_EQ(load_email(), "a@b.c");
  EXPECT_EQ(log_count("(NoPendingLogin)"), 1);
}

TEST_F(Auth, EmptyOrControlCharacterTokensAndEmailsAreRefusedLikeAWrongNonce) {
  configure();
  app.login_open = true;
  const std::string nonce = start();
  for (const char* token : {"", "tok%0D%0AX-Injected:%201", "tok%0A", "tok%09x", "tok%00", "tok%7F"}) {
    handle_deep_link(app, callback("nonce=" + nonce + "&token=" + token + "&email=a%40b.c"));
    EXPECT_FALSE(load_token()) << token;
    EXPECT_FALSE(load_email()) << token;
  }
  // The e-mail is stored as received and shown: a line feed, an escape sequence or a C1 control
  // would go with it.
  const char* emails[] = {"a%40b.c%0AFORGED%20line", "a%40b.c%0D", "a%09b%40c.d", "%1B%5B2Ja%40b.c",
                          "a%C2%9Bb%40c.d",          "a%7F%40b.c", "a%00%40b.c"};
  for (const char* email : emails) {
    handle_deep_link(app, callback("nonce=" + nonce + "&token=tok&email=" + email));
    EXPECT_FALSE(load_token()) << email;
    EXPECT_FALSE(load_email()) << email;
  }
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(app.calls.empty());
  EXPECT_EQ(log_count("Discarded voxlane://callback deep link (InvalidToken) — no token saved"), 6);
  EXPECT_EQ(log_count("Discarded voxlane://callback deep link (InvalidEmail) — no token saved"),
            static_cast<int>(std::size(emails)));
  // The attempt is still open for the real callback, whose address may hold any other character.
  handle_deep_link(app, callback("nonce=" + nonce + "&token=tok-ok&email=J%C3%BCrgen%2Btag%2F..%40b%C3%BCro.example"));
  EXPECT_EQ(load_token(), "tok-ok");
  EXPECT_EQ(load_email(), "Jürgen+tag/..@büro.example");
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].second, (J{{"email", "Jürgen+tag/..@büro.example"}, {"plan", "free"}}));
}

// Outside text in log lines is escaped: a plan cannot forge a line of its own.
TEST_F(Auth, TheCallbacksPlanIsLoggedEscaped) {
  configure();
  const std::string nonce = start();
  handle_deep_link(app, callback("nonce=" + nonce + "&token=t&email=a%40b.c&plan=pro%0AFORGED%20line%0D"));
  for (const auto& line : log::captured()) EXPECT_EQ(line.find("\nFORGED"), std::string::npos) << line;
  EXPECT_EQ(log_count("Received session token via deep link: \"a@b.c\" (plan: \"pro\\nFORGED line\\r\")"), 1);
}

TEST_F(Auth, CallbackWithoutTokenUsesTheNonceUp) {
  configure();
  const std::string nonce = start();
  handle_deep_link(app, callback("nonce=" + nonce + "&email=a%40b.c"));
  EXPECT_FALSE(load_token());
  EXPECT_FALSE(load_email());
  EXPECT_TRUE(app.events.empty());
  EXPECT_EQ(verify_login_nonce(nonce), NonceVerdict::NoPendingLogin);
}

TEST_F(Auth, FailedTokenSaveStoresNoEmailAndStartsNothing) {
  configure();
  app.login_open = true;
  const std::string nonce = start();
  std::filesystem::remove_all(data_dir());
  write_text(data_dir(), "a file where the data folder should be");
  handle_deep_link(app, callback("nonce=" + nonce + "&token=t&email=a%40b.c"));
  std::filesystem::remove(data_dir());
  EXPECT_FALSE(load_email());
  EXPECT_TRUE(app.calls.empty());
  EXPECT_TRUE(app.events.empty());
  EXPECT_EQ(log_count("error|voxlane_lib|Failed to save token: Failed to save token: "), 1);
}

TEST_F(Auth, TheTestServersSignInPageSendsThePressedButtonToTheCallback) {
  configure();
  server.set_login_account({"new@example.com", "free", true, J::object()});
  const std::string nonce = start();
  HttpRequest r;
  r.url = opened.back();
  auto page = send(r);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(voxlane::testing::form_field(page->body, "nonce"), nonce);
  // The button: the page's form, as the browser sends it.
  HttpRequest press;
  press.method = "POST";
  press.url = server.url() + "/auth/login";
  press.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", server.url()}};
  using voxlane::testing::form_field;
  press.body = "nonce=" + form_field(page->body, "nonce") + "&form_key=" + form_field(page->body, "form_key");
  auto pressed = send(press);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->status, 200);
  EXPECT_NE(pressed->body.find("Signed in as <b>new@example.com</b>"), std::string::npos) << pressed->body;
  const std::string location = voxlane::testing::hand_over_link(pressed->body);
  EXPECT_TRUE(location.starts_with("voxlane://callback?nonce=" + nonce + "&token=")) << location;
  handle_deep_link(app, J::array({location}).dump());
  const auto token = load_token();
  ASSERT_TRUE(token);
  EXPECT_TRUE(server.has_token(*token));
  EXPECT_EQ(load_email(), "new@example.com");
}

// The system's opener (a stand-in xdg-open that writes down its parent and where its output goes
// while it keeps running, as xdg-open may while the browser runs): not our child, and what it
// prints is not ours.
TEST_F(Auth, TheSystemOpenerIsNotOurChildAndWritesNothingIntoOurOutput) {
  set_url_opener_for_tests(nullptr);
  voxlane::testing::TempDir dir("opener");
  std::filesystem::create_directories(dir / "bin");
  const std::filesystem::path out = dir / "started";
  {
    std::ofstream script(dir / "bin" / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" \"$(cut -d' ' -f4 /proc/$$/stat)\" \"$(readlink /proc/$$/fd/1)\" "
              "\"$(readlink /proc/$$/fd/2)\" > "
           << out.string() << ".part && mv " << out.string() << ".part " << out.string() << "\nsleep 1\n";
  }
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  auto opened_now = open_url_with_system("https://example.invalid/auth/login?nonce=1");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(opened_now) << opened_now.error();
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string url, parent, output, errors;
  std::getline(in, url);
  std::getline(in, parent);
  std::getline(in, output);
  std::getline(in, errors);
  EXPECT_EQ(url, "https://example.invalid/auth/login?nonce=1");
  EXPECT_FALSE(parent.empty());
  EXPECT_NE(parent, std::to_string(::getpid()));
  EXPECT_EQ(output, "/dev/null");
  EXPECT_EQ(errors, "/dev/null");
}

// No browser takes the sign-in page (an opener that ends with a failure: no default browser, a
// broken one; or no opener on PATH at all): the sign-in window gets the address to open by hand and
// why, the log says so without the nonce and without claiming the browser opened, and the sign-in
// stays pending, so the page opened by hand completes it.
TEST_F(Auth, WhenNoBrowserTakesTheSignInPageTheWindowGetsItsAddress) {
  set_url_opener_for_tests(nullptr);
  configure();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  struct Case {
    const char* name;
    const char* opener;  // the stand-in xdg-open's body, or nullptr for none on PATH
    const char* reason;
  };
  const Case cases[] = {
      {"an opener that fails", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 4\n",
       "xdg-open ended with exit status 4"},
      {"no opener", nullptr, "xdg-open was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxlane::testing::TempDir dir("opener");
    std::filesystem::create_directories(dir / "bin");
    if (c.opener) {
      std::ofstream(dir / "bin" / "xdg-open") << c.opener;
      std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    }
    log::clear_captured();
    ::setenv("PATH", (dir / "bin").string().c_str(), 1);  // nothing else: the system's xdg-open is not found
    auto r = cmd_login();
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r) << "reported as opened";
    const std::string& address = (*r)->address;
    const std::string prefix = server.url() + "/auth/login?nonce=";
    ASSERT_TRUE(address.starts_with(prefix)) << address;
    const std::string nonce = address.substr(prefix.size());
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ((*r)->reason, c.reason);
    EXPECT_EQ(log_count("Opened login URL"), 0);
    EXPECT_EQ(log_count("error|voxlane_lib::auth|Could not open the login URL " + server.url() + "/auth/login in a "
                        "browser: " + c.reason),
              1);
    for (const auto& line : log::captured()) EXPECT_EQ(line.find(nonce), std::string::npos) << "nonce logged: " << line;
    // Opened by hand: the page's callback completes the sign-in.
    handle_deep_link(app, callback("nonce=" + nonce + "&token=tok-by-hand&email=hand%40example.com"));
    EXPECT_EQ(load_email(), "hand@example.com");
  }
}
