// The desktop's real link openers against the handler entry the program writes: xdg-open in its
// generic mode (no desktop environment detected, as under openbox or i3) and gio open. First with a
// probe program that records its arguments, then with the voxlane executable on a fresh data home:
// the browser's sign-in callback reaches a second start and the running instance signs in.
#include "../app/exe_harness.h"
#include "shell/url_handler.h"
#include "test_server/test_server.h"

namespace voxlane::testing {
namespace {

struct Opener {
  const char* name;
  std::string command;  // runs with the link as its last argument (quoted by the caller)
};

// Generic xdg-open: every variable it detects a desktop by is removed; BROWSER=false keeps it from
// trying a web browser when it finds no handler.
const std::vector<Opener> kOpeners = {
    {"generic xdg-open",
     "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u KDE_SESSION_VERSION -u "
     "GNOME_DESKTOP_SESSION_ID -u MATE_DESKTOP_SESSION_ID -u LXQT_SESSION_CONFIG -u DESKTOP BROWSER=false "
     "/usr/bin/xdg-open"},
    {"gio open", "/usr/bin/gio open"},
};

TEST(LinkOpeners, HandTheLinkToTheRegisteredProgramWhateverItsPath) {
  const std::string link = "voxlane://callback?nonce=a%20b&token=tok-1&email=u%40example.com";
  for (const char* folder : {"bin", "my builds/voxlane's \"copy\""}) {
    for (const auto& opener : kOpeners) {
      SCOPED_TRACE(std::string(opener.name) + ", program in " + folder);
      ExeEnv env;
      const fs::path got = env.base / "got";
      const fs::path probe = env.base / folder / "probe";
      fs::create_directories(probe.parent_path());
      std::ofstream(probe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << shell_quoted(got.string()) << "\n";
      fs::permissions(probe, fs::perms::owner_all);
      auto done =
          shell::register_link_handler({"voxlane", "voxlane", probe, env.base / "data", env.base / "config", ""});
      ASSERT_TRUE(done) << done.error();

      const std::string cmd = "XDG_DATA_HOME=" + shell_quoted((env.base / "data").string()) +
                              " XDG_CONFIG_HOME=" + shell_quoted((env.base / "config").string()) + " " +
                              opener.command + " " + shell_quoted(link) + " >" +
                              shell_quoted((env.base / "opener.txt").string()) + " 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(env.base / "opener.txt");
      EXPECT_TRUE(wait_until([&] { return slurp(got) == link + "\n"; }, 10000))
          << "probe got: " << slurp(got) << "\nopener said: " << slurp(env.base / "opener.txt");
    }
  }
}

TEST(LinkOpeners, AStartedProgramRegistersItselfAndTheOpenerSignsItIn) {
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    testserver::TestServer server;
    server.set_login_account({"opener@example.com", "free"});
    ExeEnv env;
    std::ofstream(env.config_file()) << "[api]\nserver_url = \"" << server.url() << "\"\n";
    // The browser hands the callback link to the desktop's opener, with the PATH the desktop had.
    const std::string path =
        env.browser_stand_in("env PATH=" + shell_quoted(std::getenv("PATH")) + " " + opener.command);

    Keys keys;
    ASSERT_TRUE(keys.ok());
    Proc app(VOXLANE_EXE, {}, env.environment({{"PATH", path}}), env.base / "out", env.base / "err");
    ASSERT_TRUE(app.wait_logged("Login window opened.")) << app.err();
    const std::string entry = slurp(env.base / "data/applications/voxlane-url-handler.desktop");
    // A program whose path cannot stand in an Exec line (a checkout under a path with a blank) is
    // reached through its link.
    const std::string exec = shell::plain_exec_path(VOXLANE_EXE)
                                 ? std::string(VOXLANE_EXE)
                                 : (env.base / "data/voxlane/link-handler").string();
    EXPECT_NE(entry.find("\nExec=" + exec + " %u\n"), std::string::npos) << entry;

    // The sign-in page's button, by keyboard, until the browser is asked.
    ASSERT_TRUE(press_sign_in_until(keys, [&] { return !server.requests("GET", "/auth/login").empty(); })) << app.err();
    EXPECT_TRUE(app.wait_logged("Deep link received via single-instance: voxlane://callback")) << app.err();
    EXPECT_TRUE(app.wait_logged("Received session token via deep link: \"opener@example.com\"")) << app.err();
  }
}

}  // namespace
}  // namespace voxlane::testing
