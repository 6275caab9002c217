#pragma once
#include <memory>
#include <string>
#include <vector>

namespace voxlane::testserver {

// A hostile HTTP proxy on 127.0.0.1 (ephemeral port): it answers every CONNECT with
// "200 Connection established" and then closes the tunnel before a byte of TLS has passed; any
// other request gets its connection closed without an answer. It records each request line.
class DroppingProxy {
 public:
  DroppingProxy();
  ~DroppingProxy();
  DroppingProxy(const DroppingProxy&) = delete;
  DroppingProxy& operator=(const DroppingProxy&) = delete;

  // "http://127.0.0.1:PORT", as http_proxy / https_proxy take it.
  std::string url() const;
  // The request lines received so far ("CONNECT host:443 HTTP/1.1", "GET http://... HTTP/1.1").
  std::vector<std::string> request_lines() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlane::testserver
