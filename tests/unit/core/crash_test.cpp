// The crash handler in child processes: our own fatal error, an uncaught exception on a named
// thread and a fatal signal, also with the heap lock or the logging's lock held by the failing
// thread, a jump to a bad address that makes the unwinder fault too, a fault on a library's thread
// and the C library's own signals, each delete the private files first, replace crash.log, start
// the restore program, print one report and end with 101.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/crash_gate.h"
#include "common/thread.h"
#include "core/crash.h"
#include "core/crash_trigger.h"
#include "shell/library_threads.h"

namespace voxlane::core {
namespace {

namespace fs = std::filesystem;

TEST(CrashReport, FormatAndTime) {
  EXPECT_EQ(crash::intervals_since_1601({0, 0}), 116444736000000000ULL);
  EXPECT_EQ(crash::intervals_since_1601({1, 999}), 116444736000000000ULL + 10'000'000 + 9);
  EXPECT_EQ(crash::format_report(42, "key-handler", "src/x.cpp:3:7", "it broke", "  0: f\n  1: g"),
            "=== voxlane PANIC ===\nTime: SystemTime { intervals: 42 }\nThread: key-handler\n"
            "Info: panicked at src/x.cpp:3:7:\nit broke\nBacktrace:\n  0: f\n  1: g");
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::uint64_t now_intervals() {
  std::timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return crash::intervals_since_1601(t);
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/voxlane-crash-XXXXXX";
    base = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // In the child: install with a removal of private files and a restore program that say so on
  // standard error.
  void install() const {
    crash::install({base / "state" / "voxlane",
                    []() noexcept { (void)::write(2, "FILES REMOVED\n", 14); },
                    {"/bin/sh", "-c", "echo OUTPUT RESTORED >&2"}});
  }
  fs::path log() const { return base / "state" / "voxlane" / "crash.log"; }
  fs::path base;
};

TEST_F(CrashTest, OurFatalErrorOnTheMainThread) {
  const auto before = now_intervals();
  // A directory at the name an earlier version wrote through decides nothing.
  fs::create_directories(log().parent_path() / ".crash.log.tmp");
  EXPECT_EXIT(
      {
        install();
        crash::fatal("Failed to setup app: no display");
      },
      ::testing::ExitedWithCode(101),
      "^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\nTime: SystemTime \\{ intervals: [0-9]+ \\}\n"
      "Thread: main\n"
      "Info: panicked at [^\n]*crash_test.cpp:[0-9]+:[0-9]+:\nFailed to setup app: no display\nBacktrace:\n"
      "  0: 0x[0-9a-f]+ \\([^\n]+\\)\n(.|\n)*$");
  const std::string report = slurp(log());
  ASSERT_TRUE(report.starts_with("=== voxlane PANIC ===\nTime: SystemTime { intervals: ")) << report;
  EXPECT_FALSE(report.ends_with("\n"));
  const std::uint64_t t = std::stoull(report.substr(report.find("intervals: ") + 11));
  EXPECT_GE(t, before);
  EXPECT_LE(t, now_intervals());
  EXPECT_EQ(names_in(log().parent_path()), (std::vector<std::string>{".crash.log.tmp", "crash.log"}));
}

TEST_F(CrashTest, UncaughtExceptionOnANamedThreadThenASignalReplacesTheLog) {
  EXPECT_EXIT(
      {
        install();
        threads::start("generated-context-creation", [] { throw std::runtime_error("boom"); }).join();
      },
      ::testing::ExitedWithCode(101),
      "^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: generated-context-creation\n"
      "Info: panicked at <unknown>:\nuncaught exception: boom\nBacktrace:\n");
  EXPECT_NE(slurp(log()).find("uncaught exception: boom"), std::string::npos);

  // SIGILL: no sanitizer handles it, so the report's own exit code shows. The handler that was
  // there before is called last; when it returns, the process still ends with 101.
  EXPECT_EXIT(
      {
        struct sigaction earlier {};
        earlier.sa_handler = [](int) { ::write(2, "EARLIER HANDLER\n", 16); };
        ::sigaction(SIGILL, &earlier, nullptr);
        install();
        threads::start(threads::kUnnamed, [] { ::raise(SIGILL); }).join();
      },
      ::testing::ExitedWithCode(101),
      "^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: <unnamed>\n"
      "Info: panicked at [^\n]+:\nfatal signal 4 \\(SIGILL\\)\nBacktrace:\n(.|\n)*\nEARLIER HANDLER\n$");
  const std::string report = slurp(log());
  EXPECT_NE(report.find("fatal signal 4 (SIGILL)"), std::string::npos);
  EXPECT_EQ(report.find("boom"), std::string::npos) << "the earlier report is replaced";
  EXPECT_EQ(names_in(log().parent_path()), std::vector<std::string>{"crash.log"}) << "a file left on the way";
}

TEST_F(CrashTest, WithoutAFolderTheReportStillReachesStandardError) {
  EXPECT_EXIT(
      {
        crash::install({});
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "=== voxlane PANIC ===.*std::terminate called without an active exception");
}

// The failing thread holds the heap lock (glibc aborting on a corrupted heap) or the logging's lock
// (a fault inside a log write): neither an allocation nor a log line may come between the fault
// and the end, or the process hangs with the private files on disk.
TEST_F(CrashTest, AFaultHoldingTheHeapLockOrTheLogLockStillEndsWithTheFullCrashPath) {
#ifndef VOXLANE_TEST_HOOKS
  GTEST_SKIP() << "a tree built without the test hooks has no crash trigger";
#endif
  struct Case {
    const char* word;
    const char* signal;
  };
  for (const Case c : {Case{"allocator", "fatal signal 6 \\(SIGABRT\\)"}, Case{"log", "fatal signal 4 \\(SIGILL\\)"}}) {
    SCOPED_TRACE(c.word);
    const fs::path fifo = base / c.word;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
          ::setenv("VOXLANE_TEST_CRASH_TRIGGER", fifo.c_str(), 1);
          install();
          crash::start_test_trigger_if_asked();
          const int fd = ::open(fifo.c_str(), O_WRONLY);
          (void)::write(fd, c.word, std::strlen(c.word));
          ::close(fd);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(101),
        std::string("FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: crash-trigger\n"
                    "Info: panicked at [^\n]+:\n") +
            c.signal + "\nBacktrace:\n(.|\n)*\n  [0-9]+: 0x[^\n]*\nFILES REMOVED\n$");  // and no watchdog line
    EXPECT_NE(slurp(log()).find("Thread: crash-trigger"), std::string::npos);
  }
  // A plain file that holds a trigger word arms nothing: the process lives on.
  const fs::path plain = base / "plain";
  std::ofstream(plain) << "allocator";
  EXPECT_EXIT(
      {
        ::setenv("VOXLANE_TEST_CRASH_TRIGGER", plain.c_str(), 1);
        install();
        crash::start_test_trigger_if_asked();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// A crash path that blocks in its first removal (the recordings' folder on a stalled file system):
// the watchdog does what must be done that the path did not finish, in the path's order: it
// removes the recordings, starts the restore and writes the report's head, then says so and ends
// the process.
TEST_F(CrashTest, TheWatchdogStartsTheRestoreAndRemovesTheRecordingsWhenTheCrashPathBlocks) {
  const fs::path restored = base / "restored";
  EXPECT_EXIT(
      {
        crash::install({base / "state",
                        []() noexcept {
                          static volatile bool blocked = false;
                          if (!blocked) {
                            blocked = true;
                            (void)::write(2, "BLOCKED\n", 8);
                            for (;;) ::pause();
                          }
                          (void)::write(2, "FILES REMOVED\n", 14);
                        },
                        {"/bin/sh", "-c", "echo > " + restored.string()}});
        crash::fatal("stuck");
      },
      ::testing::ExitedWithCode(101),
      "^BLOCKED\nFILES REMOVED\n=== voxlane PANIC ===\n[^\n]*\nThread: main\nInfo: panicked at [^\n]+:\nstuck\n"
      "Backtrace:\nFILES REMOVED\nvoxlane: the crash handler did not finish in time\n$");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(restored) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(restored)) << "the restore was not started";
}

// A stand-in for the web engine: its fault handler goes on top of ours without the alternate stack,
// mends the faults on its own page and hands the others on to the handler it found.
struct sigaction g_found_by_engine;
// Read by the fault handler: stored before the faulting write however the compiler orders stores.
char* volatile g_engine_page = nullptr;
void engine_fault_handler(int sig, siginfo_t* info, void* context) {
  if (info->si_addr == g_engine_page) {
    ::mprotect(g_engine_page, 4096, PROT_READ | PROT_WRITE);
    (void)::write(2, "ENGINE MENDED\n", 14);
    return;
  }
  (void)::write(2, "ENGINE PASSED ON\n", 17);
  g_found_by_engine.sa_sigaction(sig, info, context);
}

volatile bool g_bottom = false;
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_bottom) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// Once the engine has started, the crash handler goes back on top: a fault on the engine's page is
// still the engine's, and a stack overflow on a thread of ours reaches the full crash path through
// the engine's handler.
TEST_F(CrashTest, OverTheWebEnginesFaultHandlerTheEnginesFaultsStayItsOwnAndAStackOverflowTakesTheCrashPath) {
  EXPECT_EXIT(
      {
        ::signal(SIGSEGV, SIG_DFL);  // no sanitizer's handler to end the process before ours
        install();
        struct sigaction engine {};
        engine.sa_sigaction = engine_fault_handler;
        engine.sa_flags = SA_SIGINFO;
        ::sigaction(SIGSEGV, &engine, &g_found_by_engine);
        crash::install_after_web_engine();
        g_engine_page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        g_engine_page[0] = 'x';
        (void)::write(2, "GOES ON\n", 8);
        threads::start("deep", [] { recurse(0); }).join();
      },
      ::testing::ExitedWithCode(101),
      "^ENGINE MENDED\nGOES ON\nENGINE PASSED ON\nFILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\n"
      "Thread: deep\nInfo: panicked at [^\n]+:\nfatal signal 11 \\(SIGSEGV\\) at address 0x[0-9a-f]+\nBacktrace:\n");
}

// Code where there is none, reached by a call through a bad function pointer (0x10, or a null
// one), a return through an overwritten return address, or a jump with the stack pointer smashed
// too: the unwinder finds no frame there and faults reading the "code" at that address. The
// report's head and the clean-up are done by then; the fault inside the handler cuts only the
// backtrace short.
constexpr std::uintptr_t kBadAddress = 0x10;
[[gnu::noinline]] void call_bad_address() {
  void (*volatile call)() = reinterpret_cast<void (*)()>(kBadAddress);
  call();
}
[[gnu::noinline]] void call_null() {
  void (*volatile call)() = nullptr;
  call();
}
[[gnu::noinline]] void return_to_bad_address() {
#if defined(__x86_64__)
  asm volatile("pushq %0\n\tret" : : "i"(kBadAddress) : "memory");
#endif
  call_bad_address();
}
// Reading the word on top of the stack faults as well as the unwinder.
[[gnu::noinline]] void jump_with_a_smashed_stack_pointer() {
#if defined(__x86_64__)
  asm volatile("movq $8, %%rsp\n\tmovl %0, %%eax\n\tjmpq *%%rax" : : "i"(kBadAddress) : "memory");
#endif
  call_bad_address();
}

// The backtrace then shows that address and, for a call, the caller found on top of the stack; a
// program counter of 0 is an address like any other.
TEST_F(CrashTest, AJumpToABadAddressEndsWithTheFullCrashPathThoughTheUnwinderFaultsToo) {
  struct Case {
    const char* name;
    void (*jump)();
    const char* address;
    const char* frames;
    bool cut_short = true;  // the unwinder stops at 0 without faulting
  };
  const char* caller =
      "\n  1: 0x[0-9a-f]+ \\([^\n]*core_crash_test\\+0x[0-9a-f]+\\) "
      "\\(on top of the stack: the caller, if a call led there\\)";
  const char* cut_short = "\n  \\(the backtrace stops here: a fault inside the crash handler cut it short\\)";
  for (const Case c :
       {Case{"call", call_bad_address, "0x10", caller}, Case{"null call", call_null, "0x0", caller, false},
        Case{"return", return_to_bad_address, "0x10", "(\n  1: [^\n]+)?"},
        Case{"smashed stack", jump_with_a_smashed_stack_pointer, "0x10", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::signal(SIGSEGV, SIG_DFL);
          install();
          threads::start("bad-jump", c.jump).join();
        },
        ::testing::ExitedWithCode(101),
        std::string("^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: bad-jump\n"
                    "Info: panicked at ") +
            c.address + ":\nfatal signal 11 \\(SIGSEGV\\) at address " + c.address + "\nBacktrace:\n  0: " + c.address +
            c.frames + (c.cut_short ? cut_short : "") + "\nFILES REMOVED\n$");
    EXPECT_EQ(slurp(log()).ends_with("cut it short)"), c.cut_short);
  }
}

// A library's thread that blocks every signal (as the sound server's loop thread does) and runs
// our callback: once prepared, a fault there (a null function pointer, a runaway recursion that
// needs the alternate stack) takes the crash path under the name the library gave the thread.
void* library_thread(void* fault) {
  pthread_setname_np(pthread_self(), "library-loop");
  threads::prepare_library_thread();  // our callback's first step
  reinterpret_cast<void (*)()>(fault)();
  return nullptr;
}
[[gnu::noinline]] void overflow() { recurse(0); }

TEST_F(CrashTest, AFaultInOurCallbackOnALibrarysThreadThatBlocksEverySignalTakesTheCrashPath) {
  for (void (*fault)() : {call_null, overflow}) {
    SCOPED_TRACE(fault == call_null ? "null call" : "overflow");
    EXPECT_EXIT(
        {
          ::signal(SIGSEGV, SIG_DFL);
          install();
          sigset_t all;
          sigset_t before;
          sigfillset(&all);
          pthread_sigmask(SIG_SETMASK, &all, &before);  // inherited by the library's thread
          pthread_t t;
          pthread_create(&t, nullptr, library_thread, reinterpret_cast<void*>(fault));
          pthread_sigmask(SIG_SETMASK, &before, nullptr);
          pthread_join(t, nullptr);
        },
        ::testing::ExitedWithCode(101),
        "^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: library-loop\n"
        "Info: panicked at [^\n]+:\nfatal signal 11 \\(SIGSEGV\\) at address 0x[0-9a-f]+\nBacktrace:\n");
  }
}

// GDBus's own thread runs no code of ours but the filters of a connection: the one on the session
// bus prepares it, so that a fault there on a smashed stack pointer (here in a filter of the test,
// run after ours) takes the crash path instead of ending the process at once.
GDBusMessage* smash_the_stack(GDBusConnection*, GDBusMessage* message, gboolean, gpointer) {
  jump_with_a_smashed_stack_pointer();
  return message;
}

TEST_F(CrashTest, AFaultOnASmashedStackOnGDBusThreadTakesTheCrashPath) {
  // Only the child connects: GDBus's thread would not survive the fork.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
  EXPECT_EXIT(
      {
        ::signal(SIGSEGV, SIG_DFL);
        install();
        shell::prepare_gdbus_thread();
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        g_dbus_connection_add_filter(bus, smash_the_stack, nullptr, nullptr);
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(101),
      "^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: gdbus\nInfo: panicked at 0x10:\n"
      "fatal signal 11 \\(SIGSEGV\\) at address 0x10\nBacktrace:\n");
}

// The C library keeps 32 and 33 (below SIGRTMIN) for itself. From the first thread start on
// (as in the program) 33 has the library's handler, which ignores a 33 sent by another process;
// 32 has none until a thread is cancelled: sent by another process it would end the program
// without the crash path.
TEST_F(CrashTest, TheCLibrarysSignal32TakesTheCrashPathAnd33IsTheLibrarysOwn) {
  EXPECT_EXIT(
      {
        threads::start("first", [] {}).join();
        install();
        crash::install_after_web_engine();
        ::kill(::getpid(), 33);
        (void)::write(2, "LIVES ON\n", 9);
        ::kill(::getpid(), 32);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(101),
      "^LIVES ON\nFILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: main\n"
      "Info: panicked at [^\n]+:\nfatal signal 32 \\(SIG32\\)\nBacktrace:\n");
}

// Once the crash path has begun, a start under way (a recording's file being created) is waited
// for before the files are removed, a new one is refused, and a clean quit waits for the crash path
// to end the process.
TEST_F(CrashTest, TheCrashPathWaitsForAStartUnderWayRefusesNewOnesAndOwnsTheEnding) {
  EXPECT_EXIT(
      {
        install();
        std::atomic<bool> holding{false};
        threads::start("recorder", [&holding] {
          const crash_gate::Pass pass;
          holding = true;
          while (!crash_gate::crash_begun()) std::this_thread::yield();
          (void)::write(2, "STARTED UNDER WAY\n", 18);
        }).detach();
        while (!holding) std::this_thread::yield();
        threads::start("quit", [] {
          while (!crash_gate::crash_begun()) std::this_thread::yield();
          if (const crash_gate::Pass late; late) std::_Exit(3);
          crash_gate::end_cleanly_or_wait_for_crash();
          std::_Exit(0);
        }).detach();
        crash::fatal("boom");
      },
      ::testing::ExitedWithCode(101),
      "^STARTED UNDER WAY\nFILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: main\n"
      "Info: panicked at [^\n]+:\nboom\nBacktrace:\n(.|\n)*\nFILES REMOVED\n$");
}

// Standard error is full and its reader has stopped: a pipe (a terminal paused with Ctrl+S, a
// stuck pager) or a socket (a journal's stream that does not take more). The restore program,
// which writes there before it unmutes, is not held up, and the crash path ends well before the
// watchdog would, with its report in crash.log.
TEST_F(CrashTest, AFullStandardErrorThatNobodyReadsHoldsUpNeitherTheRestoreNorTheCrashPath) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];  // [0] the stopped reader's end, [1] the program's
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    while (::write(fds[1], "x", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // the program's own description waits, as a terminal's does
    const fs::path restored = base / "restored";
    std::error_code ec;
    fs::remove(restored, ec);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          ::dup2(fds[1], STDERR_FILENO);
          crash::install({base / "state" / "voxlane",
                          []() noexcept {},
                          {"/bin/sh", "-c", "echo Force-restoring system audio >&2; echo > " + restored.string()}});
          crash::fatal("nobody reads standard error");
        },
        ::testing::ExitedWithCode(101), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, crash::kWatchdogLimit) << "ended by the watchdog";
    EXPECT_TRUE(fs::exists(restored)) << "the restore waited for standard error";
    const std::string report = slurp(log());
    EXPECT_TRUE(report.starts_with("=== voxlane PANIC ===\n")) << report;
    EXPECT_NE(report.find("\nnobody reads standard error\nBacktrace:\n  0: 0x"), std::string::npos) << report;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Runs `body` in a child process that has a small tmpfs of its own at `dir` (in a mount namespace
// of its own, and a user namespace for an ordinary account): the child's exit code, or why no such
// file system can be had here.
std::expected<int, std::string> in_a_small_tmpfs(const fs::path& dir, const std::function<int()>& body) {
  int why[2];
  if (::pipe(why) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(why[0]);
    const auto cannot = [&](const char* what) {
      const std::string text = std::string(what) + ": " + std::strerror(errno);
      (void)::write(why[1], text.data(), text.size());
      ::_exit(120);
    };
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (uid != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) cannot("a user and mount namespace");
      const auto put = [&](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) cannot(file);
        ::close(fd);
      };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    } else if (::unshare(CLONE_NEWNS) != 0) {
      cannot("a mount namespace");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) cannot("private mounts");
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) cannot("a 64 KiB tmpfs");
    ::close(why[1]);
    ::_exit(body());
  }
  ::close(why[1]);
  std::string reason;
  char buf[256];
  for (ssize_t n; (n = ::read(why[0], buf, sizeof buf)) > 0;) reason.append(buf, static_cast<std::size_t>(n));
  ::close(why[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::unexpected(std::string("fork or wait failed"));
  if (!reason.empty()) return std::unexpected(reason);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A full disk: the new report's head does not fit, so the previous crash.log stays as it was, and
// no file is left beside it.
TEST_F(CrashTest, OnAFullDiskThePreviousReportStaysWhole) {
  const fs::path disk = base / "state";
  fs::create_directories(disk);
  const std::string previous =
      "=== voxlane PANIC ===\nTime: SystemTime { intervals: 1 }\nThread: main\n"
      "Info: panicked at a.cpp:1:1:\nthe previous crash\nBacktrace:\n  0: 0x1";
  const auto result = in_a_small_tmpfs(disk, [&]() -> int {
    fs::create_directories(log().parent_path());
    std::ofstream(log(), std::ios::binary) << previous;
    const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(1024, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    const pid_t crashing = ::fork();
    if (crashing == 0) {
      install();
      crash::fatal("on a full disk");
    }
    int status = 0;
    ::waitpid(crashing, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 101) return 1;
    const std::string now = slurp(log());
    if (now != previous) {
      std::fprintf(stderr, "crash.log now holds: [%s]\n", now.c_str());
      return 2;
    }
    return names_in(log().parent_path()) == std::vector<std::string>{"crash.log"} ? 0 : 3;
  });
  if (!result)
    GTEST_SKIP() << "no small tmpfs can be mounted here (it takes root or user namespaces): " << result.error();
  EXPECT_EQ(*result, 0) << "1: not ended with 101, 2: crash.log changed, 3: a file left beside it";
}

// Once a clean end has passed the gate no recording or mute starts, and a crash on another thread
// leaves the ending to it: the process ends with the clean end's code and no report. A fault on
// the clean end's own thread, which nothing else would end, takes the crash path.
TEST_F(CrashTest, OnceACleanEndHasBegunItOwnsTheEndingUnlessItsOwnThreadFaults) {
  EXPECT_EXIT(
      {
        install();
        crash_gate::end_cleanly_or_wait_for_crash();
        if (const crash_gate::Pass late; late) std::_Exit(3);
        threads::start("late-fault", [] { crash::fatal("during the clean end"); }).detach();
        // The crash path has begun once its watchdog is armed; it would be through the gate at once.
        itimerval armed{};
        while (::getitimer(ITIMER_REAL, &armed) == 0 && armed.it_value.tv_sec == 0 && armed.it_value.tv_usec == 0)
          std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (crash_gate::crash_begun()) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EXIT(
      {
        install();
        crash_gate::end_cleanly_or_wait_for_crash();
        crash::fatal("inside the clean end");
      },
      ::testing::ExitedWithCode(101),
      "^FILES REMOVED\nOUTPUT RESTORED\n=== voxlane PANIC ===\n[^\n]*\nThread: main\n"
      "Info: panicked at [^\n]+:\ninside the clean end\nBacktrace:\n");
}

}  // namespace
}  // namespace voxlane::core
