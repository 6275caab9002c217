/*
 * Decides by a file lock whether this process is the first instance, and carries a later start's
 * arguments to that instance over a Unix stream socket. acquire() yields a primary, whose listen()
 * serves connections one at a time on its own thread, or a secondary, which calls forward(). An
 * exchange is one JSON message, ended by closing the sending side, then one answer: ok, or a text
 * with the error. The primary keeps the lock descriptor as long as the object lives, and with it
 * the role.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread.h"

namespace voxlane::shell {

namespace {

// 1048576 bytes; a longer message ends the read with an error instead of growing the buffer
// further.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kTarget = "voxlane_lib::shell";

using files::UniqueFd;

// "<what>: <the system's text for errno>".
std::string sys_error(std::string_view what) { return files::sys_error(what, errno); }

// False when the path and its terminating zero do not fit in sun_path: with the 108 bytes Linux
// gives it, a path of 107 bytes passes and one of 108 does not.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The kernel records these credentials for the connection, so the answer does not depend on what
// the peer sends. A failed query counts as another user.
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
    // Zero means the peer has shut down its sending side. That is what ends a message, as there is
    // no length prefix.
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxMessage) return std::unexpected("message too long");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE, whose
    // default action ends the process. After a short send the loop goes on with the rest.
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
  if (!j->is_object() || !j->contains("args") || !(*j)["args"].is_array()) return std::unexpected("no argument list");
  ForwardedStart s;
  for (const auto& a : (*j)["args"]) {
    if (!a.is_string()) return std::unexpected("an argument is not text");
    s.args.push_back(a.get<std::string>());
  }
  // The working folder is optional and stays empty when absent, unlike the argument list.
  if (j->contains("cwd")) {
    if (!(*j)["cwd"].is_string()) return std::unexpected("working folder is not text");
    s.cwd = (*j)["cwd"].get<std::string>();
  }
  return s;
}

SingleInstance::SingleInstance(Role role, UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path)
    : role_(role),
      lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      socket_path_(std::move(socket_path)) {}

// The socket file is removed while lock_fd_ is still held, since members are destroyed after this
// body; a new primary therefore cannot have bound its own socket at that path yet. A secondary has
// no listening descriptor and so leaves the primary's file alone.
SingleInstance::~SingleInstance() {
  stop();
  if (listen_fd_.valid()) {
    listen_fd_.reset();
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                                    const std::string& name) {
  const auto lock_path = dir / (name + ".lock");
  const auto sock_path = dir / (name + ".sock");
  sockaddr_un addr;
  if (!fill_address(sock_path, addr)) return std::unexpected("socket path too long: " + sock_path.string());
  // The lock file stays on disk. What counts is the flock on it, which the kernel drops once the
  // descriptor is closed, also after a crash.
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return std::unexpected(sys_error("cannot open " + lock_path.string()));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK says that another instance holds the lock; any other error is a failure and
    // not a secondary role.
    if (errno != EWOULDBLOCK) return std::unexpected(sys_error("cannot lock " + lock_path.string()));
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Secondary, {}, {}, sock_path));
  }
  // We hold the lock: any socket file left there belongs to an instance that has ended.
  ::unlink(sock_path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0)
    return std::unexpected(sys_error("cannot listen on " + sock_path.string()));
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(Role::Primary, std::move(lock_fd), std::move(fd), sock_path));
}

std::expected<void, std::string> SingleInstance::forward(const ForwardedStart& start, int timeout_ms) {
  if (role_ != Role::Secondary) return std::unexpected("only a later start forwards");
  sockaddr_un addr;
  // The result needs no check: acquire() has already refused a socket path that does not fit.
  fill_address(socket_path_, addr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  UniqueFd sock;
  // The first instance may hold the lock but not listen yet: retry until the deadline.
  while (true) {
    sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return std::unexpected(sys_error("socket"));
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // Kept because closing the socket may change errno, from which the error text below is made.
    const int err = errno;
    sock.reset();
    // ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on, EAGAIN a full
    // backlog. These may pass with time; other errors end the attempt at once.
    if ((err != ECONNREFUSED && err != ENOENT && err != EAGAIN) || std::chrono::steady_clock::now() >= deadline) {
      errno = err;
      return std::unexpected(sys_error("cannot reach the running instance"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int fd = sock.get();
  if (!peer_is_us(fd)) return std::unexpected("the running instance belongs to another user");
  // Closing only the sending side gives the primary's read_all() its end of input while the answer
  // can still come back.
  if (!write_all(fd, encode_forwarded_start(start)) || ::shutdown(fd, SHUT_WR) != 0)
    return std::unexpected(sys_error("cannot send the arguments"));
  auto answer = read_all(fd, timeout_ms);
  if (!answer) return std::unexpected("no answer from the running instance: " + answer.error());
  if (*answer != "ok") return std::unexpected("the running instance refused the arguments: " + *answer);
  return {};
}

void SingleInstance::listen(std::function<void(ForwardedStart)> handler) {
  // A call on a secondary, or a second call while the thread exists, does nothing.
  if (role_ != Role::Primary || thread_.joinable()) return;
  thread_ = threads::start("single-instance", [this, handler = std::move(handler)]() mutable {
    // An exception thrown by the handler ends up here as well and ends the loop.
    try {
      accept_loop(std::move(handler));
    } catch (const std::exception& e) {
      log::get(kTarget)->error("Single-instance listener failed: {}", e.what());
    }
  });
}

void SingleInstance::stop() {
  if (!thread_.joinable()) return;
  // Set before the shutdown, so that the woken loop sees it and leaves without logging an error.
  stopping_ = true;
  ::shutdown(listen_fd_.get(), SHUT_RDWR);  // wakes accept()
  thread_.join();
}

void SingleInstance::accept_loop(std::function<void(ForwardedStart)> handler) {
  auto logger = log::get(kTarget);
  while (!stopping_) {
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int fd = conn.get();
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!stopping_) logger->error("Single-instance accept failed: {}", files::sys_error(errno));
      return;
    }
    if (!peer_is_us(fd)) {
      logger->warn("Refused a start forwarded by another user");
      continue;
    }
    auto text = read_all(fd, 2000);
    std::expected<ForwardedStart, std::string> start =
        text ? decode_forwarded_start(*text) : std::unexpected(text.error());
    if (!start) {
      logger->warn("Ignored a forwarded start: {}", start.error());
      write_all(fd, "error: " + start.error());
      continue;
    }
    write_all(fd, "ok");
    // The later start has its answer and a closed connection before the handler runs, so a slow
    // handler does not hold that process up. Further connections wait in the backlog until the
    // handler returns.
    conn.reset();
    handler(std::move(*start));
  }
}

}  // namespace voxlane::shell
