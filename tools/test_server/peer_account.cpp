#include "test_server/peer_account.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "common/sock_diag.h"

namespace voxlane::testserver {
namespace {

// `text` as an address in network order; the family, or 0 when it is no address.
int address_bytes(const std::string& text, unsigned char (&bytes)[16]) {
  std::memset(bytes, 0, sizeof bytes);
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

}  // namespace

std::optional<uid_t> peer_uid(const std::string& peer_addr, int peer_port, const std::string& local_addr,
                              int local_port) {
  unsigned char peer[16], local[16];
  const int family = address_bytes(peer_addr, peer);
  if (family == 0 || address_bytes(local_addr, local) != family) return std::nullopt;
  // One socket, looked up by its two ends: the other end's socket has the peer's address as its own.
  const auto found = sock_diag::find_tcp(family, peer, static_cast<unsigned>(peer_port), local,
                                         static_cast<unsigned>(local_port));
  if (!found || !*found) return std::nullopt;
  const sock_diag::TcpSocket& s = **found;
  // The kernel answers with the socket it found; it must be the one asked for, and one that still
  // has an owner (a socket in TIME_WAIT reports none).
  if (s.ipv6 != (family == AF_INET6) || s.local_port != static_cast<unsigned>(peer_port) ||
      s.remote_port != static_cast<unsigned>(local_port) || s.local != sock_diag::addr_of(family, peer) ||
      s.state == sock_diag::kTimeWait)
    return std::nullopt;
  return static_cast<uid_t>(s.uid);
}

}  // namespace voxlane::testserver
