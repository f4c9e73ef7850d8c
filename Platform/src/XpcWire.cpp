/*
 * Converts calls and replies between typed wire values and JSON bodies, checking values against
 * the types listed in the method's signature. Encoding appends JSON text directly to a string and
 * builds a JSON tree only for flags, integers, reals and nil. Decoding tries a plain reader first
 * and falls back to the bounded JSON parser, after which the list of values is matched to the
 * signature by count and then by type. Bodies carry no length of their own: the framing functions
 * at the end add or read the header that precedes one.
 */
#include "zorv/platform/XpcWire.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "zorv/bridge/NativeMessageFraming.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv::platform {
namespace {

const char* typeName(WireType type) {
  switch (type) {
    case WireType::flag:
      return "a flag";
    case WireType::integer:
      return "an integer";
    case WireType::real:
      return "a real";
    case WireType::text:
      return "a text";
    case WireType::optionalText:
      return "a text or nil";
    case WireType::buffer:
      return "a buffer";
    case WireType::optionalBuffer:
      return "a buffer or nil";
    case WireType::textList:
      return "a list of texts";
  }
  return "an unknown type";
}

// Positions in error messages count from one, so index 0 reads "value 1".
std::string at(std::size_t index) { return "value " + std::to_string(index + 1); }

// Being noreturn, this may stand as the last statement of decodeValue, which then needs no value
// to return.
[[noreturn]] void refuse(std::size_t index, WireType type) {
  throw WireError(at(index) + ": expected " + typeName(type));
}

// The fit check comes first, so the chain below only has to find which alternative is held. A nil
// that gets past it belongs to an optional type.
nlohmann::json encodeValue(WireType type, const WireValue& value, std::size_t index) {
  if (!wireValueFits(type, value)) refuse(index, type);
  if (std::holds_alternative<std::nullptr_t>(value)) return nullptr;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    // JSON has no notation for infinity or NaN, so such a real is refused before it reaches the
    // encoder.
    if (!std::isfinite(*real)) throw WireError(at(index) + ": a real must be finite");
    return *real;
  }
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* bytes = std::get_if<WireBytes>(&value)) return Base64::encode(bytes->bytes);
  // The list is already JSON text and is parsed back into a tree here. A depth of 1 admits the
  // array itself and nothing nested in it.
  if (const auto* encoded = std::get_if<WireEncodedTexts>(&value))
    return parseJson(encoded->json(), JsonBounds{.depth = 1});
  // WireTexts is the one accepted alternative not tested above, so std::get finds it.
  nlohmann::json array = nlohmann::json::array();
  for (const std::string_view text : std::get<WireTexts>(value)) array.push_back(text);
  return array;
}

WireValue decodeValue(WireType type, const nlohmann::json& json, std::size_t index) {
  const bool optional = type == WireType::optionalText || type == WireType::optionalBuffer;
  // Null is settled before the switch, which lets an optional type share its case with the
  // required one.
  if (json.is_null()) {
    if (optional) return nullptr;
    refuse(index, type);
  }
  switch (type) {
    case WireType::flag:
      if (json.is_boolean()) return json.get<bool>();
      break;
    case WireType::integer: {
      std::optional<std::int64_t> integer;
      // A DecodingError is dropped on purpose: the empty optional then leads to refuse, whose
      // message gives the value's position.
      try {
        integer = json_value::integer(json, {});
      } catch (const DecodingError&) {
      }
      if (integer) return *integer;
      break;
    }
    case WireType::real:
      // is_number also accepts integers, so a 5 written without a fraction decodes as 5.0.
      if (json.is_number()) return json.get<double>();
      break;
    case WireType::text:
    case WireType::optionalText:
      if (json.is_string()) return json.get<std::string>();
      break;
    case WireType::buffer:
    case WireType::optionalBuffer:
      if (json.is_string()) {
        if (auto bytes = Base64::decode(json.get_ref<const std::string&>()))
          return WireBytes{std::move(*bytes)};
        // A string that does not decode has the right JSON type but the wrong content, hence a
        // message of its own instead of the type mismatch below.
        throw WireError(at(index) + ": a buffer must be base64");
      }
      break;
    case WireType::textList:
      if (json.is_array()) {
        WireTexts texts;
        for (const auto& element : json) {
          // One element that is not a string refuses the whole list, and the position reported is
          // that of the list among the values, not of the element in it.
          if (!element.is_string()) refuse(index, type);
          texts.push_back(element.get_ref<const std::string&>());
        }
        return texts;
      }
      break;
  }
  // Each break above means that the JSON type did not match the wire type.
  refuse(index, type);
}

