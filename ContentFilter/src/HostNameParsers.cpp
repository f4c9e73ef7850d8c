#include "zorv/contentfilter/HostNameParsers.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

namespace zorv {
namespace {

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t u16(std::span<const std::uint8_t> b, std::size_t p) {
  return (static_cast<std::size_t>(b[p]) << 8) | b[p + 1];
}

// Decodes one code point of strict UTF-8 at `p` (no overlong forms, no surrogates,
// nothing past U+10FFFF); the length is 0 when the bytes there are not UTF-8.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

CodePoint decodeUtf8(std::span<const std::uint8_t> b, std::size_t p) {
  const std::size_t n = b.size();
  const std::uint8_t c = b[p];
  if (c < 0x80) return {c, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1F, minimum = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0F, minimum = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (n - p < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t t = b[p + i];
    if ((t & 0xC0) != 0x80) return {};
    value = (value << 6) | (t & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

bool isUtf8(std::span<const std::uint8_t> b) {
  for (std::size_t p = 0; p < b.size();) {
    const CodePoint cp = decodeUtf8(b, p);
    if (cp.length == 0) return false;
    p += cp.length;
  }
  return true;
}

std::string text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Whether a character starts at `p` rather than joining the one before it (a combining
// mark, a joiner or a spacing mark would extend it). The request is compared character
// by character, so "GET " followed by a combining accent does not begin with "GET ".
bool startsCharacter(std::span<const std::uint8_t> b, std::size_t p) {
  if (p >= b.size() || b[p] < 0x80) return true;
  const CodePoint cp = decodeUtf8(b, p);
  if (cp.length == 0) return true;
  const auto kind = static_cast<UGraphemeClusterBreak>(
      u_getIntPropertyValue(static_cast<UChar32>(cp.value), UCHAR_GRAPHEME_CLUSTER_BREAK));
  return kind != U_GCB_EXTEND && kind != U_GCB_ZWJ && kind != U_GCB_SPACING_MARK;
}

bool startsWithMethod(std::span<const std::uint8_t> b) {
  for (const std::string_view method : HTTPHostParser::methods) {
    if (b.size() >= method.size() && std::memcmp(b.data(), method.data(), method.size()) == 0)
      return startsCharacter(b, method.size());
  }
  return false;
}

// Tab and the space separators: the blanks a header value is trimmed of.
bool isBlank(char32_t c) {
  return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::size_t findCrLf(std::span<const std::uint8_t> b, std::size_t from) {
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == '\r' && b[i + 1] == '\n') return i;
  return b.size();
}

std::optional<std::string> hostFromValue(std::span<const std::uint8_t> value) {
  if (!isUtf8(value)) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end) {
    const CodePoint cp = decodeUtf8(value, begin);
    if (!isBlank(cp.value)) break;
    begin += cp.length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (value[start] & 0xC0) == 0x80) --start;
    if (!isBlank(decodeUtf8(value, start).value)) break;
    end = start;
  }
  const auto trimmed = value.subspan(begin, end - begin);
  const auto colon = std::find(trimmed.begin(), trimmed.end(), ':');
  if (colon != trimmed.end())
    return text(trimmed.subspan(0, static_cast<std::size_t>(colon - trimmed.begin())));
  if (trimmed.empty()) return std::nullopt;
  return text(trimmed);
}

bool isHostLine(std::span<const std::uint8_t> line) {
  static constexpr std::string_view name = "host:";
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint8_t c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    if (c != static_cast<std::uint8_t>(name[i])) return false;
  }
  return startsCharacter(line, name.size());
}

}  // namespace

std::optional<std::string> SNIParser::serverName(std::string_view bytes) {
  return serverName(asBytes(bytes));
}

std::optional<std::string> SNIParser::serverName(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 5 || b[0] != 22) return std::nullopt;
  const std::size_t recordLength = u16(b, 3);
  if (recordLength == 0) return std::nullopt;
  const std::size_t recordEnd = std::min(n, recordLength + 5);
  if (recordEnd < 9) return std::nullopt;
  if (b[5] != 1) return std::nullopt;
  const std::size_t handshakeLength =
      (static_cast<std::size_t>(b[6]) << 16) | (static_cast<std::size_t>(b[7]) << 8) | b[8];
  const std::size_t helloEnd = std::min(recordEnd, handshakeLength + 9);
  if (helloEnd < 44) return std::nullopt;
  const std::size_t sessionIdLength = b[43];
  if (helloEnd < sessionIdLength + 46) return std::nullopt;
  const std::size_t cipherSuitesLength = u16(b, 44 + sessionIdLength);
  const std::size_t compression = sessionIdLength + 46 + cipherSuitesLength;
  if (compression >= helloEnd) return std::nullopt;
  const std::size_t compressionLength = b[compression];
  const std::size_t extensions = compression + compressionLength + 3;
  if (helloEnd < extensions) return std::nullopt;
  const std::size_t extensionsLength = u16(b, compression + compressionLength + 1);
  const std::size_t extensionsEnd = std::min(helloEnd, extensions + extensionsLength);

  for (std::size_t c = extensions;;) {
    if (c + 4 > extensionsEnd) return std::nullopt;
    const std::size_t type = u16(b, c);
    const std::size_t bodyEnd = c + 4 + u16(b, c + 2);
    // An overlong extension of any type ends the walk: what follows it cannot be trusted.
    if (bodyEnd > extensionsEnd) return std::nullopt;
    if (type == 0) return parseServerNameExtension(b, c + 4, bodyEnd);
    c = bodyEnd;
  }
}

std::optional<std::string> SNIParser::parseServerNameExtension(std::span<const std::uint8_t> b,
                                                               std::size_t start, std::size_t end) {
  if (start + 2 > end) return std::nullopt;
  const std::size_t listEnd = std::min(end, start + 2 + u16(b, start));
  for (std::size_t c = start + 2;;) {
    if (c + 3 > listEnd) return std::nullopt;
    const std::uint8_t nameType = b[c];
    const std::size_t nameEnd = c + 3 + u16(b, c + 1);
    if (nameEnd > listEnd) return std::nullopt;
    if (nameType == 0) {
      const auto name = b.subspan(c + 3, nameEnd - (c + 3));
      if (!isUtf8(name)) return std::nullopt;
      return text(name);
    }
    c = nameEnd;
  }
}

std::optional<std::string> HTTPHostParser::host(std::string_view bytes) {
  return host(asBytes(bytes));
}

std::optional<std::string> HTTPHostParser::host(std::span<const std::uint8_t> b) {
  if (!startsWithMethod(b)) return std::nullopt;
  // Lines end only at CR LF; the request line is a line like the others.
  for (std::size_t start = 0;;) {
    const std::size_t end = findCrLf(b, start);
    const auto line = b.subspan(start, end - start);
    if (line.empty()) return std::nullopt;  // the end of the headers
    if (isHostLine(line)) return hostFromValue(line.subspan(5));
    if (end == b.size()) return std::nullopt;
    start = end + 2;
  }
}

ClientHelloRecords::Reading ClientHelloRecords::read(std::span<const std::uint8_t> b) {
  Reading reading;
  if (b.empty() || b[0] != handshakeRecord) return reading;
  std::vector<std::uint8_t> message;
  std::size_t declared = 0;  // the whole message, header included, once its header is in
  State state = State::partial;
  // Every record takes at least its 5-byte header, so the walk ends within the bytes.
  for (std::size_t at = 0; at + 5 <= b.size();) {
    if (b[at] != handshakeRecord) {
      state = State::beyondReach;
      break;
    }
    const std::size_t length = u16(b, at + 3);
    const std::size_t body = at + 5;
    const std::size_t have = std::min(length, b.size() - body);
    message.insert(message.end(), b.begin() + static_cast<std::ptrdiff_t>(body),
                   b.begin() + static_cast<std::ptrdiff_t>(body + have));
    if (declared == 0 && message.size() >= 4) {
      if (message[0] != 1) return reading;
      declared = 4 + ((static_cast<std::size_t>(message[1]) << 16) |
                      (static_cast<std::size_t>(message[2]) << 8) | message[3]);
    }
    if (declared != 0 && message.size() >= declared) {
      message.resize(declared);  // a message after it is no part of it
      state = State::complete;
      break;
    }
    if (have < length) break;
    at = body + length;
  }
  if (state == State::partial && declared > maxHelloBytes) state = State::beyondReach;
  reading.state = state;
  const std::size_t length =
      std::min<std::size_t>(declared != 0 ? declared : message.size(), 0xFFFF);
  reading.record = {handshakeRecord, 0x03, 0x01, static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length)};
  reading.record.insert(reading.record.end(), message.begin(), message.end());
  return reading;
}

namespace {

// A line's bytes without the CR of its CR LF end.
std::span<const std::uint8_t> withoutCr(std::span<const std::uint8_t> line) {
  if (!line.empty() && line.back() == '\r') return line.first(line.size() - 1);
  return line;
}

std::size_t findLf(std::span<const std::uint8_t> b, std::size_t from) {
  const auto at = std::find(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), '\n');
  return static_cast<std::size_t>(at - b.begin());
}

bool isAsciiLetter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host of a request target: an absolute URI's authority, or CONNECT's host and port.
std::optional<std::string> hostOfTarget(std::span<const std::uint8_t> target) {
  std::size_t at = 0;
  while (at < target.size() &&
         (isAsciiLetter(target[at]) || target[at] == '+' || target[at] == '-' || target[at] == '.'))
    ++at;
  static constexpr std::string_view separator = "://";
  const bool absolute = at > 0 && isAsciiLetter(target[0]) && target.size() - at >= 3 &&
                        std::equal(separator.begin(), separator.end(), target.begin() + at);
  std::span<const std::uint8_t> authority = target;
  if (absolute) {
    authority = target.subspan(at + separator.size());
    const auto end = std::find_if(authority.begin(), authority.end(),
                                  [](std::uint8_t c) { return c == '/' || c == '?' || c == '#'; });
    authority = authority.first(static_cast<std::size_t>(end - authority.begin()));
    // user:password@host
    const auto user = std::find(authority.rbegin(), authority.rend(), '@');
    if (user != authority.rend())
      authority =
          authority.subspan(authority.size() - static_cast<std::size_t>(user - authority.rbegin()));
  }
  return hostFromValue(authority);
}

// "Host" in any case, then blanks a lenient server skips, then the colon: where the value
// begins, or absent.
std::optional<std::size_t> hostValueStart(std::span<const std::uint8_t> line) {
  static constexpr std::string_view name = "host";
  if (line.size() <= name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint8_t c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    if (c != static_cast<std::uint8_t>(name[i])) return std::nullopt;
  }
  std::size_t at = name.size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at == line.size() || line[at] != ':') return std::nullopt;
  return at + 1;
}

