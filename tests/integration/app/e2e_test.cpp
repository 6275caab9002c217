// voxlane from first start to dictated text, in the test desktop against the loopback test
// server: sign in through a browser stand-in and the deep link, finish the setup wizard with the
// key trial, then dictate into a real GTK text field by holding the activation key, hands-free by
// a double tap, and cancel with Escape; the tray's quit ends the program with 0.
#include <fcntl.h>

#include "exe_harness.h"
#include "test_server/test_server.h"

namespace voxlane::testing {
namespace {

// A helper program with a line protocol on its standard output (and input, when given).
class LineProc {
 public:
  explicit LineProc(const std::string& exe) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~LineProc() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void say(const std::string& line) {
    const std::string l = line + "\n";
    (void)::write(in_, l.data(), l.size());
  }
  // The next line starting with `prefix`, within `ms`.
  std::optional<std::string> line(const std::string& prefix, int ms = 30000) {
    std::optional<std::string> got;
    wait_until(
        [&] {
          char c;
          while (::read(out_, &c, 1) == 1) {
            if (c != '\n') {
              buf_ += c;
              continue;
            }
            std::string l = std::move(buf_);
            buf_.clear();
            lines_.push_back(l);
            if (l.starts_with(prefix)) {
              got = l;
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
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(EndToEnd, SignInSetUpAndDictateIntoAGtkTextField) {
  testserver::TestServer server;
  server.set_login_account({"e2e@example.com", "free"});
  ExeEnv env;
  std::ofstream(env.config_file()) << "[api]\nserver_url = \"" << server.url() << "\"\n";

  // The browser stand-in: follows the sign-in page to its callback link and hands the link to
  // voxlane as the desktop's link handler would (a second start).
  const fs::path browser = env.base / "bin/xdg-open";
  std::ofstream(browser) << "#!/bin/sh\n"
                            "link=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                            "exec '" VOXLANE_EXE "' \"$link\"\n";
  fs::permissions(browser, fs::perms::owner_all);
  const std::string path = (env.base / "bin").string() + ":" + std::getenv("PATH");

  const fs::path speech = env.base / "speech.wav";
  ASSERT_EQ(std::system(("flite -voice slt -t 'the quick brown fox jumps over the lazy dog' -o '" + speech.string() +
                         "'").c_str()),
            0);
  const std::string play = "paplay -d micfeed '" + speech.string() + "'";

  Keys keys;
  ASSERT_TRUE(keys.ok());
  LineProc watcher(VOXLANE_SNI_WATCHER);  // the tray host
  ASSERT_TRUE(watcher.line("ready"));

  Proc app(VOXLANE_EXE, {}, env.environment({{"PATH", path}}), env.base / "out", env.base / "err");
  ASSERT_TRUE(app.wait_logged("Login window opened.")) << app.err();

  // Sign in: the focused sign-in page's button, by keyboard, until the browser is asked.
  ASSERT_TRUE(wait_until(
      [&] {
        if (!server.requests("GET", "/auth/login").empty()) return true;
        keys.tap(XK_Tab);
        keys.tap(XK_Return);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return !server.requests("GET", "/auth/login").empty();
      },
      30000))
      << app.err();
  ASSERT_TRUE(app.wait_logged("Received session token via deep link: e2e@example.com")) << app.err();

  // The setup wizard: the microphone is fine, so the key trial is its last step and a passed
  // trial press finishes setup.
  ASSERT_TRUE(app.wait_logged("Auto-finish armed")) << app.err();
  ASSERT_TRUE(app.wait_logged("Key trial monitor started for onboarding (key=right-alt")) << app.err();
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Trial passed while armed: finishing setup")) << app.err();
  ASSERT_TRUE(app.wait_logged("voxlane started.")) << app.err();
  ASSERT_TRUE(app.logged("Key monitor active. Press activation key to record.")) << app.err();
  ASSERT_TRUE(watcher.line("item ")) << "the tray icon registers with the tray host";

  // Once the dashboard's page has loaded (it asks for the completion notice then), the paste
  // target takes the focus.
  ASSERT_TRUE(app.wait_logged("Dashboard took setup-completed notice: true")) << app.err();
  LineProc target(PASTE_TARGET);
  ASSERT_TRUE(target.line("READY"));

  // Hold to talk.
  keys.press(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Recording started (PushToTalk)")) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.release(XK_Alt_R);
  ASSERT_TRUE(target.line("TEXT:", 60000)) << app.err();
  ASSERT_TRUE(app.wait_logged("Done: ")) << app.err();
  std::string text = target.last("TEXT:");
  EXPECT_NE(text.find("brown fox"), std::string::npos) << text;

  // Hands-free: a double tap latches, the next tap stops.
  keys.tap(XK_Alt_R);
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Double-tap: hands-free recording latched")) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Done: ", 2, 60000)) << app.err();
  ASSERT_TRUE(wait_until([&] { return target.line("TEXT:", 200) && count_of(target.last("TEXT:"), "fox") == 2; }))
      << target.last("TEXT:");

  // Escape cancels: nothing is sent, nothing pasted. The next dictation is the only request after it.
  const auto sent_before = server.requests("POST", "/transcribe").size();
  keys.tap(XK_Alt_R);
  keys.tap(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Double-tap: hands-free recording latched", 2)) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.tap(XK_Escape);
  ASSERT_TRUE(app.wait_logged("Recording cancelled by Escape")) << app.err();
  keys.press(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Recording started (PushToTalk)", 2)) << app.err();
  ASSERT_EQ(std::system(play.c_str()), 0);
  keys.release(XK_Alt_R);
  ASSERT_TRUE(app.wait_logged("Done: ", 3, 60000)) << app.err();
  ASSERT_TRUE(wait_until([&] { return target.line("TEXT:", 200) && count_of(target.last("TEXT:"), "fox") == 3; }))
      << target.last("TEXT:");
  EXPECT_EQ(server.requests("POST", "/transcribe").size(), sent_before + 1);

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
  ASSERT_TRUE(wait_until([] {
    FILE* p = ::popen("pactl get-sink-mute @DEFAULT_SINK@", "r");
    char buf[64] = {};
    if (p) {
      (void)std::fgets(buf, sizeof buf, p);
      ::pclose(p);
    }
    return std::string(buf).find("yes") != std::string::npos;
  }));
  watcher.say("click Quit voxlane");
  EXPECT_TRUE(watcher.line("clicked"));
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
  FILE* p = ::popen("pactl get-sink-mute @DEFAULT_SINK@", "r");
  char buf[64] = {};
  if (p) {
    (void)std::fgets(buf, sizeof buf, p);
    ::pclose(p);
  }
  EXPECT_NE(std::string(buf).find("no"), std::string::npos) << buf;
}

}  // namespace
}  // namespace voxlane::testing
