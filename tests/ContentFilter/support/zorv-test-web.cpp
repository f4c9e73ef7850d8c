// A small web server for the network test: answers every request on 127.0.0.1 with "ok"
// (a request for "/echo" with the request's own bytes, so a client can see they came
// intact; its lines may end in a bare LF, its target may be absolute),
// over TLS on one port and plain HTTP on another, each connection on its own thread with
// a read timeout, so a connection the filter stops never holds up the next one.
//   zorv-test-web CERT KEY TLS_PORT HTTP_PORT
// Prints "ready" on standard output once both ports listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* response = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n";

int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Takes the first bytes on a SYN where the namespace allows TCP Fast Open.
  const int fastOpenQueue = 256;
  setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &fastOpenQueue, sizeof fastOpenQueue);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1024) != 0) {
    std::perror("zorv-test-web: listen");
    std::exit(1);
  }
  return fd;
}

void limitReads(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Like many servers, it takes a bare LF as a line end.
bool headersEnded(const std::string& request) {
  return request.find("\r\n\r\n") != std::string::npos ||
         request.find("\n\n") != std::string::npos || request.find("\n\r\n") != std::string::npos;
}

// "/echo" in origin or absolute form.
bool asksForEcho(const std::string& request) {
  const std::string line = request.substr(0, request.find('\n'));
  return line.rfind("GET ", 0) == 0 && line.find("/echo ") != std::string::npos;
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
  if (headersEnded(request)) {
    const std::string answer = responseTo(request);
    (void)!write(fd, answer.data(), answer.size());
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
    if (headersEnded(request)) {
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
  const int tls = listenOn(std::atoi(argv[3]));
  const int plain = listenOn(std::atoi(argv[4]));
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread([plain] {
    for (;;) {
      const int fd = accept4(plain, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(servePlain, fd).detach();
    }
  }).detach();
  for (;;) {
    const int fd = accept4(tls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serveTls, context, fd).detach();
  }
}
