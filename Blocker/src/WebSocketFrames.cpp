/*
 * Builds the masked frames a WebSocket client sends and turns the bytes a server sends back into
 * events. clientFrame stands alone; on the receiving side the caller hands socket bytes to append,
 * then calls next until it returns nothing. next has readServerFrame parse one frame at a time
 * from the unread part of buffer_, and gathers fragments in message_ until the final one arrives.
 * A close or a protocol error leaves the reader broken: later bytes are ignored and no further
 * event comes out.
 */
#include "zorv/blocker/WebSocketFrames.hpp"

namespace zorv::websocket {
namespace {

bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Opcodes 0x3 to 0x7 and 0xB to 0xF are reserved by the protocol, so a frame carrying one is
// refused.
bool isKnown(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  // The cast keeps a byte such as 0xFF from sign-extending over the higher bits. The bytes 0x01
  // 0x00 give 256.
  for (const char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
  return value;
}

}  // namespace

std::string clientFrame(Opcode opcode, std::string_view payload,
                        const std::array<std::uint8_t, 4>& mask) {
  std::string frame;
  // The longest header is 14 bytes: two fixed, eight of extended length and four of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t length = payload.size();
  // The shortest length form has to be used: 125 fits in the second byte, 126 is sent as the
  // marker 126 and the bytes 0x00 0x7E, and 65536 needs the marker 127 and eight bytes.
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(length >> shift));
  }
  for (const std::uint8_t byte : mask) frame.push_back(static_cast<char>(byte));
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  return frame;
}

FrameRead readServerFrame(std::string_view bytes, std::size_t maximumPayload) {
  FrameRead read;
  if (bytes.size() < 2) return read;
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  const auto second = static_cast<std::uint8_t>(bytes[1]);
  const std::uint8_t opcode = first & 0x0F;
  const bool final = (first & 0x80) != 0;
  // No extension was offered, so the reserved bits stay clear; a server never masks.
  if ((first & 0x70) != 0 || (second & 0x80) != 0 || !isKnown(opcode)) {
    read.status = FrameStatus::invalid;
    return read;
  }
  std::uint64_t length = second & 0x7F;
  std::size_t header = 2;
  if (length >= 126) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (bytes.size() < 2 + extra) return read;
    length = bigEndian(bytes.substr(2, extra));
    header += extra;
    // A length sent in a longer form than it needs is refused, such as 100 after the marker 126.
    const bool minimal = extra == 2 ? length >= 126 : length > 0xFFFF;
    if (!minimal || (length >> 63) != 0) {
      read.status = FrameStatus::invalid;
      return read;
    }
  }
  // Checked before the payload has arrived, so an oversized frame is refused from its header
  // instead of being buffered.
  if ((isControl(opcode) && (!final || length > 125)) || length > maximumPayload) {
    read.status = FrameStatus::invalid;
    return read;
  }
  // header is at most bytes.size() here, so the subtraction cannot wrap.
  if (bytes.size() - header < length) return read;
  read.status = FrameStatus::frame;
  read.frame.final = final;
  read.frame.opcode = static_cast<Opcode>(opcode);
  read.frame.payload.assign(bytes.substr(header, static_cast<std::size_t>(length)));
  read.consumed = header + static_cast<std::size_t>(length);
  return read;
}

void MessageReader::append(std::string_view bytes) {
  if (broken_) return;
  // Bytes already read are dropped before the buffer grows, so it holds at most one frame
  // beyond what the socket last gave.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Event> MessageReader::fail() {
  broken_ = true;
  buffer_.clear();
  message_.clear();
  start_ = 0;
  return Event{Event::Kind::invalid, Opcode::close, {}};
}

std::optional<Event> MessageReader::next() {
  while (!broken_) {
    // Each data payload is held to the room left, so message_ stays within the maximum and this
    // cannot wrap. With a maximum of 100 and 60 bytes gathered, the next fragment may bring 40.
    const std::size_t room = maximumMessage_ - message_.size();
    FrameRead read = readServerFrame(std::string_view(buffer_).substr(start_), room);
    if (read.status == FrameStatus::needMore) return std::nullopt;
    if (read.status == FrameStatus::invalid) return fail();
    start_ += read.consumed;
    Frame& frame = read.frame;
    switch (frame.opcode) {
      case Opcode::ping:
        // A ping may come between fragments; partial_ and message_ are left alone, so the next
        // call resumes the message.
        return Event{Event::Kind::ping, frame.opcode, std::move(frame.payload)};
      case Opcode::pong:
        continue;
      case Opcode::close:
        broken_ = true;
        return Event{Event::Kind::close, frame.opcode, std::move(frame.payload)};
      case Opcode::continuation:
        if (!partial_) return fail();
        message_ += frame.payload;
        break;
      case Opcode::text:
      case Opcode::binary:
        if (partial_) return fail();
        partial_ = frame.opcode;
        message_ = std::move(frame.payload);
        break;
    }
    if (frame.final) {
      // Continuation frames carry no type, so the message is reported with the opcode its first
      // frame left in partial_.
      Event event{Event::Kind::message, *partial_, std::move(message_)};
      partial_.reset();
      message_.clear();
      return event;
    }
  }
  return std::nullopt;
}

}  // namespace zorv::websocket