// Turns the parser's DecodingError into a WireError, so callers handle one kind of failure. The
// root is checked to be an object because callers go on to look up members by key.
nlohmann::json parseObject(std::string_view body, const JsonBounds& bounds) {
  nlohmann::json json;
  try {
    json = parseJson(body, bounds);  // refuses text that is not UTF-8
  } catch (const DecodingError& error) {
    throw WireError(error.what());
  }
  if (!json.is_object()) throw WireError("a frame must hold a JSON object");
  return json;
}

// The protocol's longest list of values: a status reply's twelve fields.
std::size_t longestValueList() {
  std::size_t longest = 0;
  for (const auto& method : HelperProtocol::methods())
    longest = std::max({longest, method.arguments.size(), method.reply.size()});
  return longest;
}

// The longest selector as it may be written: every character escaped ("\u003a", six bytes).
std::size_t longestSelectorBytes() {
  std::size_t longest = 0;
  for (const auto& method : HelperProtocol::methods())
    longest = std::max(longest, method.selector.size());
  // The longest selector in the table has 74 characters, which gives 444 bytes.
  return 6 * longest;
}

// True when at least one of the types is among the kinds; an empty signature carries none.
bool carries(const std::vector<WireType>& types, std::initializer_list<WireType> kinds) {
  return std::any_of(types.begin(), types.end(), [&](WireType type) {
    return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
  });
}

// A frame whose values are of `types`, its one list of at most `names` texts of at most
// `nameBytes` each: the frame's object, its members' values, the list of values, the names.
JsonBounds frameBounds(const std::vector<WireType>& types, std::size_t names,
                       std::size_t nameBytes) {
  // The count comes from the longest list of any method, not from this one's. A list with a few
  // values too many therefore passes the bounds and is refused by decodeWireValues, whose message
  // gives both counts.
  const std::size_t members = longestValueList();
  const bool list = carries(types, {WireType::textList});
  const bool texts = carries(
      types, {WireType::text, WireType::optionalText, WireType::buffer, WireType::optionalBuffer});
  JsonBounds bounds;
  // The object is level one, its list of values level two, and a list of names inside that level
  // three.
  bounds.depth = list ? 3 : 2;
  bounds.bytes = maxFrameBytes;
  bounds.items = std::max(members, list ? names : 0);
  // With 12 members and no names this is 1 + 24 = 25: the object, up to 12 member values and up to
  // 12 listed values. A list adds one for each name allowed.
  bounds.values = 1 + 2 * members + (list ? names : 0);
  // A text or a buffer may fill the whole frame. Otherwise the longest string is the selector or a
  // name, whichever may be longer.
  bounds.textBytes = texts ? maxFrameBytes : std::max(longestSelectorBytes(), list ? nameBytes : 0);
  return bounds;
}

// Every request's bounds at once, for a body whose method is not known until it is parsed.
JsonBounds anyRequestBounds() {
  // Starting from zeros keeps the default limits of JsonBounds out of the maximum.
  JsonBounds any{.depth = 0, .bytes = 0, .items = 0, .values = 0, .textBytes = 0};
  for (const auto& method : HelperProtocol::methods()) {
    // Each field takes its own maximum, so the result can be looser than the bounds of the method
    // that is finally named. That is why decodeRequestByParser measures the body a second time.
    const JsonBounds one = requestBounds(method);
    any.depth = std::max(any.depth, one.depth);
    any.bytes = std::max(any.bytes, one.bytes);
    any.items = std::max(any.items, one.items);
    any.values = std::max(any.values, one.values);
    any.textBytes = std::max(any.textBytes, one.textBytes);
  }
  return any;
}

