#pragma once

// The agent's only client sockets to a browser: plain TCP to a port on this machine's
// loopback (127.0.0.1 or ::1, whichever the endpoint names, and never the other), an HTTP GET of a
// small JSON document, and a WebSocket over which DevTools commands go. Every call takes a deadline
// and gives up at it; every answer is capped in size, since whatever listens on the port may be any
// local program.
//
//   auto body = httpGet({port}, "/json/list", deadline, 4 << 20);
//   auto socket = WebSocketClient::open({port}, "/devtools/browser/…", deadline, 4 << 20);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zorv/blocker/WebSocketFrames.hpp"

namespace zorv::devtools {

using Deadline = std::chrono::steady_clock::time_point;

enum class Failure {
  refused,    // nothing listens, or it closed the connection
  timedOut,   // no (whole) answer by the deadline
  malformed,  // an answer that is not what was asked for, or too large
};

template <class Value>
using Result = std::variant<Value, Failure>;

enum class LoopbackAddress { v4, v6 };  // 127.0.0.1, ::1

// Where one browser's endpoint listens. The address is the one its listening socket was
// found to answer on: falling back to the other could reach another user's socket.
struct Endpoint {
  std::uint16_t port = 0;
  LoopbackAddress address = LoopbackAddress::v4;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class LoopbackStream {
 public:
  [[nodiscard]] static Result<LoopbackStream> connect(const Endpoint& endpoint, Deadline deadline);

  LoopbackStream(LoopbackStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackStream& operator=(LoopbackStream&& other) noexcept;
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;
  ~LoopbackStream();

  [[nodiscard]] std::optional<Failure> write(std::string_view bytes, Deadline deadline);
  // Some bytes appended to `into` (at most `limit`), 0 at the end of the stream.
  [[nodiscard]] Result<std::size_t> read(std::string& into, std::size_t limit, Deadline deadline);

 private:
  explicit LoopbackStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The body of a 200 answer to GET `path`; malformed for any other status, a chunked or
// oversized body.
[[nodiscard]] Result<std::string> httpGet(const Endpoint& endpoint, std::string_view path,
                                          Deadline deadline, std::size_t maximumBody);

class WebSocketClient {
 public:
  // Connects and completes the opening handshake, its accept key checked.
  [[nodiscard]] static Result<WebSocketClient> open(const Endpoint& endpoint, std::string_view path,
                                                    Deadline deadline, std::size_t maximumMessage);

  [[nodiscard]] std::optional<Failure> sendText(std::string_view text, Deadline deadline);
  // The next text message; pings are answered on the way.
  [[nodiscard]] Result<std::string> receiveText(Deadline deadline);

 private:
  WebSocketClient(LoopbackStream stream, std::size_t maximumMessage)
      : stream_(std::move(stream)), reader_(maximumMessage) {}
  [[nodiscard]] std::optional<Failure> send(websocket::Opcode opcode, std::string_view payload,
                                            Deadline deadline);

  LoopbackStream stream_;
  websocket::MessageReader reader_;
};

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
[[nodiscard]] std::string webSocketAccept(std::string_view key);

}  // namespace zorv::devtools
