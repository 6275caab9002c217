#include "common/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/files.h"
#include "common/log.h"

extern char** environ;

namespace voxlane::process {
namespace {

struct UserEnvironment {
  std::mutex mu;
  std::optional<std::map<std::string, std::string, std::less<>>> kept;  // name -> whole entry
};

UserEnvironment& user_env() {
  static UserEnvironment* e = new UserEnvironment();  // read by programs started late in the exit
  return *e;
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// A null-ended array of C strings over copies of its own: an argv or envp for exec and spawn.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};

}  // namespace

void keep_user_environment() {
  std::map<std::string, std::string, std::less<>> kept;
  for (char** e = environ; e && *e; ++e) kept.emplace(std::string(entry_name(*e)), *e);
  auto& u = user_env();
  std::lock_guard lk(u.mu);
  u.kept = std::move(kept);
}

std::vector<std::string> user_environment() {
  auto& u = user_env();
  std::lock_guard lk(u.mu);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    if (!u.kept) {
      out.emplace_back(*e);
      continue;
    }
    const auto it = u.kept->find(entry_name(*e));
    if (it != u.kept->end()) out.push_back(it->second);
  }
  return out;
}

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv, DetachedOptions options) {
  if (argv.empty()) return std::unexpected(files::sys_error(EINVAL));
  CStrings args(argv);
  CStrings envp(user_environment());

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  if (options.own_session) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args.data()[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(files::sys_error(rc));

  try {
    std::thread([pid] {
      pthread_setname_np(pthread_self(), "child-reaper");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception& e) {
    // The program runs all the same; it stays a zombie until this process ends.
    log::get("voxlane_lib::process")->warn("No thread to wait for {} (pid {}): {}", argv[0], pid, e.what());
  }
  return pid;
}

std::string exec_with_user_environment(const std::string& path, const std::vector<std::string>& argv) {
  CStrings args(argv);
  CStrings envp(user_environment());
  ::execve(path.c_str(), args.data(), envp.data());
  return files::sys_error(errno);
}

}  // namespace voxlane::process
