// A client for the network test that writes the way a slow or crafty program would: its
// first bytes in chunks of a given size, a given pause apart, with TCP_NODELAY, so each
// write leaves as a segment of its own.
//   zorv-test-client tls NAME PORT CHUNK PAUSE_US     a TLS handshake naming NAME, its
//                                                     ClientHello paced, then a request
//   zorv-test-client http NAME PORT CHUNK PAUSE_US    an HTTP request for NAME, paced
//   zorv-test-client host-last NAME PORT PAUSE_US     an HTTP request in 5 writes, the
//                                                     Host line in the last
//   zorv-test-client tls-records NAME PORT CUTS USER  a TLS handshake as USER, its
//                                                     ClientHello cut into records at
//                                                     CUTS (below), then a request
//   zorv-test-client http-form FORM NAME PORT USER    an HTTP request for NAME as USER
//                                                     framed as FORM (below)
// CUTS, joined by commas: an offset into the ClientHello's handshake message where a
// record begins, "name+K" or "name-K" counted from the first byte of the server name,
// "end+K" from the byte after it,
// "each" for a record per byte, "empty" for an empty record before the first, "browser"
// for a browser-sized hello (an extension the size of a post-quantum key share).
// FORM: "lf" lines ended by bare LFs; "absolute" NAME in an absolute-form target and an
// allowed Host header; "second-host" an allowed Host header, then one naming NAME;
// "folded" NAME on a continuation line of the Host header; "sep-tab", "sep-vt", "sep-ff",
// "sep-cr" that byte in place of each blank of the request line, "sep-runs" runs of them;
// "empty-lines" empty lines before the request; "host-at-N" the Host header N bytes in;
// "endless" a header block that does not end within 70,000 bytes.
//   zorv-test-client refused ADDRESS PORT COUNT [USER]  COUNT connects to a closed port,
//                                                     as USER when given
//   zorv-test-client connect-time ADDRESS PORT COUNT  the median connect time, in µs
//   zorv-test-client get-time MODE NAME PORT COUNT  the median time, in µs, of COUNT
//                                                     requests for NAME (MODE tls or
//                                                     http), each echoed, each its own
//                                                     connection
//   zorv-test-client get-rate NAME PORT RATE SECONDS  RATE such requests a second over
//                                                     HTTP for SECONDS; prints how many
//                                                     were echoed
//   zorv-test-client connect-rate ADDRESS PORT RATE SECONDS  RATE connects a second, each
//                                                     closed at once, for SECONDS; prints
//                                                     how many connected
//   zorv-test-client pending ADDRESS PORT COUNT [USER]  COUNT Fast Open connects left in
//                                                     flight, as USER when given;
//                                                     prints "pending" and keeps them
//                                                     until it is ended
//   zorv-test-client burst NAME PORT COUNT            COUNT connects at once, then an HTTP
//                                                     request for NAME on each at once;
//                                                     prints how many were echoed, reset
//                                                     and failed, and exits 0 when all
//                                                     were echoed or all reset
//   zorv-test-client fastopen MODE ARGS...           MODE (tls, http, host-last) over TCP
//                                                     Fast Open: the first bytes go on
//                                                     the SYN when the client holds a
//                                                     cookie; "ok" only when they did
// Connections go to 127.0.0.1 unless an address is given; "at ADDRESS" before MODE (after
// "fastopen") sends those of tls, http, host-last and get-time to ADDRESS, IPv6 if it has a
// colon.
// The requests ask the server to echo them; the client prints "ok" when the echo is the
// request it sent, "reset" when the connection was reset, "failed" otherwise, and exits
// 0, 1 or 2 to match.

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum Outcome { ok = 0, reset = 1, failed = 2 };

// Whether connections are made with TCP Fast Open, and whether the last one's SYN carried
// bytes the server took.
bool fastOpen = false;
bool synDataTaken = false;
// Whether an outcome is kept to itself: get-time prints only its median.
bool quiet = false;

int finish(Outcome outcome) {
  static const char* const words[] = {"ok", "reset", "failed"};
  if (outcome == ok && fastOpen && !synDataTaken) {
    std::printf("ok, but the first bytes did not go on the SYN\n");
    return failed;
  }
  if (!quiet) std::printf("%s\n", words[outcome]);
  return outcome;
}

