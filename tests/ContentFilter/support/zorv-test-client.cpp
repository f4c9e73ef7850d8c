// A client for the network test that writes the way a slow or crafty program would: its
// first bytes in chunks of a given size, a given pause apart, with TCP_NODELAY, so each
// write leaves as a segment of its own.
//   zorv-test-client tls NAME PORT CHUNK PAUSE_US     a TLS handshake naming NAME, its
//                                                     ClientHello paced, then a request
//   zorv-test-client http NAME PORT CHUNK PAUSE_US    an HTTP request for NAME, paced
//   zorv-test-client host-last NAME PORT PAUSE_US     an HTTP request in 5 writes, the
//                                                     Host line in the last
//   zorv-test-client refused ADDRESS PORT COUNT [USER]  COUNT connects to a closed port,
//                                                     as USER when given
//   zorv-test-client connect-time ADDRESS PORT COUNT  the median connect time, in µs
//   zorv-test-client pending ADDRESS PORT COUNT [USER]  COUNT connects left in flight, as
//                                                     USER when given; prints "pending"
//                                                     and keeps them until it is ended
// Connections go to 127.0.0.1 unless an address is given.
// The requests ask the server to echo them; the client prints "ok" when the echo is the
// request it sent, "reset" when the connection was reset, "failed" otherwise, and exits
// 0, 1 or 2 to match.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Outcome { ok = 0, reset = 1, failed = 2 };

int finish(Outcome outcome) {
  static const char* const words[] = {"ok", "reset", "failed"};
  std::printf("%s\n", words[outcome]);
  return outcome;
}

bool wasReset() { return errno == ECONNRESET || errno == EPIPE; }

sockaddr_in loopback(int port, const char* to = "127.0.0.1") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, to, &address.sin_addr);
  return address;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The pieces, one write each, `pauseUs` apart.
bool writePaced(int fd, const std::vector<std::string>& pieces, int pauseUs) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    if (!writeAll(fd, pieces[i].data(), pieces[i].size())) return false;
  }
  return true;
}

