#pragma once
// A listener on the loopback interface that a test names as every proxy of the process's
// environment (http_proxy, https_proxy, HTTPS_PROXY, ALL_PROXY): anything that would reach a
// host on the network through the configured proxy connects here instead, and the first line it
// sends ("CONNECT host:443 HTTP/1.1" for HTTPS) is kept. Nothing is ever answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxlane::testing {

class ProxyTrap {
 public:
  static constexpr const char* kVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};

  ProxyTrap() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      try {
        run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy trap: %s\n", e.what());
      }
    });
  }
  ~ProxyTrap() {
    if (thread_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Names this listener as every proxy of the process's environment (call it before other
  // threads start: setenv is not safe beside them); programs started later inherit it.
  void set_proxy_environment() const {
    for (const char* name : kVariables) ::setenv(name, url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }

  // The first line of every connection received so far.
  std::vector<std::string> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The first line, read for at most 2 s: enough to name where the connection was going.
      std::string head;
      char buf[512];
      pollfd in{c, POLLIN, 0};
      while (head.find('\n') == std::string::npos && head.size() < 4096 && ::poll(&in, 1, 2000) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      head = head.substr(0, head.find_first_of("\r\n"));
      std::lock_guard lk(mu_);
      received_.push_back(head.empty() ? "(a connection that sent nothing)" : head);
    }
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
};

}  // namespace voxlane::testing
