#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The framing of a browser's native messages: a 4-byte unsigned length, least
// significant byte first, then exactly that many payload bytes (UTF-8 JSON, which the
// framing does not look at).
//
//   std::string buffer;  // bytes received so far
//   while (auto message = NativeMessageFraming::readMessage(buffer)) {
//     handle(message->payload);
//     buffer.erase(0, message->consumed);
//   }
struct NativeMessageFraming {
  static constexpr std::size_t headerBytes = 4;

  struct Message {
    std::string payload;
    // The header and the payload: what the caller removes from the front of its buffer.
    std::uint64_t consumed = 0;

    friend bool operator==(const Message&, const Message&) = default;
  };

  // The payload behind its length. Callers never pass more than 4,294,967,295 bytes.
  static std::string frame(std::string_view payload);

  // The first whole message at the front of `received`, or absent while fewer than 4 bytes
  // or fewer than the announced length after them are there. No bound is placed on the
  // announced length: a large one waits for more bytes, and a caller that must not hold
  // that much caps it itself (see `announcedLength`).
  static std::optional<Message> readMessage(std::string_view received);

  // The payload length the header at the front of `received` announces; absent below 4
  // bytes.
  static std::optional<std::uint32_t> announcedLength(std::string_view received);
};

}  // namespace zorv
