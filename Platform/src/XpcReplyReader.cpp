#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zorv/platform/XpcWire.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv::platform {
namespace {

// Bytes that end a plain run inside a JSON string: the quote, the backslash and the
// control characters, which must be escaped.
constexpr std::array<bool, 256> stringStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}

constexpr auto stops = stringStops();

// The high bit of each byte of `word` (eight bytes of a string, read little-endian) that
// is a quote, a backslash or below 0x20. Each term marks such bytes; a borrow can mark a
// byte above a marked one too, never below: the lowest mark is exact.
constexpr std::uint64_t stopsIn(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
          ((word - ones * 0x20) & ~word)) &
         highs;
}

// Moves `at` past the plain bytes of a JSON string, to its first stop byte or `end`, and
// ORs every byte passed into `high`. Eight bytes at a time: a name is read at a fraction
// of a step a byte.
const char* skipPlain(const char* at, const char* end, std::uint64_t& high) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      const std::uint64_t stop = stopsIn(word);
      if (stop == 0) {
        high |= word;
        at += sizeof word;
        continue;
      }
      const int plain = std::countr_zero(stop) / 8;
      high |= word & ((std::uint64_t{1} << (8 * plain)) - 1);
      return at + plain;
    }
  }
  while (at != end && !stops[static_cast<unsigned char>(*at)])
    high |= static_cast<unsigned char>(*at++);
  return at;
}

bool anyHighBit(std::uint64_t high) { return (high & 0x8080808080808080) != 0; }

// Reads a reply in exactly the form the daemon writes: one object whose only key is
// "reply", a list of values of the reply's types, strings with no escaped surrogates,
// whole numbers within 64 bits. Whatever falls outside it is given up (nothing is
// returned) rather than judged, so the full parser has the last word on it; what it does
// read, it reads to the same values that parser gives.
class ReplyReader {
 public:
  ReplyReader(std::string_view body, const JsonBounds& bounds)
      : at_(body.data()), end_(body.data() + body.size()), bounds_(bounds) {}

  std::optional<WireValues> read(const std::vector<WireType>& types) {
    if (!take('{') || !word("\"reply\"") || !take(':')) return std::nullopt;
    auto values = readList(types);
    if (!values || !take('}')) return std::nullopt;
    skipSpace();
    if (at_ != end_) return std::nullopt;
    return values;
  }

