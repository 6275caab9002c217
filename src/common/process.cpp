#include "common/process.h"

#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "common/thread.h"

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

namespace {

// The system's text of a failed start: GLib reports the errno of the failed exec as its code.
std::string spawn_error_text(const GError* error) {
  static constexpr std::pair<int, int> kErrnos[] = {
      {G_SPAWN_ERROR_ACCES, EACCES},   {G_SPAWN_ERROR_PERM, EPERM},     {G_SPAWN_ERROR_TOO_BIG, E2BIG},
      {G_SPAWN_ERROR_NOEXEC, ENOEXEC}, {G_SPAWN_ERROR_NAMETOOLONG, ENAMETOOLONG},
      {G_SPAWN_ERROR_NOENT, ENOENT},   {G_SPAWN_ERROR_NOMEM, ENOMEM},   {G_SPAWN_ERROR_NOTDIR, ENOTDIR},
      {G_SPAWN_ERROR_LOOP, ELOOP},     {G_SPAWN_ERROR_TXTBUSY, ETXTBSY}, {G_SPAWN_ERROR_IO, EIO},
      {G_SPAWN_ERROR_NFILE, ENFILE},   {G_SPAWN_ERROR_MFILE, EMFILE},   {G_SPAWN_ERROR_INVAL, EINVAL},
      {G_SPAWN_ERROR_ISDIR, EISDIR},   {G_SPAWN_ERROR_LIBBAD, ELIBBAD}};
  if (error->domain == G_SPAWN_ERROR)
    for (const auto& [code, err] : kErrnos)
      if (error->code == code) return files::sys_error(err);
  return error->message;
}

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv, DetachedOptions options) {
  if (argv.empty()) return std::unexpected(files::sys_error(EINVAL));
  CStrings args(argv);
  CStrings envp(user_environment());
  // Without DO_NOT_REAP_CHILD GLib starts the program through an intermediate process that it
  // waits for at once: the program's parent is then whoever adopts orphans.
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  if (!options.own_session) flags |= G_SPAWN_CHILD_INHERITS_STDIN;  // else /dev/null
  if (!options.orphaned) flags |= G_SPAWN_DO_NOT_REAP_CHILD;
  GSpawnChildSetupFunc setup = nullptr;
  if (options.own_session) setup = [](gpointer) { ::setsid(); };
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), envp.data(), static_cast<GSpawnFlags>(flags), setup, nullptr, &pid,
                     &error)) {
    std::string text = spawn_error_text(error);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  if (options.orphaned) return pid;

  try {
    threads::start("child-reaper", [pid] {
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

std::expected<std::optional<int>, std::string> start_watched(const std::vector<std::string>& argv,
                                                             std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(files::sys_error(EINVAL));
  // The shell's output is the pipe: it keeps that as fd 3 for the status line alone, and the
  // program gets /dev/null and no fd 3 (the browser it starts must not hold the pipe open).
  std::vector<std::string> all{"/bin/sh", "-c", "exec 3>&1 >/dev/null; \"$@\" 3>&-; echo \"$?\" >&3", "sh"};
  all.insert(all.end(), argv.begin(), argv.end());
  CStrings args(all);
  CStrings envp(user_environment());
  // Without DO_NOT_REAP_CHILD GLib starts the shell through an intermediate process that it waits
  // for at once: neither the shell nor the program is this process's child.
  const int flags = G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CHILD_INHERITS_STDIN;
  GPid pid = 0;
  int out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), envp.data(), static_cast<GSpawnFlags>(flags), nullptr, nullptr,
                                &pid, nullptr, &out, nullptr, &error)) {
    std::string text = spawn_error_text(error);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  bool ended = false;  // the shell closed the pipe
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[32];
    const ssize_t r = ::read(out, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ended = true;
    else got.append(buf, static_cast<std::size_t>(r));
    if (got.find('\n') != std::string::npos) ended = true;
  }
  ::close(out);
  if (!ended) return std::optional<int>();
  int status = 0;
  bool digits = false;
  for (char c : got) {
    if (c < '0' || c > '9') break;
    status = status * 10 + (c - '0');
    digits = true;
    if (status > 255) break;
  }
  // A shell that ended without its line was itself cut short.
  if (!digits || status > 255) return std::optional<int>(255);
  return std::optional<int>(status);
}

std::string exit_status_text(int status) {
  if (status == 127) return "was not found";
  if (status == 126) return "could not be run";
  return "ended with exit status " + std::to_string(status);
}

std::string exec_with_user_environment(const std::string& path, const std::vector<std::string>& argv) {
  CStrings args(argv);
  CStrings envp(user_environment());
  ::execve(path.c_str(), args.data(), envp.data());
  return files::sys_error(errno);
}

}  // namespace voxlane::process
