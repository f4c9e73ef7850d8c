#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A ClientHello as a server reads it: one handshake message, which the client may cut
// into any number of handshake records (TLS lets it, and servers join them), empty records
// included. The reading gathers the message from the records at hand and hands it back as
// the single record SNIParser reads.
struct ClientHelloRecords {
  static constexpr std::uint8_t handshakeRecord = 22;
  // The longest ClientHello waited for: 16 KiB of message and its header. A browser's,
  // with a post-quantum key share, is under 2 KiB.
  static constexpr std::size_t maxHelloBytes = 16 * 1024 + 4;
  // Enough peek for that message however it is cut: every byte in a record of its own.
  static constexpr std::size_t maxPeekBytes = maxHelloBytes * 6;

  enum class State : std::uint8_t {
    notAHello,    // not a handshake record, or its message is no ClientHello
    partial,      // a ClientHello whose rest has not come yet
    complete,     // the whole ClientHello is in
    beyondReach,  // a ClientHello that cannot be completed within maxHelloBytes, or
                  // another kind of record before its end
  };

  struct Reading {
    State state = State::notAHello;
    // What came of the message, as one handshake record whose length is the message's
    // own (so a part of it reads as a record cut short); empty for notAHello.
    std::vector<std::uint8_t> record;
  };

  [[nodiscard]] static Reading read(std::span<const std::uint8_t> bytes);
};

// The start of a plain HTTP request as a server splits it: any CR and LF bytes before it
// skipped (empty lines, which servers pass over), then a method, compared
// case-sensitively as the token it is, then runs of SP, HTAB, VT, FF or CR between the
// method, the target and the version, and a line ended by a LF, with or without its CR.
// Where servers differ the reading takes the widest: a byte some server splits on splits.
// Bytes are compared as bytes, not characters, as servers compare them.
struct HTTPRequestLine {
  enum class State : std::uint8_t {
    notARequest,  // bytes no server reads as the start of one of the methods
    partial,      // nothing yet but empty lines, or a request line that has not ended
    complete,     // the request line is in
  };

  struct Reading {
    State state = State::notARequest;
    std::size_t start = 0;  // the method's first byte
    std::span<const std::uint8_t> target;
    std::size_t headers = 0;  // the byte after the request line's LF, once complete
  };

  [[nodiscard]] static Reading read(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static bool isSeparator(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
  }
};

// The hosts a server would take a plain HTTP request to be for, as far as the bytes go:
// the request line as HTTPRequestLine splits it, lines ended by CR LF or by a bare LF
// (servers accept either), the host of an absolute-form request target or of CONNECT's
// authority, and every Host header, folded continuation lines included. HTTPHostParser
// answers for the first Host line alone.
struct HTTPRequestHosts {
  [[nodiscard]] static std::vector<std::string> hosts(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::vector<std::string> hosts(std::string_view bytes);
  // Whether the bytes hold a request's whole head: its request line, then its header
  // block up to the empty line that ends it (CR LF or a bare LF on either side).
  [[nodiscard]] static bool headEnded(std::span<const std::uint8_t> bytes);
};

// Whether the first outbound bytes of a flow are enough to judge it by, as far as they
// go: a ClientHello whose server name is in, or which is whole or can never be; a request
// whose header block has ended; or bytes that are plainly neither. A flow waiting on more
// bytes is judged anyway once the peek is full or the client closes.
struct OutboundPeek {
  // The longest request head waited for: above what common servers read by default
  // (nginx 32 KiB of headers, Apache 8 KiB a line). A request whose header block has not
  // ended within it is one such servers refuse, and is stopped while a name is blocked.
  static constexpr std::size_t maxRequestHeadBytes = 64 * 1024;

  // How far the checks of one growing peek have read, so that each check of a longer
  // peek of the same stream reads only the bytes that came since: a peek that grows a
  // byte at a time to 64 KiB costs one pass, not one per byte.
  struct Progress {
    std::size_t seen = 0;                  // bytes looked at and found undecidable
    std::optional<std::size_t> lineStart;  // the first byte after any leading empty lines
  };

  [[nodiscard]] static bool isDecidable(std::span<const std::uint8_t> bytes);
  // The same answer, given the progress of the checks of shorter peeks of this stream.
  [[nodiscard]] static bool isDecidable(std::span<const std::uint8_t> bytes, Progress& progress);
  // The peek a flow gets when these are its first bytes: a ClientHello's grows to what
  // its longest form needs, a request's (or bytes that may still become one) to
  // maxRequestHeadBytes, anything else keeps `peek`.
  [[nodiscard]] static std::size_t limitFor(std::span<const std::uint8_t> firstBytes,
                                            std::size_t peek);
};

}  // namespace zorv
