// A client of the daemon's socket that speaks raw bytes, built inside a bundle the daemon
// trusts, so that what the daemon does with a bad frame is seen past its client check.
//
//   frame-client SOCKET send FILE      sends FILE's bytes, ends its side, waits for the close
//   frame-client SOCKET stall FILE     sends FILE's bytes and keeps its side open
//   frame-client SOCKET parallel N     holds N connections open at once, then makes a status
//                                      call on each
//   frame-client SOCKET hold N         keeps N connections, each announcing a 1,000-byte
//                                      request and sending one byte of it, opening a new
//                                      one for each the daemon closes, until it is killed
//   frame-client SOCKET knock N        connects N times, one after another, each time
//                                      waiting for the daemon to close the connection
//
// send and stall print what came back (nothing is expected) and, for stall, the
// milliseconds until the daemon closed the connection; hold prints "holding N" once its N
// connections are open, then every second how many it has opened in all; knock prints
// how many connections were closed with nothing sent back. Exit status: 0 closed with
// nothing sent back (parallel: every call answered; knock: every connection closed so),
// 1 bytes came back (parallel: some call went unanswered), 3 still open after 20 s, 10 no
// connection, 64 usage.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "SocketTestSupport.hpp"
#include "zorv/platform/XpcWire.hpp"
#include "zorv/shared/HelperProtocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const std::string& path, int flags = 0) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The daemon may close as soon as it has seen enough of a bad frame; the rest of the
// bytes then have nowhere to go, which is not this client's failure.
void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

using zorv::testing::readToEnd;

int sendFile(const std::string& socket, const std::string& file, bool endOurSide) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 64;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = connectTo(socket);
  if (fd < 0) return 10;
  const auto began = Clock::now();
  sendAll(fd, bytes);
  if (endOurSide) ::shutdown(fd, SHUT_WR);
  const auto reply = readToEnd(fd, began + std::chrono::seconds(20));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  ::close(fd);
  if (!reply) return 3;
  std::cout << *reply;
  if (!endOurSide) std::cout << elapsed << '\n';
  return reply->empty() ? 0 : 1;
}

int parallel(const std::string& socket, int count) {
  using namespace zorv;
  const auto* method = HelperProtocol::method("statusWithReply:");
  const std::string request = platform::frame(R"({"selector":"statusWithReply:","arguments":[]})");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(socket);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (const int fd : fds) sendAll(fd, request);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int answered = 0;
  for (const int fd : fds) {
    const auto reply = readToEnd(fd, deadline);
    ::close(fd);
    if (!reply || reply->size() < platform::frameHeaderBytes) continue;
    try {
      platform::decodeReply(*method, std::string_view(*reply).substr(platform::frameHeaderBytes));
      ++answered;
    } catch (const platform::WireError&) {
    }
  }
  std::cout << answered << '\n';
  return answered == count ? 0 : 1;
}

// Slow requests, as many as `count`, each renewed as soon as the daemon lets it go. A
// connection the backlog has no room for is tried again on the next round.
[[noreturn]] void hold(const std::string& socket, int count) {
  const std::string opening = std::string("\xe8\x03\x00\x00", 4) + "{";
  std::vector<pollfd> connections(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
  long long opened = 0;
  const auto open = [&](pollfd& connection) {
    connection.fd = connectTo(socket, SOCK_NONBLOCK);
    if (connection.fd < 0) return;
    ++opened;
    (void)::send(connection.fd, opening.data(), opening.size(), MSG_NOSIGNAL);
  };
  for (auto& connection : connections) open(connection);
  std::cout << "holding " << opened << std::endl;
  auto report = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    (void)::poll(connections.data(), connections.size(), 20);
    for (auto& connection : connections) {
      if (connection.fd >= 0 && connection.revents == 0) continue;
      if (connection.fd >= 0) ::close(connection.fd);
      connection.revents = 0;
      open(connection);
    }
    if (Clock::now() >= report) {
      std::cout << "opened " << opened << std::endl;
      report += std::chrono::seconds(1);
    }
  }
}

int knock(const std::string& socket, int count) {
  int closed = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(socket);
    if (fd < 0) continue;
    const auto reply = readToEnd(fd, Clock::now() + std::chrono::seconds(20));
    ::close(fd);
    if (reply && reply->empty()) ++closed;
  }
  std::cout << closed << '\n';
  return closed == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string socket = argv[1], mode = argv[2], argument = argv[3];
  if (mode == "send") return sendFile(socket, argument, true);
  if (mode == "stall") return sendFile(socket, argument, false);
  if (mode == "parallel") return parallel(socket, std::atoi(argument.c_str()));
  if (mode == "hold") hold(socket, std::atoi(argument.c_str()));
  if (mode == "knock") return knock(socket, std::atoi(argument.c_str()));
  return 64;
}