void closeConnection(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  synDataTaken = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                 (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
  close(fd);
}

// A Fast Open connect meets the reset while its SYN is still unanswered: refused.
bool wasReset() {
  return errno == ECONNRESET || errno == EPIPE || (fastOpen && errno == ECONNREFUSED);
}

// Where the connections of tls, http, host-last and get-time go: 127.0.0.1 unless
// "at ADDRESS" came first.
const char* target = "127.0.0.1";

// An address and port to connect to; an address with a colon in it is IPv6.
struct Peer {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

Peer peerAt(const char* to, int port) {
  Peer peer;
  if (std::strchr(to, ':')) {
    auto& six = reinterpret_cast<sockaddr_in6&>(peer.address);
    six.sin6_family = peer.family = AF_INET6;
    six.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, to, &six.sin6_addr);
    peer.length = sizeof six;
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(peer.address);
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, to, &four.sin_addr);
    peer.length = sizeof four;
  }
  return peer;
}

int connectTo(int port) {
  const Peer peer = peerAt(target, port);
  const int fd = socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // connect() then only notes the address; the first write sends the SYN, with the bytes.
  if (fastOpen) setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
  if (connect(fd, peer.get(), peer.length) != 0) {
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
  closeConnection(fd);
  if (resetSeen) return finish(reset);
  return finish(done && echoes(response, sent) ? ok : failed);
}

// How the ClientHello is cut into records.
struct RecordCuts {
  std::vector<std::string> cuts;  // offsets, "name+K" or "name-K"
  bool each = false;
  bool emptyFirst = false;
  bool browser = false;
  bool any() const { return each || emptyFirst || !cuts.empty(); }
};

RecordCuts parseCuts(const std::string& text) {
  RecordCuts cuts;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string token = text.substr(at, end - at);
    if (token == "each")
      cuts.each = true;
    else if (token == "empty")
      cuts.emptyFirst = true;
    else if (token == "browser")
      cuts.browser = true;
    else if (!token.empty())
      cuts.cuts.push_back(token);
    at = end + 1;
  }
  return cuts;
}

int addKeyShareSized(SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*, void*) {
  static const std::vector<unsigned char> body(1216, 0x5a);
  *out = body.data();
  *outlen = body.size();
  return 1;
}

std::string record(const std::string& version, const std::string& body) {
  return "\x16" + version + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size()) +
         body;
}

// The first record of `flight`, a ClientHello naming `name`, written again as several.
std::string recut(const std::string& flight, const std::string& name, const RecordCuts& cuts) {
  if (flight.size() < 5 || flight[0] != 0x16) return flight;
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(flight[3])) << 8) |
      static_cast<unsigned char>(flight[4]);
  const std::string version = flight.substr(1, 2);
  const std::string message = flight.substr(5, length);
  const std::string rest = flight.substr(5 + length);
  const std::size_t namedAt = message.find(name);
  std::vector<std::size_t> at = {0};
  for (const auto& cut : cuts.cuts) {
    long offset = 0;
    if (cut.rfind("end", 0) == 0)
      offset = static_cast<long>(namedAt + name.size()) + std::atol(cut.c_str() + 3);
    else if (cut.rfind("name", 0) == 0)
      offset = static_cast<long>(namedAt) + std::atol(cut.c_str() + 4);
    else
      offset = std::atol(cut.c_str());
    if (offset > 0 && static_cast<std::size_t>(offset) < message.size())
      at.push_back(static_cast<std::size_t>(offset));
  }
  if (cuts.each)
    for (std::size_t i = 1; i < message.size(); ++i) at.push_back(i);
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  at.push_back(message.size());
  std::string out = cuts.emptyFirst ? record(version, "") : "";
  for (std::size_t i = 0; i + 1 < at.size(); ++i)
    out += record(version, message.substr(at[i], at[i + 1] - at[i]));
  return out + rest;
}

