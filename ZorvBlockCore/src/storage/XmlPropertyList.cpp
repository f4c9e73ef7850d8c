// The XML form: a prolog, a DOCTYPE and comments around one <plist> element (or a bare
// value), values as <dict>, <array>, <string>, <key>, <integer>, <real>, <date>, <data>,
// <true/> and <false/>. Only what property lists use of XML is read: the five named
// entities and character references, CDATA sections, comments and processing
// instructions; attributes are skipped.
#include <unicode/utf8.h>

#include <charconv>
#include <limits>

#include "PropertyListFormats.hpp"
#include "zorv/record/Iso8601.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv::propertylist {
namespace {

[[noreturn]] void fail(const char* why) { throw PropertyListError(why); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

struct Tag {
  std::string_view name;
  bool empty = false;
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  PropertyList document() {
    skipMarkup();
    Tag tag = openTag();
    const bool wrapped = tag.name == "plist";
    if (wrapped) {
      if (tag.empty) fail("empty <plist> element");
      skipMarkup();
      tag = openTag();
    }
    PropertyList result = value(tag, 0);
    skipMarkup();
    if (wrapped) closeTag("plist"), skipMarkup();
    if (pos_ != text_.size()) fail("text after the property list");
    return result;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_ = maximumValues;

  void count() {
    if (budget_ == 0) fail("property list holds too many values");
    --budget_;
  }

  bool at(std::string_view what) const { return text_.substr(pos_).starts_with(what); }

  // Moves past `end`, which must come before the text runs out.
  void skipPast(std::string_view end) {
    const std::size_t found = text_.find(end, pos_);
    if (found == std::string_view::npos) fail("unterminated XML markup");
    pos_ = found + end.size();
  }

  // White space, comments, processing instructions and a DOCTYPE: what may stand
  // between elements.
  void skipMarkup() {
    for (;;) {
      while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
      if (at("<!--")) {
        skipPast("-->");
      } else if (at("<?")) {
        skipPast("?>");
      } else if (at("<!DOCTYPE")) {
        skipDoctype();
      } else {
        return;
      }
    }
  }

  // Moves past the next '>' that no quoted text holds, nor, in a DOCTYPE, its bracketed
  // internal subset; false when the text ends first.
  bool skipPastTagEnd(bool internalSubset) {
    int brackets = 0;
    for (char quote = 0; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (internalSubset && (c == '[' || c == ']')) {
        brackets += c == '[' ? 1 : -1;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  void skipDoctype() {
    if (!skipPastTagEnd(/*internalSubset=*/true)) fail("unterminated DOCTYPE");
  }

  static bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  }

  std::string_view name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isNameCharacter(text_[pos_])) ++pos_;
    if (pos_ == start) fail("XML element without a name");
    return text_.substr(start, pos_ - start);
  }

  Tag openTag() {
    if (!at("<") || at("</")) fail("expected an XML element");
    ++pos_;
    Tag tag{name()};
    // Attributes: anything up to the tag's end, with quoted values that may hold '>'.
    if (!skipPastTagEnd(/*internalSubset=*/false)) fail("unterminated XML element");
    tag.empty = text_[pos_ - 2] == '/';
    return tag;
  }

  void closeTag(std::string_view expected) {
    if (!at("</")) fail("expected a closing XML tag");
    pos_ += 2;
    if (name() != expected) fail("XML closing tag does not match its element");
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    if (!at(">")) fail("unterminated XML closing tag");
    ++pos_;
  }

  PropertyList value(const Tag& tag, int depth) {
    if (depth > maximumDepth) fail("property list nested too deeply");
    count();
    if (tag.name == "dict") return dictionary(tag, depth);
    if (tag.name == "array") return array(tag, depth);
    if (tag.name == "true" || tag.name == "false") return boolean(tag);
    const std::string content = tag.empty ? std::string() : textUntilClose(tag.name);
    if (tag.name == "string") return PropertyList(content);
    if (tag.name == "integer") return PropertyList(integer(trimmed(content)));
    if (tag.name == "real") return PropertyList(real(trimmed(content)));
    if (tag.name == "date") return PropertyList(date(trimmed(content)));
    if (tag.name == "data") return PropertyList(base64(content));
    fail("unsupported property-list element");
  }

  PropertyList boolean(const Tag& tag) {
    if (!tag.empty) skipMarkup(), closeTag(tag.name);
    return PropertyList(tag.name == "true");
  }

  // Moves to the next element of a container; false at the container's closing tag.
  bool nextItem(std::string_view container) {
    skipMarkup();
    if (!at("</")) return true;
    closeTag(container);
    return false;
  }

  PropertyList array(const Tag& tag, int depth) {
    PropertyList::Array items;
    while (!tag.empty && nextItem("array")) items.push_back(value(openTag(), depth + 1));
    return PropertyList(std::move(items));
  }

  PropertyList dictionary(const Tag& tag, int depth) {
    PropertyList::Dictionary entries;
    while (!tag.empty && nextItem("dict")) {
      const Tag key = openTag();
      if (key.name != "key") fail("dictionary entry without a <key>");
      count();
      std::string name = key.empty ? std::string() : textUntilClose("key");
      skipMarkup();
      entries.insert_or_assign(std::move(name), value(openTag(), depth + 1));
    }
    return PropertyList(std::move(entries));
  }

  // The character data of an element up to its closing tag, with entities, character
  // references and CDATA sections resolved and comments left out.
  std::string textUntilClose(std::string_view element) {
    std::string text;
    while (pos_ < text_.size() && !at("</")) {
      if (at("<!--")) {
        skipPast("-->");
      } else if (at("<![CDATA[")) {
        const std::size_t start = pos_ + 9;
        skipPast("]]>");
        text.append(text_.substr(start, pos_ - 3 - start));
      } else if (text_[pos_] == '<') {
        fail("unexpected XML element inside text");
      } else if (text_[pos_] == '&') {
        entity(text);
      } else {
        text.push_back(text_[pos_++]);
      }
    }
    closeTag(element);
    if (!Unicode::isWellFormed(text)) fail("text is not UTF-8");
    return text;
  }

  void entity(std::string& text) {
    // The longest reference, "&#x10FFFF;", is ten characters; looking no further keeps a
    // text of many bare '&' from being scanned again for each one.
    const std::size_t window = text_.substr(pos_, 12).find(';');
    if (window == std::string_view::npos) fail("unterminated XML entity");
    const std::size_t end = pos_ + window;
    const std::string_view name = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    static constexpr std::pair<std::string_view, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entityName, character] : named)
      if (name == entityName) return text.push_back(character);
    if (!name.starts_with('#')) fail("unknown XML entity");
    Unicode::appendUtf8(text, characterReference(name.substr(1)));
  }

  static std::uint32_t characterReference(std::string_view digits) {
    const bool hex = digits.starts_with('x');
    if (hex) digits.remove_prefix(1);
    std::uint32_t code = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        code == 0 || code > 0x10FFFF || U_IS_SURROGATE(code))
      fail("invalid XML character reference");
    return code;
  }

