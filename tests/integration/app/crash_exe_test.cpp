// The real program, its pages loaded, ending while it records with the output muted: from the
// states a crash path must get through on its own (the failing thread holds the heap lock or the
// logging's lock, has run out of stack, jumped to a bad address, is the sound server's thread, or
// another thread holds the loader's lock), and by every signal whose default action would end it. Each time the recording is gone, the report is
// written, the process ends with 101 and the output is unmuted (or, for the termination signals,
// it quits as the tray's quit does); and the next start is a start of its own (no frozen instance
// to hand over to) that unmutes the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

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

// The address sanitizer ends the process itself from its fault handler, which ours calls last:
// without it the exit code is the crash path's own.
std::string sanitizer_leaves_faults_alone() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given ? given : "") + ":handle_segv=0:handle_sigbus=0";
}

struct Trigger {
  fs::path dir;
  Trigger() {
    char tmpl[] = "/tmp/voxlane-crash-trigger.XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Trigger() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A new FIFO for one program's trigger.
  fs::path fifo(const std::string& name) const {
    const fs::path p = dir / name;
    ::mkfifo(p.c_str(), 0600);
    return p;
  }
};

struct Ending {
  bool started = false;
  bool recording = false;
  bool muted = false;
  bool acted = false;
  std::optional<int> code;  // none: still running 20 s after `end` acted
};

// Starts the program, holds the activation key until the recording is on disk and the output
// muted, then has `end` end the program.
Ending end_while_recording(Program& app, const std::function<bool()>& end) {
  Ending e;
  e.started = app.make_speech() && app.start();
  if (!e.started) return e;
  Keys keys;
  keys.press(XK_Alt_R);
  e.recording = app.proc().wait_logged("Recording started (PushToTalk)", 1, 10000) &&
                wait_until([&] { return app.recording_files() == 1; }, 10000);
  e.muted = e.recording && wait_until(sink_muted, 10000);
  e.acted = e.muted && end();
  // Bounded: a crash path that hangs fails here within seconds.
  if (e.acted) e.code = app.proc().wait_exit(20000);
  keys.release(XK_Alt_R);
  return e;
}

#define ASSERT_ENDED(e, app, want)                                                            \
  do {                                                                                        \
    ASSERT_TRUE((e).started) << "the program did not start";                                  \
    ASSERT_TRUE((e).recording) << (app).proc().err();                                         \
    ASSERT_TRUE((e).muted) << "the output was not muted for the recording";                   \
    ASSERT_TRUE((e).acted) << "the program could not be made to end: " << (app).proc().err(); \
    ASSERT_EQ((e).code, (want)) << "hung or ended otherwise: " << (app).proc().err();         \
  } while (0)

// What every crash leaves: no recording, the report in crash.log and on standard error from
// `thread` with `message` (for a bad memory access followed by the address), no watchdog, and the
// output unmuted by the restore program.
void expect_crash_path(Program& app, const std::string& thread, const std::string& message) {
  EXPECT_EQ(app.recording_files(), 0u);
  const std::string report = slurp(app.env().crash_log());
  EXPECT_TRUE(report.starts_with("=== voxlane PANIC ===\nTime: SystemTime { intervals: ")) << report;
  if (!thread.empty()) {
    EXPECT_NE(report.find("\nThread: " + thread + "\nInfo: panicked at "), std::string::npos) << report;
  }
  const auto at = report.find(":\n" + message);
  EXPECT_NE(at, std::string::npos) << report;
  const std::string after = at == std::string::npos ? "" : report.substr(at + 2 + message.size());
  EXPECT_TRUE(after.starts_with("\nBacktrace:") || after.starts_with(" at address 0x")) << report;
  const std::string err = app.proc().err();
  EXPECT_NE(err.find(report + "\n"), std::string::npos) << "the same report on standard error";
  EXPECT_EQ(err.find("did not finish in time"), std::string::npos) << "ended by the watchdog: " << err;
  EXPECT_TRUE(wait_until([] { return !sink_muted(); }, 10000)) << "the crash path's restore did not unmute";
  EXPECT_NE(app.proc().err().find("Force-restoring system audio (unmute)"), std::string::npos) << err;
}

TEST(ExecutableCrash, ACrashHoldingTheHeapOrLogLockDeletesTheRecordingReportsEndsWith101AndUnmutes) {
  struct Case {
    std::string word;
    std::string message;
  };
  Trigger trigger;
  for (const Case& c : {Case{"allocator", "fatal signal 6 (SIGABRT)"}, Case{"log", "fatal signal 4 (SIGILL)"}}) {
    SCOPED_TRACE(c.word);
    const fs::path fifo = trigger.fifo(c.word);
    ProgramOptions opt;
    opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}};
    Program app(opt);
    const Ending e = end_while_recording(app, [&] { return pull_trigger(fifo, c.word); });
    ASSERT_ENDED(e, app, 101);
    expect_crash_path(app, "crash-trigger", c.message);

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
}

