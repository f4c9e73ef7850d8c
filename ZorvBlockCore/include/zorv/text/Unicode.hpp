#pragma once

#include <string>
#include <string_view>

namespace zorv {

// The Unicode text operations the records rely on, on UTF-8 text.
struct Unicode {
  // Whether a code point is white space or a line break (the White_Space property:
  // spaces, tabs, U+000A...U+000D, U+0085, U+2028, U+2029, no-break and ideographic spaces).
  static bool isWhitespaceOrNewline(char32_t codePoint);

  // Removes white space and line breaks from both ends. Bytes that are not valid UTF-8
  // are kept as they are.
  static std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

  // Full Unicode lower-casing, independent of the locale ("İ" becomes "i̇", not "i").
  // Ill-formed UTF-8 comes out with U+FFFD in place of the bad bytes.
  static std::string lowercased(std::string_view text);
  // Full Unicode upper-casing, independent of the locale ("ß" becomes "SS"), with the
  // same handling of ill-formed UTF-8.
  static std::string uppercased(std::string_view text);

  // Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
  // U+10FFFF).
  static bool isWellFormed(std::string_view text);

  // Appends a code point, which must be a Unicode scalar value, as UTF-8.
  static void appendUtf8(std::string& text, char32_t codePoint);

  // The number of user-perceived characters (extended grapheme clusters): "e\u0301" and
  // a flag of two regional indicators count as one each.
  static std::size_t characterCount(std::string_view text);

  // The first `count` user-perceived characters of text, as characterCount counts them,
  // as a view into it; the whole text when it holds no more. A cut never falls inside a
  // character: an accent stays with its letter, a flag or a joined emoji stays whole.
  // Each ill-formed UTF-8 sequence counts as one character.
  static std::string_view prefixCharacters(std::string_view text, std::size_t count);
};

}  // namespace zorv
