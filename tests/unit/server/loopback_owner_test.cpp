/*
 * Checks how the owner of a loopback TCP connection is worked out from socket lists. Hand-built
 * sockets go through decide() against a table of expected verdicts, text lines go through the
 * parser for the proc tables, and real sockets of the test process go through the kernel listings
 * and then check_connection(). The small builders at the top fill in Socket values for the table,
 * while the later helpers open real listeners and read back their port and inode. In the live test
 * the inode is what ties an open descriptor to its entry in a listing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "server/loopback_owner.h"

namespace voxlane::server::owner {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Verdict's own
// namespace. Elsewhere a failed comparison would not use it and would print something less
// readable.
void PrintTo(const Verdict& v, std::ostream* os) {
  *os << (v.kind == Verdict::Kind::Own ? "own" : v.kind == Verdict::Kind::OtherAccount ? "other account" : "none found");
  if (v.kind == Verdict::Kind::OtherAccount) *os << " (user id " << v.uid << ")";
}
}  // namespace voxlane::server::owner

using namespace voxlane::server::owner;
using voxlane::files::UniqueFd;

namespace {

// Uses EXPECT because ASSERT needs a function that returns void. A mistyped literal therefore
// marks the test failed, and the run goes on with a default Addr.
Addr ip(const char* text) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Addr{});
}

constexpr unsigned kMe = 1000, kOther = 65534, kPort = 8080, kClientPort = 40000;

// An IPv4 listener has its flag dropped whatever the caller passes; for IPv6, leaving it out means
// "flag unknown", which is not the same as false. The inode is derived from the uid (1000 gives
// 1100), so it is never 0 for the ids used here and the listener counts as held by a process.
Socket listener(const char* address, unsigned uid, bool ipv6, std::optional<bool> v6only = std::nullopt,
                unsigned port = kPort) {
  Socket s;
  s.ipv6 = ipv6;
  s.v6only = ipv6 ? v6only : std::nullopt;
  s.state = voxlane::sock_diag::kListen;
  s.local = ip(address);
  s.local_port = port;
  s.remote = ip(ipv6 ? "::" : "0.0.0.0");
  s.uid = uid;
  s.inode = 100 + uid;
  return s;
}

// The server's end of a connection from `client`:`client_port` (held by a process unless `inode` 0).
Socket accepted(const char* server, const char* client, unsigned uid, unsigned client_port = kClientPort,
                std::uint64_t inode = 7) {
  // State and v6only keep Socket's defaults, so decide() has to recognise this end by its
  // addresses, ports and inode.
  Socket s;
  s.ipv6 = true;
  s.local = ip(server);
  s.local_port = kPort;
  s.remote = ip(client);
  s.remote_port = client_port;
  s.uid = uid;
  s.inode = inode;
  return s;
}

TEST(LoopbackOwner, DecidesFromTheSocketsThatCanReceiveTheConnection) {
  using K = Verdict::Kind;
  // Only the other-account verdict is expected to carry a user id; the remaining two are written
  // with 0.
  const Verdict own{K::Own, 0}, none{K::NoneFound, 0}, other{K::OtherAccount, kOther};
  // The client's own end of the connection, which is no server's.
  Socket client_end = accepted("127.0.0.1", "127.0.0.1", kOther);
  // Swapping the ports turns the server's end into the client's: local 40000, remote 8080. It
  // belongs to kOther, so matching it by mistake would give "other account" instead of the
  // expected "none found".
  client_end.local_port = kClientPort;
  client_end.remote_port = kPort;
  struct Case {
    const char* name;
    const char* server;  // connected to, port kPort, from the same family's loopback, port kClientPort
    std::vector<Socket> sockets;
    Verdict want;
  };
  // The rules pinned here: one foreign socket that could receive the connection outweighs an own
  // listener, even one bound to the exact address, and list order does not matter. An unknown
  // IPv6-only flag counts as dual-stack, so a foreign :: listener without the flag is "other" for
  // 127.0.0.1. A connection end counts only if the client port matches too (40001 is ignored) and
  // its inode is not 0.
  const Case cases[] = {
      {"nothing", "127.0.0.1", {}, none},
      {"a listener on another port", "127.0.0.1", {listener("127.0.0.1", kMe, false, {}, 8081)}, none},
      {"the client's own end", "127.0.0.1", {client_end}, none},
      {"own, on the address", "127.0.0.1", {listener("127.0.0.1", kMe, false)}, own},
      {"own, on the IPv4 wildcard", "127.0.0.1", {listener("0.0.0.0", kMe, false)}, own},
      {"own, on the dual-stack wildcard", "127.0.0.1", {listener("::", kMe, true, false)}, own},
      {"own, IPv6 socket on the mapped address", "127.0.0.1", {listener("::ffff:127.0.0.1", kMe, true, false)}, own},
      {"own, on ::1", "::1", {listener("::1", kMe, true, false)}, own},
      {"own, on :: IPv6-only, for ::1", "::1", {listener("::", kMe, true, true)}, own},
      {"other, on the address", "127.0.0.1", {listener("127.0.0.1", kOther, false)}, other},
      {"other, on the IPv4 wildcard", "127.0.0.1", {listener("0.0.0.0", kOther, false)}, other},
      {"other, on the dual-stack wildcard", "127.0.0.1", {listener("::", kOther, true, false)}, other},
      {"other, on :: with the flag unknown", "127.0.0.1", {listener("::", kOther, true)}, other},
      {"other, on ::ffff:0.0.0.0", "127.0.0.1", {listener("::ffff:0.0.0.0", kOther, true, false)}, other},
      {"other before own", "127.0.0.1", {listener("::", kOther, true, false), listener("127.0.0.1", kMe, false)}, other},
      {"other after own", "127.0.0.1", {listener("127.0.0.1", kMe, false), listener("0.0.0.0", kOther, false)}, other},
      {"other, on ::1", "::1", {listener("::1", kOther, true, true)}, other},
      {"other, on :: IPv6-only, for ::1", "::1", {listener("::", kOther, true, true)}, other},
      // Beside the user's own server: sockets of another account that cannot take the connection.
      {"own beside other's IPv6-only ::", "127.0.0.1",
       {listener("127.0.0.1", kMe, false), listener("::", kOther, true, true)}, own},
      {"own beside other's ::1", "127.0.0.1", {listener("127.0.0.1", kMe, false), listener("::1", kOther, true, true)},
       own},
      {"own beside other's 127.0.0.2", "127.0.0.1",
       {listener("127.0.0.1", kMe, false), listener("127.0.0.2", kOther, false)}, own},
      {"own ::1 beside other's IPv4 wildcard", "::1", {listener("::1", kMe, true, true), listener("0.0.0.0", kOther, false)},
       own},
      {"own ::1 beside other's mapped 127.0.0.1", "::1",
       {listener("::1", kMe, true, false), listener("::ffff:127.0.0.1", kOther, true, false)}, own},
      {"an IPv4 listener never takes ::1", "::1", {listener("0.0.0.0", kMe, false)}, none},
      // The server's end of this very connection, whatever its state (the list has none), and
      // while a process holds it.
      {"other took this connection", "127.0.0.1",
       {listener("127.0.0.1", kMe, false), accepted("::ffff:127.0.0.1", "::ffff:127.0.0.1", kOther)}, other},
      {"own took this connection, no listener left", "127.0.0.1",
       {accepted("::ffff:127.0.0.1", "::ffff:127.0.0.1", kMe)}, own},
      {"other took another connection", "127.0.0.1",
       {listener("127.0.0.1", kMe, false), accepted("127.0.0.1", "127.0.0.1", kOther, kClientPort + 1)}, own},
      {"this connection not taken by any process yet", "127.0.0.1",
       {listener("127.0.0.1", kMe, false), accepted("127.0.0.1", "127.0.0.1", kOther, kClientPort, 0)}, own},
      {"other took this IPv6 connection", "::1", {listener("::1", kMe, true, false), accepted("::1", "::1", kOther)},
       other},
  };
  for (const auto& c : cases) {
    const Connection conn{ip(c.server), kPort, ip(std::string_view(c.server).find(':') == 0 ? "::1" : "127.0.0.1"),
                          kClientPort};
    EXPECT_EQ(decide(conn, c.sockets, kMe), c.want) << c.name;
  }
}

TEST(LoopbackOwner, ReadsLinesOfTheProcTables) {
  // The columns after the state, with uid 1000, timeout 0 and inode 4242. It begins with a space
  // so that it can be appended straight after the state digits.
  const std::string rest = " 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0";
  {
    // The address is the word's bytes in reverse: 0100007F reads back as 7F 00 00 01, or
    // 127.0.0.1. The port is plain hexadecimal: 1F90 is 4096 + 3840 + 144 = 8080.
    auto s = parse_proc_net_line("   0: 0100007F:1F90 00000000:0000 0A" + rest, false);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ipv6);
    // The flag is optional, so this checks that no value is present, not that the value is false.
    EXPECT_FALSE(s->v6only);
    EXPECT_TRUE(s->listening());
    EXPECT_EQ(s->local, ip("127.0.0.1"));
    EXPECT_EQ(s->local_port, 8080u);
    EXPECT_EQ(s->uid, 1000u);
    EXPECT_EQ(s->inode, 4242u);
  }
  {
    // Each group of eight digits is one 32-bit word as this (little-endian) machine holds it.
    auto s = parse_proc_net_line(
        "  12: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000001000000:9C40 05" + rest, true);
    // Word by word, FFFF0000 becomes the bytes 00 00 FF FF and 0100007F becomes 7F 00 00 01, which
    // together make ::ffff:127.0.0.1. The remote's last word 01000000 becomes 00 00 00 01, hence
    // ::1, and 9C40 is 40000.
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->ipv6);
    EXPECT_FALSE(s->v6only) << "the table does not tell";
    EXPECT_FALSE(s->listening());
    EXPECT_EQ(s->local, ip("::ffff:127.0.0.1"));
    EXPECT_EQ(s->remote, ip("::1"));
    EXPECT_EQ(s->remote_port, 40000u);
  }
  // The table's heading must be refused like any malformed line. Most entries spoil a single field
  // of the valid line above, so a failure points at one check; 11F90, for instance, would be
  // 73616, beyond any port.
  const std::string not_sockets[] = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "",
      "   0: 0100007F:1F90 00000000:0000 0A",                                   // cut short
      "   0: 0100007G:1F90 00000000:0000 0A" + rest,                            // not hexadecimal
      "   0: 0100007F:11F90 00000000:0000 0A" + rest,                           // port of five digits
      "   0: 0100007F 00000000:0000 0A" + rest,                                 // no port
      "   0 0100007F:1F90 00000000:0000 0A" + rest,                             // slot without its colon
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 4242",  // uid
  };
  for (const auto& line : not_sockets) EXPECT_FALSE(parse_proc_net_line(line, false)) << line;
  // The same line is valid for the IPv4 table, so the refusal comes from the address width, 8
  // digits where tcp6 has 32.
  EXPECT_FALSE(parse_proc_net_line("   0: 0100007F:1F90 00000000:0000 0A" + rest, true)) << "IPv4 line in tcp6";
}

// Sockets of this process, as the kernel lists them: no other account needed.
UniqueFd listen_on(int family, const char* address, unsigned port, std::optional<int> v6only = std::nullopt) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
    // Has to come before bind(): Linux refuses to change this option on a bound socket, and the
    // flag decides whether :: collides with an IPv4 listener on the same port.
    if (v6only) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &*v6only, sizeof *v6only);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  // Failure is reported as an invalid descriptor, which callers must test before use.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 4) != 0) return UniqueFd();
  return fd;
}

// Gives the port the kernel picked, both for a listener opened with port 0 and for a client after
// connect().
unsigned port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// For a socket, fstat() reports the same inode number that the kernel's socket tables show.
std::uint64_t inode_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// The result points into the caller's vector, so that vector must outlive it and stay unchanged;
// null means no such inode.
const Socket* find(const std::vector<Socket>& list, std::uint64_t inode) {
  for (const auto& s : list)
    if (s.inode == inode) return &s;
  return nullptr;
}

TEST(LoopbackOwner, ListsThisMachinesSocketsWithOwnerAndIpv6OnlyFlag) {
  UniqueFd v4 = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_TRUE(v4.valid());
  const unsigned port = port_of(v4.get());
  UniqueFd v6only = listen_on(AF_INET6, "::", port, 1);
  ASSERT_TRUE(v6only.valid()) << "an IPv6-only listener on :: beside 127.0.0.1 of the same port";
  // The flag is set to 0 explicitly, so the result does not depend on the system's default for new
  // IPv6 sockets.
  UniqueFd dual = listen_on(AF_INET6, "::", 0, 0);
  ASSERT_TRUE(dual.valid());
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One thread is enough here: the kernel completes the handshake into the listen queue, so
  // connect() returns before accept4() is called.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  UniqueFd server_end(::accept4(v4.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server_end.valid());
  const unsigned client_port = port_of(client.get());

  auto sockets = tcp_sockets_on_port(port);
  ASSERT_TRUE(sockets) << sockets.error();
  const Socket* a = find(*sockets, inode_of(v4.get()));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->listening());
  EXPECT_FALSE(a->ipv6);
  EXPECT_EQ(a->local, ip("127.0.0.1"));
  EXPECT_EQ(a->uid, ::getuid());
  const Socket* b = find(*sockets, inode_of(v6only.get()));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ipv6);
  EXPECT_EQ(b->v6only, true);
  EXPECT_EQ(b->local, ip("::"));
  // The accepted end shares the listener's local port and so is listed. The client's end has that
  // port only as its remote one, and the loop below would fail if it appeared.
  const Socket* e = find(*sockets, inode_of(server_end.get()));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->listening());
  EXPECT_EQ(e->remote, ip("127.0.0.1"));
  EXPECT_EQ(e->remote_port, client_port);
  for (const auto& s : *sockets) EXPECT_EQ(s.local_port, port) << "only the asked port";

  // Where the socket diagnostics are not available, /proc/net lists the same sockets, without the
  // IPv6-only flag.
  auto proc = proc_tcp_sockets_on_port(port);
  ASSERT_TRUE(proc) << proc.error();
  for (const Socket* s : {a, b, e}) {
    const Socket* p = find(*proc, s->inode);
    ASSERT_TRUE(p) << s->inode;
    // The flag is cleared on a copy so that every other field must still match between the two
    // sources.
    Socket without_flag = *s;
    without_flag.v6only.reset();
    EXPECT_EQ(*p, without_flag);
  }

  auto other = tcp_sockets_on_port(port_of(dual.get()));
  ASSERT_TRUE(other);
  const Socket* d = find(*other, inode_of(dual.get()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->v6only, false);

  // The check a client runs over that list: its own user id owns every socket there.
  const auto mine = check_connection("127.0.0.1", port, "127.0.0.1", client_port, ::getuid());
  EXPECT_EQ(mine.verdict.kind, Verdict::Kind::Own) << mine.reason;
  // Asking as a different user id makes this process's own sockets look foreign, so no second
  // account is needed. The verdict must name the real owner, not the id that asked.
  const auto theirs = check_connection("127.0.0.1", port, "127.0.0.1", client_port, ::getuid() + 1);
  EXPECT_EQ(theirs.verdict, (Verdict{Verdict::Kind::OtherAccount, ::getuid()}));
  EXPECT_EQ(theirs.reason, "127.0.0.1:" + std::to_string(port) + " is held by another account of this machine (user id " +
                               std::to_string(::getuid()) + ")");
  // The client stays open, yet its end must not count as a server. Whatever the kernel still keeps
  // of the closed server end belongs to no process, like the inode 0 case in the table.
  v4.reset();
  v6only.reset();
  server_end.reset();
  const auto gone = check_connection("127.0.0.1", port, "127.0.0.1", client_port, ::getuid());
  EXPECT_EQ(gone.verdict.kind, Verdict::Kind::NoneFound);
  EXPECT_EQ(gone.reason, "127.0.0.1:" + std::to_string(port) + " has no listener in the kernel's socket tables");
}

}  // namespace