// A runaway recursion exhausts the stack of the main thread (where the web engine's fault handler
// sits on top of ours) or of a worker: the handler runs on the thread's alternate stack.
TEST(ExecutableCrash, AStackOverflowOnTheMainThreadOrAWorkerTakesTheCrashPath) {
  Trigger trigger;
  for (const std::string thread : {"main", "audio-recorder"}) {
    SCOPED_TRACE(thread);
    const fs::path fifo = trigger.fifo(thread);
    ProgramOptions opt;
    opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}, {"ASAN_OPTIONS", sanitizer_leaves_faults_alone()}};
    Program app(opt);
    const Ending e = end_while_recording(app, [&] { return pull_trigger(fifo, "overflow:" + thread); });
    ASSERT_ENDED(e, app, 101);
    expect_crash_path(app, thread, "fatal signal 11 (SIGSEGV)");
  }
}

// Code at 0x10 (a call through a bad function pointer, a return through an overwritten return
// address): the unwinder faults too, inside the crash handler, which still finishes; and a null
// function pointer called in our capture callback on the sound server's thread, which the library
// started with every signal blocked: the report names the address 0x0 and the caller.
TEST(ExecutableCrash, ABadJumpOrAFaultOnTheSoundServersThreadTakesTheCrashPath) {
  struct Case {
    std::string word;
    std::string thread;
    std::string message;
  };
  Trigger trigger;
  for (const Case& c : {Case{"bad-call", "crash-trigger", "fatal signal 11 (SIGSEGV) at address 0x10"},
                        Case{"bad-return", "crash-trigger", "fatal signal 11 (SIGSEGV) at address 0x10"},
                        Case{"capture-fault", "threaded-ml", "fatal signal 11 (SIGSEGV) at address 0x0"}}) {
    SCOPED_TRACE(c.word);
    const fs::path fifo = trigger.fifo(c.word);
    ProgramOptions opt;
    opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}, {"ASAN_OPTIONS", sanitizer_leaves_faults_alone()}};
    Program app(opt);
    const Ending e = end_while_recording(app, [&] { return pull_trigger(fifo, c.word); });
    ASSERT_ENDED(e, app, 101);
    expect_crash_path(app, c.thread, c.message);
    const std::string report = slurp(app.env().crash_log());
    if (c.word != "capture-fault") {
      EXPECT_TRUE(report.ends_with("cut it short)")) << "the unwinder did not fault";
    } else {
      // A null pointer called is code at 0x0, its caller on top of the stack.
      EXPECT_NE(report.find("\nInfo: panicked at 0x0:\n"), std::string::npos) << report;
      EXPECT_NE(report.find("\n  0: 0x0\n  1: 0x"), std::string::npos) << report;
      EXPECT_NE(report.find("(on top of the stack: the caller, if a call led there)"), std::string::npos) << report;
    }
  }
}

// Another thread is frozen inside dlopen, holding the dynamic loader's lock: the crash path needs
// nothing of the loader.
TEST(ExecutableCrash, ACrashWhileAThreadHoldsTheLoaderLockStillTakesTheCrashPath) {
  Trigger trigger;
  const fs::path fifo = trigger.fifo("loader");
  ProgramOptions opt;
  opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}, {"ASAN_OPTIONS", sanitizer_leaves_faults_alone()}};
  Program app(opt);
  const Ending e = end_while_recording(app, [&] {
    return pull_trigger(fifo, std::string("loader:") + LOADER_HOLD_LIBRARY) &&
           app.proc().wait_logged("test library: holding the loader", 1, 10000) && ::kill(app.pid(), SIGSEGV) == 0;
  });
  ASSERT_ENDED(e, app, 101);
  expect_crash_path(app, "main", "fatal signal 11 (SIGSEGV)");
}

