// voxlane from first start to dictated text, in the test desktop against the loopback test
// server: sign in through a browser stand-in and the deep link, finish the setup wizard with the
// key trial, then dictate into a real GTK text field by holding the activation key, hands-free by
// a double tap, and cancel with Escape; the tray's quit ends the program with 0.
#include <algorithm>

#include "../line_child.h"
#include "exe_harness.h"
#include "test_server/test_server.h"

namespace voxlane::testing {
namespace {

// A helper program's output lines, waited for in real time.
class LineProc {
 public:
  explicit LineProc(const std::string& exe) : child_(exe) {}
  void say(const std::string& line) { (void)child_.say(line); }
  // The next line starting with `prefix`, within `ms`.
  std::optional<std::string> line(const std::string& prefix, int ms = 30000) {
    std::optional<std::string> got;
    wait_until(
        [&] {
          while (auto l = child_.poll_line()) {
            lines_.push_back(*l);
            if (l->starts_with(prefix)) {
              got = *l;
              return true;
            }
          }
          return false;
        },
        ms);
    return got;
  }
  // The last line read that starts with `prefix`.
  std::string last(const std::string& prefix) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->starts_with(prefix)) return *it;
    return {};
  }

 private:
  LineChild child_;
  std::vector<std::string> lines_;
};

