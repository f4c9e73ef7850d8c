#pragma once

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/shared/HelperProtocol.hpp"
#include "zorv/text/Base64.hpp"

namespace zorv::platform {

// A byte buffer as a value, so that it is never mistaken for a text.
struct WireBytes {
  ByteBuffer bytes;
  friend bool operator==(const WireBytes&, const WireBytes&) = default;
};

// A list of texts held in one buffer, each text a view into it: a status reply lists
// thousands of names, and a string of its own for each cost more than reading them.
class WireTexts {
 public:
  class const_iterator;

  WireTexts() = default;
  // From separate texts, as a sender has them; implicit, so that a list of strings is a
  // wire value as it stands.
  WireTexts(const std::vector<std::string>& texts);
  WireTexts(std::initializer_list<std::string_view> texts);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }
  const_iterator begin() const;
  const_iterator end() const;
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  // Each text as a string of its own, for an interface that takes them so.
  std::vector<std::string> strings() const;

  // Builds the list in place, for a reader that unescapes each text as it goes: bytes
  // are appended to the text being written until it is ended. A reader that writes the
  // bytes through a pointer of its own sizes them first and ends each text at its offset,
  // then trims the bytes to what it wrote.
  class Writer {
   public:
    explicit Writer(WireTexts& texts, std::size_t bytesExpected, std::size_t textsExpected = 0)
        : texts_(texts) {
      texts_.bytes_.reserve(bytesExpected);
      texts_.ends_.reserve(textsExpected);
    }
    std::string& bytes() { return texts_.bytes_; }
    void endText() { texts_.ends_.push_back(texts_.bytes_.size()); }
    void endTextAt(std::size_t end) { texts_.ends_.push_back(end); }

   private:
    WireTexts& texts_;
  };

  friend bool operator==(const WireTexts& a, const WireTexts& b) {
    return a.ends_ == b.ends_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  // Where each text ends in bytes_; the next one begins there.
  std::vector<std::size_t> ends_;
};

class WireTexts::const_iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::string_view;

  const_iterator() = default;
  const_iterator(const WireTexts* texts, std::size_t index) : texts_(texts), index_(index) {}
  std::string_view operator*() const { return (*texts_)[index_]; }
  std::string_view operator[](difference_type n) const {
    return (*texts_)[index_ + static_cast<std::size_t>(n)];
  }
  const_iterator& operator++() {
    ++index_;
    return *this;
  }
  const_iterator operator++(int) { return {texts_, index_++}; }
  const_iterator& operator--() {
    --index_;
    return *this;
  }
  const_iterator operator--(int) { return {texts_, index_--}; }
  const_iterator& operator+=(difference_type n) {
    index_ += static_cast<std::size_t>(n);
    return *this;
  }
  const_iterator& operator-=(difference_type n) {
    index_ -= static_cast<std::size_t>(n);
    return *this;
  }
  friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
  friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
  friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
  friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
    return a.index_ <=> b.index_;
  }

 private:
  const WireTexts* texts_ = nullptr;
  std::size_t index_ = 0;
};

inline WireTexts::const_iterator WireTexts::begin() const { return {this, 0}; }
inline WireTexts::const_iterator WireTexts::end() const { return {this, size()}; }

// A list of texts written once as its JSON array, for a reply that sends the same long
// list call after call (the status reply's names), so that each call only copies its
// bytes. Only sent: what is read off the wire is always a plain list.
class WireEncodedTexts {
 public:
  // Throws WireError for a text that is not UTF-8.
  explicit WireEncodedTexts(const std::vector<std::string>& texts);
  explicit WireEncodedTexts(const WireTexts& texts);
  const std::string& json() const { return *json_; }
  // The same bytes, shared with whoever sends them.
  const std::shared_ptr<const std::string>& shared() const { return json_; }
  friend bool operator==(const WireEncodedTexts& a, const WireEncodedTexts& b) {
    return a.json() == b.json();
  }

 private:
  std::shared_ptr<const std::string> json_;
};

// One value that crosses the daemon's socket. Which alternative each `WireType` takes:
// flag bool, integer std::int64_t, real double, text and optionalText std::string,
// buffer and optionalBuffer WireBytes, textList WireTexts (or, to send, the list already
// encoded); nil (nullptr) only for the optional types.
using WireValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, WireBytes,
                               WireTexts, WireEncodedTexts>;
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

