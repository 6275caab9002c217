#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/json.h"
#include "common/log.h"

namespace voxlane::shell {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kTarget = "voxlane_lib::shell";

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Reads until EOF, at most kMaxMessage bytes, waiting at most `timeout_ms` for each piece.
std::expected<std::string, std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) return std::unexpected("timed out");
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("poll"));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("read"));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxMessage) return std::unexpected("message too long");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string encode_forwarded_start(const ForwardedStart& start) {
  json::Json j = {{"args", start.args}, {"cwd", start.cwd}};
  return json::dump(j);
}

std::expected<ForwardedStart, std::string> decode_forwarded_start(std::string_view text) {
  auto j = json::parse(text, 4);
  if (!j) return std::unexpected("not JSON: " + j.error());
  if (!j->is_object() || !j->contains("args") || !(*j)["args"].is_array())
    return std::unexpected("no argument list");
  ForwardedStart s;
  for (const auto& a : (*j)["args"]) {
    if (!a.is_string()) return std::unexpected("an argument is not text");
    s.args.push_back(a.get<std::string>());
  }
  if (j->contains("cwd")) {
    if (!(*j)["cwd"].is_string()) return std::unexpected("working folder is not text");
    s.cwd = (*j)["cwd"].get<std::string>();
  }
  return s;
}

SingleInstance::SingleInstance(Role role, int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : role_(role), lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  stop();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                                    const std::string& name) {
  const auto lock_path = dir / (name + ".lock");
  const auto sock_path = dir / (name + ".sock");
  sockaddr_un addr;
  if (!fill_address(sock_path, addr)) return std::unexpected("socket path too long: " + sock_path.string());
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(sys_error("cannot open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      auto err = sys_error("cannot lock " + lock_path.string());
      ::close(lock_fd);
      return std::unexpected(err);
    }
    ::close(lock_fd);
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Secondary, -1, -1, sock_path));
  }
  // We hold the lock: any socket file left there belongs to an instance that has ended.
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    auto err = sys_error("cannot listen on " + sock_path.string());
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return std::unexpected(err);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary, lock_fd, fd, sock_path));
}

std::expected<void, std::string> SingleInstance::forward(const ForwardedStart& start, int timeout_ms) {
  if (role_ != Role::Secondary) return std::unexpected("only a later start forwards");
  sockaddr_un addr;
  fill_address(socket_path_, addr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = -1;
  // The first instance may hold the lock but not listen yet: retry until the deadline.
  while (true) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    if ((err != ECONNREFUSED && err != ENOENT && err != EAGAIN) || std::chrono::steady_clock::now() >= deadline) {
      errno = err;
      return std::unexpected(sys_error("cannot reach the running instance"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!peer_is_us(fd)) return std::unexpected("the running instance belongs to another user");
  if (!write_all(fd, encode_forwarded_start(start)) || ::shutdown(fd, SHUT_WR) != 0)
    return std::unexpected(sys_error("cannot send the arguments"));
  auto answer = read_all(fd, timeout_ms);
  if (!answer) return std::unexpected("no answer from the running instance: " + answer.error());
  if (*answer != "ok") return std::unexpected("the running instance refused the arguments: " + *answer);
  return {};
}

void SingleInstance::listen(std::function<void(ForwardedStart)> handler) {
  if (role_ != Role::Primary || thread_.joinable()) return;
  thread_ = std::thread([this, handler = std::move(handler)]() mutable {
    pthread_setname_np(pthread_self(), "single-instance");
    try {
      accept_loop(std::move(handler));
    } catch (const std::exception& e) {
      log::get(kTarget)->error("Single-instance listener failed: {}", e.what());
    }
  });
}

void SingleInstance::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  thread_.join();
}

void SingleInstance::accept_loop(std::function<void(ForwardedStart)> handler) {
  auto logger = log::get(kTarget);
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!stopping_) logger->error("Single-instance accept failed: {}", std::strerror(errno));
      return;
    }
    if (!peer_is_us(fd)) {
      logger->warn("Refused a start forwarded by another user");
      ::close(fd);
      continue;
    }
    auto text = read_all(fd, 2000);
    std::expected<ForwardedStart, std::string> start =
        text ? decode_forwarded_start(*text) : std::unexpected(text.error());
    if (!start) {
      logger->warn("Ignored a forwarded start: {}", start.error());
      write_all(fd, "error: " + start.error());
      ::close(fd);
      continue;
    }
    write_all(fd, "ok");
    ::close(fd);
    handler(std::move(*start));
  }
}

}  // namespace voxlane::shell
