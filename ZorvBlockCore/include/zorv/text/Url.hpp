#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The parts of an absolute or relative URL reference that the tab rules need, read the
// way browsers report addresses: "scheme://userinfo@host:port/path?query#fragment".
struct Url {
  // As written (not lower-cased); absent for a relative reference such as "//host/x"
  // or "example.com".
  std::optional<std::string> scheme;
  // Absent without an authority ("about:blank", "mailto:a@b.c"); empty for "file:///x".
  // User info and port are stripped, IPv6 brackets removed and percent escapes of a
  // registered name decoded; letter case is kept.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  // Absent when the text is not a URL: it holds a control character or a blank, an IPv6
  // literal is not closed, the port is not a number up to 65535, or the host has a
  // broken percent escape.
  [[nodiscard]] static std::optional<Url> parse(std::string_view text);

  // Every "%" and two hex digits (of either case) become the byte they name; everything
  // else, "+" included, stays. Absent when a "%" is not followed by two hex digits. The
  // bytes that come out need not be UTF-8.
  [[nodiscard]] static std::optional<std::string> percentDecoded(std::string_view text);

  friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace zorv
