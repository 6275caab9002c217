// The crash handler in child processes: our own fatal error, an uncaught exception on a named
// thread and a fatal signal each restore the output first, print one report, replace crash.log
// and end with 101.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/crash.h"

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
  // In the child: install with a restore step and a removal of private files that say so on
  // standard error.
  void install() const {
    crash::install({[] { ::write(2, "OUTPUT RESTORED\n", 16); }, base / "state" / "voxlane",
                    [] { ::write(2, "FILES REMOVED\n", 14); }});
  }
  fs::path log() const { return base / "state" / "voxlane" / "crash.log"; }
  fs::path base;
};

TEST_F(CrashTest, OurFatalErrorOnTheMainThread) {
  const auto before = now_intervals();
  EXPECT_EXIT(
      {
        install();
        crash::fatal("Failed to setup app: no display");
      },
      ::testing::ExitedWithCode(101),
      "OUTPUT RESTORED\nFILES REMOVED\n=== voxlane PANIC ===\nTime: SystemTime \\{ intervals: [0-9]+ \\}\nThread: "
      "main\n"
      "Info: panicked at [^\n]*crash_test.cpp:[0-9]+:[0-9]+:\nFailed to setup app: no display\nBacktrace:\n");
  const std::string report = slurp(log());
  ASSERT_TRUE(report.starts_with("=== voxlane PANIC ===\nTime: SystemTime { intervals: ")) << report;
  EXPECT_FALSE(report.ends_with("\n"));
  const std::uint64_t t = std::stoull(report.substr(report.find("intervals: ") + 11));
  EXPECT_GE(t, before);
  EXPECT_LE(t, now_intervals());
}

TEST_F(CrashTest, UncaughtExceptionOnANamedThreadThenASignalReplacesTheLog) {
  EXPECT_EXIT(
      {
        install();
        std::thread([] {
          crash::name_current_thread("generated-context-creation");
          throw std::runtime_error("boom");
        }).join();
      },
      ::testing::ExitedWithCode(101),
      "OUTPUT RESTORED\nFILES REMOVED\n=== voxlane PANIC ===\n[^\n]*\nThread: generated-context-creation\nInfo: "
      "panicked at "
      "<unknown>:\n"
      "uncaught exception: boom\nBacktrace:\n");
  EXPECT_NE(slurp(log()).find("uncaught exception: boom"), std::string::npos);

  // SIGILL: no sanitizer handles it, so the report's own exit code shows. The handler that was
  // there before is called last; when it returns, the process still ends with 101.
  EXPECT_EXIT(
      {
        struct sigaction earlier {};
        earlier.sa_handler = [](int) { ::write(2, "EARLIER HANDLER\n", 16); };
        ::sigaction(SIGILL, &earlier, nullptr);
        install();
        std::thread([] {
          crash::mark_thread_unnamed();
          ::raise(SIGILL);
        }).join();
      },
      ::testing::ExitedWithCode(101),
      "OUTPUT RESTORED\nFILES REMOVED\n=== voxlane PANIC ===\n[^\n]*\nThread: <unnamed>\n"
      "Info: panicked at [^\n]+:\nfatal signal 4 \\(SIGILL\\)\nBacktrace:\n(.|\n)*\nEARLIER HANDLER\n$");
  const std::string report = slurp(log());
  EXPECT_NE(report.find("fatal signal 4 (SIGILL)"), std::string::npos);
  EXPECT_EQ(report.find("boom"), std::string::npos) << "the earlier report is replaced";
  EXPECT_FALSE(fs::exists(base / "state" / "voxlane" / ".crash.log.tmp"));
}

TEST_F(CrashTest, WithoutAFolderTheReportStillReachesStandardError) {
  EXPECT_EXIT(
      {
        crash::install({nullptr, {}, nullptr});
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "=== voxlane PANIC ===.*std::terminate called without an active exception");
}

}  // namespace
}  // namespace voxlane::core
