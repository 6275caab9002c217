#pragma once
// Who holds the server end of a loopback connection. Over plain http a bearer token is readable by
// whatever process accepts the connection, so before anything is written the kernel is asked which
// sockets can receive it: the listeners whose address and family can take a connection to the
// server's address, and the socket that accepted this very connection. Each socket names the user
// id that made it. The decision over that list is a pure function (`decide`); the list comes from
// the kernel's socket diagnostics (netlink), or from /proc/net/tcp and tcp6 where that interface
// is not available.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sock_diag.h"

namespace voxlane::server::owner {

// An address in the form the socket tables are compared in (IPv4 ones IPv6-mapped), and one TCP
// socket of this machine: the socket diagnostics' own (common/sock_diag.h).
using Addr = sock_diag::Addr;
using Socket = sock_diag::TcpSocket;

// "127.0.0.1" or "::1" (no brackets, no zone); none for anything else.
std::optional<Addr> parse_ip(std::string_view text);

// A connection from the client's end (this process) to a server on this machine.
struct Connection {
  Addr server{};
  unsigned server_port = 0;
  Addr client{};
  unsigned client_port = 0;
};

struct Verdict {
  enum class Kind {
    Own,           // every socket that can receive the connection is of `me`, and there is one
    OtherAccount,  // one of them belongs to another user id (`uid`)
    NoneFound,     // no socket that can receive it was found at all
  } kind = Kind::NoneFound;
  unsigned uid = 0;
  bool operator==(const Verdict&) const = default;
};

// Decides over `sockets` (any list: those of other ports and families are passed over) for the user
// id `me`. A socket can receive the connection when it is a listener on the server's port whose
// address is the server's or the wildcard of a family that carries the connection (an IPv6
// listener takes IPv4 connections only when it is not IPv6-only, counted as such when unknown), or
// the server's end of this very connection in whatever state, while a process holds it.
Verdict decide(const Connection& conn, const std::vector<Socket>& sockets, unsigned me);

// One line of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (`ipv6` true); none for the header
// line or a line that is not a socket's.
std::optional<Socket> parse_proc_net_line(std::string_view line, bool ipv6);

// The TCP sockets whose local port is `port`: from the socket diagnostics, else from /proc/net. The
// error names why neither could be read.
std::expected<std::vector<Socket>, std::string> tcp_sockets_on_port(unsigned port);
// The same from /proc/net/tcp and tcp6 alone (no IPv6-only flags).
std::expected<std::vector<Socket>, std::string> proc_tcp_sockets_on_port(unsigned port);

// The check a client runs once its connection stands: the verdict for the connection from
// `client_ip`:`client_port` to `server_ip`:`server_port` (the texts libcurl gives), and for the
// log why it is not `Own`.
struct Check {
  Verdict verdict;
  std::string reason;  // "127.0.0.1:8080 is held by another account of this machine (user id 65534)"
};
Check check_connection(std::string_view server_ip, unsigned server_port, std::string_view client_ip,
                       unsigned client_port, unsigned me);

}  // namespace voxlane::server::owner
