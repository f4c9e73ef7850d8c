#include "zorv/bridge/Bridge.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/text/Unicode.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

constexpr std::string_view extensionOriginPrefix = "safari-web-extension://";
constexpr std::string_view blockEventPath = "/block-event";

bool isExtensionOrigin(std::string_view origin) {
  return origin.starts_with(extensionOriginPrefix);
}

bool isLoopbackHostOf(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// Takes as long for a wrong token as for a right one of the same length, so the time of
// a refusal does not tell a caller how much of its guess was right. The length itself is
// not secret enough to hide.
bool tokensMatch(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

bool mayPostBlockEvent(std::optional<std::string_view> bearer, std::string_view expectedToken) {
  return !expectedToken.empty() && bearer && tokensMatch(*bearer, expectedToken);
}

// "+" as a space, then percent escapes; the piece as received when an escape is broken
// or the bytes it gives are not UTF-8.
std::string decodedQueryPart(std::string_view part) {
  std::string spaced(part);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  auto decoded = Url::percentDecoded(spaced);
  if (decoded && Unicode::isWellFormed(*decoded)) return std::move(*decoded);
  return std::string(part);
}

void addQueryPiece(std::map<std::string, std::string>& query, std::string_view piece) {
  const std::size_t equals = piece.find('=');
  std::string name = decodedQueryPart(piece.substr(0, equals));
  if (name.empty()) return;
  const std::string_view value =
      equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
  query.insert_or_assign(std::move(name), decodedQueryPart(value));
}

bool isControlOrFormat(UChar32 c) {
  const auto category = u_charType(c);
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

// Rule one of the cleaning: every control or format scalar becomes a space. The text
// comes out as well-formed UTF-8 whatever came in.
std::string spacedControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    std::int32_t step = 0;
    const auto rest = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
    U8_NEXT(bytes + i, step, rest, c);
    i += static_cast<std::size_t>(step);
    Unicode::appendUtf8(out, c < 0 ? U'\uFFFD' : isControlOrFormat(c) ? U' ' : char32_t(c));
  }
  return out;
}

// Rule two: the words between U+0020 spaces, joined by one space each.
std::string collapsedSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t space = std::min(text.find(' ', i), text.size());
    if (space > i) out.append(out.empty() ? "" : " ").append(text.substr(i, space - i));
    i = space + 1;
  }
  return out;
}

bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Rule three: Zs and tab off both ends. The text is well-formed by now.
std::string_view trimmedSpaces(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  for (std::size_t next = 0; begin < end; begin = next) {
    UChar32 c;
    U8_NEXT_UNSAFE(bytes, next, c);
    if (!isSpaceOrTab(c)) break;
  }
  for (std::size_t previous = end; end > begin; end = previous) {
    UChar32 c;
    U8_PREV_UNSAFE(bytes, previous, c);
    if (!isSpaceOrTab(c)) break;
  }
  return text.substr(begin, end - begin);
}

const char* htmlEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

}  // namespace

BridgeGate::Decision BridgeGate::evaluate(std::string_view method, std::string_view path,
                                          std::optional<std::string_view> host,
                                          std::optional<std::string_view> origin,
                                          std::optional<std::string_view> bearer,
                                          std::string_view expectedToken, int port) {
  if (!host || !isLoopbackHostOf(*host, port)) return Decision::deny();
  if (origin && !isExtensionOrigin(*origin)) return Decision::deny();
  std::optional<std::string> corsOrigin;
  if (origin) corsOrigin.emplace(*origin);
  if (method == "OPTIONS") return Decision::allow(std::move(corsOrigin));
  if (method == "POST" && path == blockEventPath && !mayPostBlockEvent(bearer, expectedToken))
    return Decision::deny();
  return Decision::allow(std::move(corsOrigin));
}

BridgeRequest::Target BridgeRequest::splitTarget(std::string_view target) {
  const std::size_t mark = target.find('?');
  Target result{.path = std::string(target.substr(0, mark))};
  if (mark == std::string_view::npos) return result;
  const std::string_view query = target.substr(mark + 1);
  for (std::size_t i = 0; i <= query.size();) {
    const std::size_t amp = std::min(query.find('&', i), query.size());
    if (amp > i) addQueryPiece(result.query, query.substr(i, amp - i));
    i = amp + 1;
  }
  return result;
}

bool BridgeRequest::isExtensionPoll(std::string_view method, std::string_view path,
                                    const std::map<std::string, std::string>& query,
                                    std::optional<std::string_view> origin) {
  if (method != "GET" || path != "/state") return false;
  const auto client = query.find(std::string(extensionClientParam));
  if (client != query.end() && client->second == extensionClientValue) return true;
  return origin && isExtensionOrigin(*origin);
}

std::string BridgeState::encoded() const {
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("active", active);
  writer.set("endsAtEpoch", endsAtEpoch);
  writer.set("startedAtEpoch", startedAtEpoch);
  writer.set("domains", domains);
  return dumpJson(writer.json(), JsonLayout::compact);
}

BridgeState BridgeState::decode(std::string_view text) {
  const nlohmann::json value = parseJson(text);
  const JsonObjectReader object(value, DateEncoding::secondsSince1970);
  return BridgeState{
      .active = object.boolean("active"),
      .endsAtEpoch = object.number("endsAtEpoch"),
      .startedAtEpoch = object.number("startedAtEpoch"),
      .domains = object.strings("domains"),
  };
}

std::string BlockMessage::sanitize(std::string_view text) {
  const std::string collapsed = collapsedSpaces(spacedControls(text));
  return std::string(Unicode::prefixCharacters(trimmedSpaces(collapsed), maxLength));
}

// One pass gives what the replacements one after another give, ampersand first: no
// entity holds a character that a later replacement would touch.
std::string BlockMessage::escapedForHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (const char* entity = htmlEntity(c))
      out += entity;
    else
      out += c;
  }
  return out;
}

}  // namespace zorv
