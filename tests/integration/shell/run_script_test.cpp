// scripts/run as a new user meets it, on an account with no settings yet: the start-up part of the
// script (the set-up and build steps are skipped: it starts the programs of this build tree) brings
// up the loopback test server and voxlane, a second run keeps the first run's sign-in, a port that
// another program took is left to it, and after setup the autostart entry starts both at the next
// sign-in. And the build step builds only what the script runs.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "../app/exe_harness.h"
#include "../sign_in_browser.h"
#include "../stranger_listener.h"
#include "shell/url_handler.h"
#include "store/config.h"
#include "support/temp_dir.h"
#include "test_server/proxy.h"
#include "test_server/test_server.h"

namespace voxlane::testing {
namespace {

const std::string kScript = std::string(VOXLANE_SOURCE_DIR) + "/scripts/run";

// A user account of its own: HOME below a temporary folder and no XDG folder variables, so the
// script and the program take the defaults below HOME, as on a fresh account.
class FreshAccount {
 public:
  FreshAccount() { fs::create_directories(home()); }
  fs::path home() const { return env_.base / "home"; }
  fs::path runtime() const { return env_.base / "runtime"; }
  fs::path config_file() const { return home() / ".config/voxlane/config.toml"; }
  fs::path server_data() const { return home() / ".local/share/voxlane-test-server"; }

  std::unique_ptr<Proc> run(int n, std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> vars{{"HOME", home().string()},
                                            {"XDG_RUNTIME_DIR", runtime().string()},
                                            {"VOXLANE_RUN_BUILD_DIR", VOXLANE_BUILD_DIR},
                                            {"LANGUAGE", "en"}};
    for (auto& [k, v] : extra) vars[k] = v;
    return std::make_unique<Proc>(
        "/usr/bin/env",
        std::vector<std::string>{"-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", "-u",
                                 "XDG_CURRENT_DESKTOP", "bash", kScript},
        vars, out(n), err(n));
  }
  fs::path out(int n) const { return env_.base / ("out" + std::to_string(n)); }
  fs::path err(int n) const { return env_.base / ("err" + std::to_string(n)); }
  fs::path base() const { return env_.base; }

 private:
  ExeEnv env_;
};

// The server address the script reports having started, or empty.
std::string started_server(const Proc& p) {
  const std::string marker = "run: started the loopback test server at ";
  const std::string out = p.out();
  const auto at = out.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size();
  return out.substr(begin, out.find(' ', begin) - begin);
}

std::string http_code(const std::string& url, const std::string& header = "") {
  return command_output("curl -s -o /dev/null --max-time 5 -w '%{http_code}' " +
                        (header.empty() ? std::string() : "-H '" + header + "' ") + "'" + url + "'");
}

// The loopback test server's process, from the pid file the script keeps, while it runs.
std::optional<pid_t> server_process(const FreshAccount& account) {
  const std::string text = slurp(account.server_data() / "server.pid");
  if (text.empty()) return std::nullopt;
  const pid_t pid = std::stoi(text);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.filename() != "voxlane-test-server") return std::nullopt;
  return pid;
}

// Until the program shows `line` (its sign-in window by default); false at once when the script
// ends first.
bool started(Proc& p, const std::string& line = "Login window opened.") {
  std::optional<int> ended;
  wait_until([&] { return p.logged(line) || (ended = p.wait_exit(0)).has_value(); }, 60000);
  if (ended) ADD_FAILURE() << "scripts/run ended with " << *ended << "\n" << p.out() << p.err();
  return !ended && p.logged(line);
}

// Quits the program; the server ends with it.
void stop(Proc& p, const FreshAccount& account, const std::string& server) {
  const auto pid = server_process(account);
  EXPECT_TRUE(pid) << "the script's server runs until the program ends";
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_TRUE(wait_until([&] { return !server_process(account); })) << "the server process is left";
  EXPECT_TRUE(wait_until([&] { return http_code(server + "/session") == "000"; })) << server;
}

TEST(RunScript, OnAFreshAccountItStartsTheServerAndTheProgram) {
  FreshAccount account;
  auto p = account.run(1);
  ASSERT_TRUE(started(*p)) << p->out() << p->err();
  const std::string server = started_server(*p);
  ASSERT_TRUE(server.starts_with("http://127.0.0.1:")) << p->out();
  EXPECT_NE(slurp(account.config_file()).find("server_url = \"" + server + "\"\n"), std::string::npos);
  EXPECT_EQ(http_code(server + "/session"), "401") << "the server answers";
  // The server a user runs every day has no control routes: nobody on this machine can read the
  // user's requests or script what dictation pastes.
  EXPECT_EQ(http_code(server + "/__test/requests"), "404");
  EXPECT_EQ(http_code(server + "/__test/requests", "X-Test-Control: "), "404");
  // The program made itself the handler of its links: nothing of the script's does that any more.
  const std::string entry = slurp(account.home() / ".local/share/applications/voxlane-url-handler.desktop");
  // A program whose path cannot stand in an Exec line (a checkout under a path with a blank) is
  // reached through its link.
  const std::string program = std::string(VOXLANE_BUILD_DIR) + "/voxlane";
  const std::string exec = shell::plain_exec_path(program)
                               ? program
                               : (account.home() / ".local/share/voxlane/link-handler").string();
  EXPECT_NE(entry.find("\nExec=" + exec + " %u\n"), std::string::npos) << entry;
  stop(*p, account, server);
}

// The session token the sign-in page issues when its button is pressed, from its callback link.
std::string issued_token(const std::string& server, const fs::path& dir) {
  const fs::path browser = dir / "press-sign-in";
  if (!write_sign_in_browser(browser, "printf '%s' \"$link\"\n")) return {};
  const std::string callback = command_output(shell_quoted(browser.string()) + " '" + server + "/auth/login?nonce=n1'");
  fs::remove(browser);
  const auto at = callback.find("&token=");
  if (at == std::string::npos) return {};
  return callback.substr(at + 7, callback.find('&', at + 7) - at - 7);
}

// The copies of the settings file the script kept before it replaced an address the user set.
std::vector<fs::path> kept_settings(const FreshAccount& account) {
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(account.config_file().parent_path()))
    if (e.path().filename().string().starts_with("config.toml.replaced-")) kept.push_back(e.path());
  return kept;
}

