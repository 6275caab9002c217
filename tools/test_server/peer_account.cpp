#include "test_server/peer_account.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace voxlane::testserver {
namespace {

// `text` as the address words of a diagnostics request; the family, or 0 when it is no address.
int address_words(const std::string& text, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  if (::inet_pton(AF_INET, text.c_str(), words) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), words) == 1) return AF_INET6;
  return 0;
}

}  // namespace

std::optional<uid_t> peer_uid(const std::string& peer_addr, int peer_port, const std::string& local_addr,
                              int local_port) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  const int family = address_words(peer_addr, ask.req.id.idiag_src);
  if (family == 0 || address_words(local_addr, ask.req.id.idiag_dst) != family) return std::nullopt;
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its two ends: no dump
  ask.req.sdiag_family = static_cast<__u8>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(static_cast<uint16_t>(peer_port));
  ask.req.id.idiag_dport = htons(static_cast<uint16_t>(local_port));
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  files::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  const timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(fd.get(), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel answers with the socket it found; it must be the one asked for, and one that still
    // has an owner (a socket in TIME_WAIT reports none).
    if (m->id.idiag_sport != ask.req.id.idiag_sport || m->id.idiag_dport != ask.req.id.idiag_dport ||
        std::memcmp(m->id.idiag_src, ask.req.id.idiag_src, sizeof m->id.idiag_src) != 0 ||
        m->idiag_state == TCP_TIME_WAIT)
      return std::nullopt;
    return static_cast<uid_t>(m->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace voxlane::testserver
