// The real program crashing while it records with the output muted, from the states a crash path
// must get through on its own: the failing thread holds the heap lock (glibc's abort on a corrupted
// heap), or the logging's lock (a fault inside a log write). Each time the recording is gone, the
// report is written, the process ends with 101 and the output is unmuted; and the next start is a
// start of its own (no frozen instance to hand over to) that unmutes the output.
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>

#include "program_driver.h"

namespace voxlane::testing {
namespace {

bool sink_muted() { return command_output("pactl get-sink-mute @DEFAULT_SINK@").find("yes") != std::string::npos; }

// Writes `word` to the program's crash trigger, waiting a bounded time for it to listen.
bool pull_trigger(const fs::path& fifo, const std::string& word) {
  int fd = -1;
  if (!wait_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10000)) return false;
  const bool ok = ::write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
  ::close(fd);
  return ok;
}

TEST(ExecutableCrash, ACrashHoldingTheHeapOrLogLockDeletesTheRecordingReportsEndsWith101AndUnmutes) {
  struct Case {
    std::string word;
    std::string message;
  };
  char tmpl[] = "/tmp/voxlane-crash-trigger.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const Case& c : {Case{"allocator", "fatal signal 6 (SIGABRT)"}, Case{"log", "fatal signal 4 (SIGILL)"}}) {
    SCOPED_TRACE(c.word);
    const fs::path fifo = dir / c.word;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ProgramOptions opt;
    opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}};
    Program app(opt);
    ASSERT_TRUE(app.make_speech());
    ASSERT_TRUE(app.start()) << app.proc().err();

    Keys keys;
    keys.press(XK_Alt_R);
    const bool recording = app.proc().wait_logged("Recording started (PushToTalk)", 1, 10000) &&
                           wait_until([&] { return app.recording_files() == 1; }, 10000);
    const bool muted = recording && wait_until(sink_muted, 10000);
    const bool pulled = muted && pull_trigger(fifo, c.word);
    // Bounded: a crash path that hangs fails here within seconds.
    const auto code = pulled ? app.proc().wait_exit(20000) : std::nullopt;
    keys.release(XK_Alt_R);
    ASSERT_TRUE(recording) << app.proc().err();
    ASSERT_TRUE(muted) << "the output was not muted for the recording";
    ASSERT_TRUE(pulled) << "the crash trigger did not listen: " << app.proc().err();
    ASSERT_EQ(code, 101) << "the crash path hung or ended otherwise: " << app.proc().err();

    EXPECT_EQ(app.recording_files(), 0u);
    const std::string report = slurp(app.env().crash_log());
    EXPECT_TRUE(report.starts_with("=== voxlane PANIC ===\nTime: SystemTime { intervals: ")) << report;
    EXPECT_NE(report.find("\nThread: crash-trigger\nInfo: panicked at "), std::string::npos) << report;
    EXPECT_NE(report.find(":\n" + c.message + "\nBacktrace:\n"), std::string::npos) << report;
    const std::string err = app.proc().err();
    const auto printed = err.find(report + "\n");
    EXPECT_NE(printed, std::string::npos) << "the same report on standard error";
    EXPECT_EQ(err.find("did not finish in time"), std::string::npos) << "ended by the watchdog: " << err;
    // The restore program the crash path starts unmutes, after the report.
    EXPECT_TRUE(wait_until([] { return !sink_muted(); }, 10000)) << "the crash path's restore did not unmute";
    EXPECT_NE(app.proc().err().find("Force-restoring system audio (unmute)", printed), std::string::npos) << err;

    if (c.word == "log") {
      // The output muted again (a crash where no restore could reach the sound server): the next
      // start is the only instance, and unmutes it.
      ASSERT_EQ(std::system("pactl set-sink-mute @DEFAULT_SINK@ 1"), 0);
      Proc next(VOXLANE_EXE, {}, app.env().environment(), app.env().base / "out2", app.env().base / "err2");
      EXPECT_TRUE(next.wait_logged("Key monitor active. Press activation key to record.")) << next.err();
      EXPECT_FALSE(sink_muted());
      ::kill(next.pid(), SIGTERM);
      EXPECT_EQ(next.wait_exit(), 0) << next.err();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace voxlane::testing