// The longest text a request's list of sites may carry. A site is typed as a whole address,
// of which only the host is kept: 2,048 bytes, the address length that sitemaps and the
// older browsers hold to, is room for the longest host name with a scheme, a port and a
// path, and keeps a long name the session refuses within reach of its clear refusal.
inline constexpr std::size_t maxSiteTextBytes = 2048;
// The most names one request's list may carry: a session at its bound holds every site
// with its "www." form, and no request can use more (one past it is either a repeat or
// refused).
inline constexpr std::size_t maxRequestNames = 2 * SessionBound::maxSites;
// The most names a status reply lists: as many as its frame can carry of the shortest host
// name ("a.b"), with its quotes and comma. The daemon lists no more.
inline constexpr std::size_t maxStatusNames = maxFrameBytes / 6;

// What one frame of `method` may hold before any of it is built: every call and reply of a
// session at its bound, and no more. An array holds at most the protocol's longest list of
// values (which also bounds the frame's members), or the names of the method's list; one
// text list is nested two deep; a list's text is a site's (in a request) or the frame's.
// Texts beside a list are bounded by the frame alone: a buffer is one, and an origin is
// counted in characters, which bytes do not bound.
JsonBounds requestBounds(const HelperMethodSignature& method);
JsonBounds replyBounds(const HelperMethodSignature& method);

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
  // The user the caller ran as when it connected, from the socket's peer credentials; set
  // by the listener, never read off the wire. Absent: not known, which grants nothing.
  std::optional<uid_t> callerUid;
};

// The request body {"selector": …, "arguments": […]}. Throws WireError.
std::string encodeRequest(const XpcCall& call);
// Reads a request body. An unknown selector, arguments of the wrong number or types, a
// body beyond its method's bounds (refused as it is scanned, before its values are built),
// or one that is not one UTF-8 JSON object throws WireError.
XpcCall decodeRequest(std::string_view body);

// The reply body {"reply": […]} of `method`. Throws WireError.
std::string encodeReply(const HelperMethodSignature& method, const WireValues& values);
// A reply body as the pieces it is sent in: text of its own around the lists that were
// already encoded, which it shares rather than copies (a status reply's names are most of
// its bytes, the same call after call).
class WireReplyPieces {
 public:
  // The text of its own that the next bytes are appended to.
  std::string& text() { return own_.back(); }
  void appendShared(std::shared_ptr<const std::string> bytes) {
    shared_.push_back(std::move(bytes));
    own_.emplace_back();
  }
  // In order, as views into this object (valid while it lives and is left as it is).
  std::vector<std::string_view> pieces() const;
  std::size_t size() const;
  std::string joined() const;

 private:
  // own_[i] comes before shared_[i], and the last own piece after them all.
  std::vector<std::string> own_ = std::vector<std::string>(1);
  std::vector<std::shared_ptr<const std::string>> shared_;
};
// The same body as encodeReply, in pieces. Throws WireError.
WireReplyPieces encodeReplyPieces(const HelperMethodSignature& method, const WireValues& values);
// Reads a reply body against `method`'s reply types. Throws WireError.
WireValues decodeReply(const HelperMethodSignature& method, std::string_view body);
// The two ways decodeReply reads. A reply in the very form encodeReply writes is read
// straight into its values, without a parsed document: a status reply lists thousands of
// names, and the parser's document of them costs ten times the reading. Any other text
// (more keys than "reply", a byte-order mark, escaped surrogates, whole numbers beyond 64
// bits, and every malformed text) gives nothing here and goes to the full parser, whose answer is
// the one that counts; on the texts it reads, the direct reader gives exactly the parser's values.
// A list beyond the method's bounds, which the parser refuses as well, the direct reader
// refuses itself (throwing WireError) as soon as it has counted past them.
std::optional<WireValues> readPlainReply(const HelperMethodSignature& method,
                                         std::string_view body);
WireValues decodeReplyByParser(const HelperMethodSignature& method, std::string_view body);
// The same two ways for a request: one in the very form encodeRequest writes is read
// directly, the daemon reading one on every call; any other goes to the parser.
std::optional<XpcCall> readPlainRequest(std::string_view body);
XpcCall decodeRequestByParser(std::string_view body);

// A body with its length prefix. Throws WireError above the cap.
std::string frame(std::string_view body);
// The header of a frame whose body is `bodyBytes` long, to send beside the body. Throws
// WireError above the cap.
std::array<unsigned char, frameHeaderBytes> frameHeader(std::size_t bodyBytes);
// The body length a header announces. Throws WireError above the cap.
std::size_t frameBodyLength(const unsigned char (&header)[frameHeaderBytes]);

}  // namespace zorv::platform
