#pragma once

// A web server of the test's own on 127.0.0.1, on a port the kernel picks, answering every
// request with a small page whose title is the request's path. Browsers under test reach
// it for any name through --host-resolver-rules.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::testing {

// A socket listening on 127.0.0.1 at a port the kernel picks, and that port; -1 when none.
inline int listenOnLoopback(std::uint16_t& port, int backlog = 64) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

class LocalWebServer {
 public:
  LocalWebServer() {
    listener_ = listenOnLoopback(port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  LocalWebServer(const LocalWebServer&) = delete;
  LocalWebServer& operator=(const LocalWebServer&) = delete;
  ~LocalWebServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // 0 when it could not listen.
  std::uint16_t port() const { return port_; }
  int listener() const { return listener_; }

 private:
  // Browsers open connections ahead of need and leave them idle, so every client is
  // watched at once and none can hold up another.
  void serve() {
    std::vector<std::pair<int, std::string>> clients;
    while (!stop_) {
      std::vector<pollfd> ready{{listener_, POLLIN, 0}};
      for (const auto& client : clients) ready.push_back({client.first, POLLIN, 0});
      if (::poll(ready.data(), ready.size(), 50) <= 0) continue;
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (ready[i + 1].revents == 0) continue;
        if (!readFrom(clients[i])) {
          ::close(clients[i].first);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if ((ready[0].revents & POLLIN) && clients.size() < 64) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients.emplace_back(client, std::string());
      }
    }
    for (const auto& client : clients) ::close(client.first);
  }

  // False once the client is answered or gone.
  static bool readFrom(std::pair<int, std::string>& client) {
    char chunk[4096];
    const ssize_t n = ::read(client.first, chunk, sizeof chunk);
    if (n <= 0) return false;
    std::string& request = client.second;
    request.append(chunk, static_cast<std::size_t>(n));
    if (request.find("\r\n\r\n") == std::string::npos) return request.size() < 65536;
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const std::string body = "<!doctype html><title>" + path + "</title><p>" + path;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(client.first, reply.data(), reply.size());
    return false;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorv::testing
