// The window permissions and the command table agree: every command a page's script calls exists
// and is allowed in that page's window, every command is reachable from the windows the
// permission table names and from no other, and the table grants no command that does not exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/permissions.h"
#include "core/commands/table.h"
#include "shell/router.h"

namespace voxlane::app {
namespace {

using nlohmann::json;

const std::vector<std::string> kWindows = {"pill", "dashboard", "login", "setup"};

// The command names a script mentions ('cmd_...' or "cmd_...").
std::set<std::string> commands_in(const std::filesystem::path& script) {
  std::ifstream f(script);
  std::stringstream text;
  text << f.rdbuf();
  const std::string s = text.str();
  std::set<std::string> out;
  static const std::regex name(R"(['"`](cmd_[a-z_]+)['"`])");
  for (std::sregex_iterator it(s.begin(), s.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

shell::CommandTable table() { return core::build_command_table(core::CommandDeps{}); }

TEST(CommandPermissions, EveryCommandAPageCallsExistsAndIsAllowedInItsWindow) {
  const auto perms = build_window_permissions();
  const auto commands = table();
  const std::filesystem::path fe = VOXLANE_FRONTEND_DIR;
  // Each page's own scripts (the dashboard has one for each of its roles), and the shared
  // localisation script every page loads.
  const std::map<std::string, std::vector<std::string>> scripts = {
      {"pill.js", {"pill"}},
      {"dashboard.js", {"dashboard"}},
      {"dashboard-settings.js", {"dashboard"}},
      {"dashboard-activation-key.js", {"dashboard"}},
      {"dashboard-test-clip.js", {"dashboard"}},
      {"dashboard-account.js", {"dashboard"}},
      {"dashboard-logs.js", {"dashboard"}},
      {"dashboard-dictionary.js", {"dashboard"}},
      {"dashboard-start.js", {"dashboard"}},
      {"login.js", {"login"}},
      {"setup.js", {"setup"}},
      {"i18n.js", kWindows}};
  std::size_t called = 0;
  for (const auto& [script, windows] : scripts) {
    const auto names = commands_in(fe / script);
    ASSERT_FALSE(names.empty()) << script;
    for (const auto& name : names) {
      ++called;
      EXPECT_TRUE(commands.contains(name)) << script << " calls " << name << ", which does not exist";
      for (const auto& w : windows) EXPECT_TRUE(perms.allows(w, name)) << name << " is refused in " << w;
    }
  }
  EXPECT_GT(called, 40u);
  // A script that names commands and is missing above would go unchecked. The preview bridge only
  // holds canned answers by command name and calls nothing.
  for (const auto& entry : std::filesystem::directory_iterator(fe)) {
    const auto name = entry.path().filename().string();
    if (entry.path().extension() == ".js" && name != "bridge-mock.js" && !commands_in(entry.path()).empty())
      EXPECT_TRUE(scripts.contains(name)) << name << " calls commands but is not checked";
  }
}

TEST(CommandPermissions, EveryCommandIsReachableFromItsWindowsAndNoOther) {
  const auto perms = build_window_permissions();
  // The real names with bodies that only say they ran.
  shell::CommandTable stubs;
  for (const auto& [name, command] : table())
    stubs[name] = {[](const json&, const shell::CallContext&) -> shell::CommandResult { return json("ran"); }};
  shell::Router router([&](std::string_view w, std::string_view n) { return perms.allows(w, n); }, {});
  router.set_commands(stubs, [](std::function<void()> task) {
    task();
    return true;
  });
  auto windows = kWindows;
  windows.push_back("elsewhere");
  for (const auto& [name, command] : stubs) {
    std::size_t reachable = 0;
    for (const auto& w : windows) {
      shell::CommandResult answer;
      router.route({.label = w, .own_origin = true, .name = name}, [&](const shell::CommandResult& r) { answer = r; });
      if (perms.allows(w, name)) {
        ++reachable;
        EXPECT_EQ(answer, shell::CommandResult(json("ran"))) << name << " from " << w;
      } else {
        EXPECT_EQ(answer, shell::CommandResult(std::unexpected("Command " + name + " not allowed by ACL")))
            << name << " from " << w;
      }
    }
    EXPECT_GT(reachable, 0u) << name << " is reachable from no window";
  }
}

TEST(CommandPermissions, ThePermissionTableNamesOnlyExistingCommands) {
  const auto commands = table();
  for (const auto& name : build_window_permissions().all_names())
    if (name.starts_with("cmd_")) {
      EXPECT_TRUE(commands.contains(name)) << name;
    }
}

}  // namespace
}  // namespace voxlane::app
