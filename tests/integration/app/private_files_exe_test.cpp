// What the executable leaves on disk: the signed-in user's transcript log pruned at start, and no
// voice recording after a quit, a termination signal, a crash or a kill.
#include <csignal>

#include "program_driver.h"

namespace voxlane::testing {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string transcript_line(std::int64_t ts, const std::string& text) {
  return R"({"ts":)" + std::to_string(ts) + R"(,"lang":"en","model":"m","text":")" + text + "\"}\n";
}

// A process id that no longer runs: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// What a start puts right: the signed-in user's old transcripts, recordings of killed runs, and
// the output left muted (by an earlier run, or by the user: the start unmutes it all the same).
TEST(ExecutablePrivateFiles, AStartPrunesTheUsersLogRemovesRecordingsOfEndedRunsAndUnmutesTheOutput) {
  ExeEnv env;
  const fs::path roaming = env.base / "config/voxlane";
  std::ofstream(roaming / ".session_email") << "a@example.com";
  fs::create_directories(roaming / "transcripts");
  const std::string old_line = transcript_line(now_ms() - 40 * kDayMs, "forty days ago");
  const std::string new_line = transcript_line(now_ms() - kDayMs, "yesterday");
  const fs::path users = roaming / "transcripts/transcripts-a_example.com.jsonl";
  const fs::path anonymous = roaming / "transcripts/transcripts.jsonl";
  std::ofstream(users) << old_line << new_line;
  std::ofstream(anonymous) << old_line << new_line;
  const fs::path runtime = env.base / "runtime";
  const fs::path killed = runtime / ("voxlane_rec_" + std::to_string(ended_pid()) + "_1700000000000.ogg");
  const fs::path running = runtime / ("voxlane_rec_" + std::to_string(::getpid()) + "_1700000000000.ogg");
  std::ofstream(killed) << "OggS";
  std::ofstream(running) << "OggS";

  ASSERT_EQ(std::system("pactl set-sink-mute @DEFAULT_SINK@ 1"), 0);

  Proc p(VOXLANE_EXE, {}, env.environment(), env.base / "out", env.base / "err");
  ASSERT_TRUE(p.wait_logged("Login window opened.")) << p.err();
  EXPECT_NE(command_output("pactl get-sink-mute @DEFAULT_SINK@").find("no"), std::string::npos);
  EXPECT_EQ(slurp(users), new_line) << "the signed-in user's file is the one pruned";
  EXPECT_EQ(slurp(anonymous), old_line + new_line) << "another user's file is left alone";
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running)) << "a recording of a process that still runs is not ours to remove";
  EXPECT_TRUE(p.logged("Removed 1 recording file(s) left by an earlier run")) << p.err();
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
}

// A recording in progress when the program ends: a termination signal takes the quit's way out
// (the recorder shuts down and deletes the file), a crash deletes it from the crash handler.
TEST(ExecutablePrivateFiles, NoRecordingOutlivesAQuitOrACrash) {
  struct Case {
    int sig;
    int code;
  };
  // SIGABRT: a fatal signal the sanitizers leave to the crash handler.
  for (const Case c : {Case{SIGTERM, 0}, Case{SIGABRT, 101}}) {
    SCOPED_TRACE(c.sig);
    Program app;
    ASSERT_TRUE(app.make_speech());
    ASSERT_TRUE(app.start()) << app.proc().err();
    Keys keys;
    keys.press(XK_Alt_R);
    const bool started = app.proc().wait_logged("Recording started (PushToTalk)", 1, 10000);
    const bool on_disk = started && wait_until([&] { return app.recording_files() == 1; }, 10000);
    if (on_disk) ::kill(app.pid(), c.sig);
    const auto code = app.proc().wait_exit();
    keys.release(XK_Alt_R);
    ASSERT_TRUE(on_disk) << app.proc().err();
    EXPECT_EQ(code, c.code) << app.proc().err();
    EXPECT_EQ(app.recording_files(), 0u);
    if (c.sig == SIGTERM) {
      EXPECT_TRUE(app.proc().logged("Recorder worker shutdown")) << app.proc().err();
    }
  }
}

}  // namespace
}  // namespace voxlane::testing
