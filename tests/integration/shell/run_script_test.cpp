// scripts/run as a new user meets it, on an account with no settings yet: the start-up part of the
// script (the set-up and build steps are skipped: it starts the programs of this build tree) brings
// up the loopback test server and voxlane, and a second run keeps the first run's sign-in.
#include <csignal>

#include "../app/exe_harness.h"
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
  fs::path config_file() const { return home() / ".config/voxlane/config.toml"; }

  std::unique_ptr<Proc> run(int n) const {
    const std::map<std::string, std::string> vars{{"HOME", home().string()},
                                                  {"XDG_RUNTIME_DIR", (env_.base / "runtime").string()},
                                                  {"VOXLANE_RUN_BUILD_DIR", VOXLANE_BUILD_DIR},
                                                  {"LANGUAGE", "en"}};
    return std::make_unique<Proc>(
        "/usr/bin/env",
        std::vector<std::string>{"-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", "-u",
                                 "XDG_CURRENT_DESKTOP", "bash", kScript},
        vars, env_.base / ("out" + std::to_string(n)), env_.base / ("err" + std::to_string(n)));
  }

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

// Until the program shows its sign-in window; false at once when the script ends first.
bool started(Proc& p) {
  std::optional<int> ended;
  wait_until([&] { return p.logged("Login window opened.") || (ended = p.wait_exit(0)).has_value(); }, 60000);
  if (ended) ADD_FAILURE() << "scripts/run ended with " << *ended << "\n" << p.out() << p.err();
  return !ended && p.logged("Login window opened.");
}

void stop(Proc& p, const std::string& server) {
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  // The server ends with the program it was started for.
  ASSERT_TRUE(wait_until([&] { return http_code(server + "/__test/requests") == "000"; })) << server;
}

TEST(RunScript, OnAFreshAccountItStartsTheServerAndTheProgram) {
  FreshAccount account;
  auto p = account.run(1);
  ASSERT_TRUE(started(*p)) << p->out() << p->err();
  const std::string server = started_server(*p);
  ASSERT_TRUE(server.starts_with("http://127.0.0.1:")) << p->out();
  EXPECT_NE(slurp(account.config_file()).find("server_url = \"" + server + "\"\n"), std::string::npos);
  EXPECT_EQ(http_code(server + "/__test/requests"), "200");
  // The program made itself the handler of its links: nothing of the script's does that any more.
  const std::string entry = slurp(account.home() / ".local/share/applications/voxlane-url-handler.desktop");
  EXPECT_NE(entry.find("\nExec=" + std::string(VOXLANE_BUILD_DIR) + "/voxlane %u\n"), std::string::npos) << entry;
  stop(*p, server);
}

TEST(RunScript, ARestartComesBackOnTheSameAddressAndKeepsTheIssuedSession) {
  FreshAccount account;
  auto first = account.run(1);
  ASSERT_TRUE(started(*first)) << first->out() << first->err();
  const std::string server = started_server(*first);
  ASSERT_FALSE(server.empty()) << first->out();
  // The sign-in page's callback carries the new session token.
  const std::string callback =
      command_output("curl -s -o /dev/null -w '%{redirect_url}' '" + server + "/auth/login?nonce=n1'");
  const auto at = callback.find("&token=");
  ASSERT_NE(at, std::string::npos) << callback;
  const std::string token = callback.substr(at + 7, callback.find('&', at + 7) - at - 7);
  ASSERT_EQ(http_code(server + "/session", "Authorization: Bearer " + token), "200");
  stop(*first, server);

  auto second = account.run(2);
  ASSERT_TRUE(started(*second)) << second->out() << second->err();
  EXPECT_EQ(started_server(*second), server) << second->out();
  EXPECT_NE(slurp(account.config_file()).find("server_url = \"" + server + "\"\n"), std::string::npos);
  EXPECT_EQ(http_code(server + "/session", "Authorization: Bearer " + token), "200")
      << "the token issued before the restart is still valid";
  EXPECT_EQ(http_code(server + "/session", "Authorization: Bearer tok-unknown"), "401");
  // The kept accounts are the user's alone.
  const fs::path data = account.home() / ".local/share/voxlane-test-server";
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "accounts.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  stop(*second, server);
}

// The data folder's edge cases, on the server itself: a taken port, and a state file it cannot read.
TEST(RunScriptServerData, ATakenPortFallsBackAndAnUnreadableStateIsMovedAsideUntouched) {
  ExeEnv env;
  const fs::path data = env.base / "server";
  int port = 0;
  {
    testserver::TestServer first({0, data});
    first.add_token("tok-kept", {"a@example.com"});
    port = first.port();
    testserver::TestServer taken({port, env.base / "other"});
    EXPECT_NE(taken.port(), port) << "the port is in use: another one is taken";
  }
  testserver::TestServer again({0, data});
  EXPECT_EQ(again.port(), port);
  EXPECT_TRUE(again.has_token("tok-kept"));
  again.stop();

  std::ofstream(data / "accounts.json", std::ios::trunc) << "{not json";
  testserver::TestServer fresh({0, data});
  EXPECT_FALSE(fresh.has_token("tok-kept"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("accounts.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{not json");
}

}  // namespace
}  // namespace voxlane::testing