// What stands at the name an earlier version wrote the report through (a FIFO that nobody reads,
// a link to a file elsewhere, a directory) is neither waited for nor written through, and does not
// stop the report: the crash path ends in time with the output unmuted, the file elsewhere
// unchanged, and the report in a crash.log of its own and on standard error.
TEST(ExecutableCrash, WhatStandsAtTheReportsTemporaryNameNeitherBlocksNorRedirectsTheCrashPath) {
  struct Case {
    std::string name;
    std::function<int(const fs::path& temp, const fs::path& outside)> make;
  };
  const std::string kept = "a file of the user's, not the report's\n";
  for (const Case& c :
       {Case{"fifo", [](const fs::path&t, const fs::path&) { return ::mkfifo(t.c_str(), 0600); }},
        Case{"symlink", [](const fs::path&t, const fs::path&o) { return ::symlink(o.c_str(), t.c_str()); }},
        Case{"hard link", [](const fs::path&t, const fs::path&o) { return ::link(o.c_str(), t.c_str()); }},
        Case{"directory", [](const fs::path&t, const fs::path&) { return ::mkdir(t.c_str(), 0700); }}}) {
    SCOPED_TRACE(c.name);
    Program app;
    const fs::path temp = app.env().crash_log().parent_path() / ".crash.log.tmp";
    const fs::path outside = app.env().base / "outside.txt";
    fs::create_directories(temp.parent_path());
    std::ofstream(outside) << kept;
    ASSERT_EQ(c.make(temp, outside), 0) << std::strerror(errno);
    std::chrono::steady_clock::time_point sent;
    const Ending e = end_while_recording(app, [&] {
      sent = std::chrono::steady_clock::now();
      return ::kill(app.pid(), SIGILL) == 0;
    });
    ASSERT_ENDED(e, app, 101);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8)) << "ended by the watchdog?";
    expect_crash_path(app, "", "fatal signal 4 (SIGILL)");
    EXPECT_EQ(slurp(outside), kept);
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.env().crash_log(), ec)));
    EXPECT_EQ(fs::hard_link_count(app.env().crash_log(), ec), 1u);
  }
}

// Reads a FIFO on into a file, as a terminal or a pager reads what the program writes; stopped
// (Ctrl+S, a stuck pager), it reads nothing more.
class StoppableReader {
 public:
  StoppableReader(const fs::path& fifo, const fs::path& file) : fifo_(fifo) {
    ::mkfifo(fifo.c_str(), 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open(fifo.c_str(), O_RDONLY);
      const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char buf[4096];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) (void)::write(out, buf, static_cast<std::size_t>(n));
      ::_exit(0);
    }
  }
  ~StoppableReader() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Stops reading, and fills the pipe to the last byte.
  bool stop_with_the_pipe_full() {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
    return true;
  }

 private:
  fs::path fifo_;
  pid_t pid_ = -1;
};

// Standard error goes to a reader that has stopped, through a pipe that is full: the restore
// program still unmutes, and the crash path ends with 101 and the recording deleted. A path that
// waited on standard error ran into the watchdog's second alarm (12 s); on a busy machine a
// sanitized build may reach the watchdog's limit (5 s), which ends it the same way.
TEST(ExecutableCrash, AFullStandardErrorThatNobodyReadsHoldsUpNeitherTheUnmuteNorTheEnd) {
  Trigger trigger;
  ProgramOptions opt;
  opt.stderr_to = trigger.dir / "stderr";
  Program app(opt);
  StoppableReader reader(opt.stderr_to, app.env().base / "err");
  std::chrono::steady_clock::time_point sent;
  const Ending e = end_while_recording(app, [&] {
    if (!reader.stop_with_the_pipe_full()) return false;
    sent = std::chrono::steady_clock::now();
    return ::kill(app.pid(), SIGILL) == 0;
  });
  ASSERT_ENDED(e, app, 101);
  // The watchdog's limit (5 s) and its second alarm (1 s later), with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8)) << "held up past the watchdog";
  EXPECT_EQ(app.recording_files(), 0u);
  const std::string report = slurp(app.env().crash_log());
  EXPECT_TRUE(report.starts_with("=== voxlane PANIC ===\n")) << report;
  EXPECT_NE(report.find(":\nfatal signal 4 (SIGILL)\nBacktrace:\n  0: 0x"), std::string::npos) << report;
  EXPECT_TRUE(wait_until([] { return !sink_muted(); }, 10000)) << "the crash path's restore did not unmute";
}