// TLS over memory buffers, so the client decides how its bytes leave: the first flight in
// paced chunks or cut into records, the rest at once.
class TlsClient {
 public:
  TlsClient(int fd, const std::string& name, RecordCuts cuts = {})
      : fd_(fd), name_(name), cuts_(std::move(cuts)) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (cuts_.browser)
      SSL_CTX_add_client_custom_ext(context_, 0x7a7a, addKeyShareSized, nullptr, nullptr, nullptr,
                                    nullptr);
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
    if (cuts_.any()) {
      pending = recut(pending, name_, cuts_);
      cuts_ = {};
    }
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
  std::string name_;
  RecordCuts cuts_;
  SSL_CTX* context_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

int tls(const std::string& name, int port, std::size_t chunk, int pauseUs, RecordCuts cuts = {}) {
  const int fd = connectTo(port);
  if (fd < 0) return finish(wasReset() ? reset : failed);
  TlsClient client(fd, name, std::move(cuts));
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
  closeConnection(fd);
  if (echoes(response, sent)) return finish(ok);
  return finish(resetSeen ? reset : failed);
}

bool becomeUser(const char* user) {
  const passwd* entry = getpwnam(user);
  return entry && setgroups(0, nullptr) == 0 && setgid(entry->pw_gid) == 0 &&
         setuid(entry->pw_uid) == 0 && getuid() != 0;
}

// The request framed as a lenient server still reads it; empty for a form it does not know.
std::string requestIn(const std::string& form, const std::string& name) {
  if (form == "lf") return "GET /echo HTTP/1.1\nHost: " + name + "\nConnection: close\n\n";
  if (form == "absolute")
    return "GET http://" + name + "/echo HTTP/1.1\r\nHost: fine.example\r\n\r\n";
  if (form == "second-host")
    return "GET /echo HTTP/1.1\r\nHost: fine.example\r\nHost: " + name + "\r\n\r\n";
  if (form == "folded") return "GET /echo HTTP/1.1\r\nHost:\r\n " + name + "\r\n\r\n";
  const std::string headers = "Host: " + name + "\r\nConnection: close\r\n\r\n";
  for (const auto& [sep, blank] :
       {std::pair{"sep-tab", "\t"}, std::pair{"sep-vt", "\v"}, std::pair{"sep-ff", "\f"},
        std::pair{"sep-cr", "\r"}, std::pair{"sep-runs", " \t\v\f\r "}})
    if (form == sep) return std::string("GET") + blank + "/echo" + blank + "HTTP/1.1\r\n" + headers;
  if (form == "empty-lines") return "\r\n\n\r\nGET /echo HTTP/1.1\r\n" + headers;
  if (form.rfind("host-at-", 0) == 0) {
    std::string head = "GET /echo HTTP/1.1\r\nX-Pad: ";
    const std::size_t at = std::strtoul(form.c_str() + 8, nullptr, 10);
    return head + std::string(std::max(at, head.size() + 2) - head.size() - 2, 'p') + "\r\n" +
           headers;
  }
  if (form == "endless")
    return "GET /echo HTTP/1.1\r\n" + headers.substr(0, headers.size() - 2) +
           "X-Pad: " + std::string(70000, 'p');
  return {};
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
        const Peer peer = peerAt(to, port);
        const int fd = socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, peer.get(), peer.length) != 0 && errno == ECONNREFUSED)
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
    const Peer peer = peerAt(to, port);
    const int fd = socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = std::chrono::steady_clock::now();
    const int result = connect(fd, peer.get(), peer.length);
    const auto end = std::chrono::steady_clock::now();
    close(fd);
    if (result != 0 && errno != ECONNREFUSED) return failed;
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.1f\n", times[times.size() / 2]);
  return ok;
}

// Connects paced evenly at `rate` a second, for a benchmark of what each new connection
// costs the filter.
int connectRate(const char* to, int port, long rate, long seconds) {
  const auto start = std::chrono::steady_clock::now();
  long connected = 0;
  for (long i = 0; i < rate * seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
    const Peer peer = peerAt(to, port);
    const int fd = socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, peer.get(), peer.length) == 0) ++connected;
    close(fd);
  }
  std::printf("%ld connected\n", connected);
  return connected == rate * seconds ? ok : failed;
}

// The median time of COUNT whole requests for NAME, each echoed: the connect, the TLS
// handshake for "tls", the request, its echo read back and the close.
int getTime(const std::string& mode, const std::string& name, int port, long count) {
  quiet = true;
  std::vector<double> times;
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int outcome = mode == "tls" ? tls(name, port, 0, 0) : plain({request(name)}, port, 0);
    const auto end = std::chrono::steady_clock::now();
    if (outcome != ok) {
      std::printf("request %ld failed\n", i + 1);
      return failed;
    }
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.1f\n", times.at(times.size() / 2));
  return ok;
}

// Whole HTTP requests for NAME paced evenly at `rate` a second for `seconds`, each on its
// own connection and echoed, for a benchmark of what a connection that sends costs.
int getRate(const std::string& name, int port, long rate, long seconds) {
  quiet = true;
  const auto start = std::chrono::steady_clock::now();
  long echoed = 0;
  for (long i = 0; i < rate * seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
    if (plain({request(name)}, port, 0) == ok) ++echoed;
  }
  std::printf("%ld echoed\n", echoed);
  return echoed == rate * seconds ? ok : failed;
}

// COUNT non-blocking Fast Open connects to `to`: each SYN carries the Fast Open option, so
// the rules send it to the queue. Without a cookie from the server the byte is not taken
// (the call answers EINPROGRESS) and the connection's stream starts with what is written
// next. False, with the reason printed, when one cannot be started.
bool fastOpenConnects(const char* to, int port, long count, std::vector<int>& sockets) {
  for (long i = 0; i < count; ++i) {
    const Peer peer = peerAt(to, port);
    const int fd = socket(peer.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        (sendto(fd, "x", 1, MSG_FASTOPEN, peer.get(), peer.length) < 0 && errno != EINPROGRESS)) {
      std::perror("zorv-test-client: connect");
      return false;
    }
    sockets.push_back(fd);
  }
  return true;
}