// Past the CR and LF bytes from `from` on: the empty lines servers skip before a request.
std::size_t pastEmptyLines(std::span<const std::uint8_t> b, std::size_t from) {
  while (from < b.size() && (b[from] == '\r' || b[from] == '\n')) ++from;
  return from;
}

enum class Method : std::uint8_t { no, maybe, yes };

// Whether the bytes from `at` on are a method and the separator after it (its end then
// in `end`), or may still become one.
Method methodAt(std::span<const std::uint8_t> b, std::size_t at, std::size_t& end) {
  const auto rest = b.subspan(std::min(at, b.size()));
  bool maybe = false;
  for (const std::string_view method : HTTPHostParser::methods) {
    const std::string_view name = method.substr(0, method.size() - 1);
    const std::size_t compared = std::min(rest.size(), name.size());
    if (compared > 0 && std::memcmp(rest.data(), name.data(), compared) != 0) continue;
    if (rest.size() <= name.size()) {
      maybe = true;
    } else if (HTTPRequestLine::isSeparator(rest[name.size()])) {
      end = at + name.size();
      return Method::yes;
    }
  }
  return maybe ? Method::maybe : Method::no;
}

// The first letters of the methods, and the line ends that may come before one.
bool mayStartRequest(std::uint8_t c) {
  if (c == '\r' || c == '\n') return true;
  for (const std::string_view method : HTTPHostParser::methods)
    if (static_cast<std::uint8_t>(method[0]) == c) return true;
  return false;
}

