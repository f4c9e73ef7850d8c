// A small web server for the network test: answers every request on 127.0.0.1, and on ::1
// where the namespace has IPv6, with "ok" (a request for "/echo" with the request's own
// bytes, so a client can see they came intact; its lines may end in a bare LF, its target
// may be absolute; one for "/zeros/N" with N zero bytes), over TLS on one port and plain
// HTTP on another, each connection on its own thread with a read timeout, so a connection
// the filter stops never holds up the next one.
//   zorv-test-web CERT KEY TLS_PORT HTTP_PORT
// Prints "ready" on standard output once both ports listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* response = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n";

// Listens on the loopback address of `family`; -1 when IPv6 is not there.
int listenOn(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Takes the first bytes on a SYN where the namespace allows TCP Fast Open.
  const int fastOpenQueue = 256;
  setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &fastOpenQueue, sizeof fastOpenQueue);
  sockaddr_in address{};
  sockaddr_in6 address6{};
  const sockaddr* bound = reinterpret_cast<const sockaddr*>(&address);
  socklen_t length = sizeof address;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(static_cast<std::uint16_t>(port));
    address6.sin6_addr = in6addr_loopback;
    bound = reinterpret_cast<const sockaddr*>(&address6);
    length = sizeof address6;
  } else {
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (bind(fd, bound, length) != 0 || listen(fd, 1024) != 0) {
    if (family == AF_INET6) {
      close(fd);
      return -1;
    }
    std::perror("zorv-test-web: listen");
    std::exit(1);
  }
  return fd;
}

void limitReads(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Like many servers, it takes a bare LF as a line end, and skips empty lines before the
// request.
std::size_t requestStart(const std::string& request) {
  return std::min(request.find_first_not_of("\r\n"), request.size());
}

bool headersEnded(const std::string& request) {
  const std::size_t start = requestStart(request);
  return request.find("\r\n\r\n", start) != std::string::npos ||
         request.find("\n\n", start) != std::string::npos ||
         request.find("\n\r\n", start) != std::string::npos;
}

// "/echo" in origin or absolute form, the request line split on the blanks servers split
// on.
bool asksForEcho(const std::string& request) {
  const std::size_t start = requestStart(request);
  const std::string line = request.substr(start, request.find('\n', start) - start);
  const auto blank = [&line](std::size_t at) {
    return at < line.size() && std::strchr(" \t\v\f\r", line[at]) != nullptr;
  };
  const std::size_t echo = line.find("/echo");
  return line.rfind("GET", 0) == 0 && blank(3) && echo != std::string::npos && blank(echo + 5);
}

// "/zeros/N": N zero bytes, at most 8 GiB, for a download's benchmark.
std::uint64_t zerosAskedFor(const std::string& request) {
  const std::string line = request.substr(0, request.find('\n'));
  constexpr std::string_view start = "GET /zeros/";
  if (line.rfind(start, 0) != 0) return 0;
  const std::uint64_t size = std::strtoull(line.c_str() + start.size(), nullptr, 10);
  return std::min<std::uint64_t>(size, std::uint64_t{8} << 30);
}

// Sends the zeros asked for through `send`, which answers whether all of its bytes went.
template <typename Send>
void sendZeros(std::uint64_t size, Send send) {
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  if (!send(head.data(), head.size())) return;
  static const std::string block(1 << 16, '\0');
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (!send(block.data(), n)) return;
    left -= n;
  }
}

std::string responseTo(const std::string& request) {
  if (!asksForEcho(request)) return response;
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" +
         request;
}

void servePlain(int fd) {
  limitReads(fd);
  std::string request;
  char buffer[4096];
  while (!headersEnded(request)) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const auto sendAll = [fd](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  if (const std::uint64_t zeros = headersEnded(request) ? zerosAskedFor(request) : 0) {
    sendZeros(zeros, sendAll);
  } else if (headersEnded(request)) {
    const std::string answer = responseTo(request);
    sendAll(answer.data(), answer.size());
  }
  close(fd);
}

void serveTls(SSL_CTX* context, int fd) {
  limitReads(fd);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    while (!headersEnded(request)) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (const std::uint64_t zeros = headersEnded(request) ? zerosAskedFor(request) : 0) {
      sendZeros(zeros, [ssl](const char* data, std::size_t size) {
        return SSL_write(ssl, data, static_cast<int>(size)) == static_cast<int>(size);
      });
    } else if (headersEnded(request)) {
      const std::string answer = responseTo(request);
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zorv-test-web CERT KEY TLS_PORT HTTP_PORT\n");
    return 2;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(context, argv[1], SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  std::vector<std::pair<int, bool>> listening;  // each socket, and whether it speaks TLS
  for (const int family : {AF_INET, AF_INET6}) {
    for (const bool tls : {true, false}) {
      const int fd = listenOn(family, std::atoi(argv[tls ? 3 : 4]));
      if (fd >= 0) listening.emplace_back(fd, tls);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (const auto& [socket, tls] : listening) {
    std::thread([socket = socket, tls = tls, context] {
      for (;;) {
        const int fd = accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (tls)
          std::thread(serveTls, context, fd).detach();
        else
          std::thread(servePlain, fd).detach();
      }
    }).detach();
  }
  for (;;) pause();
}