  // A request as the client writes it: {"arguments":[…],"selector":"…"}. The selector
  // comes last, and it alone tells the arguments' types: it is read first, from the end,
  // where it can only stand as a plain text of a known method's name.
  std::optional<XpcCall> readRequest() {
    constexpr std::string_view key = "\"selector\":\"";
    constexpr std::string_view close = "\"}";
    const std::string_view body(at_, static_cast<std::size_t>(end_ - at_));
    if (!body.ends_with(close)) return std::nullopt;
    const std::size_t start = body.rfind(key);
    if (start == std::string_view::npos || start == 0 || body[start - 1] != ',' ||
        start + key.size() + close.size() > body.size())
      return std::nullopt;
    const std::string_view selector =
        body.substr(start + key.size(), body.size() - close.size() - start - key.size());
    // A name of letters and colons alone: no quote, no escape, nothing to unescape.
    for (const char c : selector)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':')) return std::nullopt;
    const HelperMethodSignature* method = HelperProtocol::method(selector);
    if (!method) return std::nullopt;
    bounds_ = requestBounds(*method);
    end_ = at_ + start - 1;  // the arguments end at the comma before the selector
    if (!take('{') || !word("\"arguments\"") || !take(':')) return std::nullopt;
    auto values = readList(method->arguments);
    if (!values || at_ != end_) return std::nullopt;
    return XpcCall{method, std::move(*values)};
  }

 private:
  std::optional<WireValues> readList(const std::vector<WireType>& types) {
    if (!take('[')) return std::nullopt;
    WireValues values;
    values.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0 && !take(',')) return std::nullopt;
      auto value = readValue(types[i]);
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    if (!take(']')) return std::nullopt;
    return values;
  }

  void skipSpace() { at_ = skipSpace(at_, end_); }
  static const char* skipSpace(const char* at, const char* end) {
    while (at != end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) ++at;
    return at;
  }
  bool take(char c) {
    skipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view text) {
    skipSpace();
    if (static_cast<std::size_t>(end_ - at_) < text.size() ||
        std::string_view(at_, text.size()) != text)
      return false;
    at_ += text.size();
    return true;
  }

  std::optional<WireValue> readValue(WireType type) {
    const bool optional = type == WireType::optionalText || type == WireType::optionalBuffer;
    if (optional && word("null")) return WireValue(nullptr);
    switch (type) {
      case WireType::flag:
        if (word("true")) return WireValue(true);
        if (word("false")) return WireValue(false);
        return std::nullopt;
      case WireType::integer:
        if (const auto number = readNumber(); number && number->whole)
          return WireValue(number->integer);
        return std::nullopt;
      case WireType::real:
        if (const auto number = readNumber())
          return WireValue(number->whole ? static_cast<double>(number->integer) : number->real);
        return std::nullopt;
      case WireType::text:
      case WireType::optionalText:
        if (auto text = readString()) return WireValue(std::move(*text));
        return std::nullopt;
      case WireType::buffer:
      case WireType::optionalBuffer:
        if (auto text = readString())
          if (auto bytes = Base64::decode(*text)) return WireValue(WireBytes{std::move(*bytes)});
        return std::nullopt;
      case WireType::textList:
        return readTexts();
    }
    return std::nullopt;
  }

  std::optional<WireValue> readTexts() {
    if (!take('[')) return std::nullopt;
    WireTexts texts;
    skipSpace();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return WireValue(std::move(texts));
    }
    // What is left of the body bounds the texts' bytes: one allocation holds them all,
    // and the texts are written into it as they are scanned. A host name and its quotes
    // and comma take a few dozen bytes, which is what the count is guessed from.
    const auto left = static_cast<std::size_t>(end_ - at_);
    WireTexts::Writer writer(texts, left, left / 32);
    std::string& bytes = writer.bytes();
    bytes.resize(left);
    char* const base = bytes.data();
    char* out = base;
    // On locals: a store through a char pointer could change any member as far as the
    // compiler knows, which would reload the reader's position after every block.
    const char* at = at_;
    for (std::size_t count = 1;; ++count) {
      // Counted before the text is read, so that a list of millions of empty texts costs
      // no more than the bound's worth of them.
      if (count > bounds_.items)
        beyond("more than " + std::to_string(bounds_.items) + " members in one array or object");
      out = readStringAt(at, out);
      if (!out) return std::nullopt;
      writer.endTextAt(static_cast<std::size_t>(out - base));
      at = skipSpace(at, end_);
      if (at == end_ || *at != ',') break;
      ++at;
    }
    at_ = at;
    if (!take(']')) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(out - base));
    return WireValue(std::move(texts));
  }

  // Reads one text of a list from `at` to `out`, which has room for the rest of the body
  // from the list's start; the end of what it wrote, or null to give up. No text is longer
  // than its form in the body, so the bytes written never pass the bytes read since the
  // list began.
  char* readStringAt(const char*& at, char* out) const {
    const char* const end = end_;
    at = skipSpace(at, end);
    if (at == end || *at != '"') return nullptr;
    const char* start = ++at;
    std::uint64_t high = 0;
    for (;;) {
      copyPlain(at, end, out, high);
      if (at == end) return nullptr;
      if (*at == '"') break;
      if (*at != '\\') return nullptr;  // a raw control character
      char decoded[maxEscapedBytes];
      const std::size_t n = unescape(at, decoded);
      if (n == 0) return nullptr;
      std::memcpy(out, decoded, n);
      out += n;
    }
    checkTextBytes(start, at);
    // Escapes are ASCII, so the raw text is well-formed exactly when every plain run is.
    if (anyHighBit(high) &&
        !Unicode::isWellFormed(std::string_view(start, static_cast<std::size_t>(at - start))))
      return nullptr;
    ++at;
    return out;
  }

  // What the parser's bounds refuse, refused here too, in the parser's words.
  [[noreturn]] static void beyond(const std::string& why) { throw WireError("JSON " + why); }
  // A text from `start` to its closing quote at `end`, as written.
  void checkTextBytes(const char* start, const char* end) const {
    if (static_cast<std::size_t>(end - start) > bounds_.textBytes)
      beyond("a text longer than " + std::to_string(bounds_.textBytes) + " bytes");
  }

  struct Number {
    // An integer literal (no fraction, no exponent), held in `integer`; else `real`.
    bool whole = false;
    std::int64_t integer = 0;
    double real = 0;
  };

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar. A whole number beyond 64 bits, or a real beyond the range of a
  // double (either way), is given up.
  std::optional<Number> readNumber() {
    skipSpace();
    const char* start = at_;
    const char* p = at_;
    if (p != end_ && *p == '-') ++p;
    if (p == end_ || !digit(*p)) return std::nullopt;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && digit(*p)) ++p;
    }
    bool whole = true;
    if (p != end_ && *p == '.') {
      whole = false;
      ++p;
      if (p == end_ || !digit(*p)) return std::nullopt;
      while (p != end_ && digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      whole = false;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !digit(*p)) return std::nullopt;
      while (p != end_ && digit(*p)) ++p;
    }
    Number number;
    number.whole = whole;
    if (whole) {
      // "-0" is the integer 0, as the parser reads it, not the real -0.
      const auto [end, error] = std::from_chars(start, p, number.integer);
      if (error != std::errc() || end != p) return std::nullopt;
    } else {
      const auto [end, error] = std::from_chars(start, p, number.real);
      if (error != std::errc() || end != p || !std::isfinite(number.real)) return std::nullopt;
    }
    at_ = p;
    return number;
  }

  std::optional<std::string> readString() {
    std::string text;
    if (!readStringInto(text)) return std::nullopt;
    return text;
  }

  // Appends a string's text to `out`; false to give up.
  bool readStringInto(std::string& out) {
    if (!take('"')) return false;
    const char* start = at_;
    const char* run = at_;
    std::uint64_t high = 0;
    for (;;) {
      at_ = skipPlain(at_, end_, high);
      if (at_ == end_) return false;
      if (*at_ == '"') break;
      if (*at_ != '\\') return false;  // a raw control character
      out.append(run, static_cast<std::size_t>(at_ - run));
      char decoded[maxEscapedBytes];
      const std::size_t n = unescape(at_, decoded);
      if (n == 0) return false;
      out.append(decoded, n);
      run = at_;
    }
    out.append(run, static_cast<std::size_t>(at_ - run));
    checkTextBytes(start, at_);
    // Escapes are ASCII, so the raw text is well-formed exactly when every plain run is.
    if (anyHighBit(high) &&
        !Unicode::isWellFormed(std::string_view(start, static_cast<std::size_t>(at_ - start))))
      return false;
    ++at_;
    return true;
  }

  // Copies the plain bytes of a text from `at` to `out`, moving both to the text's next
  // stop byte or `end`, and ORs the bytes copied into `high`. Sixteen or eight bytes at a
  // time, each block stored whole before its stop is known: `out` has room for every byte
  // left in the body, and never runs ahead of `at`.
  static void copyPlain(const char*& at, const char* end, char*& out, std::uint64_t& high) {
    if (copyPlainBlocks(at, end, out, high)) return;
    while (at != end && !stops[static_cast<unsigned char>(*at)]) {
      high |= static_cast<unsigned char>(*at);
      *out++ = *at++;
    }
  }

  // The blocks of copyPlain: true at a stop byte, false with fewer than eight bytes left.
  static bool copyPlainBlocks(const char*& at, const char* end, char*& out, std::uint64_t& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - at >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
      // A byte is a control character when the larger of it and 0x1F is 0x1F.
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(block, lastControl), lastControl));
      const auto stopMask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      const auto highMask = static_cast<unsigned>(_mm_movemask_epi8(block));
      const int plain = stopMask == 0 ? 16 : std::countr_zero(stopMask);
      if ((highMask & ((1u << plain) - 1)) != 0) high |= 0x80;
      at += plain;
      out += plain;
      if (stopMask != 0) return true;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        std::memcpy(out, &word, sizeof word);
        const std::uint64_t stop = stopsIn(word);
        const int plain = stop == 0 ? 8 : std::countr_zero(stop) / 8;
        high |= plain == 8 ? word : word & ((std::uint64_t{1} << (8 * plain)) - 1);
        at += plain;
        out += plain;
        if (stop != 0) return true;
      }
    }
    return false;
  }

  // The most bytes one escape stands for: a character of the Basic Multilingual Plane,
  // surrogates being left to the full parser.
  static constexpr std::size_t maxEscapedBytes = 3;

  // At a backslash: writes the character it stands for to `decoded` and moves past it;
  // how many bytes it wrote, never more than it read, or 0 to give up.
  std::size_t unescape(const char*& at, char (&decoded)[maxEscapedBytes]) const {
    if (end_ - at < 2) return 0;
    const char c = at[1];
    at += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded[0] = c;
        return 1;
      case 'b':
        decoded[0] = '\b';
        return 1;
      case 'f':
        decoded[0] = '\f';
        return 1;
      case 'n':
        decoded[0] = '\n';
        return 1;
      case 'r':
        decoded[0] = '\r';
        return 1;
      case 't':
        decoded[0] = '\t';
        return 1;
      case 'u':
        break;
      default:
        return 0;
    }
    if (end_ - at < 4) return 0;
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *at++;
      const int v = digit(h)               ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (v < 0) return 0;
      code = code << 4 | static_cast<char32_t>(v);
    }
    // Surrogates, paired or not, are left to the full parser.
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return utf8Of(code, decoded);
  }

  // A code point of the Basic Multilingual Plane, not a surrogate, as UTF-8.
  static std::size_t utf8Of(char32_t code, char (&out)[maxEscapedBytes]) {
    const auto byte = [](char32_t bits) {
      return static_cast<char>(static_cast<unsigned char>(bits));
    };
    if (code < 0x80) {
      out[0] = byte(code);
      return 1;
    }
    if (code < 0x800) {
      out[0] = byte(0xC0 | code >> 6);
      out[1] = byte(0x80 | (code & 0x3F));
      return 2;
    }
    out[0] = byte(0xE0 | code >> 12);
    out[1] = byte(0x80 | (code >> 6 & 0x3F));
    out[2] = byte(0x80 | (code & 0x3F));
    return 3;
  }

  const char* at_;
  // Not const: a request's arguments end before its selector.
  const char* end_;
  // A request's are its method's, known once its selector is read.
  JsonBounds bounds_;
};

}  // namespace

std::optional<WireValues> readPlainReply(const HelperMethodSignature& method,
                                         std::string_view body) {
  return ReplyReader(body, replyBounds(method)).read(method.reply);
}

std::optional<XpcCall> readPlainRequest(std::string_view body) {
  return ReplyReader(body, JsonBounds{}).readRequest();
}

}  // namespace zorv::platform
