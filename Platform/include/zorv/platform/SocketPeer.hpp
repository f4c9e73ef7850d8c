#pragma once

// Whose process holds the other end of a TCP connection on this machine: the kernel's
// socket tables know the owner of every local socket, and the far end of a loopback
// connection is one of them. Asked of the kernel by the connection's exact addresses and
// ports (NETLINK_SOCK_DIAG), so one answer costs the same however many sockets exist.
//
//   TcpPeerOwners owners;
//   if (auto uid = owners.ownerOfPeer(acceptedFd)) ...  // the connecting user
//
// The owner is whoever created the peer's socket. The netlink socket lives in the network
// namespace of the thread that made the object, which must be the connection's.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zorv::platform {

class TcpPeerOwners {
 public:
  TcpPeerOwners();
  ~TcpPeerOwners();
  TcpPeerOwners(const TcpPeerOwners&) = delete;
  TcpPeerOwners& operator=(const TcpPeerOwners&) = delete;

  // The user id that owns the socket at the other end of the connected TCP socket `fd`;
  // nothing when that end is not a socket of this machine's namespace, is already gone,
  // or the kernel cannot be asked.
  [[nodiscard]] std::optional<uid_t> ownerOfPeer(int fd);

 private:
  int netlink_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace zorv::platform