// Connects that wait for their answer all at once, each SYN queued while nobody judges
// it: enough of them fill the packet queue. They are Fast Open connects, whose SYNs (the
// Fast Open option on each, bytes too once a cookie is held) are the ones the rules queue. Root
// raises the descriptor limit before the user takes over; a user without it would spread the
// connects over a few processes.
int pending(const char* to, int port, long count, const char* user) {
  const rlimit enough{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  if (setrlimit(RLIMIT_NOFILE, &enough) != 0 || (user && !becomeUser(user))) {
    std::perror("zorv-test-client: cannot prepare the connects");
    return failed;
  }
  std::vector<int> sockets;
  if (!fastOpenConnects(to, port, count, sockets)) return failed;
  std::printf("pending\n");
  std::fflush(stdout);
  for (;;) pause();
}

// Connections that all start together and all send their request together, so that the
// filter meets their SYNs, and then their first bytes, many to a wakeup.
int burst(const std::string& name, int port, long count) {
  const rlimit enough{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  if (setrlimit(RLIMIT_NOFILE, &enough) != 0) {
    std::perror("zorv-test-client: cannot raise the descriptor limit");
    return failed;
  }
  std::vector<int> sockets;
  if (!fastOpenConnects("127.0.0.1", port, count, sockets)) return failed;
  long echoed = 0, resets = 0, failures = 0;
  std::vector<bool> connected(sockets.size(), false);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    pollfd p{sockets[i], POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, 20000) == 1 &&
        getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      connected[i] = true;
      fcntl(sockets[i], F_SETFL, fcntl(sockets[i], F_GETFL) & ~O_NONBLOCK);
      timeval timeout{20, 0};
      setsockopt(sockets[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    } else {
      ++failures;
    }
  }
  const std::string sent = "GET /echo HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
  // Whether each write was refused by a reset, noted before the next call changes errno.
  std::vector<int> written(sockets.size(), 0);  // 1 written, -1 reset, -2 failed
  for (std::size_t i = 0; i < sockets.size(); ++i)
    if (connected[i])
      written[i] = writeAll(sockets[i], sent.data(), sent.size()) ? 1 : wasReset() ? -1 : -2;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (!connected[i]) continue;
    std::string response;
    if (written[i] == 1 && readAll(sockets[i], response))
      echoes(response, sent) ? ++echoed : ++failures;
    else if (written[i] == -1 || (written[i] == 1 && wasReset()))
      ++resets;
    else
      ++failures;
    close(sockets[i]);
  }
  std::printf("%ld echoed, %ld reset, %ld failed\n", echoed, resets, failures);
  return echoed == count || resets == count ? ok : failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "fastopen") {
    fastOpen = true;
    ++argv, --argc;
  }
  if (argc > 3 && std::string_view(argv[1]) == "at") {
    target = argv[2];
    argv += 2, argc -= 2;
  }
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
  if (args.size() == 5 && args[0] == "tls-records") {
    if (!becomeUser(argv[5])) {
      std::perror("zorv-test-client: cannot become the user");
      return failed;
    }
    return tls(args[1], std::atoi(argv[3]), 0, 0, parseCuts(args[3]));
  }
  if (args.size() == 5 && args[0] == "http-form") {
    const std::string sent = requestIn(args[1], args[2]);
    if (sent.empty() || !becomeUser(argv[5])) {
      std::fprintf(stderr, "zorv-test-client: no such form, or cannot become the user\n");
      return failed;
    }
    return plain({sent}, std::atoi(argv[4]), 0);
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "refused")
    return refused(argv[2], std::atoi(argv[3]), std::atol(argv[4]),
                   args.size() == 5 ? argv[5] : nullptr);
  if ((args.size() == 4 || args.size() == 5) && args[0] == "pending")
    return pending(argv[2], std::atoi(argv[3]), std::atol(argv[4]),
                   args.size() == 5 ? argv[5] : nullptr);
  if (args.size() == 4 && args[0] == "burst")
    return burst(args[1], std::atoi(argv[3]), std::atol(argv[4]));
  if (args.size() == 5 && args[0] == "connect-rate")
    return connectRate(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  if (args.size() == 5 && args[0] == "get-time" && (args[1] == "tls" || args[1] == "http") &&
      std::atol(argv[5]) > 0)
    return getTime(args[1], args[2], std::atoi(argv[4]), std::atol(argv[5]));
  if (args.size() == 5 && args[0] == "get-rate")
    return getRate(args[1], std::atoi(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  if (args.size() == 4 && args[0] == "connect-time")
    return connectTime(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: see the head of zorv-test-client.cpp\n");
  return failed;
}
