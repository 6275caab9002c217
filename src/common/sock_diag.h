#pragma once
// The kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) for TCP sockets: who made a socket,
// its two ends and its state. The one place that asks them; every answer must arrive within a
// second and end as the kernel ends it, and an answer that cannot be read is an error, so that a
// caller deciding whom to trust never goes on from half an answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace voxlane::sock_diag {

inline constexpr unsigned char kListen = 10;
inline constexpr unsigned char kTimeWait = 6;

// An address as the kernel's socket tables hold it, IPv4 addresses in their IPv6-mapped form
// (::ffff:a.b.c.d), so that a dual-stack socket's view of an IPv4 peer compares equal to it.
using Addr = std::array<unsigned char, 16>;
// The mapped form of an IPv4 address (4 bytes in network order).
Addr mapped_v4(const void* four_bytes);
// The form above of an address of `family` in network order (4 or 16 bytes).
Addr addr_of(int family, const void* bytes);

// One TCP socket of this machine's network namespace, whichever table described it (the socket
// diagnostics here, or /proc/net/tcp and tcp6).
struct TcpSocket {
  bool ipv6 = false;  // made for IPv6 (AF_INET6): it may take IPv4 connections unless IPv6-only
  // IPv6-only flag of an IPv6 socket; unknown when the source does not tell (/proc/net/tcp6).
  std::optional<bool> v6only;
  unsigned char state = 0;  // the kernel's TCP state number (kListen, kTimeWait, ...)
  Addr local{};
  unsigned local_port = 0;
  Addr remote{};
  unsigned remote_port = 0;
  unsigned uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds it (not accepted yet, closed, time-wait)
  bool listening() const { return state == kListen; }
  bool operator==(const TcpSocket&) const = default;
};

// Every TCP socket of `family` in this network namespace, in one dump. The error says why there
// is no complete list: the diagnostics are unavailable, no answer came within a second, the kernel
// cut the dump short, or its answer could not be read.
std::expected<std::vector<TcpSocket>, std::string> dump_tcp(int family);

// The TCP socket of `family` whose local end is `src`:`src_port` and whose remote end is
// `dst`:`dst_port` (addresses in network order, 4 or 16 bytes as the family has them); nullopt
// when the kernel knows no such socket.
std::expected<std::optional<TcpSocket>, std::string> find_tcp(int family, const unsigned char* src,
                                                              unsigned src_port, const unsigned char* dst,
                                                              unsigned dst_port);

// Reading one datagram of an answer (exposed for tests): the sockets it describes are added to
// `out`. `End` once the answer is complete (the end of a dump, or the one reply to a lookup),
// `More` when more datagrams follow; the error names what cannot be read.
enum class Read { More, End };
std::expected<Read, std::string> read_datagram(const char* data, std::size_t size, bool dump,
                                               std::vector<TcpSocket>& out);

}  // namespace voxlane::sock_diag