// Gives encoding failures the same WireError type as the rest of the wire code.
std::string dump(const nlohmann::json& json) {
  try {
    return dumpJson(json, JsonLayout::compact);
  } catch (const EncodingError& error) {
    throw WireError(error.what());
  }
}

// The cast matters where char is signed: without it, the bytes of a multi-byte UTF-8 character
// would be negative, compare below 0x20 and be escaped.
bool needsEscape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

void appendEscaped(std::string& out, char c) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  out += '\\';
  if (c == '"' || c == '\\') {
    out += c;
  } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
    out += c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
  } else {
    out += "u00";
    out += hex[u >> 4];
    out += hex[u & 15];
  }
}

// A text as the JSON encoder writes it: UTF-8 kept, quotes, backslashes and control
// characters escaped. Written straight into `out`, since a status reply lists thousands.
// Runs of bytes that need no escape (a host name is one) go in with one append, and a
// text of ASCII alone needs no further check.
void appendText(std::string& out, std::string_view text, std::size_t index) {
  // The bytes are ORed together, so the top bit ends up set if at least one byte is outside ASCII,
  // and only then is the UTF-8 check paid for.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0 && !Unicode::isWellFormed(text))
    throw WireError(at(index) + ": a text must be UTF-8");
  out += '"';
  // Marks the start of the bytes not yet copied. For a"b the quote at 1 flushes "a", its escape
  // follows, run becomes 2, and the append after the loop adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needsEscape(text[i])) continue;
    out.append(text, run, i - run);
    appendEscaped(out, text[i]);
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// Every element is reported under the index of the list it belongs to. An empty list gives "[]".
template <class Texts>
void appendTexts(std::string& out, const Texts& texts, std::size_t index) {
  out += '[';
  bool first = true;
  for (const std::string_view text : texts) {
    if (!first) out += ',';
    first = false;
    appendText(out, text, index);
  }
  out += ']';
}

// The list's place among the values is not known yet, so a text that is not UTF-8 is reported as
// value 1.
template <class Texts>
std::shared_ptr<const std::string> encodedArray(const Texts& texts) {
  std::string json;
  appendTexts(json, texts, 0);
  return std::make_shared<const std::string>(std::move(json));
}

// The direct counterpart of encodeValue, used for both requests and replies. Lists, texts and
// buffers are written without a JSON tree; what remains is short and goes through encodeValue,
// which also refuses a real that is not finite.
void appendValue(std::string& out, WireType type, const WireValue& value, std::size_t index) {
  if (!wireValueFits(type, value)) refuse(index, type);
  if (const auto* texts = std::get_if<WireTexts>(&value)) {
    appendTexts(out, *texts, index);
  } else if (const auto* encoded = std::get_if<WireEncodedTexts>(&value)) {
    // The text was escaped and checked when the WireEncodedTexts was built, so it is copied in as
    // it stands.
    out += encoded->json();
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    appendText(out, *text, index);
  } else if (const auto* bytes = std::get_if<WireBytes>(&value)) {
    appendText(out, Base64::encode(bytes->bytes), index);
  } else {
    out += dump(encodeValue(type, value, index));
  }
}

}  // namespace

WireTexts::WireTexts(const std::vector<std::string>& texts) {
  // The total length is summed first so that room for the bytes and the ends is reserved before
  // the texts are added.
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  bytes_.reserve(bytes);
  ends_.reserve(texts.size());
  for (const auto& text : texts) push_back(text);
}

WireTexts::WireTexts(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) push_back(text);
}

std::vector<std::string> WireTexts::strings() const { return {begin(), end()}; }

// Encoding happens at construction, so a text that is not UTF-8 throws here and not when a reply
// is written.
WireEncodedTexts::WireEncodedTexts(const std::vector<std::string>& texts)
    : json_(encodedArray(texts)) {}

WireEncodedTexts::WireEncodedTexts(const WireTexts& texts) : json_(encodedArray(texts)) {}

JsonBounds requestBounds(const HelperMethodSignature& method) {
  return frameBounds(method.arguments, maxRequestNames, maxSiteTextBytes);
}

