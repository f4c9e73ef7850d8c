#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorv/shared/HelperProtocol.hpp"
#include "zorv/text/Base64.hpp"

namespace zorv::platform {

// A byte buffer as a value, so that it is never mistaken for a text.
struct WireBytes {
  ByteBuffer bytes;
  friend bool operator==(const WireBytes&, const WireBytes&) = default;
};

// A list of texts written once as its JSON array, for a reply that sends the same long
// list call after call (the status reply's names), so that each call only copies its
// bytes. Only sent: what is read off the wire is always a plain list.
class WireEncodedTexts {
 public:
  // Throws WireError for a text that is not UTF-8.
  explicit WireEncodedTexts(const std::vector<std::string>& texts);
  const std::string& json() const { return *json_; }
  friend bool operator==(const WireEncodedTexts& a, const WireEncodedTexts& b) {
    return a.json() == b.json();
  }

 private:
  std::shared_ptr<const std::string> json_;
};

// One value that crosses the daemon's socket. Which alternative each `WireType` takes:
// flag bool, integer std::int64_t, real double, text and optionalText std::string,
// buffer and optionalBuffer WireBytes, textList a list of texts (or, to send, the list
// already encoded); nil (nullptr) only for the optional types.
using WireValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, WireBytes,
                               std::vector<std::string>, WireEncodedTexts>;
using WireValues = std::vector<WireValue>;

// A frame, a request or a reply that does not have the form or the types it must have.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest frame body either side accepts. A session at its bound (20,000 sites, names
// of 253 characters with their "www." forms) gives a status reply of about 10.3 MB and a
// sync snapshot of about 13.8 MB once in base64; this leaves room above both.
inline constexpr std::size_t maxFrameBytes = 16 * 1024 * 1024;
// A frame's length prefix: 4 bytes, little-endian.
inline constexpr std::size_t frameHeaderBytes = 4;

// Whether `value` is what `type` carries (nil only where the type is optional).
bool wireValueFits(WireType type, const WireValue& value);

// A list of values as a JSON array, checked against `types`. Throws WireError for a
// count or a value that does not fit, a NaN or infinite real, or text that is not UTF-8.
nlohmann::json encodeWireValues(const std::vector<WireType>& types, const WireValues& values);
// A JSON array read against `types`: exactly one element per type, each of that type. A
// boolean is never a number, an integer refuses 2.5, a text list holds only texts, a
// buffer must be strict base64. Throws WireError.
WireValues decodeWireValues(const std::vector<WireType>& types, const nlohmann::json& array);

// One call: the method it names and its arguments, already checked against its signature.
struct XpcCall {
  const HelperMethodSignature* method = nullptr;
  WireValues arguments;
};

// The request body {"selector": …, "arguments": […]}. Throws WireError.
std::string encodeRequest(const XpcCall& call);
// Reads a request body. An unknown selector, arguments of the wrong number or types, or a
// body that is not one UTF-8 JSON object throws WireError.
XpcCall decodeRequest(std::string_view body);

// The reply body {"reply": […]} of `method`. Throws WireError.
std::string encodeReply(const HelperMethodSignature& method, const WireValues& values);
// Reads a reply body against `method`'s reply types. Throws WireError.
WireValues decodeReply(const HelperMethodSignature& method, std::string_view body);
// The two ways decodeReply reads. A reply in the very form encodeReply writes is read
// straight into its values, without a parsed document: a status reply lists thousands of
// names, and the parser's document of them costs ten times the reading. Any other text
// (more keys than "reply", a byte-order mark, escaped surrogates, whole numbers beyond 64
// bits, and every malformed text) gives nothing here and goes to the full parser, whose answer is
// the one that counts; on the texts it reads, the direct reader gives exactly the parser's values.
std::optional<WireValues> readPlainReply(const HelperMethodSignature& method,
                                         std::string_view body);
WireValues decodeReplyByParser(const HelperMethodSignature& method, std::string_view body);

// A body with its length prefix. Throws WireError above the cap.
std::string frame(std::string_view body);
// The header of a frame whose body is `bodyBytes` long, to send beside the body. Throws
// WireError above the cap.
std::array<unsigned char, frameHeaderBytes> frameHeader(std::size_t bodyBytes);
// The body length a header announces. Throws WireError above the cap.
std::size_t frameBodyLength(const unsigned char (&header)[frameHeaderBytes]);

}  // namespace zorv::platform
