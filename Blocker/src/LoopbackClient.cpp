/*
 * Speaks just enough HTTP/1.1 and WebSocket to talk to a server on this machine's loopback
 * address. Both httpGet and WebSocketClient::open check the path, connect, send a GET and read the
 * response head through the same helpers; the first then collects a bounded body, the second
 * checks the upgrade and keeps the stream for frames. Sockets are non-blocking, and one absolute
 * deadline is passed down through every wait, so a whole exchange shares a single time budget.
 * Bytes that arrive behind a response head stay in the caller's buffer and must be used before
 * more are read.
 */
#include "zorv/blocker/LoopbackClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "zorv/text/Base64.hpp"

namespace zorv::devtools {
namespace {

using Clock = std::chrono::steady_clock;

// Applies while the blank line that ends the headers has not been found, so a server that keeps
// sending headers cannot grow the buffer without end.
constexpr std::size_t maximumHeaderBytes = 16 * 1024;

int millisecondsLeft(Deadline deadline) {
  // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not an early timeout. The cap keeps
  // the value within poll's int; waitFor loops, so a deadline further off is still honoured.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd`: true when ready, false at the deadline.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Worked out anew on each turn, so a wait interrupted by a signal does not start its full time
    // again.
    const int left = millisecondsLeft(deadline);
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    const int polled = ::poll(&ready, 1, left);
    if (polled > 0) return true;
    if (polled < 0 && errno != EINTR) return true;  // the call that follows reports it
  }
}

// One attempt at one loopback address.
Result<int> connectTo(const sockaddr* address, socklen_t length, Deadline deadline) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure::refused;
  if (::connect(fd, address, length) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return Failure::refused;
  }
  if (!waitFor(fd, POLLOUT, deadline)) {
    ::close(fd);
    return Failure::timedOut;
  }
  // Writable means that the connection attempt has ended, not that it succeeded; SO_ERROR holds
  // the outcome.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    ::close(fd);
    return Failure::refused;
  }
  return fd;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Head {
  int status = 0;
  // Returns the first header of that name, without regard to case. The colon must come right after
  // the name, so asking for "Content-Length" (14 characters) matches a line with its colon at
  // index 14 and not a longer name that begins the same way.
  std::optional<std::string> header(std::string_view name) const {
    std::string_view rest = lines;
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      const std::size_t colon = line.find(':');
      if (colon == name.size() && startsWithIgnoringCase(line, name))
        return std::string(trimmed(line.substr(colon + 1)));
    }
    return std::nullopt;
  }
  std::string lines;  // the header lines after the status line
};

enum class HeadStatus { needMore, ready, malformed };

// The status line and headers into `head`, once all of them are in `bytes`; the rest stays
// there.
HeadStatus takeHead(std::string& bytes, Head& head) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos)
    return bytes.size() > maximumHeaderBytes ? HeadStatus::malformed : HeadStatus::needMore;
  const std::string_view text(bytes.data(), end);
  const std::size_t lineEnd = text.find("\r\n");
  const std::string_view statusLine = text.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.1 ") && !statusLine.starts_with("HTTP/1.0 "))
    return HeadStatus::malformed;
  // The version prefix just checked is 9 characters long, so the start is within the line even
  // when nothing follows it; a short code then fails the size check. "HTTP/1.1 200 OK" gives
  // "200".
  const std::string_view code = statusLine.substr(9, 3);
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return HeadStatus::malformed;
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head.lines =
      lineEnd == std::string_view::npos ? std::string() : std::string(text.substr(lineEnd + 2));
  // Drops the head and its blank line; what remains is the start of the body or of the first
  // WebSocket frames.
  bytes.erase(0, end + 4);
  return HeadStatus::ready;
}

