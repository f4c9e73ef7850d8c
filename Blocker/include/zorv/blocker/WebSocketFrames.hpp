#pragma once

// The frames of a WebSocket client: what it sends (always masked, always whole) and how it
// reads what a server sends back. The server is a browser's DevTools endpoint on loopback,
// which any local program can stand in for, so the reader takes nothing on trust: an
// unmasked frame, a reserved bit, a control frame that is fragmented or too long, a length
// that is not minimal or over the limit, and a message past the limit are all refused.
//
//   MessageReader reader(4 << 20);
//   reader.append(bytesFromTheSocket);
//   while (auto event = reader.next()) { ... }  // text, ping, close; or invalid, then stop

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::websocket {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// One whole (final) client frame with `payload` masked by `mask`.
[[nodiscard]] std::string clientFrame(Opcode opcode, std::string_view payload,
                                      const std::array<std::uint8_t, 4>& mask);

struct Frame {
  bool final = true;
  Opcode opcode = Opcode::text;
  std::string payload;
};

enum class FrameStatus { needMore, frame, invalid };

struct FrameRead {
  FrameStatus status = FrameStatus::needMore;
  Frame frame;
  std::size_t consumed = 0;  // bytes of input the frame took, when one was read
};

// Reads the server frame at the front of `bytes`: needMore when it is not all there yet,
// invalid when it breaks the rules above or says it is longer than `maximumPayload`.
[[nodiscard]] FrameRead readServerFrame(std::string_view bytes, std::size_t maximumPayload);

struct Event {
  enum class Kind { message, ping, close, invalid };
  Kind kind = Kind::message;
  Opcode opcode = Opcode::text;  // of a message: text or binary
  std::string payload;
};

// Whole messages out of the server's byte stream, fragments joined. After an invalid
// event the stream is beyond repair and the reader gives nothing more.
class MessageReader {
 public:
  explicit MessageReader(std::size_t maximumMessage) : maximumMessage_(maximumMessage) {}

  void append(std::string_view bytes);
  // The next event, or absent until more bytes come.
  [[nodiscard]] std::optional<Event> next();

 private:
  std::optional<Event> fail();

  std::size_t maximumMessage_;
  std::string buffer_;
  std::size_t start_ = 0;  // where unread bytes begin in buffer_
  std::optional<Opcode> partial_;
  std::string message_;
  bool broken_ = false;
};

}  // namespace zorv::websocket
