/*
 * Asks the kernel over netlink about TCP sockets and turns its binary answers into TcpSocket
 * values. A dump and a lookup both start from lookup_request and go through exchange, which opens
 * a socket for that one request, sends it and feeds each received datagram to read_datagram. That
 * walks the messages inside, has socket_of translate the descriptions, and tells exchange whether
 * to receive again. No state survives a call, and a failure at any step discards the sockets
 * gathered so far, so callers of dump_tcp and find_tcp get a finished answer or an error text.
 */
#include "common/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace voxlane::sock_diag {
namespace {

// Header and payload lie back to back, so the struct goes out as one netlink message whose length
// is its own size.
struct Request {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

// `h` must be aligned and have nlmsg_len readable bytes behind it; read_datagram ensures both with
// its checked copy.
std::expected<TcpSocket, std::string> socket_of(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::unexpected(std::string("a socket's description is cut short"));
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6)
    return std::unexpected("a socket of unknown family " + std::to_string(m->idiag_family));
  TcpSocket s;
  s.ipv6 = m->idiag_family == AF_INET6;
  s.state = m->idiag_state;
  s.local = addr_of(m->idiag_family, m->id.idiag_src);
  s.remote = addr_of(m->idiag_family, m->id.idiag_dst);
  s.local_port = ntohs(m->id.idiag_sport);
  s.remote_port = ntohs(m->id.idiag_dport);
  s.uid = m->idiag_uid;
  s.inode = m->idiag_inode;
  // What follows the fixed part is a list of attributes, and RTA_NEXT lowers `left` as it steps.
  // With a 72-byte inet_diag_msg the fixed part ends at 88, so a message of 96 bytes leaves 8:
  // room for one attribute with a one-byte value. Without an IPv6-only attribute, v6only stays
  // unset, which means unknown rather than false.
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof *m));
       RTA_OK(a, left); a = RTA_NEXT(a, left))
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
      s.v6only = *static_cast<const unsigned char*>(RTA_DATA(a)) != 0;
  return s;
}

// Sends `req` and reads its whole answer, each datagram within a second.
std::expected<std::vector<TcpSocket>, std::string> exchange(Request req, bool dump) {
  files::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::unexpected(files::sys_error("socket", errno));
  const timeval limit{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    return std::unexpected(files::sys_error("receive time-out", errno));
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  // The socket carries this one request and is then closed, so the number need not differ between
  // calls.
  req.head.nlmsg_seq = 1;
  req.req.sdiag_protocol = IPPROTO_TCP;
  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof req))
    return std::unexpected(files::sys_error("send", errno));
  // The kernel fills each datagram up to a page or so; a larger buffer never truncates one.
  std::vector<char> buf(64 * 1024);
  std::vector<TcpSocket> out;
  for (;;) {
    // With MSG_TRUNC the length of a datagram longer than the buffer comes back whole.
    const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      // This is how the receive time-out set above shows up. It starts anew with each recv, so a
      // long dump may take more than a second in total.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(std::string("receive: no answer within a second"));
      return std::unexpected(files::sys_error("receive", errno));
    }
    if (got == 0) return std::unexpected(std::string("receive: the answer ended early"));
    if (static_cast<std::size_t>(got) > buf.size())
      return std::unexpected("receive: an answer of " + std::to_string(got) + " bytes");
    auto r = read_datagram(buf.data(), static_cast<std::size_t>(got), dump, out);
    if (!r) return std::unexpected(r.error());
    if (*r == Read::End) return out;
  }
}

// Matches sockets in every state, and with both cookie halves set to INET_DIAG_NOCOOKIE the kernel
// does not compare cookies. Addresses and ports stay zero; exchange fills in the header and the
// protocol.
Request lookup_request(int family) {
  Request req{};
  req.req.sdiag_family = static_cast<__u8>(family);
  req.req.idiag_states = ~0u;
  req.req.id.idiag_cookie[0] = req.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

}  // namespace

