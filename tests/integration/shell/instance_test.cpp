// The voxlane executable as a second start sees it: it hands its arguments to the running
// instance over the socket and ends with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Env {
  voxlane::testing::TempDir dir{"instance-test"};
  const fs::path base = dir.path();
  Env() {
    fs::create_directories(base / "runtime");
    fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  // Starts voxlane with `args`, its standard error into `err`.
  pid_t start(const std::vector<std::string>& args, const fs::path& err) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);  // the link handler it registers
      FILE* f = std::fopen(err.c_str(), "w");
      if (f) ::dup2(fileno(f), 2);
      std::vector<char*> argv{const_cast<char*>(VOXLANE_EXE)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VOXLANE_EXE, argv.data());
      ::_exit(127);
    }
    return pid;
  }
};

// Waits up to `ms` for the process to end; its exit code, or -1 while it still runs.
int wait_exit(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ShellInstance, ASecondStartForwardsItsArgumentsAndExitsZero) {
  Env env;
  const auto socket = env.base / "runtime" / "voxlane" / "com.tarnwell.voxlane.sock";
  pid_t first = env.start({}, env.base / "first.err");
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(socket)) << slurp(env.base / "first.err");

  pid_t second = env.start({"voxlane://callback?nonce=n"}, env.base / "second.err");
  EXPECT_EQ(wait_exit(second, 10000), 0) << slurp(env.base / "second.err");
  EXPECT_EQ(wait_exit(first, 300), -1) << "the first instance must keep running";
  for (int i = 0;
       i < 100 && slurp(env.base / "first.err").find("Another instance attempted to start") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(slurp(env.base / "first.err").find("Another instance attempted to start"), std::string::npos)
      << slurp(env.base / "first.err");
  ::kill(first, SIGTERM);
  wait_exit(first, 5000);
}

TEST(ShellInstance, RestartRunsTheProgramAnewInTheSameProcess) {
  Env env;
  const auto dir = env.base / "runtime";
  const std::string cmd = std::string(VOXLANE_RESTART_PROBE) + " " + dir.string() + " voxlane://x --flag";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  int before = 0, after = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "started pid=%d\nrestarted pid=%d", &before, &after), 2) << out;
  EXPECT_EQ(before, after);  // the same process, a new image
  // The new image is the first instance again (lock and socket did not survive the exec) and
  // has the program's arguments.
  EXPECT_NE(out.find("role=primary args=voxlane://x --flag"), std::string::npos) << out;
}

}  // namespace
