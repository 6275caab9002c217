// The executable's start-up as a user meets it: the injection self-test, a second start, and a
// termination signal, and a fatal error during start-up.
#include <csignal>

#include "exe_harness.h"
#include "support/child.h"

namespace voxlane::testing {
namespace {

std::string sink_mute() { return command_output("pactl get-sink-mute @DEFAULT_SINK@ 2>/dev/null"); }

// The self-test's own lines (the paste itself logs in between).
std::string self_test_lines(const std::string& err) {
  std::string own;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[voxlane] ")) own += line + "\n";
  return own;
}

// "OK" is said only for a paste that arrived: the program serves the clipboard until the focused
// field has fetched the text, and only then ends.
TEST(ExecutableStartup, InjectionSelfTestPastesIntoTheFocusedFieldStartsNothingAndEndsWithZero) {
  ExeEnv env;
  // A GTK program with one focused text field: "READY", then "TEXT:<content>" on each change.
  auto field = std::make_unique<ChildProgram>(std::vector<std::string>{PASTE_TARGET});
  if (field->next_line() != "READY") {
    field = std::make_unique<ChildProgram>(std::vector<std::string>{PASTE_TARGET});
    ASSERT_EQ(field->next_line(), "READY");
  }
  Proc p(VOXLANE_EXE, {"--test-inject", "hello", "world"}, env.environment(), env.base / "out", env.base / "err");
  EXPECT_EQ(field->read_until("TEXT:hello"), "TEXT:hello") << p.err();
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(self_test_lines(p.err()),
            "[voxlane] Testing injection: hello\n"
            "[voxlane] Injecting in 3 seconds... switch to target app!\n"
            "[voxlane] Injection OK\n");
  EXPECT_FALSE(fs::exists(env.config_file())) << "no settings are read or written";
  EXPECT_FALSE(fs::exists(env.base / "runtime/voxlane")) << "no instance lock is taken";
}

TEST(ExecutableStartup, ASecondStartForwardsItsLinkExitsZeroAndChangesNothingOfTheFirst) {
  ExeEnv env;
  // The first instance's own link is handled too (and refused: no sign-in was started).
  Proc first(VOXLANE_EXE, {"voxlane://callback?nonce=n0&token=tok-SECRET-123"}, env.environment(), env.base / "out1",
             env.base / "err1");
  ASSERT_TRUE(first.wait_logged("Login window opened.")) << first.err();
  ASSERT_TRUE(first.wait_logged("Discarded voxlane://callback deep link")) << first.err();

  ASSERT_EQ(std::system("pactl set-sink-mute @DEFAULT_SINK@ 1"), 0);
  const std::string link = "voxlane://callback?nonce=n1&token=tok-SECRET-123&email=a%40example.com";
  Proc second(VOXLANE_EXE, {link}, env.environment(), env.base / "out2", env.base / "err2");
  EXPECT_EQ(second.wait_exit(), 0) << second.err();
  // The running instance's muted output stays as it is: the second start ended before any
  // start-up step of its own.
  EXPECT_NE(sink_mute().find("yes"), std::string::npos);
  (void)std::system("pactl set-sink-mute @DEFAULT_SINK@ 0");

  ASSERT_TRUE(first.wait_logged("Deep link received via single-instance: voxlane://callback")) << first.err();
  EXPECT_TRUE(first.logged("Another instance attempted to start. argv: [\"" + std::string(VOXLANE_EXE) +
                           "\", \"voxlane://callback?***\"]"))
      << first.err();
  // The link reached the sign-in handler, which refused it (no sign-in was started here).
  EXPECT_TRUE(first.wait_logged("Discarded voxlane://callback deep link", 2)) << first.err();
  EXPECT_FALSE(first.wait_exit(200)) << "the first instance keeps running";
  for (const auto& text : {first.err(), second.err(), slurp(env.log_file())})
    EXPECT_EQ(text.find("tok-SECRET-123"), std::string::npos) << text;
}

TEST(ExecutableStartup, ATerminationSignalEndsTheProgramLikeTheTraysQuit) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ExeEnv env;
    Proc p(VOXLANE_EXE, {}, env.environment(), env.base / "out", env.base / "err");
    ASSERT_TRUE(p.wait_logged("Login window opened.")) << p.err();
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    EXPECT_EQ(p.wait_exit(), 0) << "signal " << sig << ": " << p.err();
    EXPECT_TRUE(p.logged("Termination signal received: restoring the output and quitting")) << p.err();
  }
}

TEST(ExecutableStartup, AFatalStartUpErrorRestoresTheOutputWritesTheReportAndEndsWith101) {
  ExeEnv env;
  ASSERT_EQ(std::system("pactl set-sink-mute @DEFAULT_SINK@ 1"), 0);
  // No private runtime folder can be made below a file.
  Proc p(VOXLANE_EXE, {}, env.environment({{"XDG_RUNTIME_DIR", "/dev/null"}}), env.base / "out", env.base / "err");
  EXPECT_EQ(p.wait_exit(), 101) << p.err();
  // The restore program the crash handler starts may finish after the crashed process.
  EXPECT_TRUE(wait_until([] { return sink_mute().find("no") != std::string::npos; }, 10000))
      << "the crash handler has the output unmuted";
  const std::string err = p.err();
  const auto at = err.find("=== voxlane PANIC ===\nTime: SystemTime { intervals: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find("\nThread: main\nInfo: panicked at ", at), std::string::npos) << err;
  EXPECT_NE(err.find(":\nno private runtime folder: ", at), std::string::npos) << err;
  const std::string report = slurp(env.crash_log());
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(err.find(report + "\n"), at) << "the file holds the printed report without the line break";
}

}  // namespace
}  // namespace voxlane::testing