std::vector<std::string> chunks(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

std::string request(const std::string& name) {
  return "GET /echo HTTP/1.1\r\nHost: " + name + "\r\nAccept: */*\r\nUser-Agent: zorv\r\n\r\n";
}

// Reads to the end of the stream; false on a reset or a timeout.
bool readAll(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

bool echoes(const std::string& response, const std::string& sent) {
  const std::size_t body = response.find("\r\n\r\n");
  return body != std::string::npos && response.substr(body + 4) == sent;
}

int plain(const std::vector<std::string>& pieces, int port, int pauseUs) {
  const int fd = connectTo(port);
  if (fd < 0) return finish(wasReset() ? reset : failed);
  std::string sent, response;
  for (const auto& piece : pieces) sent += piece;
  const bool done = writePaced(fd, pieces, pauseUs) && readAll(fd, response);
  const bool resetSeen = !done && wasReset();
  close(fd);
  if (resetSeen) return finish(reset);
  return finish(done && echoes(response, sent) ? ok : failed);
}

// TLS over memory buffers, so the client decides how its bytes leave: the first flight in
// paced chunks, the rest at once.
class TlsClient {
 public:
  TlsClient(int fd, const std::string& name) : fd_(fd) {
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set_connect_state(ssl_);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  // Runs `step` until it succeeds, sending what it writes and feeding it what comes.
  template <typename Step>
  bool drive(Step step, std::size_t chunk, int pauseUs) {
    for (int round = 0; round < 1000; ++round) {
      const int result = step();
      if (!flush(chunk, pauseUs)) return false;
      chunk = 0;
      if (result > 0) return true;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
    return false;
  }

  SSL* ssl() { return ssl_; }

 private:
  bool flush(std::size_t chunk, int pauseUs) {
    std::string pending;
    char buffer[4096];
    for (int got; (got = BIO_read(out_, buffer, sizeof buffer)) > 0;)
      pending.append(buffer, static_cast<std::size_t>(got));
    if (pending.empty()) return true;
    return chunk > 0 ? writePaced(fd_, chunks(pending, chunk), pauseUs)
                     : writeAll(fd_, pending.data(), pending.size());
  }
  bool receive() {
    char buffer[16384];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    BIO_write(in_, buffer, static_cast<int>(got));
    return true;
  }

  int fd_;
  SSL_CTX* context_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

int tls(const std::string& name, int port, std::size_t chunk, int pauseUs) {
  const int fd = connectTo(port);
  if (fd < 0) return finish(wasReset() ? reset : failed);
  TlsClient client(fd, name);
  const std::string sent = request(name);
  std::string response;
  bool done =
      client.drive([&] { return SSL_do_handshake(client.ssl()); }, chunk, pauseUs) &&
      client.drive(
          [&] { return SSL_write(client.ssl(), sent.data(), static_cast<int>(sent.size())); }, 0,
          0);
  char buffer[4096];
  while (done) {
    int got = 0;
    if (!client.drive([&] { return got = SSL_read(client.ssl(), buffer, sizeof buffer); }, 0, 0))
      break;
    response.append(buffer, static_cast<std::size_t>(got));
  }
  const bool resetSeen = wasReset();
  close(fd);
  if (echoes(response, sent)) return finish(ok);
  return finish(resetSeen ? reset : failed);
}

bool becomeUser(const char* user) {
  const passwd* entry = getpwnam(user);
  return entry && setgroups(0, nullptr) == 0 && setgid(entry->pw_gid) == 0 &&
         setuid(entry->pw_uid) == 0 && getuid() != 0;
}

// Two threads at once: the refusals come fast, yet leave the machine's other cores to the
// tests that run beside this one.
int refused(const char* to, int port, long count, const char* user) {
  if (user && !becomeUser(user)) {
    std::perror("zorv-test-client: cannot become the user");
    return failed;
  }
  std::vector<std::thread> threads;
  constexpr int threadCount = 2;
  std::vector<long> refusals(threadCount, 0);
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (long i = t; i < count; i += threadCount) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port, to);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED)
          ++refusals[static_cast<std::size_t>(t)];
        close(fd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  long total = 0;
  for (const long r : refusals) total += r;
  std::printf("%ld refused\n", total);
  return total == count ? ok : failed;
}

// The median time connect() takes to come back, served or refused.
int connectTime(const char* to, int port, long count) {
  std::vector<double> times;
  for (long i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port, to);
    const auto start = std::chrono::steady_clock::now();
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const auto end = std::chrono::steady_clock::now();
    close(fd);
    if (result != 0 && errno != ECONNREFUSED) return failed;
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.1f\n", times[times.size() / 2]);
  return ok;
}

// Connects that wait for their answer all at once, each SYN queued while nobody judges
// it: enough of them fill the packet queue. Root raises the descriptor limit before the
// user takes over; a user without it would spread the connects over a few processes.
int pending(const char* to, int port, long count, const char* user) {
  const rlimit enough{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  if (setrlimit(RLIMIT_NOFILE, &enough) != 0 || (user && !becomeUser(user))) {
    std::perror("zorv-test-client: cannot prepare the connects");
    return failed;
  }
  std::vector<int> sockets;
  for (long i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port, to);
    if (fd < 0 || (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                   errno != EINPROGRESS)) {
      std::perror("zorv-test-client: connect");
      return failed;
    }
    sockets.push_back(fd);
  }
  std::printf("pending\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "tls")
    return tls(args[1], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10), std::atoi(argv[5]));
  if (args.size() == 5 && args[0] == "http")
    return plain(chunks(request(args[1]), std::strtoul(argv[4], nullptr, 10)), std::atoi(argv[3]),
                 std::atoi(argv[5]));
  if (args.size() == 4 && args[0] == "host-last")
    return plain({"GET /echo HTTP/1.1\r\n", "Accept: */*\r\n", "User-Agent: zorv\r\n",
                  "Connection: close\r\n", "Host: " + args[1] + "\r\n\r\n"},
                 std::atoi(argv[3]), std::atoi(argv[4]));
  if ((args.size() == 4 || args.size() == 5) && args[0] == "refused")
    return refused(argv[2], std::atoi(argv[3]), std::atol(argv[4]),
                   args.size() == 5 ? argv[5] : nullptr);
  if ((args.size() == 4 || args.size() == 5) && args[0] == "pending")
    return pending(argv[2], std::atoi(argv[3]), std::atol(argv[4]),
                   args.size() == 5 ? argv[5] : nullptr);
  if (args.size() == 4 && args[0] == "connect-time")
    return connectTime(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: see the head of zorv-test-client.cpp\n");
  return failed;
}
