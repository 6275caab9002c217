#include "server/loopback_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>

#include "common/sock_diag.h"

namespace voxlane::server::owner {
namespace {

constexpr Addr kAny6{};
constexpr Addr kAny4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

bool is_v4(const Addr& a) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

// Whether a listener can be handed a connection to `server` (an IPv4 address in mapped form, or an
// IPv6 one).
bool listener_takes(const Socket& s, const Addr& server) {
  if (is_v4(server)) {
    // An IPv4 socket holds its address in mapped form here; an IPv6 one bound to a mapped address
    // (or to ::ffff:0.0.0.0) takes IPv4 connections to it, and one bound to :: takes them all.
    const bool address = s.local == server || s.local == kAny4 || (s.ipv6 && s.local == kAny6);
    return address && !(s.ipv6 && s.v6only.value_or(false));
  }
  return s.ipv6 && (s.local == server || s.local == kAny6);
}

// A hexadecimal number of 1 to `max_digits` digits, as the kernel prints them.
bool parse_hex(std::string_view text, std::size_t max_digits, std::uint32_t& out) {
  if (text.empty() || text.size() > max_digits) return false;
  out = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) return false;
    out = out << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// "0100007F:1F90" (/proc/net/tcp) or 32 hex digits and a port (/proc/net/tcp6): each group of eight
// digits is one 32-bit word of the address as the kernel holds it, printed as a number.
bool parse_proc_endpoint(std::string_view text, Addr& addr, unsigned& port) {
  const auto colon = text.find(':');
  if (colon != 8 && colon != 32) return false;
  const std::size_t words = colon / 8;
  unsigned char raw[16];
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w = 0;
    if (!parse_hex(text.substr(i * 8, 8), 8, w)) return false;
    std::memcpy(raw + i * 4, &w, 4);
  }
  addr = sock_diag::addr_of(words == 1 ? AF_INET : AF_INET6, raw);
  std::uint32_t p = 0;
  if (!parse_hex(text.substr(colon + 1), 4, p)) return false;
  port = p;
  return true;
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::expected<void, std::string> read_proc_table(const char* table, bool ipv6, unsigned port,
                                                 std::vector<Socket>& out) {
  std::ifstream in(table);
  if (!in) return std::unexpected(std::string(table) + ": cannot be read");
  std::string line;
  while (std::getline(in, line))
    if (auto s = parse_proc_net_line(line, ipv6); s && s->local_port == port) out.push_back(*s);
  if (in.bad()) return std::unexpected(std::string(table) + ": read error");
  return {};
}

// One dump of the TCP sockets of `family` through the socket diagnostics: those on `port`.
std::expected<void, std::string> read_diag(int family, unsigned port, std::vector<Socket>& out) {
  auto sockets = sock_diag::dump_tcp(family);
  if (!sockets) return std::unexpected(sockets.error());
  for (const Socket& s : *sockets)
    if (s.local_port == port) out.push_back(s);
  return {};
}

std::string where(std::string_view ip, unsigned port) {
  return (ip.find(':') != std::string_view::npos ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" +
         std::to_string(port);
}

}  // namespace

std::optional<Addr> parse_ip(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return sock_diag::mapped_v4(&v4);
  Addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

Verdict decide(const Connection& conn, const std::vector<Socket>& sockets, unsigned me) {
  bool own = false;
  for (const Socket& s : sockets) {
    if (s.local_port != conn.server_port) continue;
    const bool receives = s.listening() ? listener_takes(s, conn.server)
                                      : s.inode != 0 && s.local == conn.server && s.remote == conn.client &&
                                            s.remote_port == conn.client_port;
    if (!receives) continue;
    if (s.uid != me) return {Verdict::Kind::OtherAccount, s.uid};
    own = true;
  }
  return {own ? Verdict::Kind::Own : Verdict::Kind::NoneFound, 0};
}

std::optional<Socket> parse_proc_net_line(std::string_view line, bool ipv6) {
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
  const auto f = fields_of(line);
  if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  Socket s;
  s.ipv6 = ipv6;
  std::uint64_t uid = 0;
  std::uint32_t state = 0;
  if (!parse_proc_endpoint(f[1], s.local, s.local_port) || !parse_proc_endpoint(f[2], s.remote, s.remote_port) ||
      !parse_hex(f[3], 2, state) || !parse_decimal(f[7], uid) || uid > 0xffffffffu || !parse_decimal(f[9], s.inode))
    return std::nullopt;
  // An IPv4 table line with an IPv6 address, or the other way round, is no line of that table.
  if ((f[1].find(':') == 32) != ipv6) return std::nullopt;
  s.state = static_cast<unsigned char>(state);
  s.uid = static_cast<unsigned>(uid);
  return s;
}

std::expected<std::vector<Socket>, std::string> tcp_sockets_on_port(unsigned port) {
  std::vector<Socket> out;
  std::string diag_error;
  for (int family : {AF_INET, AF_INET6}) {
    auto r = read_diag(family, port, out);
    if (!r) {
      diag_error = r.error();
      break;
    }
  }
  if (diag_error.empty()) return out;
  // Without the socket diagnostics (a kernel built without them, a sandbox that forbids them) the
  // tables under /proc tell the same, except the IPv6-only flag: an IPv6 listener on :: is then
  // counted as one that takes IPv4 connections too.
  auto from_proc = proc_tcp_sockets_on_port(port);
  if (!from_proc) return std::unexpected("socket diagnostics: " + diag_error + "; " + from_proc.error());
  return from_proc;
}

std::expected<std::vector<Socket>, std::string> proc_tcp_sockets_on_port(unsigned port) {
  std::vector<Socket> out;
  for (auto [table, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}})
    if (auto r = read_proc_table(table, v6, port, out); !r) return std::unexpected(r.error());
  return out;
}

Check check_connection(std::string_view server_ip, unsigned server_port, std::string_view client_ip,
                       unsigned client_port, unsigned me) {
  const std::string at = where(server_ip, server_port);
  const auto server = parse_ip(server_ip);
  const auto client = parse_ip(client_ip);
  if (!server || !client) return {{}, at + ": the connection's addresses cannot be read"};
  auto sockets = tcp_sockets_on_port(server_port);
  if (!sockets) return {{}, at + ": the kernel's socket tables cannot be read (" + sockets.error() + ")"};
  const Verdict v = decide({*server, server_port, *client, client_port}, *sockets, me);
  switch (v.kind) {
    case Verdict::Kind::Own:
      return {v, {}};
    case Verdict::Kind::OtherAccount:
      return {v, at + " is held by another account of this machine (user id " + std::to_string(v.uid) + ")"};
    case Verdict::Kind::NoneFound:
      break;
  }
  return {v, at + " has no listener in the kernel's socket tables"};
}

}  // namespace voxlane::server::owner
