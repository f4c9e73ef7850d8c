/*
 * Packs a payload behind a 4-byte length, lowest byte first, and takes such messages off the front
 * of a receive buffer. Reading keeps no state: an empty result means more bytes are needed, and a
 * whole message comes with the count of bytes it used.
 */
#include "zorv/bridge/NativeMessageFraming.hpp"

namespace zorv {

std::string NativeMessageFraming::frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string framed;
  framed.reserve(headerBytes + payload.size());
  // A payload of 258 bytes gets the header bytes 02 01 00 00.
  for (std::size_t i = 0; i < headerBytes; ++i)
    framed += static_cast<char>((length >> (8 * i)) & 0xFF);
  framed += payload;
  return framed;
}

std::optional<std::uint32_t> NativeMessageFraming::announcedLength(std::string_view received) {
  if (received.size() < headerBytes) return std::nullopt;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < headerBytes; ++i)
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(received[i])) << (8 * i);
  return length;
}

std::optional<NativeMessageFraming::Message> NativeMessageFraming::readMessage(
    std::string_view received) {
  const auto length = announcedLength(received);
  if (!length) return std::nullopt;
  // In 64 bits: a 32-bit sum would wrap for lengths near 4 GiB and pass a 4-byte buffer
  // off as a whole message.
  const std::uint64_t consumed = std::uint64_t{*length} + headerBytes;
  if (received.size() < consumed) return std::nullopt;
  return Message{std::string(received.substr(headerBytes, *length)), consumed};
}

}  // namespace zorv