Result<Head> readHead(LoopbackStream& stream, std::string& bytes, Deadline deadline) {
  Head head;
  for (;;) {
    // Tried before reading, and again after each read, since the head may arrive in pieces. A
    // connection that closes before the head is complete counts as refused.
    const HeadStatus status = takeHead(bytes, head);
    if (status == HeadStatus::ready) return head;
    if (status == HeadStatus::malformed) return Failure::malformed;
    auto got = stream.read(bytes, 4096, deadline);
    if (auto* failure = std::get_if<Failure>(&got)) return *failure;
    if (std::get<std::size_t>(got) == 0) return Failure::refused;
  }
}

std::optional<std::size_t> decimal(std::string_view text) {
  // Twelve digits give at most 999999999999, which a 64-bit size_t holds, so the sum below cannot
  // overflow there. Signs and inner spaces are rejected as non-digits.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// A path that cannot break out of the request line.
bool isRequestPath(std::string_view path) {
  return path.starts_with('/') && path.size() < 2048 &&
         std::all_of(path.begin(), path.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Leaves the head open: the caller adds its own headers and the blank line that ends them. A v6
// host needs its brackets to keep the address apart from the port.
std::string requestHead(const Endpoint& endpoint, std::string_view path) {
  const char* host = endpoint.address == LoopbackAddress::v4 ? "127.0.0.1" : "[::1]";
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + ":" +
         std::to_string(endpoint.port) + "\r\n";
}

}  // namespace

Result<LoopbackStream> LoopbackStream::connect(const Endpoint& endpoint, Deadline deadline) {
  Result<int> fd = Failure::refused;
  if (endpoint.address == LoopbackAddress::v4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = connectTo(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, deadline);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(endpoint.port);
    v6.sin6_addr = in6addr_loopback;
    fd = connectTo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, deadline);
  }
  if (auto* failure = std::get_if<Failure>(&fd)) return *failure;
  const int one = 1;
  // Commands are small and each waits for its answer.
  ::setsockopt(std::get<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return LoopbackStream(std::get<int>(fd));
}

LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackStream::~LoopbackStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Failure> LoopbackStream::write(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the peer into an error return, where SIGPIPE would by default end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd_, POLLOUT, deadline)) return Failure::timedOut;
      continue;
    }
    return Failure::refused;
  }
  return std::nullopt;
}

// Appends one chunk of at most `limit` bytes and returns its size, with 0 meaning that the peer
// closed. The limit must be above zero, or an open connection would look closed. It waits only
// when nothing has arrived yet, so data already there is returned even past the deadline.
Result<std::size_t> LoopbackStream::read(std::string& into, std::size_t limit, Deadline deadline) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, std::min(limit, sizeof chunk), 0);
    if (n >= 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure::refused;
    if (!waitFor(fd_, POLLIN, deadline)) return Failure::timedOut;
  }
}

Result<std::string> httpGet(const Endpoint& endpoint, std::string_view path, Deadline deadline,
                            std::size_t maximumBody) {
  if (!isRequestPath(path)) return Failure::malformed;
  auto connected = LoopbackStream::connect(endpoint, deadline);
  if (auto* failure = std::get_if<Failure>(&connected)) return *failure;
  auto& stream = std::get<LoopbackStream>(connected);
  if (auto failure =
          stream.write(requestHead(endpoint, path) + "Connection: close\r\n\r\n", deadline))
    return *failure;
  std::string body;
  auto head = readHead(stream, body, deadline);
  if (auto* failure = std::get_if<Failure>(&head)) return *failure;
  const Head& answer = std::get<Head>(head);
  // The body is taken as raw bytes, so a transfer coding such as chunked, whose framing would end
  // up in the result, is turned down.
  if (answer.status != 200 || answer.header("Transfer-Encoding")) return Failure::malformed;
  std::optional<std::size_t> length;
  if (const auto text = answer.header("Content-Length")) {
    length = decimal(*text);
    if (!length || *length > maximumBody) return Failure::malformed;
  }
  for (;;) {
    // Checked before reading, as the body may have come in with the head; anything past the stated
    // length is cut off.
    if (length && body.size() >= *length) {
      body.resize(*length);
      return body;
    }
    if (body.size() > maximumBody) return Failure::malformed;
    // Asks for one byte more than is allowed, so that an oversized body shows itself: with a
    // maximum of 100 and 60 bytes held it asks for 41, and a total of 101 fails the check above.
    auto got = stream.read(body, maximumBody + 1 - body.size(), deadline);
    if (auto* failure = std::get_if<Failure>(&got)) return *failure;
    if (std::get<std::size_t>(got) == 0) {
      if (length) return Failure::refused;  // cut short
      // Without a Content-Length the close of the connection marks the end, which is why the
      // request asks for "Connection: close".
      return body;
    }
  }
}