// A recording whose file would be created just after a crash began (a key press at that moment)
// is refused; and a clean quit (SIGTERM) that arrives while the crash path runs waits for it to
// end the process with its report.
TEST(ExecutableCrash, NoRecordingStartsAndNoCleanQuitEndsTheProcessOnceTheCrashPathHasBegun) {
  Trigger trigger;
  {
    SCOPED_TRACE("recording at the moment of a crash");
    const fs::path fifo = trigger.fifo("late-recording");
    ProgramOptions opt;
    opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}};
    Program app(opt);
    ASSERT_TRUE(app.make_speech() && app.start()) << app.proc().err();
    ASSERT_TRUE(pull_trigger(fifo, "late-recording"));
    Keys keys;
    keys.press(XK_Alt_R);
    const bool held = app.proc().wait_logged("Test hook: holding here until the crash path begins", 1, 10000);
    if (held) ::kill(app.pid(), SIGILL);
    const std::optional<int> code = held ? app.proc().wait_exit(20000) : std::nullopt;
    keys.release(XK_Alt_R);
    ASSERT_TRUE(held) << app.proc().err();
    ASSERT_EQ(code, 101) << app.proc().err();
    expect_crash_path(app, "", "fatal signal 4 (SIGILL)");
  }
  {
    SCOPED_TRACE("SIGTERM while the crash path runs");
    const fs::path fifo = trigger.fifo("term");
    ProgramOptions opt;
    opt.env = {{"VOXLANE_TEST_CRASH_TRIGGER", fifo.string()}, {"ASAN_OPTIONS", sanitizer_leaves_faults_alone()}};
    Program app(opt);
    const Ending e = end_while_recording(app, [&] { return pull_trigger(fifo, "bad-call-then-term"); });
    ASSERT_ENDED(e, app, 101);
    expect_crash_path(app, "crash-trigger", "fatal signal 11 (SIGSEGV) at address 0x10");
    EXPECT_NE(slurp(app.env().crash_log()).find("\nBacktrace:\n  0: 0x10\n  1: 0x"), std::string::npos);
  }
}

// Every signal that would end the program, sent by another process: QUIT (Ctrl+\ in its terminal)
// quits as TERM does, the others take the crash path, the C library's own 32 (below SIGRTMIN)
// included. Nothing is left behind either way.
TEST(ExecutableCrash, EverySignalThatEndsTheProgramQuitsOrTakesTheCrashPath) {
  struct Case {
    int sig;
    std::string name;
  };
  const int rt3 = SIGRTMIN + 3;
  for (const Case& c :
       {Case{SIGTRAP, "SIGTRAP"}, Case{SIGUSR2, "SIGUSR2"}, Case{SIGALRM, "SIGALRM"}, Case{SIGSTKFLT, "SIGSTKFLT"},
        Case{SIGXFSZ, "SIGXFSZ"}, Case{SIGVTALRM, "SIGVTALRM"}, Case{SIGPROF, "SIGPROF"}, Case{SIGIO, "SIGPOLL"},
        Case{SIGPWR, "SIGPWR"}, Case{SIGSYS, "SIGSYS"}, Case{rt3, "SIGRTMIN+3"}, Case{32, "SIG32"},
        Case{SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(c.name);
    Program app;
    const Ending e = end_while_recording(app, [&] { return ::kill(app.pid(), c.sig) == 0; });
    if (c.sig == SIGQUIT) {
      ASSERT_ENDED(e, app, 0);
      EXPECT_EQ(app.recording_files(), 0u);
      EXPECT_TRUE(app.proc().logged("Termination signal received")) << app.proc().err();
      EXPECT_FALSE(fs::exists(app.env().crash_log()));
      EXPECT_TRUE(wait_until([] { return !sink_muted(); }, 10000)) << "the quit did not unmute";
    } else {
      ASSERT_ENDED(e, app, 101);
      expect_crash_path(app, "", "fatal signal " + std::to_string(c.sig) + " (" + c.name + ")");
    }
  }
}

}  // namespace
}  // namespace voxlane::testing
