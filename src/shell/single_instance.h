#pragma once
// One instance per user: the first start holds a lock file and listens on a Unix socket beside it;
// a later start finds the lock taken, hands its arguments and working folder to the first over the
// socket and ends. Both sides check that the peer runs as the same user.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

namespace voxlane::shell {

struct ForwardedStart {
  std::vector<std::string> args;
  std::string cwd;
};

// The message a later start sends, and its reading (bounded, nesting-limited JSON).
std::string encode_forwarded_start(const ForwardedStart& start);
std::expected<ForwardedStart, std::string> decode_forwarded_start(std::string_view text);

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock `dir`/NAME.lock; the primary also listens on `dir`/NAME.sock. `dir` must be a
  // private folder (see private_runtime_dir). Lock and socket are close-on-exec.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& dir,
                                                                             const std::string& name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Secondary: hands `start` to the primary, waiting up to `timeout_ms` for it to listen and answer.
  std::expected<void, std::string> forward(const ForwardedStart& start, int timeout_ms = 5000);

  // Primary: starts the thread "single-instance" that accepts later starts and calls `handler` on
  // that thread for each accepted one. Connections of other users are refused and logged.
  void listen(std::function<void(ForwardedStart)> handler);
  // Stops the listening thread (also done by the destructor).
  void stop();

 private:
  SingleInstance(Role role, files::UniqueFd lock_fd, files::UniqueFd listen_fd, std::filesystem::path socket_path);
  void accept_loop(std::function<void(ForwardedStart)> handler);

  Role role_;
  files::UniqueFd lock_fd_;
  files::UniqueFd listen_fd_;
  std::filesystem::path socket_path_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace voxlane::shell
