#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace voxlane::testserver {

// The user id that owns the other end of a TCP connection on this machine: the socket whose own
// address is `peer_addr`:`peer_port` and whose other end is `local_addr`:`local_port` (numeric
// IPv4 or IPv6 addresses), asked of the kernel's socket diagnostics for exactly that socket.
// nullopt when it cannot be told: no such socket in this network namespace, one already closed
// (a closed socket has no owner any more), or no answer from the kernel.
std::optional<uid_t> peer_uid(const std::string& peer_addr, int peer_port, const std::string& local_addr,
                              int local_port);

}  // namespace voxlane::testserver