Addr mapped_v4(const void* four_bytes) {
  Addr a{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  std::memcpy(&a[12], four_bytes, 4);
  return a;
}

// Any family other than AF_INET is read as 16 bytes, so the caller must rule out others first, as
// socket_of does.
Addr addr_of(int family, const void* bytes) {
  if (family == AF_INET) return mapped_v4(bytes);
  Addr a{};
  std::memcpy(a.data(), bytes, a.size());
  return a;
}

// Sockets read before a failing message remain in `out`, so a caller must not use it after an
// error.
std::expected<Read, std::string> read_datagram(const char* data, std::size_t size, bool dump,
                                               std::vector<TcpSocket>& out) {
  bool replied = false;
  for (std::size_t at = 0; at < size;) {
    if (size - at < sizeof(nlmsghdr)) return std::unexpected(std::string("a message header is cut short"));
    nlmsghdr h;
    std::memcpy(&h, data + at, sizeof h);
    // A length below the header's size could stop the walk from advancing, and one beyond the rest
    // would make the copy below read past the datagram.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - at)
      return std::unexpected("a message of " + std::to_string(h.nlmsg_len) + " bytes in " +
                             std::to_string(size - at));
    // The message, aligned for its fields.
    std::vector<nlmsghdr> msg((h.nlmsg_len + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
    // The element count is rounded up: 100 bytes take 7 headers of 16 bytes, 112 in all, so the
    // copy fits.
    std::memcpy(msg.data(), data + at, h.nlmsg_len);
    const nlmsghdr* m = msg.data();
    // Messages start at multiples of 4, but the last may come without its padding. With 90 bytes
    // left, a message of 90 would step 92; the minimum keeps `at` from passing `size`, on which
    // the subtractions above rely.
    at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), size - at);
    // A dump the kernel marks as cut by a change of its tables may miss sockets.
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) return std::unexpected(std::string("the tables changed during the dump"));
    if (h.nlmsg_type == NLMSG_DONE) {
      if (!dump) return std::unexpected(std::string("an end of dump in answer to a lookup"));
      int status = 0;
      // The end of a dump can carry a negative errno; without one it counts as success.
      if (h.nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(m), sizeof status);
      if (status < 0) return std::unexpected(files::sys_error("dump", -status));
      return Read::End;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(std::string("an error cut short"));
      // The kernel sends errno negated, so -2 becomes 2, ENOENT.
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
      // A lookup of a socket that does not exist: the answer is that there is none.
      if (!dump && err == ENOENT) return Read::End;
      return std::unexpected(files::sys_error("answer", err));
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY)
      return std::unexpected("a message of unknown type " + std::to_string(h.nlmsg_type));
    auto s = socket_of(m);
    if (!s) return std::unexpected(s.error());
    out.push_back(*s);
    replied = true;
  }
  // A lookup is answered by one message, with no end of dump after it.
  return !dump && replied ? Read::End : Read::More;
}

std::expected<std::vector<TcpSocket>, std::string> dump_tcp(int family) {
  return exchange(lookup_request(family), true);
}

std::expected<std::optional<TcpSocket>, std::string> find_tcp(int family, const unsigned char* src,
                                                              unsigned src_port, const unsigned char* dst,
                                                              unsigned dst_port) {
  Request req = lookup_request(family);
  // The request's address fields hold 16 bytes; an IPv4 address fills the first 4 and the rest
  // stay zero.
  const std::size_t bytes = family == AF_INET ? 4 : 16;
  std::memcpy(req.req.id.idiag_src, src, bytes);
  std::memcpy(req.req.id.idiag_dst, dst, bytes);
  req.req.id.idiag_sport = htons(static_cast<uint16_t>(src_port));
  req.req.id.idiag_dport = htons(static_cast<uint16_t>(dst_port));
  auto found = exchange(req, false);
  if (!found) return std::unexpected(found.error());
  // An ENOENT answer ends the exchange without adding a socket, so an empty list means not found,
  // not failed.
  if (found->empty()) return std::optional<TcpSocket>();
  if (found->size() > 1) return std::unexpected(std::string("more than one socket in answer to a lookup"));
  return std::optional<TcpSocket>(found->front());
}

}  // namespace voxlane::sock_diag