// Where the empty line ending a header block ends, looking for it from the LF at or after
// `from` (whichever line end each side of it uses); absent when it has not come.
std::optional<std::size_t> headerBlockEnd(std::span<const std::uint8_t> b, std::size_t from) {
  for (std::size_t at = findLf(b, from); at < b.size(); at = findLf(b, at + 1)) {
    if (at + 1 < b.size() && b[at + 1] == '\n') return at + 2;
    if (at + 2 < b.size() && b[at + 1] == '\r' && b[at + 2] == '\n') return at + 3;
  }
  return std::nullopt;
}

}  // namespace

HTTPRequestLine::Reading HTTPRequestLine::read(std::span<const std::uint8_t> b) {
  Reading reading;
  reading.start = pastEmptyLines(b, 0);
  std::size_t methodEnd = 0;
  const Method method = methodAt(b, reading.start, methodEnd);
  if (method == Method::no) return reading;
  reading.state = State::partial;
  if (method == Method::maybe) return reading;
  const std::size_t lineEnd = findLf(b, methodEnd);
  std::size_t at = methodEnd;
  while (at < lineEnd && isSeparator(b[at])) ++at;
  std::size_t targetEnd = at;
  while (targetEnd < lineEnd && !isSeparator(b[targetEnd])) ++targetEnd;
  reading.target = b.subspan(at, targetEnd - at);
  if (lineEnd == b.size()) return reading;
  reading.state = State::complete;
  reading.headers = lineEnd + 1;
  return reading;
}

