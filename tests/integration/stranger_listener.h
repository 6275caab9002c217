#pragma once
// A listener of another account: a child process that takes the user id 65534 (nobody) before it
// makes its socket, so the kernel counts the socket as that account's, then listens on the given
// loopback address and port. Whatever a connection sends it is kept (answered with a bare "200" so
// a client that does send is not left waiting), and `received()` hands it over. Needs root, as the
// test desktop runs; `ok()` is false when the child could not take the other id or the port.
// With `half_close_first` it instead accepts one connection, closes its listener and shuts down its
// sending side of that connection (the socket goes to FIN_WAIT2 and stays open), then waits; its
// sockets take SO_REUSEADDR, so another listener may take the address meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace voxlane::testing {

struct StrangerOptions {
  bool v6only = false;  // an IPv6 socket takes IPv6 connections only
  bool half_close_first = false;
};

class StrangerListener {
 public:
  static constexpr uid_t kUid = 65534;

  // `address` "127.0.0.1", "0.0.0.0", "::" (both families unless `v6only`) or "::1"; port 0 takes
  // an ephemeral one.
  explicit StrangerListener(const std::string& address = "127.0.0.1", int port = 0, StrangerOptions options = {}) {
    int ready[2], got[2];
    if (::getuid() != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(got, O_CLOEXEC) != 0) return;
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent may have threads.
      ::close(ready[0]);
      ::close(got[0]);
      int fd = -1, v6only = options.v6only, one = 1;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0 ||
          (fd = ::socket(ss.ss_family, SOCK_STREAM, 0)) < 0 ||
          (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
          (options.half_close_first && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        ::_exit(1);
      const uint16_t p = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(1);
      if (options.half_close_first) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0 || ::close(fd) != 0 || ::shutdown(c, SHUT_WR) != 0 || ::write(ready[1], &p, 1) != 1) ::_exit(1);
        for (;;) ::pause();
      }
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[65536];
        std::size_t seen = 0;
        for (;;) {
          pollfd pf{c, POLLIN, 0};
          if (::poll(&pf, 1, 2000) <= 0) break;
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          (void)!::write(got[1], buf, static_cast<size_t>(n));
          seen += static_cast<size_t>(n);
          if (::memmem(buf, static_cast<size_t>(n), "\r\n\r\n", 4)) break;
        }
        if (seen) {
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          (void)!::write(c, answer, sizeof answer - 1);
        }
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(got[1]);
    got_ = got[0];
    uint16_t p = 0;
    if (pid_ > 0 && ::read(ready[0], &p, sizeof p) == sizeof p) port_ = p;
    ready_ = ready[0];
  }
  ~StrangerListener() {
    stop();
    if (got_ >= 0) ::close(got_);
    if (ready_ >= 0) ::close(ready_);
  }
  StrangerListener(const StrangerListener&) = delete;
  StrangerListener& operator=(const StrangerListener&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }

  // With `half_close_first`: until the connection has been taken and half-closed; false when the
  // child failed.
  bool wait_half_closed() {
    char c;
    return ready_ >= 0 && ::read(ready_, &c, 1) == 1;
  }

  // Ends the listener and gives every byte that reached it.
  std::string received() {
    stop();
    std::string all;
    char buf[65536];
    ssize_t n;
    while (got_ >= 0 && (n = ::read(got_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  int got_ = -1;
  int ready_ = -1;
};

}  // namespace voxlane::testing
