#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// Moves `at` past the plain bytes of a JSON string, to its first stop byte or `end`, and
// ORs every byte passed into `high`. Eight bytes at a time: a name is read at a fraction
// of a step a byte.
const char* skipPlain(const char* at, const char* end, std::uint64_t& high) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      // Each term marks the bytes that are a quote, a backslash or below 0x20. A borrow
      // can mark a byte above a marked one too, never below: the lowest mark is exact.
      const std::uint64_t quote = word ^ (ones * '"');
      const std::uint64_t backslash = word ^ (ones * '\\');
      const std::uint64_t stop = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                  ((word - ones * 0x20) & ~word)) &
                                 highs;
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
  explicit ReplyReader(std::string_view body) : at_(body.data()), end_(body.data() + body.size()) {}

  std::optional<WireValues> read(const std::vector<WireType>& types) {
    if (!take('{') || !word("\"reply\"") || !take(':') || !take('[')) return std::nullopt;
    WireValues values;
    values.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0 && !take(',')) return std::nullopt;
      auto value = readValue(types[i]);
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    if (!take(']') || !take('}')) return std::nullopt;
    skipSpace();
    if (at_ != end_) return std::nullopt;
    return values;
  }

 private:
  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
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
    // What is left of the body bounds the texts' bytes: one allocation holds them all.
    WireTexts::Writer writer(texts, static_cast<std::size_t>(end_ - at_));
    do {
      if (!readStringInto(writer.bytes())) return std::nullopt;
      writer.endText();
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return WireValue(std::move(texts));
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
      if (!unescape(out)) return false;
      run = at_;
    }
    out.append(run, static_cast<std::size_t>(at_ - run));
    // Escapes are ASCII, so the raw text is well-formed exactly when every plain run is.
    if (anyHighBit(high) &&
        !Unicode::isWellFormed(std::string_view(start, static_cast<std::size_t>(at_ - start))))
      return false;
    ++at_;
    return true;
  }

  // At a backslash: appends the character it stands for and moves past it.
  bool unescape(std::string& text) {
    if (end_ - at_ < 2) return false;
    const char c = at_[1];
    at_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        text += c;
        return true;
      case 'b':
        text += '\b';
        return true;
      case 'f':
        text += '\f';
        return true;
      case 'n':
        text += '\n';
        return true;
      case 'r':
        text += '\r';
        return true;
      case 't':
        text += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - at_ < 4) return false;
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *at_++;
      const int v = digit(h)               ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (v < 0) return false;
      code = code << 4 | static_cast<char32_t>(v);
    }
    // Surrogates, paired or not, are left to the full parser.
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    Unicode::appendUtf8(text, code);
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<WireValues> readPlainReply(const HelperMethodSignature& method,
                                         std::string_view body) {
  return ReplyReader(body).read(method.reply);
}

}  // namespace zorv::platform
