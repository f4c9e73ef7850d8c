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

// The bytes a path keeps as written when it is built: the unreserved characters, "/",
// ":", "@" and the separators a path segment may hold; never "?" or "#", which would end it.
constexpr std::array<bool, 256> pathKeptBytes() {
  std::array<bool, 256> kept = queryKeptBytes();
  kept['?'] = false;
  for (char c : std::string_view("!$&'()*+,;=")) kept[static_cast<unsigned char>(c)] = true;
  return kept;
}
constexpr auto pathKept = pathKeptBytes();

// The path as the builder writes it, so that it reads back as the same path: without a
// host, a leading "//" would read as an authority, and in a relative reference a ":" in
// the first segment would read as the end of a scheme.
std::string pathText(const Url& url) {
  std::string text = Url::percentEncoded(url.path, pathKept);
  if (!url.host && text.starts_with("//")) text.replace(1, 1, "%2F");
  if (!url.scheme && !url.host) {
    const auto segmentEnd = std::min(text.find('/'), text.size());
    std::string first;
    for (const char c : std::string_view(text).substr(0, segmentEnd))
      first += c == ':' ? std::string("%3A") : std::string(1, c);
    text.replace(0, segmentEnd, first);
  }
  return text;
}

enum class Escapes { lenient, strict };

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

// Reads the authority ("userinfo@host:port") into the host and the port.
[[nodiscard]] bool readAuthority(std::string_view authority, Url& url) {
  // Browsers take the last "@" as the end of the user info; so does the host here, so
  // "https://a.com@b.com/" is on b.com, as it is when it loads.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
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
    if (host.find_first_of("[]") != std::string_view::npos) return false;
    auto decoded = Url::percentDecoded(host);
    if (!decoded) return false;
    url.host = std::move(*decoded);
  }
  // "http://a.com:/" has an empty port, which means the default one.
  if (hasPort && !portText.empty()) {
    url.port = portOf(portText);
    if (!url.port) return false;
  }
  return true;
}

// A path, name or value decoded; a broken escape is kept as written when lenient.
[[nodiscard]] std::optional<std::string> decodedPart(std::string_view text, Escapes escapes) {
  auto decoded = Url::percentDecoded(text);
  if (!decoded && escapes == Escapes::lenient) return std::string(text);
  return decoded;
}

[[nodiscard]] std::optional<std::vector<QueryItem>> queryItemsOf(std::string_view query,
                                                                 Escapes escapes) {
  std::vector<QueryItem> items;
  if (query.empty()) return items;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto equals = piece.find('=');
    QueryItem item;
    auto name = decodedPart(piece.substr(0, equals), escapes);
    if (!name) return std::nullopt;
    item.name = std::move(*name);
    if (equals != std::string_view::npos) {
      item.value = decodedPart(piece.substr(equals + 1), escapes);
      if (!item.value) return std::nullopt;
    }
    items.push_back(std::move(item));
    if (amp == std::string_view::npos) return items;
    query.remove_prefix(amp + 1);
  }
}

[[nodiscard]] std::optional<Url> read(std::string_view text, Escapes escapes) {
  // Browsers report addresses already encoded; a raw blank or control character means
  // the text is something else.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      }))
    return std::nullopt;

  Url url;
  std::string_view rest = text.substr(0, text.find('#'));
  if (const auto scheme = schemeOf(text)) {
    url.scheme = std::string(*scheme);
    rest.remove_prefix(scheme->size() + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    if (!readAuthority(rest.substr(0, authorityEnd), url)) return std::nullopt;
    rest.remove_prefix(authorityEnd);
  }
  const auto question = rest.find('?');
  auto path = decodedPart(rest.substr(0, question), escapes);
  if (!path) return std::nullopt;
  url.path = std::move(*path);
  if (question != std::string_view::npos) {
    url.queryItems = queryItemsOf(rest.substr(question + 1), escapes);
    if (!url.queryItems) return std::nullopt;
  }
  return url;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) { return read(text, Escapes::lenient); }

std::optional<Url> Url::parseStrict(std::string_view text) { return read(text, Escapes::strict); }

std::string Url::text() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (host) {
    out += "//";
    out += host->find(':') == std::string::npos ? *host : "[" + *host + "]";
    if (port) out += ":" + std::to_string(*port);
  }
  out += pathText(*this);
  if (!queryItems) return out;
  out += '?';
  for (std::size_t i = 0; i < queryItems->size(); ++i) {
    const QueryItem& item = (*queryItems)[i];
    if (i > 0) out += '&';
    out += percentEncoded(item.name, queryKept);
    if (item.value) out += "=" + percentEncoded(*item.value, queryKept);
  }
  return out;
}

std::optional<std::string> Url::soleQueryValue(std::string_view name) const {
  if (queryItemCount(name) != 1) return std::nullopt;
  for (const QueryItem& item : *queryItems)
    if (item.name == name) return item.value;
  return std::nullopt;
}

std::size_t Url::queryItemCount(std::string_view name) const {
  if (!queryItems) return 0;
  return static_cast<std::size_t>(
      std::count_if(queryItems->begin(), queryItems->end(),
                    [&](const QueryItem& item) { return item.name == name; }));
}

bool Url::isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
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

std::string Url::percentEncoded(std::string_view bytes, const std::array<bool, 256>& kept) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept[byte]) {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

}  // namespace zorv