bool HTTPRequestHosts::headEnded(std::span<const std::uint8_t> b) {
  const auto line = HTTPRequestLine::read(b);
  // The request line's own LF may be the first of the two.
  return line.state == HTTPRequestLine::State::complete &&
         headerBlockEnd(b, line.headers - 1).has_value();
}

std::vector<std::string> HTTPRequestHosts::hosts(std::string_view bytes) {
  return hosts(asBytes(bytes));
}

std::vector<std::string> HTTPRequestHosts::hosts(std::span<const std::uint8_t> b) {
  std::vector<std::string> hosts;
  const auto requestLine = HTTPRequestLine::read(b);
  if (requestLine.state == HTTPRequestLine::State::notARequest) return hosts;
  const auto keep = [&hosts](std::optional<std::string> host) {
    if (host && !host->empty()) hosts.push_back(std::move(*host));
  };
  const auto target = requestLine.target;
  if (!target.empty() && target[0] != '/' && target[0] != '*') keep(hostOfTarget(target));
  if (requestLine.state != HTTPRequestLine::State::complete) return hosts;
  std::size_t end = requestLine.headers - 1;  // the request line's LF

  // A Host value, with the continuation lines that fold onto it.
  std::optional<std::vector<std::uint8_t>> value;
  const auto flush = [&] {
    if (value) keep(hostFromValue(*value));
    value.reset();
  };
  while (end < b.size()) {
    const std::size_t start = end + 1;
    end = findLf(b, start);
    const auto line = withoutCr(b.subspan(start, end - start));
    if (line.empty()) break;  // the end of the headers
    if (line[0] == ' ' || line[0] == '\t') {
      if (value) {
        value->push_back(' ');
        value->insert(value->end(), line.begin(), line.end());
      }
      continue;
    }
    flush();
    if (const auto at = hostValueStart(line))
      value.emplace(line.begin() + static_cast<std::ptrdiff_t>(*at), line.end());
  }
  flush();
  return hosts;
}

bool OutboundPeek::isDecidable(std::span<const std::uint8_t> b) {
  Progress fresh;
  return isDecidable(b, fresh);
}

bool OutboundPeek::isDecidable(std::span<const std::uint8_t> b, Progress& progress) {
  if (b.empty()) return false;
  if (b[0] == ClientHelloRecords::handshakeRecord) {
    if (b.size() < 5) return false;
    const auto hello = ClientHelloRecords::read(b);
    if (hello.state != ClientHelloRecords::State::partial) return true;
    // A name found in part of the message is the name the whole message gives: every
    // length the parse relied on was already inside.
    return SNIParser::serverName(hello.record).has_value();
  }
  if (!progress.lineStart) {
    const std::size_t start = pastEmptyLines(b, progress.seen);
    progress.seen = start;
    if (start == b.size()) return false;  // empty lines only, so far
    progress.lineStart = start;
  }
  std::size_t methodEnd = 0;
  const Method method = methodAt(b, *progress.lineStart, methodEnd);
  if (method != Method::yes) return method == Method::no;
  // Bytes already seen hold no end of the header block, but for the last two, which may
  // begin one.
  const std::size_t from =
      std::max(*progress.lineStart, progress.seen - std::min<std::size_t>(progress.seen, 2));
  if (headerBlockEnd(b, from)) return true;
  progress.seen = b.size();
  return false;
}

std::size_t OutboundPeek::limitFor(std::span<const std::uint8_t> firstBytes, std::size_t peek) {
  if (firstBytes.empty()) return peek;
  if (firstBytes[0] == ClientHelloRecords::handshakeRecord)
    return std::max(peek, ClientHelloRecords::maxPeekBytes);
  // By the first byte alone, so that the peek's size is the same whichever bytes come
  // with it.
  if (mayStartRequest(firstBytes[0])) return std::max(peek, maxRequestHeadBytes);
  return peek;
}

}  // namespace zorv
