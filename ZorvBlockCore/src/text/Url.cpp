#include "zorv/text/Url.hpp"

#include <algorithm>

namespace zorv {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme and the text after its colon, or nothing when the text is a relative
// reference (a "/", "?" or "#" before any colon, or a first character that is no letter).
[[nodiscard]] std::optional<std::string_view> schemeOf(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::uint16_t> portOf(std::string_view digits) {
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Browsers report addresses already encoded; a raw blank or control character means
  // the text is something else.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      }))
    return std::nullopt;

  Url url;
  std::string_view rest = text;
  if (const auto scheme = schemeOf(text)) {
    url.scheme = std::string(*scheme);
    rest.remove_prefix(scheme->size() + 1);
  }
  if (!rest.starts_with("//")) return url;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  // Browsers take the last "@" as the end of the user info; so does the host here, so
  // "https://a.com@b.com/" is on b.com, as it is when it loads.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
    url.host = std::string(authority.substr(1, close - 1));
  } else {
    std::string_view host = authority;
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    auto decoded = percentDecoded(host);
    if (!decoded) return std::nullopt;
    url.host = std::move(*decoded);
  }
  // "http://a.com:/" has an empty port, which means the default one.
  if (hasPort && !portText.empty()) {
    url.port = portOf(portText);
    if (!url.port) return std::nullopt;
  }
  return url;
}

std::optional<std::string> Url::percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace zorv
