// Programs started without a shell and without waiting: their arguments arrive as given, a
// session of their own when asked, and they are waited for so that none stays a zombie.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/process.h"
#include "support/temp_dir.h"

namespace voxlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (up to 10 s) for `cond`.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Once waited for, the pid is gone; a zombie would still answer.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SpawnDetached, ArgumentsSessionStandardInputAndReaping) {
  testing::TempDir dir("spawn");
  // Writes its arguments, its session id and whether its standard input is at its end.
  const std::string script =
      "printf '%s\\n' \"$@\" > \"$OUT.part\"; cut -d' ' -f6 /proc/$$/stat >> \"$OUT.part\"; "
      "if read -r line; then echo input; else echo eof; fi >> \"$OUT.part\"; mv \"$OUT.part\" \"$OUT\"";
  struct Case {
    bool own_session;
    const char* out;
  } cases[] = {{false, "shared"}, {true, "own"}};
  for (const auto& c : cases) {
    const fs::path out = dir / c.out;
    ::setenv("OUT", out.c_str(), 1);
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    const int saved_stdin = ::dup(0);
    ::dup2(to_child[0], 0);  // the child inherits this unless it gets /dev/null
    ::close(to_child[0]);
    ASSERT_EQ(::write(to_child[1], "typed\n", 6), 6);
    auto pid =
        process::spawn_detached({"sh", "-c", script, "sh", "a b", "$(touch pwned)"}, {.own_session = c.own_session});
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(to_child[1]);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(out); })) << c.out;
    const std::string sid = std::to_string(c.own_session ? *pid : ::getsid(0));
    EXPECT_EQ(testing::read_text(out), "a b\n$(touch pwned)\n" + sid + "\n" + (c.own_session ? "eof" : "input") + "\n")
        << c.out;
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(eventually([&] { return reaped(*pid); })) << c.out << ": left a zombie";
  }
  ::unsetenv("OUT");
}

// What the program sets for itself and its web processes after its start (rendering, telemetry)
// does not reach a program started for the user, who gets their own values instead.
TEST(SpawnDetached, ProgramsForTheUserGetTheUsersEnvironment) {
  testing::TempDir dir("spawn-env");
  const fs::path out = dir / "env";
  ::setenv("OUT", out.c_str(), 1);
  ::setenv("VOXLANE_T_USER", "mine", 1);
  ::setenv("VOXLANE_T_CHANGED", "the user's", 1);
  ::setenv("VOXLANE_T_REMOVED", "gone", 1);
  ::unsetenv("VOXLANE_T_OWN");
  process::keep_user_environment();
  ::setenv("VOXLANE_T_OWN", "1", 1);
  ::setenv("VOXLANE_T_CHANGED", "ours", 1);
  ::unsetenv("VOXLANE_T_REMOVED");

  auto pid = process::spawn_detached({"sh", "-c", "env > \"$OUT.part\"; mv \"$OUT.part\" \"$OUT\""});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  std::vector<std::string> ours;
  std::istringstream lines(testing::read_text(out));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("VOXLANE_T_")) ours.push_back(line);
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"VOXLANE_T_CHANGED=the user's", "VOXLANE_T_USER=mine"}));
  EXPECT_STREQ(std::getenv("VOXLANE_T_CHANGED"), "ours");  // this process keeps its own
  for (const char* name : {"OUT", "VOXLANE_T_USER", "VOXLANE_T_CHANGED", "VOXLANE_T_OWN"}) ::unsetenv(name);
}

TEST(SpawnDetached, AMissingProgramIsTheSystemsError) {
  // The search runs through a folder of the test's own only: a folder on the caller's PATH that
  // this account may not search makes the answer "Permission denied".
  const testing::TempDir empty("path");
  const char* caller_path = std::getenv("PATH");
  const std::optional<std::string> saved = caller_path ? std::optional<std::string>(caller_path) : std::nullopt;
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto missing = process::spawn_detached({"voxlane-no-such-program"});
  saved ? ::setenv("PATH", saved->c_str(), 1) : ::unsetenv("PATH");
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(process::spawn_detached({"/nonexistent/installer"}, {.own_session = true}).error(),
            "No such file or directory");
  EXPECT_FALSE(process::spawn_detached({}));
}

// A program watched after its start: its exit status when it ends within the limit (127 when it is
// not found, as the shell reports it), nothing while it still runs; a program that leaves another
// running behind it (xdg-open leaving the browser) answers at once, and neither holds our pipe.
TEST(StartWatched, TellsTheExitStatusOrThatItStillRuns) {
  const testing::TempDir dir("watched");
  const std::string fds = (dir.path() / "fds").string();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {"ends well", {"sh", "-c", "exit 0"}, 0},
      {"ends with a failure", {"sh", "-c", "echo no browser >&2; exit 4"}, 4},
      {"not found", {"voxlane-no-such-program"}, 127},
      {"leaves a program running", {"sh", "-c", "sleep 5 & exit 0"}, 0},
      // Its output goes nowhere and it holds no pipe of ours: readlink finds no fd 3 and fails.
      {"holds no pipe", {"sh", "-c", "out=$(readlink /proc/$$/fd/1); echo \"$out\" > " + fds + "; exec readlink /proc/self/fd/3 >> " + fds}, 1},
      {"still running", {"sleep", "2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = process::start_watched(c.argv, c.status ? std::chrono::seconds(30) : std::chrono::milliseconds(200));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.status) << c.name;
  }
  EXPECT_EQ(testing::read_text(fds), "/dev/null\n");
  EXPECT_EQ(process::exit_status_text(127), "was not found");
  EXPECT_EQ(process::exit_status_text(4), "ended with exit status 4");
  EXPECT_FALSE(process::start_watched({}, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace voxlane