std::string webSocketAccept(std::string_view key) {
  // The WebSocket standard's fixed suffix; a server proves that it understood the upgrade by
  // returning the hash of the key joined to it.
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Base64::encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

Result<WebSocketClient> WebSocketClient::open(const Endpoint& endpoint, std::string_view path,
                                              Deadline deadline, std::size_t maximumMessage) {
  if (!isRequestPath(path)) return Failure::malformed;
  // Fresh random bytes for each handshake, so the expected answer differs from one connection to
  // the next.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Failure::refused;
  const std::string key = Base64::encode({reinterpret_cast<const char*>(nonce), sizeof nonce});
  auto connected = LoopbackStream::connect(endpoint, deadline);
  if (auto* failure = std::get_if<Failure>(&connected)) return *failure;
  auto& stream = std::get<LoopbackStream>(connected);
  const std::string request = requestHead(endpoint, path) +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto failure = stream.write(request, deadline)) return *failure;
  std::string rest;
  auto head = readHead(stream, rest, deadline);
  if (auto* failure = std::get_if<Failure>(&head)) return *failure;
  const Head& answer = std::get<Head>(head);
  // A missing accept header compares unequal to any string, so it fails here as well.
  if (answer.status != 101 || answer.header("Sec-WebSocket-Accept") != webSocketAccept(key))
    return Failure::malformed;
  WebSocketClient client(std::move(stream), maximumMessage);
  // The server may send frames straight after its head; those already read must go to the frame
  // reader first, or the stream would resume in the middle of the conversation.
  client.reader_.append(rest);
  return client;
}

std::optional<Failure> WebSocketClient::send(websocket::Opcode opcode, std::string_view payload,
                                             Deadline deadline) {
  // The protocol requires client frames to be masked, with a new unpredictable mask for each; if
  // no random bytes can be had, nothing is sent.
  std::array<std::uint8_t, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) return Failure::refused;
  return stream_.write(websocket::clientFrame(opcode, payload, mask), deadline);
}

std::optional<Failure> WebSocketClient::sendText(std::string_view text, Deadline deadline) {
  return send(websocket::Opcode::text, text, deadline);
}

Result<std::string> WebSocketClient::receiveText(Deadline deadline) {
  for (;;) {
    // Frames already buffered are used up before the socket is read, since one read can bring
    // several messages. A returned message leaves the later ones in reader_ for the next call.
    while (auto event = reader_.next()) {
      switch (event->kind) {
        case websocket::Event::Kind::message:
          if (event->opcode == websocket::Opcode::text) return std::move(event->payload);
          break;  // DevTools speaks text; anything else is passed over
        case websocket::Event::Kind::ping:
          // The pong carries the ping's own payload back, as the protocol asks, and spends the
          // same deadline as the receive.
          if (auto failure = send(websocket::Opcode::pong, event->payload, deadline))
            return *failure;
          break;
        case websocket::Event::Kind::close:
          return Failure::refused;
        case websocket::Event::Kind::invalid:
          return Failure::malformed;
      }
    }
    std::string bytes;
    auto got = stream_.read(bytes, 65536, deadline);
    if (auto* failure = std::get_if<Failure>(&got)) return *failure;
    if (std::get<std::size_t>(got) == 0) return Failure::refused;
    reader_.append(bytes);
  }
}

}  // namespace zorv::devtools
