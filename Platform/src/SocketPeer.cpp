/*
 * Finds which local user owns the far end of a connected TCP socket by asking the kernel's socket
 * diagnostics over netlink. The constructor opens one netlink socket, kept until destruction and
 * reused by each lookup. A lookup turns the connection's two ends round, sends that as a query and
 * reads the uid from the matching answer. Whatever fails on the way gives an empty result, so
 * callers must treat that as owner unknown. Lookups share the socket and the sequence counter
 * without a lock, so they must not overlap on one object.
 */
#include "zorv/platform/SocketPeer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorv::platform {
namespace {

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The peer's socket seen from its side: its local end is our remote one.
bool describePeer(int fd, inet_diag_req_v2& request) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
      local.ss_family != remote.ss_family)
    return false;
  request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  if (local.ss_family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
    // For a client on port 50000 connected to our port 8080, the query has source 50000 and
    // destination 8080. Both stay in network byte order, as the kernel expects them.
    request.id.idiag_sport = theirs.sin_port;
    request.id.idiag_dport = ours.sin_port;
    std::memcpy(request.id.idiag_src, &theirs.sin_addr, sizeof theirs.sin_addr);
    std::memcpy(request.id.idiag_dst, &ours.sin_addr, sizeof ours.sin_addr);
    return true;
  }
  if (local.ss_family == AF_INET6) {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
    request.id.idiag_sport = theirs.sin6_port;
    request.id.idiag_dport = ours.sin6_port;
    std::memcpy(request.id.idiag_src, &theirs.sin6_addr, sizeof theirs.sin6_addr);
    std::memcpy(request.id.idiag_dst, &ours.sin6_addr, sizeof ours.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

TcpPeerOwners::TcpPeerOwners()
    : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

TcpPeerOwners::~TcpPeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> TcpPeerOwners::ownerOfPeer(int fd) {
  // A failed open in the constructor is not reported there; it shows up here, on each lookup.
  if (netlink_ < 0) return std::nullopt;
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Not a dump: the kernel looks the one socket up by its addresses and ports.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // No cookie is known for the peer's socket, so the kernel is told to match without one.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!describePeer(fd, request.body)) return std::nullopt;
  request.header.nlmsg_seq = ++sequence_;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do
    sent = ::sendto(netlink_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  // The answer is queued before sendto returns; a stale one from an earlier, abandoned
  // question is skipped by its sequence number.
  alignas(nlmsghdr) char buffer[8192];
  // Up to three stale datagrams may come before the answer. An empty queue ends the lookup at once
  // instead of blocking.
  for (int reads = 0; reads < 4; ++reads) {
    ssize_t got;
    do got = ::recv(netlink_, buffer, sizeof buffer, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
      // An error reply carries our sequence number too, for instance when the peer is on another
      // machine and no such socket exists here.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
      const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The kernel's lookup can fall back to a listening socket on the same port, whose remote
      // port is 0; its owner is not the peer's.
      if (answer->id.idiag_sport != request.body.id.idiag_sport ||
          answer->id.idiag_dport != request.body.id.idiag_dport)
        return std::nullopt;
      return static_cast<uid_t>(answer->idiag_uid);
    }
  }
  return std::nullopt;
}

}  // namespace zorv::platform
