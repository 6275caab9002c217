// Start-up decisions without side effects: the self-test switch and its output, the permission
// override, the first window, and the argument list as the log shows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/startup.h"

namespace voxlane::core {
namespace {

// The switch must be the first argument after the program name and match to the letter: other
// case, a trailing space or a later position all start the program normally.
TEST(StartupTest, OnlyAnExactFirstArgumentSelectsTheSelfTest) {
  using A = std::vector<std::string>;
  EXPECT_TRUE(is_injection_self_test(A{"voxlane", "--test-inject"}));
  EXPECT_TRUE(is_injection_self_test(A{"voxlane", "--test-inject", "a", "b"}));
  EXPECT_FALSE(is_injection_self_test(A{"voxlane"}));
  EXPECT_FALSE(is_injection_self_test(A{"voxlane", "x", "--test-inject"}));
  EXPECT_FALSE(is_injection_self_test(A{"voxlane", "--TEST-INJECT"}));
  EXPECT_FALSE(is_injection_self_test(A{"voxlane", "--test-inject "}));
}

// Runs the self-test on a thread, moves the clock past its 3 s wait, and gives back what it printed.
struct SelfTestRun {
  std::string printed;
  std::vector<std::string> injected;
  std::vector<std::chrono::milliseconds> waits;  // the waits for the text to be fetched
  int code = -1;
};
// Passes the given outcome back from the injection, and `fetched` as the answer to whether a
// window asked for the text. The output goes to a temporary file, so the exact wording can be
// compared.
SelfTestRun run_self_test(std::vector<std::string> args, std::expected<void, std::string> outcome, bool fetched = true) {
  SelfTestRun r;
  FakeClock clock;
  std::FILE* out = std::tmpfile();
  std::thread t([&] {
    r.code = run_injection_self_test(
        args,
        [&](std::string_view text) {
          r.injected.emplace_back(text);
          return outcome;
        },
        [&](std::chrono::milliseconds wait) {
          r.waits.push_back(wait);
          return fetched;
        },
        clock, out);
  });
  // The clock may only move once the self-test is in its wait. An earlier jump would be lost, and
  // the thread would then sleep for good and block the join.
  clock.wait_for_sleepers(1);
  EXPECT_TRUE(r.injected.empty());  // nothing before the 3 s
  clock.advance(std::chrono::seconds(3));
  // After the join no other thread writes to the result or the file, so both can be read.
  t.join();
  std::rewind(out);
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) r.printed += buf;
  std::fclose(out);
  return r;
}

TEST(StartupTest, SelfTestSaysOkOnlyOnceTheTextWasFetched) {
  const std::string intro =
      "[voxlane] Testing injection: hello\n"
      "[voxlane] Injecting in 3 seconds... switch to target app!\n";

  // Without a text argument the built-in sample is used. The sent text is then waited for once,
  // for kPasteFetchWait.
  auto sample = run_self_test({"voxlane", "--test-inject"}, {});
  EXPECT_EQ(sample.code, 0);
  EXPECT_EQ(sample.injected, std::vector<std::string>{"テスト入力です"});
  EXPECT_EQ(sample.waits, std::vector<std::chrono::milliseconds>{kPasteFetchWait});
  EXPECT_EQ(sample.printed,
            "[voxlane] Testing injection: テスト入力です\n"
            "[voxlane] Injecting in 3 seconds... switch to target app!\n"
            "[voxlane] Injection OK\n");

  // Keys sent, but no window fetched the text: a failure, not "OK".
  auto unasked = run_self_test({"voxlane", "--test-inject", "hello", "world"}, {}, false);
  EXPECT_EQ(unasked.code, 1);
  EXPECT_EQ(unasked.injected, std::vector<std::string>{"hello"});
  EXPECT_EQ(unasked.printed, intro +
                                 "[voxlane] Injection ERROR: no window asked for the text within 5 seconds of the "
                                 "paste keystroke (is a text field focused?)\n");

  // The paste itself failed: nothing to wait for.
  auto failed = run_self_test({"voxlane", "--test-inject", "hello", "world"}, std::unexpected("no display"));
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.waits.empty());
  EXPECT_EQ(failed.printed, intro + "[voxlane] Injection ERROR: no display\n");
}

TEST(StartupTest, PermissionsCountAsForcedOffOnlyForExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool forced;
  };
  for (const Case c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"true", false}, Case{"01", false},
                       Case{" 1", false}, Case{"1 ", false}, Case{"0", false}}) {
    // The last argument makes setenv overwrite the value left by the case before.
    if (c.value) ::setenv("VOXLANE_FORCE_NO_PERMISSIONS", c.value, 1);
    else ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
    EXPECT_EQ(permissions_forced_off(), c.forced) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
}

TEST(StartupTest, FirstWindow) {
  struct Case {
    bool token, onboarded, forced;
    FirstWindow expected;
  };
  // The token decides first: without one it is the login, whatever the other two say. With a token
  // but no finished onboarding it is the full setup. Forced-off permissions matter only when both
  // are there, and then the setup begins at step 2 instead of the normal flow.
  for (const Case c : {Case{false, false, false, FirstWindow::Login}, Case{false, true, false, FirstWindow::Login},
                       Case{false, true, true, FirstWindow::Login}, Case{true, false, false, FirstWindow::Setup},
                       Case{true, false, true, FirstWindow::Setup}, Case{true, true, true, FirstWindow::SetupFromStep2},
                       Case{true, true, false, FirstWindow::NormalFlow}})
    EXPECT_EQ(choose_first_window(c.token, c.onboarded, c.forced), c.expected) << c.token << c.onboarded << c.forced;
}

TEST(StartupTest, ArgumentsInDebugFormWithTheLinksQueryMasked) {
  const std::vector<std::string> args{"/usr/bin/voxlane", "voxlane://callback?token=SECRET&nonce=n1", "say \"hi\"\\now",
                                      "tab\there", "https://x.example/?token=kept"};
  // Only the query of the program's own link is replaced, and all of it, so the nonce goes as well
  // as the token. The web address keeps its query. Quotes, backslashes and the tab are escaped,
  // which keeps the list on one line and its items apart.
  const std::string shown = args_for_log(args);
  EXPECT_EQ(shown,
            "[\"/usr/bin/voxlane\", \"voxlane://callback?***\", \"say \\\"hi\\\"\\\\now\", \"tab\\there\", "
            "\"https://x.example/?token=kept\"]");
  // Stands apart from the full comparison, so that the token stays out of the log even if the
  // expected text above is changed some day.
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  EXPECT_EQ(args_for_log({}), "[]");
}

}  // namespace
}  // namespace voxlane::core