TEST(RunScript, ARestartComesBackOnTheSameAddressAndAPortTakenMeanwhileIsLeftToItsHolder) {
  FreshAccount account;
  auto first = account.run(1);
  ASSERT_TRUE(started(*first)) << first->out() << first->err();
  const std::string server = started_server(*first);
  ASSERT_FALSE(server.empty()) << first->out();
  const std::string token = issued_token(server, account.base());
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(http_code(server + "/session", "Authorization: Bearer " + token), "200");
  stop(*first, account, server);

  auto second = account.run(2);
  ASSERT_TRUE(started(*second)) << second->out() << second->err();
  EXPECT_EQ(started_server(*second), server) << second->out();
  EXPECT_NE(slurp(account.config_file()).find("server_url = \"" + server + "\"\n"), std::string::npos);
  EXPECT_EQ(http_code(server + "/session", "Authorization: Bearer " + token), "200")
      << "the token issued before the restart is still valid";
  EXPECT_EQ(http_code(server + "/session", "Authorization: Bearer tok-unknown"), "401");
  // The kept accounts are the user's alone.
  EXPECT_EQ(fs::status(account.server_data()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(account.server_data() / "accounts.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  stop(*second, account, server);

  // Another program answers HTTP on the port meanwhile: it is not taken for the test server, and
  // neither the script nor the program sends it anything.
  const int port = std::stoi(server.substr(server.rfind(':') + 1));
  testserver::TestServer other({port, account.base() / "other", {}});
  ASSERT_EQ(other.port(), port);
  auto third = account.run(3);
  ASSERT_TRUE(started(*third)) << third->out() << third->err();
  const std::string moved = started_server(*third);
  ASSERT_TRUE(moved.starts_with("http://127.0.0.1:")) << third->out();
  EXPECT_NE(moved, server);
  EXPECT_NE(third->out().find("run: port " + std::to_string(port) +
                              " cannot be bound (Address already in use); the loopback test server listens at " +
                              moved + " instead"),
            std::string::npos)
      << third->out();
  EXPECT_NE(slurp(account.config_file()).find("server_url = \"" + moved + "\"\n"), std::string::npos);
  // The file changed: it is kept as it was, though the address was the test server's own.
  const auto kept = kept_settings(account);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(slurp(kept[0]).find("server_url = \"" + server + "\"\n"), std::string::npos);
  EXPECT_NE(third->out().find("run: the settings file now points at the loopback test server; the file as it was is "
                              "kept in " + kept[0].string()),
            std::string::npos)
      << third->out();
  EXPECT_EQ(http_code(moved + "/session", "Authorization: Bearer " + token), "200") << "the same accounts";
  EXPECT_TRUE(other.requests().empty());
  stop(*third, account, moved);
}

// Settings that point at a loopback port the test server's data folder has no record of: a server
// of the user's own there is used as it is (the script's probe goes to it directly, never through
// the user's proxy), one of another account gets nothing (not even the script's probe) and the test
// server moves to another port, as for a port taken meanwhile.
TEST(RunScript, OnlyTheUsersOwnListenerIsTakenForTheirServer) {
  // The address as the test server gives it, and its host's name in capitals: the same host.
  for (const bool capitals : {false, true}) {
    FreshAccount account;
    testserver::TestServer own({0, account.base() / "own", {}});
    testserver::DroppingProxy proxy;
    const std::string url = capitals ? "http://LOCALHOST:" + std::to_string(own.port()) : own.url();
    SCOPED_TRACE(url);
    fs::create_directories(account.config_file().parent_path());
    std::ofstream(account.config_file()) << "[api]\nserver_url = \"" << url << "\"\n";
    auto p = account.run(1, {{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}});
    ASSERT_TRUE(started(*p)) << p->out() << p->err();
    EXPECT_NE(p->out().find("run: using the server at " + url + "\n"), std::string::npos) << p->out();
    EXPECT_EQ(started_server(*p), "");
    EXPECT_FALSE(own.requests().empty()) << "the script's probe reached the user's own server";
    EXPECT_TRUE(proxy.request_lines().empty()) << "nothing went through the proxy";
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
  }
  if (::getuid() != 0) GTEST_SKIP() << "taking another user id needs root (the test desktop runs as root)";
  FreshAccount account;
  StrangerListener stranger;
  ASSERT_TRUE(stranger.ok());
  const std::string taken = "http://127.0.0.1:" + std::to_string(stranger.port());
  const std::string settings = "[api]\nserver_url = \"" + taken + "\"\n";
  fs::create_directories(account.config_file().parent_path());
  std::ofstream(account.config_file()) << settings;
  auto p = account.run(2);
  ASSERT_TRUE(started(*p)) << p->out() << p->err();
  const std::string moved = started_server(*p);
  ASSERT_TRUE(moved.starts_with("http://127.0.0.1:")) << p->out();
  EXPECT_NE(moved, taken);
  EXPECT_NE(p->out().find("run: port " + std::to_string(stranger.port()) + " cannot be bound (Address already in use)"),
            std::string::npos)
      << p->out();
  EXPECT_NE(slurp(account.config_file()).find("server_url = \"" + moved + "\"\n"), std::string::npos);
  // The address the user set is kept, and the script says where.
  const auto kept = kept_settings(account);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), settings);
  EXPECT_NE(p->out().find("run: server_url was " + taken + ", where no server of this account answers; it now "
                          "points at the loopback test server, and the settings file as it was is kept in " +
                          kept[0].string()),
            std::string::npos)
      << p->out();
  EXPECT_EQ(stranger.received(), "");
  stop(*p, account, moved);
}

// A build tree whose program only says it started, beside the real loopback test server and the
// real steps of the script: what the script decides, without the desktop. `before_write` (bash
// lines) runs before the step that writes the settings file, in the step's own process.
std::map<std::string, std::string> stub_build(const FreshAccount& account, const std::string& before_write = "") {
  const fs::path dir = account.base() / "stub-build";
  fs::create_directories(dir / "tools/test_server");
  fs::create_directories(dir / "tools/run_steps");
  std::ofstream(dir / "voxlane") << "#!/bin/sh\necho 'voxlane started'\n";
  fs::permissions(dir / "voxlane", fs::perms::owner_all);
  fs::create_symlink(fs::path(VOXLANE_BUILD_DIR) / "tools/test_server/voxlane-test-server",
                     dir / "tools/test_server/voxlane-test-server");
  const fs::path steps = fs::path(VOXLANE_BUILD_DIR) / "tools/run_steps/voxlane-run-steps";
  if (before_write.empty()) {
    fs::create_symlink(steps, dir / "tools/run_steps/voxlane-run-steps");
  } else {
    std::ofstream(dir / "tools/run_steps/voxlane-run-steps")
        << "#!/bin/bash\ncase \" $* \" in *\" point-settings-at \"*\" --keep-as \"*)\n"
        << before_write << "\n;;\nesac\nexec '" << steps.string() << "' \"$@\"\n";
    fs::permissions(dir / "tools/run_steps/voxlane-run-steps", fs::perms::owner_all);
  }
  return {{"VOXLANE_RUN_BUILD_DIR", dir.string()}};
}

// The user's own server on 127.0.0.1 and another account on the same port at an address that a
// connection to the settings' address never reaches: the settings stay, and the other account
// gets nothing. "localhost" may be ::1, so another account there has the script move to the
// loopback test server, keeping the settings as they were.
TEST(RunScriptSettings, AnotherAccountOnAnotherAddressOfThePortLeavesTheUsersServerInPlace) {
  if (::getuid() != 0) GTEST_SKIP() << "taking another user id needs root (scripts/test, run as root, runs it so)";
  struct Case {
    const char* listen;
    bool v6only;
    const char* host;
    bool kept;
  };
  const Case cases[] = {{"::1", true, "127.0.0.1", true},
                        {"127.0.0.2", false, "127.0.0.1", true},
                        {"::", true, "127.0.0.1", true},
                        {"::1", true, "localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " beside the user's server, settings naming " + c.host);
    FreshAccount account;
    testserver::TestServer own({0, account.base() / "own", {}});
    StrangerListener stranger(c.listen, own.port(), {.v6only = c.v6only});
    ASSERT_TRUE(stranger.ok());
    const std::string url = std::string("http://") + c.host + ":" + std::to_string(own.port());
    const std::string settings = "[api]\nserver_url = \"" + url + "\"\n\n[behavior]\nlanguage = \"de\"\n";
    fs::create_directories(account.config_file().parent_path());
    std::ofstream(account.config_file()) << settings;
    auto p = account.run(1, stub_build(account));
    ASSERT_EQ(p->wait_exit(), 0) << p->out() << p->err();
    EXPECT_NE(p->out().find("voxlane started"), std::string::npos) << p->out();
    if (c.kept) {
      EXPECT_NE(p->out().find("run: using the server at " + url + "\n"), std::string::npos) << p->out();
      EXPECT_EQ(slurp(account.config_file()), settings);
      EXPECT_TRUE(kept_settings(account).empty());
    } else {
      const std::string moved = started_server(*p);
      ASSERT_TRUE(moved.starts_with("http://127.0.0.1:")) << p->out();
      EXPECT_EQ(slurp(account.config_file()),
                "[api]\nserver_url = \"" + moved + "\"\n\n[behavior]\nlanguage = \"de\"\n");
      const auto kept = kept_settings(account);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(slurp(kept[0]), settings);
      EXPECT_NE(p->out().find("kept in " + kept[0].string()), std::string::npos) << p->out();
    }
    EXPECT_EQ(stranger.received(), "");
  }
}

// A loopback port where nothing listens now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The settings in every TOML spelling voxlane reads, through a link, with CRLF line ends and
// comments: afterwards the file is byte for byte as it was, or voxlane's own reader finds the
// loopback test server's address in it and everything else as it was; an address the user set is
// kept in a copy first, and the script says so. What voxlane cannot read is left as it is.
TEST(RunScriptSettings, EverySpellingVoxlaneReadsIsPointedAtTheServerAndNothingElseChanges) {
  struct Case {
    const char* what;
    std::string text;  // "{U}" stands for the address the user set
    bool user_address;
    bool readable = true;
    bool link = false;
    bool open_modes = false;  // the file 644 and its folder 755: both made private, and said so
  };
  const std::vector<Case> cases = {
      {"[ api ]", "[ api ]\nserver_url = \"{U}\"\n", true, true, false, true},
      {"a quoted key", "[api]\n\"server_url\" = '{U}'\n\n[behavior]\nlanguage = \"de\"\n", true},
      {"a dotted key", "api.server_url = \"{U}\"\n\n[behavior]\nlanguage = \"de\"\n", true},
      {"an inline table", "api = { server_url = \"{U}\", model = \"mai-transcribe-2\" }\n", true},
      {"a quoted table name", "[\"api\"]\nserver_url = \"{U}\"\n", true},
      {"CRLF and comments",
       "# mine\r\n[api] # the server\r\nserver_url = \"{U}\" # set by hand\r\n\r\n[behavior]\r\nlanguage = \"fr\"\r\n",
       true},
      {"a link", "[ api ]\nserver_url = \"{U}\"\n", true, true, true},
      {"no address, no [api]", "[behavior]\nlanguage = \"de\"\n", false},
      {"no address, a dotted key", "api.model = \"mai-transcribe-2\"\n", false},
      {"an address of the wrong type", "[api]\nserver_url = 5\n", false, false},
      {"a table given twice", "[ api ]\nserver_url = \"{U}\"\n[api]\nmodel = \"m\"\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAccount account;
    const std::string user_url = "http://localhost:" + std::to_string(free_port());
    std::string text = c.text;
    if (const auto at = text.find("{U}"); at != std::string::npos) text.replace(at, 3, user_url);
    fs::create_directories(account.config_file().parent_path());
    const fs::path target = c.link ? account.base() / "elsewhere/settings.toml" : account.config_file();
    write_text(target, text);
    if (c.link) fs::create_symlink(target, account.config_file());
    const fs::path folder = account.config_file().parent_path();
    // As voxlane makes them (700 and 600), or open to others.
    const auto others = c.open_modes ? fs::perms::group_read | fs::perms::others_read : fs::perms::none;
    fs::permissions(folder, fs::perms::owner_all | others | (c.open_modes ? fs::perms::group_exec | fs::perms::others_exec
                                                                           : fs::perms::none));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | others);
    auto p = account.run(1, stub_build(account));
    ASSERT_EQ(p->wait_exit(), 0) << p->out() << p->err();
    EXPECT_NE(p->out().find("voxlane started"), std::string::npos) << p->out();
    const std::string after = slurp(account.config_file());
    const std::string server = started_server(*p);
    if (!c.readable) {
      EXPECT_EQ(after, text);
      EXPECT_NE(p->out().find("run: voxlane cannot read the settings file " + account.config_file().string()),
                std::string::npos)
          << p->out();
      EXPECT_EQ(server, "") << p->out();
      EXPECT_TRUE(kept_settings(account).empty());
      continue;
    }
    ASSERT_TRUE(server.starts_with("http://127.0.0.1:")) << p->out() << p->err();
    const auto before_read = Config::parse(text);
    const auto after_read = Config::parse(after);
    ASSERT_TRUE(before_read && after_read) << after;
    EXPECT_EQ(after_read->api.server_url, server) << after;
    Config rest = *after_read;
    rest.api.server_url = before_read->api.server_url;
    EXPECT_EQ(rest, *before_read) << "nothing else changed: " << after;
    EXPECT_EQ(after.find("# set by hand") != std::string::npos, text.find("# set by hand") != std::string::npos);
    // The file as it was is kept whenever it changes, also when only the address was added.
    const auto kept = kept_settings(account);
    ASSERT_EQ(kept.size(), 1u) << p->out();
    EXPECT_EQ(slurp(kept[0]), text);
    EXPECT_NE(p->out().find(c.user_address ? "run: server_url was " + user_url +
                                                 ", where no server of this account answers; it now points at the "
                                                 "loopback test server, and the settings file as it was is kept in " +
                                                 kept[0].string()
                                           : "run: the settings file now points at the loopback test server; the "
                                             "file as it was is kept in " +
                                                 kept[0].string()),
              std::string::npos)
        << p->out();
    EXPECT_EQ(p->out().find("run: the folder " + folder.string() + " was mode 755; it is now 700") !=
                  std::string::npos,
              c.open_modes)
        << p->out();
    EXPECT_EQ(p->out().find("run: the settings file " + account.config_file().string() +
                            " was mode 644; it is now 600") != std::string::npos,
              c.open_modes)
        << p->out();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    if (c.link) {
      EXPECT_EQ(fs::symlink_status(account.config_file()).type(), fs::file_type::regular);
      EXPECT_EQ(slurp(target), text) << "what the link pointed to is left as it was";
      EXPECT_NE(p->out().find("run: " + account.config_file().string() + " was a link to " + target.string() +
                              "; voxlane keeps its settings in a file of its own, so the link is replaced"),
                std::string::npos)
          << p->out();
    }
  }
}

// Settings the script cannot read are left as they are. A file far past what voxlane reads (a
// sparse 64 GiB one) ends the script at once, before anything starts, with a message that says what
// to do; a FIFO in the file's place is neither read nor replaced, and voxlane starts on its defaults.
TEST(RunScriptSettings, SettingsItCannotReadAreLeftAsTheyAre) {
  {
    FreshAccount account;
    fs::create_directories(account.config_file().parent_path());
    ASSERT_EQ(::mkfifo(account.config_file().c_str(), 0600), 0);
    auto p = account.run(1, stub_build(account));
    ASSERT_EQ(p->wait_exit(), 0) << p->out() << p->err();
    EXPECT_NE(p->out().find("run: " + account.config_file().string() + " is not a regular file; it is left as it is"),
              std::string::npos)
        << p->out();
    EXPECT_NE(p->out().find("voxlane started"), std::string::npos);
    EXPECT_EQ(fs::symlink_status(account.config_file()).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(account.server_data()));
  }
  FreshAccount account;
  fs::create_directories(account.config_file().parent_path());
  std::ofstream(account.config_file()) << "[api]\n";
  const std::uintmax_t huge = std::uintmax_t{64} << 30;
  fs::resize_file(account.config_file(), huge);
  auto p = account.run(1, stub_build(account));
  ASSERT_EQ(p->wait_exit(), 1) << p->out() << p->err();
  EXPECT_NE(p->err().find("run: the settings file " + account.config_file().string() + " is " + std::to_string(huge) +
                          " bytes, more than the 4194304 that voxlane reads; it is left as it is: move it aside"),
            std::string::npos)
      << p->err();
  EXPECT_EQ(p->out().find("voxlane started"), std::string::npos);
  EXPECT_EQ(fs::file_size(account.config_file()), huge);
  EXPECT_FALSE(fs::exists(account.server_data()));
}

// Whatever stops the script from pointing the settings at the loopback test server, nothing of the
// user's is lost: a file whose result would be past what voxlane reads is not written, a save made
// between the script's read and its write is not written over, and a copy that cannot be written
// (a full disk, played by a file size limit on the step that writes) leaves no part of itself and
// no word that the settings point anywhere new.
TEST(RunScriptSettings, NothingOfTheUsersIsLostWhenTheFileCannotBeChanged) {
  const std::size_t limit = std::size_t{4} << 20;
  std::string near_limit = "[behavior]\nlanguage = \"de\"\n# ";
  near_limit += std::string(limit - 8 - near_limit.size() - 1, 'x') + "\n";
  // Where nothing listens: the test server takes the port, at 127.0.0.1, so the address changes.
  const std::string user_url = "http://localhost:" + std::to_string(free_port());
  const std::string saved = "[api]\nserver_url = \"https://mine.example\"\n";
  struct Case {
    const char* what;
    std::string text;
    std::string before_write;  // bash lines run just before the write (see stub_build)
    std::string after;         // the file afterwards
    std::string says;          // on standard error
  };
  const std::vector<Case> cases = {
      {"a few bytes under the limit", near_limit, "", near_limit, "more than the 4194304 that voxlane reads"},
      {"the address saved meanwhile", "[api]\nserver_url = \"" + user_url + "\"\n",
       "printf '%s' '" + saved + "' >\"$HOME/.config/voxlane/config.toml\"", saved,
       "changed since this script read it (it changed since it was read: it now names server_url "
       "https://mine.example)"},
      {"a full disk", "[api]\nserver_url = \"" + user_url + "\"\n# " + std::string(8000, 'y') + "\n",
       "trap '' XFSZ; ulimit -f 4", "", "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAccount account;
    fs::create_directories(account.config_file().parent_path());
    write_text(account.config_file(), c.text);
    auto p = account.run(1, stub_build(account, c.before_write));
    ASSERT_EQ(p->wait_exit(), 1) << p->out() << p->err();
    EXPECT_EQ(slurp(account.config_file()), c.after.empty() ? c.text : c.after);
    EXPECT_TRUE(kept_settings(account).empty()) << "no copy, and no part of one, is left";
    for (const auto& e : fs::directory_iterator(account.config_file().parent_path()))
      EXPECT_EQ(e.path().filename(), "config.toml") << "nothing else is left beside it";
    EXPECT_NE(p->err().find(c.says), std::string::npos) << p->err();
    EXPECT_EQ(p->out().find("now points at"), std::string::npos) << p->out();
    EXPECT_EQ(p->out().find("voxlane started"), std::string::npos) << p->out();
  }
}

// The Exec line of a desktop entry as the session runs it: the key's string escapes undone, then
// split as a shell would.
std::vector<std::string> exec_argv(const fs::path& entry) {
  std::vector<std::string> argv;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** parts = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &parts, nullptr))
      for (gchar** p = parts; *p; ++p) argv.emplace_back(*p);
    g_strfreev(parts);
    g_free(exec);
  }
  g_key_file_free(kf);
  return argv;
}