// The rest of the line after the n-th occurrence of `marker` (1-based).
std::string nth_after(const std::string& text, const std::string& marker, int n) {
  std::size_t at = std::string::npos, from = 0;
  for (int i = 0; i < n; ++i) {
    at = text.find(marker, from);
    if (at == std::string::npos) return {};
    from = at + 1;
  }
  const std::size_t begin = at + marker.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

TEST(EndToEnd, SignInSetUpAndDictateIntoAGtkTextField) {
  testserver::TestServer server;
  server.set_login_account({"e2e@example.com", "free"});
  ExeEnv env;
  std::ofstream(env.config_file()) << "[api]\nserver_url = \"" << server.url() << "\"\n";

  // The browser hands the callback link to voxlane (a second start).
  const std::string path = env.browser_stand_in(shell_quoted(VOXLANE_EXE));

  const fs::path speech = env.base / "speech.wav";
  ASSERT_EQ(
      std::system(
          ("flite -voice slt -t 'the quick brown fox jumps over the lazy dog' -o '" + speech.string() + "'").c_str()),
      0);
  const std::string play = "paplay -d micfeed '" + speech.string() + "'";

  // The virtual microphone as the test desktop made it, whatever tests before this one changed.
  ASSERT_TRUE(reset_test_audio());

  Keys keys;
  ASSERT_TRUE(keys.ok());
  LineProc watcher(VOXLANE_SNI_WATCHER);  // the tray host
  ASSERT_TRUE(watcher.line("ready"));

  Proc app(VOXLANE_EXE, {}, env.environment({{"PATH", path}}), env.base / "out", env.base / "err");
  ASSERT_TRUE(app.wait_logged("Login window opened.")) << app.err();

  // Sign in: the focused sign-in page's button, by keyboard, until the browser is asked.
  ASSERT_TRUE(press_sign_in_until(keys, [&] { return !server.requests("GET", "/auth/login").empty(); })) << app.err();
  ASSERT_TRUE(app.wait_logged("Received session token via deep link: \"e2e@example.com\"")) << app.err();

  // The setup wizard: the microphone is fine, so the key trial is its last step and a passed
  // trial press finishes setup.
  ASSERT_TRUE(app.wait_logged("Auto-finish armed")) << app.err();
  ASSERT_TRUE(app.wait_logged("Key trial monitor started for onboarding (key=right-alt")) << app.err();
  // The monitor hears every key once that line is logged: one tap passes the trial.
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Trial passed while armed: finishing setup")) << app.err();
  ASSERT_TRUE(app.wait_logged("voxlane started.")) << app.err();
  ASSERT_TRUE(app.logged("Key monitor active. Press activation key to record.")) << app.err();
  ASSERT_TRUE(watcher.line("item ")) << "the tray icon registers with the tray host";

  // Once the dashboard's page has loaded (it asks for the completion notice then), the paste
  // target takes the focus; it is made the active window before each dictation all the same.
  ASSERT_TRUE(app.wait_logged("Dashboard took setup-completed notice: true")) << app.err();
  LineProc target(PASTE_TARGET);
  ASSERT_TRUE(target.line("READY"));
  auto focus_target = [] {
    return wait_until(
        [] {
          (void)std::system("xdotool search --name '^Paste target$' windowactivate --sync >/dev/null 2>&1");
          return command_output("xdotool getactivewindow getwindowname") == "Paste target\n";
        },
        10000);
  };
  // The n-th dictation's recognised words (its "Done: " line) and the field's text after them.
  std::string field;
  std::vector<std::string> transcripts;
  auto expect_pasted = [&](int n) {
    ASSERT_TRUE(app.wait_logged("Done: ", n, 60000)) << app.err();
    const std::string t = nth_after(app.err(), "] Done: ", n);
    ASSERT_FALSE(t.empty());
    transcripts.push_back(t);
    ASSERT_TRUE(wait_until([&] {
      (void)target.line("TEXT:", 100);
      const std::string now = target.last("TEXT:").substr(std::min<std::size_t>(5, target.last("TEXT:").size()));
      return now.size() > field.size() && now.starts_with(field) && now.find(t, field.size()) != std::string::npos;
    })) << "field: "
        << target.last("TEXT:") << "\nrecognised: " << t;
    field = target.last("TEXT:").substr(5);  // there is one: the wait above saw it
  };

  // Hold to talk.
  ASSERT_TRUE(focus_target());
  keys.press(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Recording started (PushToTalk)")) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.release(XK_Alt_R);
  expect_pasted(1);

  // Hands-free: a double tap latches, the next tap stops.
  ASSERT_TRUE(focus_target());
  keys.tap(XK_Alt_R);
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Double-tap: hands-free recording latched")) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.tap(XK_Alt_R);
  expect_pasted(2);

  // Escape cancels: nothing is sent, nothing pasted. The next dictation is the only request after it.
  const auto sent_before = server.requests("POST", "/transcribe").size();
  keys.tap(XK_Alt_R);
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Double-tap: hands-free recording latched", 2)) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.tap(XK_Escape);
  ASSERT_TRUE(app.wait_logged("Recording cancelled by Escape")) << app.err();
  ASSERT_TRUE(focus_target());
  keys.press(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Recording started (PushToTalk)", 2)) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.release(XK_Alt_R);
  expect_pasted(3);
  EXPECT_EQ(server.requests("POST", "/transcribe").size(), sent_before + 1);
  // The server recognised the spoken sentence (one garbled take is forgiven on a busy machine).
  EXPECT_TRUE(std::any_of(transcripts.begin(), transcripts.end(), [](const std::string& t) {
    return t.find("brown fox") != std::string::npos;
  })) << field;

  // The session token never reaches a log line.
  const auto requests = server.requests("POST", "/transcribe");
  ASSERT_FALSE(requests.empty());
  const std::string auth = requests.back().header("Authorization").value_or("");
  ASSERT_TRUE(auth.starts_with("Bearer "));
  const std::string token = auth.substr(7);
  EXPECT_EQ(app.err().find(token), std::string::npos);
  EXPECT_EQ(slurp(env.log_file()).find(token), std::string::npos);

  // Quit from the tray while a recording holds the output muted: it is restored and the process
  // ends with 0.
  keys.tap(XK_Alt_R);
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Double-tap: hands-free recording latched", 3)) << app.err();
  ASSERT_TRUE(app.wait_logged("Muting system audio", 5)) << app.err();
  ASSERT_TRUE(
      wait_until([] { return command_output("pactl get-sink-mute @DEFAULT_SINK@").find("yes") != std::string::npos; }));
  watcher.say("click Quit voxlane");
  EXPECT_TRUE(watcher.line("clicked"));
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
  EXPECT_NE(command_output("pactl get-sink-mute @DEFAULT_SINK@").find("no"), std::string::npos);
}

}  // namespace
}  // namespace voxlane::testing