// Unlike a request, a reply lets a single name be as long as a whole frame, and has its own limit
// on their number.
JsonBounds replyBounds(const HelperMethodSignature& method) {
  return frameBounds(method.reply, maxStatusNames, maxFrameBytes);
}

// An optional type takes nil beside its plain form, and an empty string is not nil. A list of
// texts may be held raw or already encoded.
bool wireValueFits(WireType type, const WireValue& value) {
  switch (type) {
    case WireType::flag:
      return std::holds_alternative<bool>(value);
    case WireType::integer:
      return std::holds_alternative<std::int64_t>(value);
    case WireType::real:
      return std::holds_alternative<double>(value);
    case WireType::text:
      return std::holds_alternative<std::string>(value);
    case WireType::optionalText:
      return std::holds_alternative<std::string>(value) ||
             std::holds_alternative<std::nullptr_t>(value);
    case WireType::buffer:
      return std::holds_alternative<WireBytes>(value);
    case WireType::optionalBuffer:
      return std::holds_alternative<WireBytes>(value) ||
             std::holds_alternative<std::nullptr_t>(value);
    case WireType::textList:
      return std::holds_alternative<WireTexts>(value) ||
             std::holds_alternative<WireEncodedTexts>(value);
  }
  return false;
}

nlohmann::json encodeWireValues(const std::vector<WireType>& types, const WireValues& values) {
  // The counts must agree before the loop, which uses one index for both lists.
  if (values.size() != types.size())
    throw WireError("expected " + std::to_string(types.size()) + " values, found " +
                    std::to_string(values.size()));
  nlohmann::json array = nlohmann::json::array();
  for (std::size_t i = 0; i < types.size(); ++i)
    array.push_back(encodeValue(types[i], values[i], i));
  return array;
}

WireValues decodeWireValues(const std::vector<WireType>& types, const nlohmann::json& array) {
  if (!array.is_array()) throw WireError("expected a list of values");
  // Indexing a constant JSON array past its end is undefined, so the count is checked before a
  // value is read.
  if (array.size() != types.size())
    throw WireError("expected " + std::to_string(types.size()) + " values, found " +
                    std::to_string(array.size()));
  WireValues values;
  values.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i)
    values.push_back(decodeValue(types[i], array[i], i));
  return values;
}

// Written straight, in the parser's own order of keys, as the encoder would write it.
std::string encodeRequest(const XpcCall& call) {
  if (!call.method) throw WireError("a request needs a method");
  const auto& types = call.method->arguments;
  if (call.arguments.size() != types.size())
    throw WireError("expected " + std::to_string(types.size()) + " values, found " +
                    std::to_string(call.arguments.size()));
  // Adding the one domain example.com gives
  // {"arguments":[["example.com"]],"selector":"addDomains:reply:"}.
  std::string out = "{\"arguments\":[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ',';
    appendValue(out, types[i], call.arguments[i], i);
  }
  out += "],\"selector\":";
  appendText(out, call.method->selector, 0);
  out += '}';
  return out;
}

// An empty result from the plain reader is not yet a refusal: the parser then either decodes the
// body or throws the error.
XpcCall decodeRequest(std::string_view body) {
  if (auto call = readPlainRequest(body)) return std::move(*call);
  return decodeRequestByParser(body);
}

XpcCall decodeRequestByParser(std::string_view body) {
  // Computed on the first call and kept, since the method table does not change.
  static const JsonBounds any = anyRequestBounds();
  const nlohmann::json json = parseObject(body, any);
  const auto selector = json.find("selector");
  if (selector == json.end() || !selector->is_string())
    throw WireError("a request must name its selector");
  // Points into the static method table, so the returned call may keep it for the life of the
  // process.
  const HelperMethodSignature* method =
      HelperProtocol::method(selector->get_ref<const std::string&>());
  if (!method) throw WireError("unknown selector");
  // Within every request's bounds, as it was built; now within its own method's, as the
  // direct reader holds it.
  if (auto beyond = jsonBeyondBounds(body, requestBounds(*method)))
    throw WireError("JSON " + *beyond);
  const auto arguments = json.find("arguments");
  if (arguments == json.end()) throw WireError("a request must carry its arguments");
  return {method, decodeWireValues(method->arguments, *arguments)};
}