TEST(RunScript, AfterSetupTheNextSignInStartsTheServerWithTheProgramAndDictationWorks) {
  FreshAccount account;
  // The browser: presses the sign-in page's button and hands the callback link to voxlane as the
  // desktop's link handler would (a second start).
  const fs::path bin = account.base() / "bin";
  const fs::path asked = account.base() / "browser-asked";
  fs::create_directories(bin);
  ASSERT_TRUE(write_sign_in_browser(bin / "xdg-open", "touch " + shell_quoted(asked.string()) +
                                                           "\nexec '" VOXLANE_BUILD_DIR "/voxlane' \"$link\"\n"));
  const fs::path speech = account.base() / "speech.wav";
  ASSERT_EQ(std::system(("flite -voice slt -t 'the quick brown fox jumps over the lazy dog' -o " +
                         shell_quoted(speech.string()))
                            .c_str()),
            0);
  ASSERT_TRUE(reset_test_audio());
  Keys keys;
  ASSERT_TRUE(keys.ok());

  // scripts/run on a fresh account: sign in, and the setup wizard's key trial finishes setup,
  // which switches launch at sign-in on.
  auto first = account.run(1, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(started(*first)) << first->out() << first->err();
  const std::string server = started_server(*first);
  ASSERT_FALSE(server.empty()) << first->out();
  ASSERT_TRUE(press_sign_in_until(keys, [&] { return fs::exists(asked); })) << first->err();
  ASSERT_TRUE(first->wait_logged("Received session token via deep link")) << first->err();
  ASSERT_TRUE(first->wait_logged("Key trial monitor started for onboarding (key=right-alt")) << first->err();
  ASSERT_TRUE(first->wait_logged("Auto-finish armed")) << first->err();
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(first->wait_logged("Trial passed while armed: finishing setup")) << first->err();
  ASSERT_TRUE(first->wait_logged("voxlane started.")) << first->err();
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(account.home() / ".config/autostart")) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  const std::vector<std::string> exec = exec_argv(entries[0]);
  ASSERT_FALSE(exec.empty()) << slurp(entries[0]);
  stop(*first, account, server);

  // A new sign-in session: the autostart entry's Exec line with the session's own environment,
  // nothing of scripts/run's.
  std::vector<std::string> args{"-i"};
  for (const char* var : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "NO_AT_BRIDGE", "ASAN_OPTIONS",
                           "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(var)) args.push_back(std::string(var) + "=" + v);
  for (const std::string& var : {"HOME=" + account.home().string(), "XDG_RUNTIME_DIR=" + account.runtime().string(),
                                 std::string("PATH=/usr/local/bin:/usr/bin:/bin"), std::string("LANGUAGE=en")})
    args.push_back(var);
  args.insert(args.end(), exec.begin(), exec.end());
  Proc session("/usr/bin/env", args, {}, account.out(2), account.err(2));
  ASSERT_TRUE(started(session, "Key monitor active. Press activation key to record.")) << session.out() << session.err();
  EXPECT_EQ(started_server(session), server) << "the same server, on the same address: " << session.out();
  EXPECT_FALSE(session.logged("Login window opened.")) << "still signed in";

  // A dictation reaches that server.
  keys.press(XK_Alt_R);
  ASSERT_TRUE(session.wait_logged("Recording started (PushToTalk)")) << session.err();
  ASSERT_EQ(std::system(("paplay -d micfeed " + shell_quoted(speech.string())).c_str()), 0);
  keys.release(XK_Alt_R);
  ASSERT_TRUE(session.wait_logged("Transcribed: ")) << session.err();
  const auto kept = nlohmann::json::parse(slurp(account.server_data() / "accounts.json"), nullptr, false);
  ASSERT_TRUE(kept.is_object());
  int requests = 0;
  const nlohmann::json accounts = kept.value("accounts", nlohmann::json::object());
  for (const auto& [email, account] : accounts.items())
    if (const auto usage = account.value("usage", nlohmann::json()); usage.is_object())
      requests += usage.value("total_requests", 0);
  EXPECT_EQ(requests, 1);

  // Quitting leaves nothing of the server running.
  stop(session, account, server);
}

// The build step of scripts/run, with the set-up step and cmake replaced by recorders: it builds
// the program and the loopback test server, nothing else (no tests), and says so first.
TEST(RunScriptBuild, BuildsOnlyWhatItRuns) {
  ExeEnv env;
  const fs::path root = env.base / "tree";
  fs::create_directories(root / "scripts/run.d");
  for (const char* f : {"scripts/run", "scripts/build"})
    fs::copy_file(fs::path(VOXLANE_SOURCE_DIR) / f, root / f);
  const fs::path calls = env.base / "cmake-calls";
  std::ofstream(root / "scripts/setup") << "#!/bin/sh\nexit 0\n";
  // The build makes a program that only says it started.
  std::ofstream(env.base / "bin/cmake") << "#!/bin/sh\necho \"$*\" >> " << shell_quoted(calls.string())
                                        << "\nif [ \"$1\" = --build ]; then\n"
                                           "  mkdir -p \"$2\"; printf '#!/bin/sh\\necho started\\n' > \"$2/voxlane\"; chmod 700 \"$2/voxlane\"\n"
                                           "fi\n";
  for (const fs::path& p : {root / "scripts/setup", env.base / "bin/cmake"}) fs::permissions(p, fs::perms::owner_all);
  const std::string cmd = "env -u VOXLANE_RUN_BUILD_DIR PATH=" + shell_quoted((env.base / "bin").string()) + ":\"$PATH\" " +
                          shell_quoted((root / "scripts/run").string()) + " >" + shell_quoted((env.base / "out").string()) +
                          " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(env.base / "out");
  const std::string out = slurp(env.base / "out");
  EXPECT_NE(out.find("run: building voxlane and the loopback test server"), std::string::npos) << out;
  EXPECT_NE(out.find("first build takes"), std::string::npos) << out;
  EXPECT_NE(out.find("started"), std::string::npos) << out;
  const std::string made = slurp(calls);
  const auto build = made.find("--build ");
  ASSERT_NE(build, std::string::npos) << made;
  EXPECT_NE(made.find(" --target voxlane voxlane-test-server voxlane-run-steps\n", build), std::string::npos) << made;
}

// The program scripts/run builds carries no test hook: the build tree it configures (for real, in a
// copy of the source tree) compiles the crash trigger's file without it, and no file with the
// hook's switch. Only that one file is compiled here (the whole program would take minutes).
TEST(RunScriptBuild, TheProgramItBuildsCarriesNoTestHook) {
  ExeEnv env;
  const fs::path root = env.base / "tree";
  fs::create_directories(root / "scripts/run.d");
  for (const auto& e : fs::directory_iterator(VOXLANE_SOURCE_DIR)) {
    const std::string name = e.path().filename().string();
    if (name != "scripts" && name != "build" && !name.starts_with(".")) fs::create_symlink(e.path(), root / name);
  }
  for (const char* f : {"scripts/run", "scripts/build"}) fs::copy_file(fs::path(VOXLANE_SOURCE_DIR) / f, root / f);
  std::ofstream(root / "scripts/setup") << "#!/bin/sh\nexit 0\n";
  // The configure step is cmake's own; the build step compiles the one file, then makes a program
  // that only says it started.
  const std::string cmake = command_output("command -v cmake");
  ASSERT_FALSE(cmake.empty());
  std::ofstream(env.base / "bin/cmake")
      << "#!/bin/sh\nif [ \"$1\" = --build ]; then\n"
         "  make -s -C \"$2/src/core\" crash_trigger.o >/dev/null || exit 1\n"
         "  printf '#!/bin/sh\\necho started\\n' > \"$2/voxlane\"; chmod 700 \"$2/voxlane\"; exit 0\nfi\n"
         "exec "
      << cmake.substr(0, cmake.find('\n')) << " \"$@\"\n";
  for (const fs::path& p : {root / "scripts/setup", env.base / "bin/cmake"}) fs::permissions(p, fs::perms::owner_all);
  const std::string cmd = "env -u VOXLANE_RUN_BUILD_DIR VOXLANE_JOBS=2 PATH=" + shell_quoted((env.base / "bin").string()) +
                          ":\"$PATH\" " + shell_quoted((root / "scripts/run").string()) + " >" +
                          shell_quoted((env.base / "out").string()) + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(env.base / "out");
  EXPECT_NE(slurp(env.base / "out").find("started"), std::string::npos);
  const fs::path tree = root / "build/release";
  const std::string object = command_output(
      "strings " + shell_quoted((tree / "src/core/CMakeFiles/voxlane_core.dir/crash_trigger.cpp.o").string()));
  ASSERT_FALSE(object.empty()) << "the crash trigger's file was not compiled";
  EXPECT_EQ(object.find("VOXLANE_TEST_CRASH_TRIGGER"), std::string::npos);
  const std::string commands = slurp(tree / "compile_commands.json");
  ASSERT_NE(commands.find("crash_trigger.cpp"), std::string::npos);
  EXPECT_EQ(commands.find("VOXLANE_TEST_HOOKS"), std::string::npos);
}

// The data folder's edge cases, on the server itself: a taken port, an entry of a wrong type, and a
// state file it cannot read.
TEST(RunScriptServerData, ATakenPortFallsBackAndAStateItCannotReadIsMovedAsideUntouched) {
  ExeEnv env;
  const fs::path data = env.base / "server";
  int port = 0;
  {
    testserver::TestServer first({0, data, {}});
    first.add_token("tok-kept", {"a@example.com"});
    port = first.port();
    testserver::TestServer taken({port, env.base / "other", {}});
    EXPECT_NE(taken.port(), port) << "the port is in use: another one is taken";
  }
  testserver::TestServer again({0, data, {}});
  EXPECT_EQ(again.port(), port);
  EXPECT_TRUE(again.has_token("tok-kept"));
  again.stop();

  // An entry of a wrong type is skipped; the rest is read.
  const std::string odd_entry =
      R"({"format": 2, "accounts": {"a@example.com": {}}, "tokens": {"tok-odd": {"email": "a@example.com", )"
      R"("lasting": "yes"}, "tok-fine": {"email": "a@example.com", "lasting": true}}})";
  std::ofstream(data / "accounts.json", std::ios::trunc) << odd_entry;
  {
    testserver::TestServer read({0, data, {}});
    EXPECT_TRUE(read.has_token("tok-fine"));
    EXPECT_FALSE(read.has_token("tok-odd"));
  }

  // What is not the state of this server (a format it does not know is a later server's, with
  // what it keeps) is moved aside as it is, never read or written over.
  for (const std::string text : {std::string("{not json"),
                                 std::string(R"({"format": 3, "accounts": {"a@example.com": {}}, "tokens": )"
                                             R"({"tok-newer": {"email": "a@example.com"}}})")}) {
    SCOPED_TRACE(text);
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("accounts.json.unreadable-")) fs::remove(e.path());
    std::ofstream(data / "accounts.json", std::ios::trunc) << text;
    testserver::TestServer fresh({0, data, {}});
    EXPECT_FALSE(fresh.has_token("tok-kept"));
    EXPECT_FALSE(fresh.has_token("tok-newer"));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("accounts.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), text);
  }
}

// The server program opens its control routes only to the secret of a file only its owner reads.
TEST(RunScriptServerData, TheProgramTakesItsControlSecretFromAPrivateFile) {
  ExeEnv env;
  const fs::path secret = env.base / "control";
  std::ofstream(secret) << "s3cret-of-this-test\n";
  const std::string server = std::string(VOXLANE_BUILD_DIR) + "/tools/test_server/voxlane-test-server";

  fs::permissions(secret, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
  Proc open_file(server, {"--control-token-file", secret.string()}, {}, env.base / "out1", env.base / "err1");
  EXPECT_EQ(open_file.wait_exit(), 1);
  EXPECT_NE(open_file.err().find("may be read by others"), std::string::npos) << open_file.err();

  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path port_file = env.base / "port";
  Proc p(server, {"--control-token-file", secret.string(), "--port-file", port_file.string()}, {}, env.base / "out2",
         env.base / "err2");
  ASSERT_TRUE(wait_until([&] { return !slurp(port_file).empty(); })) << p.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(slurp(port_file)));
  EXPECT_EQ(http_code(url + "/__test/requests"), "404");
  EXPECT_EQ(http_code(url + "/__test/requests", "X-Test-Control: s3cret-of-this-tes"), "404");
  EXPECT_EQ(http_code(url + "/__test/requests", "X-Test-Control: s3cret-of-this-test"), "200");
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

}  // namespace
}  // namespace voxlane::testing
