/*
 * Pins down the Unicode helpers with tables of UTF-8 input and expected output: white space,
 * trimming, letter case, and counting or cutting by visible character. A loop walks each table,
 * with a trace naming the row and EXPECT rather than ASSERT, so one bad row does not hide those
 * after it. The helpers treat ill-formed bytes differently: trimming and cutting keep them as they
 * are, while lower-casing replaces them. Trimming and cutting return views, so their input must
 * outlive the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

using namespace std::string_literals;

// The lists probe the edges of ranges: U+2000 and U+200A are white space, U+200B right after them
// is not. 0x110000 is one past the last code point; it needs the cast because no character literal
// can spell it, and it must simply come back false.
TEST(UnicodeWhitespaceTest, WhiteSpacePropertyOnly) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(Unicode::isWhitespaceOrNewline(c));
  }
  // Invisible but not white space: a name holding these is not trimmed into a valid one.
  for (char32_t c : {U'a', U'\0', U'\u001C', U'\u001F', U'\u007F', U'\u180E', U'\u200B', U'\u2060',
                     U'\uFEFF', U'\U0010FFFF', static_cast<char32_t>(0x110000)}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(Unicode::isWhitespaceOrNewline(c));
  }
}

TEST(UnicodeTrimTest, RemovesWhiteSpaceAndLineBreaksFromBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The literal after \x1F is split because a hex escape takes in every hex digit that follows,
  // and the "a" of "a.com" is one. The NUL row needs the s suffix: a plain literal would be copied
  // only up to its first zero byte and test an empty string.
  const std::vector<Case> cases = {
      {"", ""},
      {" ", ""},
      {" \t\r\n\v\f", ""},
      {"a", "a"},
      {"  a.com  ", "a.com"},
      {"\r\na.com\r\n", "a.com"},
      {"\ta.com\n\n", "a.com"},
      {"\u00A0a.com\u00A0", "a.com"},
      {"\u2028a.com\u2029", "a.com"},
      {"\u3000a.com\u3000", "a.com"},
      {"\u0085a.com\u0085", "a.com"},
      {"\u1680\u2000\u200A\u202F\u205Fa.com", "a.com"},
      {"\u3000 \u00A0\n", ""},
      // Nothing inside is touched.
      {" a b ", "a b"},
      {"\na.com\nb\n", "a.com\nb"},
      {"a\u00A0b", "a\u00A0b"},
      {"a\u3000\r\nb", "a\u3000\r\nb"},
      // Not white space, so not trimmed.
      {"\u200Ba.com\u200B", "\u200Ba.com\u200B"},
      {"\uFEFFa.com", "\uFEFFa.com"},
      {"\x1F"
       "a.com",
       "\x1F"
       "a.com"},
      {"\0a.com\0"s, "\0a.com\0"s},
      {"é ", "é"},
      {" 例え", "例え"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Unicode::trimmingWhitespaceAndNewlines(c.input), c.expected);
  }
}

// Trimming must decode whole sequences, not match single bytes. In "\xC2\xA0\xA0" the front scan
// removes C2 A0 and stops at the stray A0. In " x \xC2\xA0\xA0" the stray byte is last, so the
// back scan stops there at once and the U+00A0 before it stays.
TEST(UnicodeTrimTest, IllFormedBytesAreLeftAsTheyAre) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\xFF", "\xFF"},
      {" \xFF ", "\xFF"},
      {"\xFF a \xFF", "\xFF a \xFF"},
      // A lone lead byte and a cut-off U+2028 are not white space.
      {"\xC2", "\xC2"},
      {" \xE2\x80", "\xE2\x80"},
      {"\xE2\x80 ", "\xE2\x80"},
      // A stray continuation byte after U+00A0 is not part of it.
      {"\xC2\xA0\xA0", "\xA0"},
      {" x \xC2\xA0\xA0", "x \xC2\xA0\xA0"},
      // An overlong space and an encoded surrogate are not spaces.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"\xED\xA0\x80 x", "\xED\xA0\x80 x"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes that are not printable, so the trace stays readable for
    // ill-formed input.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(Unicode::trimmingWhitespaceAndNewlines(c.input), c.expected);
  }
}

// Comparing pointers proves that nothing was copied: two blanks are skipped, so the view starts at
// offset 2 and spans the 5 bytes of "a.com". The text is a named local because the view points
// into it.
TEST(UnicodeTrimTest, ReturnsAViewIntoTheInput) {
  const std::string text = "  a.com\n";
  const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 5u);
}

TEST(UnicodeLowercaseTest, FullLocaleIndependentLowerCasing) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The length may change either way: "İ" grows from 2 bytes to 3, and the Kelvin sign shrinks
  // from 3 to 1. Sigma depends on its neighbours, so text cannot be converted letter by letter.
  // The rows with "\0" check that a zero byte does not end the text, in pure ASCII and next to
  // "É".
  const std::vector<Case> cases = {
      {"", ""},
      {"ABC xyz 019-._:/?", "abc xyz 019-._:/?"},
      {"WWW.Example.COM", "www.example.com"},
      {"ÀÉ", "àé"},
      {"ÀÉ.COM", "àé.com"},
      // Dotted capital I keeps its dot as a combining mark; no Turkish dotless i anywhere.
      {"İ", "i\u0307"},
      {"İNSTAGRAM.COM", "i\u0307nstagram.com"},
      {"IÉ", "ié"},
      {"ΑΒΓ", "αβγ"},
      // Final sigma.
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      // A dot is case-ignorable, so a sigma before ".GR" is not final.
      {"ΟΔΟΣ.GR", "οδοσ.gr"},
      {"ẞ", "ß"},
      {"ДОМЕН.РФ", "домен.рф"},
      // The Kelvin sign lower-cases to plain ASCII.
      {"\u212A", "k"},
      {"例え.テスト", "例え.テスト"},
      {"\U0001F600A", "\U0001F600a"},
      {"A\0B"s, "a\0b"s},
      {"É\0B"s, "é\0b"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Unicode::lowercased(c.input), c.expected);
  }
}

// Only the bad byte is replaced; the letters around it are still lower-cased. A lead byte cut off
// at the end gives one U+FFFD. "B" stands in its own literal because it would otherwise be read as
// part of the hex escape.
TEST(UnicodeLowercaseTest, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(Unicode::lowercased("A\xFF"
                                "B"),
            "a\uFFFDb");
  EXPECT_EQ(Unicode::lowercased("\xC3"), "\uFFFD");
}

// ASCII text skips ICU; the short cut must give what ICU gives for every ASCII character.
TEST(UnicodeLowercaseTest, AsciiShortCutAgreesWithTheFullConversion) {
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    // Count and character are given separately so that c == 0 makes a string of one zero byte, not
    // an empty one.
    const std::string ascii(1, static_cast<char>(c));
    // The trailing "É" sends the same character through ICU.
    EXPECT_EQ(Unicode::lowercased(ascii + "É"), Unicode::lowercased(ascii) + "é");
  }
  const std::string mixed = "HTTPS://WWW.Example-01.COM:8080/Path?Q=Z";
  // Agreement alone would also hold if both paths were wrong in the same way, so the short cut is
  // first held to a literal result.
  EXPECT_EQ(Unicode::lowercased(mixed), "https://www.example-01.com:8080/path?q=z");
  EXPECT_EQ(Unicode::lowercased(mixed + "É"), Unicode::lowercased(mixed) + "é");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(UnicodeCharacterCountTest, CountsWhatAPersonSeesAsOneCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "mac-1", 5},
      {"CR LF is one", "a\r\nb", 3},
      {"combining accent joins its letter", "e\u0301t\u00e9", 3},
      {"flag of two regional indicators", "\U0001F1EB\U0001F1F7", 1},
      {"family emoji with joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"CJK", "\u65e5\u672c", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unicode::characterCount(c.text), c.expected);
  }
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(UnicodePrefixCharactersTest, CutsBetweenWhatAPersonSeesAsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string thumbsUpDarkSkin = "\U0001F44D\U0001F3FF";
  // The count is in characters, the result in bytes: 2 characters of "a\r\nb" are 3 bytes. Four
  // regional indicators pair up from the left, so a count of 1 takes the first two. FF and FE
  // count one each, while the cut-off E2 80 counts as one together.
  const Case cases[] = {
      {"empty", "", 3, ""},
      {"none wanted", "abc", 0, ""},
      {"a prefix", "abc", 2, "ab"},
      {"all there is", "abc", 3, "abc"},
      {"more than there is", "abc", 5, "abc"},
      {"CR LF stays together", "a\r\nb", 2, "a\r\n"},
      {"a combining accent stays with its letter", "e\u0301t\u00e9", 1, "e\u0301"},
      {"a flag stays whole", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1, "\U0001F1EB\U0001F1F7"},
      {"a joined family stays whole", family + "x", 1, family},
      {"a skin tone stays with its emoji", thumbsUpDarkSkin + thumbsUpDarkSkin, 1,
       thumbsUpDarkSkin},
      {"CJK", "\u65e5\u672c\u8a9e", 2, "\u65e5\u672c"},
      {"each bad byte is a character",
       "\xFF\xFE"
       "a",
       2, "\xFF\xFE"},
      {"a cut-off sequence is one character", "a\xE2\x80", 1, "a"},
      {"a cut-off sequence at the end is kept", "a\xE2\x80", 2, "a\xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unicode::prefixCharacters(c.text, c.count), c.expected);
    // Ties the two functions to the same boundaries: a prefix counts as many characters as were
    // asked for, or as many as there are. For "abc" and 5 that is min(5, 3) = 3.
    EXPECT_EQ(Unicode::characterCount(Unicode::prefixCharacters(c.text, c.count)),
              std::min(c.count, Unicode::characterCount(c.text)));
  }
}

TEST(UnicodePrefixCharactersTest, ReturnsAViewIntoTheInput) {
  const std::string text = "\u00e9t\u00e9";
  const std::string_view prefix = Unicode::prefixCharacters(text, 2);
  EXPECT_EQ(prefix.data(), text.data());
  EXPECT_EQ(prefix.size(), 3u);
}

TEST(UnicodeUppercaseTest, UpperCasesFullyAndTakesTheAsciiShortCutAlike) {
  EXPECT_EQ(Unicode::uppercased("abc-09xyz"), "ABC-09XYZ");
  // One letter can become two, as "ß" becomes "SS", so upper-casing cannot map character to
  // character.
  EXPECT_EQ(Unicode::uppercased("straße é"), "STRASSE É");
  EXPECT_EQ(Unicode::uppercased("ﬀ"), "FF");
  // Appending "é" makes the text non-ASCII; the ASCII character before it must come out the same
  // as when it is converted alone.
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const std::string ascii(1, static_cast<char>(c));
    EXPECT_EQ(Unicode::uppercased(ascii + "é"), Unicode::uppercased(ascii) + "É");
  }
}

}  // namespace
}  // namespace zorv
