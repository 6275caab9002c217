// The kernel's socket diagnostics: answers as the kernel sends them are read whole, anything else is
// an error (never a partial list), and the real kernel names this process's sockets.
#include "common/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxlane::sock_diag {
namespace {

// Builds a datagram of netlink messages.
class Datagram {
 public:
  // Builds one socket description, with the IPv6-only attribute when `v6only` is given. `len_cut`
  // takes bytes off the end of the body before `add` writes the header, so the header's length
  // agrees with the shortened body and the description alone is too short.
  Datagram& socket(int family, unsigned port, std::optional<bool> v6only = std::nullopt, std::uint32_t len_cut = 0) {
    inet_diag_msg m{};
    m.idiag_family = static_cast<__u8>(family);
    m.idiag_state = kListen;
    // The port travels in network byte order; the tests compare `local_port` with the plain
    // number, 80.
    m.id.idiag_sport = htons(static_cast<uint16_t>(port));
    m.idiag_uid = 1234;
    std::string body(reinterpret_cast<const char*>(&m), sizeof m);
    if (v6only) {
      rtattr a{};
      a.rta_len = RTA_LENGTH(1);
      a.rta_type = INET_DIAG_SKV6ONLY;
      // The attribute's length is 5, a 4-byte header and one value byte, but it takes up 8 bytes
      // with its padding. The value goes right after the header, at offset 4.
      std::string attr(RTA_SPACE(1), '\0');
      std::memcpy(attr.data(), &a, sizeof a);
      attr[RTA_LENGTH(0)] = *v6only ? 1 : 0;
      body += attr;
    }
    return add(SOCK_DIAG_BY_FAMILY, body.substr(0, body.size() - len_cut));
  }
  // A dump's closing message carries an int: 0 for success, a negative errno for a dump that
  // failed.
  Datagram& done(int status = 0) { return add(NLMSG_DONE, std::string(reinterpret_cast<const char*>(&status), 4)); }
  Datagram& error(int err) {
    nlmsgerr e{};
    // The kernel sends errno values negated, so callers pass the plain constant, such as ENOENT.
    e.error = -err;
    return add(NLMSG_ERROR, std::string(reinterpret_cast<const char*>(&e), sizeof e));
  }
  // Appends one message and returns the builder, so calls can be chained on a temporary; `bytes`
  // has to be copied out before that statement ends.
  Datagram& add(std::uint16_t type, const std::string& body, std::uint16_t flags = 0) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    std::string m(reinterpret_cast<const char*>(&h), sizeof h);
    m += body;
    // The length in the header leaves out this padding. It is there so that a following message
    // starts on a 4-byte boundary.
    m.resize(NLMSG_ALIGN(m.size()), '\0');
    bytes += m;
    return *this;
  }
  std::string bytes;
};

TEST(SockDiag, AnswersAreReadWholeAndAnythingElseIsAnError) {
  std::vector<TcpSocket> out;
  const std::string whole = Datagram().socket(AF_INET, 80).socket(AF_INET6, 81, true).done().bytes;
  auto r = read_datagram(whole.data(), whole.size(), true, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Read::End);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].local_port, 80u);
  EXPECT_EQ(out[0].uid, 1234u);
  EXPECT_EQ(out[1].v6only, std::optional<bool>(true));

  struct Case {
    const char* what;
    std::string bytes;
    bool dump;
    std::optional<Read> read;  // none: an error
    std::size_t sockets = 0;
  };
  // Eight zero bytes after a complete message are fewer than the 16 of a netlink header, so the
  // rest cannot be read as a message.
  std::string cut_header = Datagram().socket(AF_INET, 80).bytes;
  cut_header.resize(cut_header.size() + 8, '\0');
  std::string too_long = Datagram().socket(AF_INET, 80).bytes;
  // On a little-endian machine byte 0 is the low byte of the message length. The message has 16 +
  // 72 = 88 bytes, so its header now claims 92.
  too_long[0] = static_cast<char>(too_long.size() + 4);
  // The same bytes give More for a dump, which goes on until its closing message, and End for a
  // lookup, which has a single reply. ENOENT answers a lookup with zero sockets, while EPERM is an
  // error.
  const Case cases[] = {
      {"a dump that goes on", Datagram().socket(AF_INET, 80).bytes, true, Read::More, 1},
      {"the one reply to a lookup", Datagram().socket(AF_INET, 80).bytes, false, Read::End, 1},
      {"no such socket for a lookup", Datagram().error(ENOENT).bytes, false, Read::End},
      {"an error answer", Datagram().error(EPERM).bytes, true, std::nullopt},
      {"a dump that ended in an error", Datagram().done(-EINTR).bytes, true, std::nullopt},
      {"a dump cut by a change", Datagram().add(NLMSG_DONE, std::string(4, '\0'), NLM_F_DUMP_INTR).bytes, true,
       std::nullopt},
      {"a description cut short", Datagram().socket(AF_INET, 80, std::nullopt, 8).bytes, true, std::nullopt},
      {"a socket of another family", Datagram().socket(AF_UNIX, 80).done().bytes, true, std::nullopt},
      {"a message of another type", Datagram().add(RTM_NEWLINK, "abcd").done().bytes, true, std::nullopt},
      {"a header cut short", cut_header, true, std::nullopt},
      {"a message longer than the datagram", too_long, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TcpSocket> got;
    const auto read = read_datagram(c.bytes.data(), c.bytes.size(), c.dump, got);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(*read, *c.read);
      EXPECT_EQ(got.size(), c.sockets);
    }
  }
}

TEST(SockDiag, TheKernelNamesThisProcesssSockets) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one; `getsockname` below tells which.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const unsigned port = ntohs(a.sin_port);
  const auto all = dump_tcp(AF_INET);
  ASSERT_TRUE(all) << all.error();
  bool listed = false;
  // The dump also lists other programs' listeners, so the test looks for its own entry and does
  // not compare the whole list.
  for (const auto& s : *all) listed |= s.local_port == port && s.state == kListen && s.uid == ::getuid();
  EXPECT_TRUE(listed);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The connection completes in the listen queue, so no `accept` is needed.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in c{};
  len = sizeof c;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len), 0);
  // The lookup is made from the client's side: its own address and port first, then the server's.
  // Addresses go in as raw network-order bytes, ports in host order.
  const auto found = find_tcp(AF_INET, reinterpret_cast<const unsigned char*>(&c.sin_addr), ntohs(c.sin_port),
                              reinterpret_cast<const unsigned char*>(&a.sin_addr), port);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->uid, ::getuid());
  EXPECT_EQ((*found)->remote_port, port);
  // With local port 1 no connection matches. The call still succeeds and holds an empty optional,
  // which keeps "not found" apart from a failed query.
  const auto none = find_tcp(AF_INET, reinterpret_cast<const unsigned char*>(&c.sin_addr), 1,
                             reinterpret_cast<const unsigned char*>(&a.sin_addr), port);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace voxlane::sock_diag
