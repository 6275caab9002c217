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

// One TCP socket as the kernel describes it.
struct TcpSocket {
  int family = 0;           // AF_INET or AF_INET6
  unsigned char state = 0;  // the kernel's TCP state number (10: listening, 6: time-wait)
  // The local (src) and remote (dst) addresses: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<unsigned char, 16> src{};
  std::array<unsigned char, 16> dst{};
  unsigned src_port = 0;
  unsigned dst_port = 0;
  unsigned uid = 0;
  std::uint64_t inode = 0;     // 0: no process holds it (not accepted yet, closed, time-wait)
  std::optional<bool> v6only;  // IPv6 sockets: the IPv6-only flag
  bool operator==(const TcpSocket&) const = default;
};

inline constexpr unsigned char kListen = 10;
inline constexpr unsigned char kTimeWait = 6;

// Every TCP socket of `family` in this network namespace, in one dump. The error says why there
// is no complete list: the diagnostics are unavailable, no answer came within a second, the kernel
// cut the dump short, or its answer could not be read.
std::expected<std::vector<TcpSocket>, std::string> dump_tcp(int family);

// The TCP socket of `family` whose local end is `src`:`src_port` and whose remote end is
// `dst`:`dst_port` (addresses in network order, 4 or 16 bytes as for TcpSocket); nullopt when the
// kernel knows no such socket.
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
