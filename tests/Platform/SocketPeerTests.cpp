// Whose end a TCP connection on this machine has, from the kernel's socket tables: real
// sockets on loopback, a client of the test's own user and one made by nobody.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zorv/platform/SocketPeer.hpp"

namespace zorv::platform {
namespace {

class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      address_ = address;
  }
  ~Listener() { ::close(fd_); }

  int connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  sockaddr_in address_{};
};

TEST(TcpPeerOwners, AConnectionFromThisUserIsThisUsers) {
  Listener listener;
  const int client = listener.connect();
  ASSERT_GE(client, 0);
  const int accepted = listener.accept();
  TcpPeerOwners owners;
  EXPECT_EQ(owners.ownerOfPeer(accepted), ::geteuid());
  // Both ends are this machine's: asked from the client, the server's end is ours too.
  EXPECT_EQ(owners.ownerOfPeer(client), ::geteuid());
  ::close(accepted);
  ::close(client);
}

TEST(TcpPeerOwners, AConnectionMadeByNobodyIsNobodys) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as nobody needs root";
  Listener listener;
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const int fd = listener.connect();
    char byte;
    // Held open until the test has asked.
    ::close(hold[1]);
    if (fd < 0 || ::write(ready[1], "c", 1) != 1 || ::read(hold[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const int accepted = listener.accept();
  TcpPeerOwners owners;
  EXPECT_EQ(owners.ownerOfPeer(accepted), uid_t{65534});
  for (const int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(accepted);
}

TEST(TcpPeerOwners, WhatIsNoConnectedTcpSocketHasNoOwner) {
  TcpPeerOwners owners;
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(owners.ownerOfPeer(unconnected), std::nullopt);
  EXPECT_EQ(owners.ownerOfPeer(-1), std::nullopt);
  ::close(unconnected);
}

}  // namespace
}  // namespace zorv::platform
