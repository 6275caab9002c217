/*
 * Accepts loopback connections one at a time on a background thread, reads a request head from
 * each, records its first line and closes the connection. The constructor binds the socket and
 * makes the stop pipe before it starts the thread, so the port is settled before url() can be
 * called. Callers and the thread share the recorded lines under `mu`.
 */
#include "test_server/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/thread.h"

namespace voxlane::testserver {

struct DroppingProxy::Impl {
  int listener = -1;
  int stop_pipe[2] = {-1, -1};
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> lines;

  // Reads up to the end of the request head (or until the peer stops sending).
  static std::string read_head(int fd) {
    std::string head;
    char buf[1024];
    // The whole head is searched after each read, so a terminator split over two reads is found.
    // The size is tested before reading: 65535 bytes plus a full buffer can give 66559.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      // The five seconds bound each wait, not the whole head; what arrived before a timeout is
      // still returned.
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  void serve(int fd) {
    const std::string head = read_head(fd);
    // Without a CRLF, find() gives npos and the whole head becomes the line; a peer that sent
    // nothing leaves an empty entry.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the reply goes out, so a client that has seen the answer finds its line in
      // request_lines().
      std::lock_guard lk(mu);
      lines.push_back(line);
    }
    if (line.starts_with("CONNECT ")) {
      static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)::send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void run() {
    try {
      while (true) {
        pollfd p[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // The stop pipe is looked at before the listener, so a waiting connection does not delay
        // the stop.
        if (p[1].revents) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dropping proxy failed: %s\n", e.what());
    }
  }
};

DroppingProxy::DroppingProxy() : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m.listener < 0 || ::bind(m.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m.listener, 16) != 0 || ::getsockname(m.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(m.stop_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("dropping proxy: cannot listen");
  // The bind asked for port 0; getsockname has since put the port the kernel chose into `a`.
  m.port = ntohs(a.sin_port);
  m.thread = threads::start("dropping-proxy", [&m] { m.run(); });
}

DroppingProxy::~DroppingProxy() {
  (void)::write(impl_->stop_pipe[1], "x", 1);
  // The thread polls these descriptors, so it must have ended before they are closed.
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

std::string DroppingProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> DroppingProxy::request_lines() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lines;
}

}  // namespace voxlane::testserver