  static std::int64_t integer(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    if (hex) text.remove_prefix(2);
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, hex ? 16 : 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      fail("not an integer");
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > largest + (negative ? 1 : 0)) fail("integer out of range");
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
  }

  static double real(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large or too small for a double still reads, as infinity or zero.
    if (text.empty() || end != text.data() + text.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range))
      fail("not a real number");
    return error == std::errc() ? value : std::strtod(std::string(text).c_str(), nullptr);
  }

  // Whole seconds in UTC: "YYYY-MM-DDTHH:MM:SSZ".
  static Date date(std::string_view text) {
    const auto date =
        text.size() == 20 && text.back() == 'Z' ? Iso8601::parseWholeSeconds(text) : std::nullopt;
    if (!date) fail("not a property-list date");
    return *date;
  }

  static int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }

  // Base64 with white space anywhere and padding at the end.
  static PropertyList::Data base64(std::string_view text) {
    PropertyList::Data bytes;
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
      if (isSpace(text[i])) continue;
      const int digit = base64Digit(text[i]);
      if (digit < 0) fail("data is not base64");
      bits = bits << 6 | static_cast<std::uint32_t>(digit);
      held += 6;
      if (held >= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> (held -= 8)));
    }
    for (; i < text.size(); ++i)
      if (text[i] != '=' && !isSpace(text[i])) fail("data is not base64");
    return bytes;
  }
};

}  // namespace

PropertyList readXml(std::string_view bytes) { return XmlReader(bytes).document(); }

}  // namespace zorv::propertylist