// Puts the body in order: own piece 0, shared piece 0, own piece 1 and so on, leaving out empty
// ones. The loop runs over own_, so a shared piece needs an own piece at the same index. The views
// point into the strings held here and must not outlive them.
std::vector<std::string_view> WireReplyPieces::pieces() const {
  std::vector<std::string_view> all;
  all.reserve(own_.size() + shared_.size());
  for (std::size_t i = 0; i < own_.size(); ++i) {
    if (!own_[i].empty()) all.emplace_back(own_[i]);
    if (i < shared_.size() && !shared_[i]->empty()) all.emplace_back(*shared_[i]);
  }
  return all;
}

std::size_t WireReplyPieces::size() const {
  std::size_t bytes = 0;
  for (const std::string_view piece : pieces()) bytes += piece.size();
  return bytes;
}

// Copies the shared lists as well; a caller that can send several pieces in turn avoids that by
// using pieces().
std::string WireReplyPieces::joined() const {
  std::string body;
  body.reserve(size());
  for (const std::string_view piece : pieces()) body += piece;
  return body;
}

WireReplyPieces encodeReplyPieces(const HelperMethodSignature& method, const WireValues& values) {
  if (values.size() != method.reply.size())
    throw WireError("expected " + std::to_string(method.reply.size()) + " values, found " +
                    std::to_string(values.size()));
  WireReplyPieces body;
  body.text() = "{\"reply\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) body.text() += ',';
    // An already encoded list is attached by reference, not copied. One that stands where the
    // signature wants another type goes to appendValue instead, which refuses it with its
    // position.
    if (const auto* encoded = std::get_if<WireEncodedTexts>(&values[i]);
        encoded && wireValueFits(method.reply[i], values[i]))
      body.appendShared(encoded->shared());
    else
      appendValue(body.text(), method.reply[i], values[i], i);
  }
  body.text() += "]}";
  return body;
}

std::string encodeReply(const HelperMethodSignature& method, const WireValues& values) {
  return encodeReplyPieces(method, values).joined();
}

WireValues decodeReply(const HelperMethodSignature& method, std::string_view body) {
  if (auto values = readPlainReply(method, body)) return std::move(*values);
  return decodeReplyByParser(method, body);
}

// The caller knows the method beforehand, so its exact bounds apply from the start and no second
// measurement is needed.
WireValues decodeReplyByParser(const HelperMethodSignature& method, std::string_view body) {
  const nlohmann::json json = parseObject(body, replyBounds(method));
  const auto reply = json.find("reply");
  if (reply == json.end()) throw WireError("a reply must carry its values");
  return decodeWireValues(method.reply, *reply);
}

std::string frame(std::string_view body) {
  if (body.size() > maxFrameBytes) throw WireError("frame too large");
  // The browsers' native-message framing: the same 4-byte little-endian length.
  static_assert(frameHeaderBytes == NativeMessageFraming::headerBytes);
  return NativeMessageFraming::frame(body);
}

// The header alone, for a body sent in pieces. The lowest byte goes first: 300 is 0x012c and gives
// 2c 01 00 00.
std::array<unsigned char, frameHeaderBytes> frameHeader(std::size_t bodyBytes) {
  if (bodyBytes > maxFrameBytes) throw WireError("frame too large");
  std::array<unsigned char, frameHeaderBytes> header{};
  for (std::size_t i = 0; i < frameHeaderBytes; ++i)
    header[i] = static_cast<unsigned char>(bodyBytes >> (8 * i));
  return header;
}

// The parameter is a reference to an array of fixed length, so the header is complete by type, and
// the unchecked dereference below relies on that. An oversized length is refused before the caller
// has a size to read by.
std::size_t frameBodyLength(const unsigned char (&header)[frameHeaderBytes]) {
  const std::uint32_t n = *NativeMessageFraming::announcedLength(
      std::string_view(reinterpret_cast<const char*>(header), frameHeaderBytes));
  if (n > maxFrameBytes) throw WireError("frame too large");
  return n;
}

}  // namespace zorv::platform
