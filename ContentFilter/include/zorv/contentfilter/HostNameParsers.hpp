#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv {

// The host name a TLS client asks for, read from the first outbound bytes of a flow. The
// bytes may stop anywhere, in the middle of a record or of a length field; every length
// is clipped to the bytes at hand, so nothing outside them is ever read.
struct SNIParser {
  // The first host_name of the ClientHello's server_name extension, unchanged (not
  // lower-cased); empty when the name is empty; absent for anything else.
  [[nodiscard]] static std::optional<std::string> serverName(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::optional<std::string> serverName(std::string_view bytes);

 private:
  [[nodiscard]] static std::optional<std::string> parseServerNameExtension(
      std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end);
};

// The Host header of a plain HTTP request, read from the first outbound bytes of a flow.
// Only the header block is looked at and only the Host value must be UTF-8, so a peek
// cut inside a character, or a binary body behind the headers, does not hide the host.
struct HTTPHostParser {
  // Each with its trailing blank, compared case-sensitively.
  static constexpr std::array<std::string_view, 9> methods{
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};

  // The Host value up to its first colon (so without a port; empty when the value starts
  // with one), trimmed of blanks; absent without a method, without a Host line before
  // the end of the headers, or with a blank value.
  [[nodiscard]] static std::optional<std::string> host(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::optional<std::string> host(std::string_view bytes);
};

// Whether the first outbound bytes of a flow are enough to judge it by, as far as they
// go: a ClientHello whose server name or whole record is in, a request whose header
// block has ended, or bytes that are plainly neither. A flow waiting on more bytes is
// judged anyway once the peek is full or it has waited long enough.
struct OutboundPeek {
  static bool isDecidable(std::span<const std::uint8_t> bytes);
};

}  // namespace zorv
