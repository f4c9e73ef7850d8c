#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// One item of a URL's query: "a=b" has the value "b", "a=" the empty value, and "a" none.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// Which bytes the builder writes as they are in a query item's name or value; every other
// byte becomes "%" and two upper-case hexadecimal digits. Kept are the letters A–Z and
// a–z, the digits, "-._~" and "/?:@". So "&", "=", "+", "#", "%" and the blank are always
// encoded, and a whole URL reference given as one value (a "next" page) stays one item.
inline constexpr std::string_view queryKeptPunctuation = "-._~/?:@";

constexpr std::array<bool, 256> queryKeptBytes() {
  std::array<bool, 256> kept{};
  for (int c = 'A'; c <= 'Z'; ++c) kept[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) kept[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) kept[static_cast<std::size_t>(c)] = true;
  for (char c : queryKeptPunctuation) kept[static_cast<unsigned char>(c)] = true;
  return kept;
}

inline constexpr std::array<bool, 256> queryKept = queryKeptBytes();

// A URL or relative reference, "scheme://userinfo@host:port/path?query#fragment", read
// the way browsers report addresses, or built to be written out with `text()`.
//
//   Url url{.scheme = "https", .host = "example.com", .path = "/sign-in",
//           .queryItems = std::vector<QueryItem>{{"next", "/a?b=c"}}};
//   url.text();  // "https://example.com/sign-in?next=/a?b%3Dc"
struct Url {
  // As written (not lower-cased); absent for a relative reference such as "//host/x"
  // or "example.com".
  std::optional<std::string> scheme;
  // Absent without an authority ("about:blank", "mailto:a@b.c"); empty for "file:///x".
  // User info and port are stripped, IPv6 brackets removed and percent escapes of a
  // registered name decoded; letter case is kept.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Everything between the authority (or the scheme, or the start) and the query, percent
  // escapes decoded; empty when there is none ("zorv://auth?x" as "zorv://auth").
  std::string path;
  // The query's items in the order written, names and values percent-decoded ("+" stays
  // "+"); absent when there is no "?", empty for a "?" with nothing after it. Every
  // "&"-separated piece is an item, an empty one included.
  std::optional<std::vector<QueryItem>> queryItems;

  // Absent when the text is not a URL: it holds a control character or a blank, an IPv6
  // literal is not closed, the port is not a number up to 65535, or the host has a
  // broken percent escape. A broken escape in the path or the query leaves that part as
  // written: a tab's host must still be read when the rest of its address is garbled.
  [[nodiscard]] static std::optional<Url> parse(std::string_view text);

  // The same reading for a URL this system acts on (a scanned code, a callback): a broken
  // percent escape anywhere in the host, the path, or a query name or value makes it absent.
  [[nodiscard]] static std::optional<Url> parseStrict(std::string_view text);

  // The text: scheme ":" when there is one, "//" host as it stands (bracketed when it holds a ":")
  // and ":" port when there is a host, the path, and "?" with the items joined by "&".
  // Query names and values keep only `queryKept`; the path keeps "/" and the
  // characters a path may hold, and every other byte is encoded. Without a scheme and a
  // host the result is a relative reference: path and query only.
  [[nodiscard]] std::string text() const;

  // The value of the only item called `name`; absent when there is none, more than one,
  // or that one has no value.
  [[nodiscard]] std::optional<std::string> soleQueryValue(std::string_view name) const;
  // How many items are called `name`.
  [[nodiscard]] std::size_t queryItemCount(std::string_view name) const;

  // Every "%" and two hex digits (of either case) become the byte they name; everything
  // else, "+" included, stays. Absent when a "%" is not followed by two hex digits. The
  // bytes that come out need not be UTF-8.
  [[nodiscard]] static std::optional<std::string> percentDecoded(std::string_view text);

  // Whether a host as written names this machine's loopback: "localhost", "::1" (with or
  // without its brackets), or a dotted four-part address under 127.
  [[nodiscard]] static bool isLoopbackHost(std::string_view host);

  // Every byte not in `kept` as "%" and two upper-case hexadecimal digits.
  [[nodiscard]] static std::string percentEncoded(std::string_view bytes,
                                                  const std::array<bool, 256>& kept);

  friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace zorv
