// The whole program reaches nothing but its server: with every proxy of the environment pointing
// at a listener of the test, voxlane starts signed out, signs in against the loopback test server
// (which it reaches directly) and dictates once, and nothing ever connects to the listener. And
// another account listening on the stored loopback address gets nothing of the session.
#include <gmock/gmock.h>

#include "../proxy_trap.h"
#include "../sign_in_browser.h"
#include "../stranger_listener.h"
#include "program_driver.h"

namespace voxlane::testing {
namespace {

// Signed in at a loopback address that another account holds now (voxlane started without its own
// server): the start's session and usage requests, the dictionary pull and a dictation send it
// nothing, and the dictation ends in the error that says so. Signed in at the user's own server
// again, the next dictation goes through.
TEST(ProgramNetwork, AListenerOfAnotherAccountOnTheServerAddressGetsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "taking another user id needs root (scripts/test, run as root, runs it so)";
  StrangerListener stranger;
  ASSERT_TRUE(stranger.ok());
  Program app;
  const std::string taken = "http://127.0.0.1:" + std::to_string(stranger.port());
  auto point_at = [&](const std::string& url) {
    std::ofstream(app.env().config_file(), std::ios::trunc)
        << "[api]\nserver_url = \"" << url
        << "\"\n\n[behavior]\nonboarding_completed = true\nactivation_key = \"right-alt\"\n";
  };
  point_at(taken);
  app.store_session(taken);
  ASSERT_TRUE(app.make_speech());
  ASSERT_TRUE(app.start()) << (app.pid() > 0 ? app.proc().err() : "");
  // The dictionary pull comes 3 s after the start.
  ASSERT_TRUE(app.proc().wait_logged("Dictionary sync: pull request failed: nothing was sent: the server address "
                                     "127.0.0.1:" + std::to_string(stranger.port()) +
                                     " is held by another account of this machine (user id 65534)"))
      << app.proc().err();

  Keys keys;
  ASSERT_TRUE(keys.ok());
  keys.press(XK_Alt_R);
  ASSERT_TRUE(app.proc().wait_logged("Recording started (PushToTalk)", 1, 10000)) << app.proc().err();
  ASSERT_TRUE(app.play_speech());
  keys.release(XK_Alt_R);
  // What the pill and the activity log show, in the user's language.
  ASSERT_TRUE(app.proc().wait_logged("Processing error: err:error.server_held_by_other_account", 1, 30000))
      << app.proc().err();
  const std::string got = stranger.received();
  EXPECT_EQ(got, "") << "the stranger received: " << got.substr(0, 400);
  EXPECT_TRUE(app.server().requests().empty());

  point_at(app.server().url());
  app.store_session(app.server().url());
  keys.press(XK_Alt_R);
  ASSERT_TRUE(app.proc().wait_logged("Recording started (PushToTalk)", 2, 10000)) << app.proc().err();
  ASSERT_TRUE(app.play_speech());
  keys.release(XK_Alt_R);
  ASSERT_TRUE(app.proc().wait_logged("Transcribed: hello world", 1, 30000)) << app.proc().err();
  const auto sent = app.server().requests("POST", "/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].header("Authorization").value_or("").starts_with("Bearer ")) << "the stored session";
  EXPECT_TRUE(app.quit());
}

TEST(ProgramNetwork, SignInAndADictationReachOnlyTheServer) {
  ProxyTrap trap;
  ASSERT_TRUE(trap.ok());
  trap.set_proxy_environment();  // the program and its web processes inherit it
  ::setenv("ORT_DISABLE_TELEMETRY", "0", 1);

  Program app({.signed_in = false, .env = {}});
  app.server().set_login_account({"net@example.com", "free"});
  // Set up before, signed out: the sign-in leads straight to the normal flow.
  std::ofstream(app.env().config_file()) << "[api]\nserver_url = \"" << app.server().url()
                                         << "\"\n\n[behavior]\nonboarding_completed = true\n"
                                            "activation_key = \"right-alt\"\n";
  // The browser stand-in presses the sign-in page's button (directly, not through the proxy) and
  // hands the callback link to voxlane as the desktop's link handler would.
  ASSERT_TRUE(write_sign_in_browser(app.env().base / "bin/xdg-open",
                                    "env > \"${0%/bin/xdg-open}/browser-env\"\n"
                                    "exec '" VOXLANE_EXE "' \"$link\"\n"));
  ::setenv("PATH", ((app.env().base / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

  ASSERT_TRUE(app.make_speech());
  ASSERT_TRUE(app.start()) << (app.pid() > 0 ? app.proc().err() : "");
  Keys keys;
  ASSERT_TRUE(keys.ok());
  ASSERT_TRUE(wait_until(
      [&] {
        if (!app.server().requests("GET", "/auth/login").empty()) return true;
        keys.tap(XK_Tab);
        keys.tap(XK_Return);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return !app.server().requests("GET", "/auth/login").empty();
      },
      30000))
      << app.proc().err();
  ASSERT_TRUE(app.proc().wait_logged("Received session token via deep link: \"net@example.com\"")) << app.proc().err();
  // How the program renders and keeps its voice model offline is set for it and its web processes
  // alone: the browser gets the user's own environment.
  const std::string browser_env = "\n" + slurp(app.env().base / "browser-env");
  EXPECT_THAT(browser_env, ::testing::HasSubstr("\nORT_DISABLE_TELEMETRY=0\n"));
  EXPECT_THAT(browser_env, ::testing::HasSubstr("\nHTTPS_PROXY="));
  for (const char* own : {"\nWEBKIT_SKIA_ENABLE_CPU_RENDERING=", "\nLP_NUM_THREADS="})
    EXPECT_THAT(browser_env, ::testing::Not(::testing::HasSubstr(own)));
  int web_processes = 0;
  for (pid_t child : children_of(app.pid())) {
    if (!slurp(fs::path("/proc") / std::to_string(child) / "comm").starts_with("WebKitWebProces")) continue;
    ++web_processes;
    std::string env = "\n" + slurp(fs::path("/proc") / std::to_string(child) / "environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    for (const char* own :
         {"\nWEBKIT_SKIA_ENABLE_CPU_RENDERING=1\n", "\nLP_NUM_THREADS=0\n", "\nORT_DISABLE_TELEMETRY=1\n"})
      EXPECT_THAT(env, ::testing::HasSubstr(own)) << child;
  }
  EXPECT_GT(web_processes, 0);
  ASSERT_TRUE(app.proc().wait_logged("Key monitor active. Press activation key to record.")) << app.proc().err();
  // The dashboard opens with the normal flow; the field takes the focus once it is there.
  ASSERT_TRUE(app.proc().wait_logged("Dashboard took setup-completed notice")) << app.proc().err();

  ASSERT_TRUE(app.open_target());
  std::string why;
  ASSERT_TRUE(app.dictate(&why)) << why << "\n" << app.proc().err();
  ASSERT_TRUE(app.proc().logged("ONNX Runtime initialized successfully")) << app.proc().err();

  // A usage uploader connects within a few seconds of its start, then every ~10 s.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_THAT(trap.received(), ::testing::IsEmpty());
  EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace voxlane::testing
