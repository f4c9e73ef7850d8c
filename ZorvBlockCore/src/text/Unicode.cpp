#include "zorv/text/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace zorv {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool fitsInt32(std::string_view text) {
  return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// A character break iterator reading the UTF-8 text in place, so its boundaries are byte
// offsets into it; null when ICU cannot make one (its data missing) or the text is too
// long for its offsets. The text must outlive the iterator.
std::unique_ptr<icu::BreakIterator> characterBoundaries(std::string_view text) {
  if (!fitsInt32(text)) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::LocalUTextPointer utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  if (U_FAILURE(status) || !characters) return nullptr;
  // The iterator keeps a clone of the UText, not the UText itself.
  characters->setText(utf8.getAlias(), status);
  if (U_FAILURE(status)) return nullptr;
  return characters;
}

// The stand-in when no break iterator can be had, one character per code point: the byte
// offset after at most `count` of them (ill-formed sequences stepped over as ICU steps
// over them), and how many there were.
struct CodePointWalk {
  std::size_t end = 0;
  std::size_t passed = 0;
};

CodePointWalk walkCodePoints(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  CodePointWalk walk;
  for (; walk.passed < count && walk.end < text.size(); ++walk.passed) {
    std::int32_t step = 0;
    const auto rest = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - walk.end, 4));
    U8_FWD_1(bytes + walk.end, step, rest);
    walk.end += static_cast<std::size_t>(step);
  }
  return walk;
}

}  // namespace

bool Unicode::isWhitespaceOrNewline(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool Unicode::isWellFormed(std::string_view text) {
  if (!fitsInt32(text)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void Unicode::appendUtf8(std::string& text, char32_t codePoint) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(codePoint));
  text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string_view Unicode::trimmingWhitespaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

// Both casings: ASCII maps to ASCII under every Unicode rule, so it skips the conversion.
std::string cased(std::string_view text, bool upper) {
  if (isAscii(text)) {
    std::string result(text);
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    for (char& c : result)
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    return result;
  }
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper)
    unicode.toUpper(icu::Locale::getRoot());
  else
    unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

}  // namespace

std::string Unicode::lowercased(std::string_view text) { return cased(text, false); }

std::string Unicode::uppercased(std::string_view text) { return cased(text, true); }

std::size_t Unicode::characterCount(std::string_view text) {
  if (isAscii(text)) {
    // Only CR LF joins two ASCII code points into one character.
    std::size_t count = text.size();
    for (std::size_t i = 1; i < text.size(); ++i)
      if (text[i - 1] == '\r' && text[i] == '\n') --count;
    return count;
  }
  const auto characters = characterBoundaries(text);
  if (!characters) return walkCodePoints(text, text.size()).passed;
  std::size_t count = 0;
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string_view Unicode::prefixCharacters(std::string_view text, std::size_t count) {
  const auto characters = characterBoundaries(text);
  if (!characters) return text.substr(0, walkCodePoints(text, count).end);
  const auto steps = static_cast<std::int32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
  characters->first();
  const std::int32_t end = steps == 0 ? 0 : characters->next(steps);
  if (end == icu::BreakIterator::DONE) return text;
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace zorv
