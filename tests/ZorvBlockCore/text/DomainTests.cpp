#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/text/Domain.hpp"

namespace zorv {
namespace {

using Names = std::vector<std::string>;

struct NormalizeCase {
  const char* name;
  std::string input;
  Names expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class DomainNormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(DomainNormalizeTest, YieldsTheHostAndItsCounterpart) {
  EXPECT_EQ(Domain::normalize(GetParam().input), GetParam().expected)
      << ::testing::PrintToString(GetParam().input);
}

const Names example = {"example.com", "www.example.com"};
const Names wwwExample = {"www.example.com", "example.com"};

INSTANTIATE_TEST_SUITE_P(
    DomainHosts, DomainNormalizeTest,
    ::testing::Values(
        NormalizeCase{"Bare", "example.com", example},
        NormalizeCase{"UpperCase", "EXAMPLE.Com", example},
        NormalizeCase{"EverythingAtOnce", "  HTTPS://Example.COM:8080/Path/To?Q=1&R=2  ", example},
        NormalizeCase{"Http", "http://example.com", example},
        NormalizeCase{"OtherScheme",
                      "ftp://files.example.com",
                      {"files.example.com", "www.files.example.com"}},
        NormalizeCase{"SchemeMarkerOnly", "://example.com", example},
        NormalizeCase{"SlashAfterHost", "example.com/", example},
        NormalizeCase{"Path", "example.com/a/b.html", example},
        NormalizeCase{"Query", "example.com?x=1", example},
        NormalizeCase{"QueryWithColon", "example.com?at=10:30", example},
        NormalizeCase{"Port", "example.com:443", example},
        NormalizeCase{"EmptyPort", "example.com:", example},
        NormalizeCase{"PortThenQuery", "example.com:8080?x", example},
        NormalizeCase{"TrailingDot", "example.com.", example},
        NormalizeCase{"LeadingDot", ".example.com", example},
        NormalizeCase{"ManyDots", "...example.com...", example},
        NormalizeCase{"TrailingDotBeforePort", "https://example.com.:443/", example},
        NormalizeCase{"SurroundingSpaces", "   example.com ", example},
        NormalizeCase{"SurroundingLineBreaks", "\r\n\texample.com\r\n", example},
        NormalizeCase{"TrailingNewlineIsTrimmed", "example.com\n", example},
        NormalizeCase{"NonAsciiSpaces", "\u00A0\u3000example.com\u2028\u0085", example},
        NormalizeCase{"NewlineAfterPathIsCutAway", "example.com/\nx", example},
        NormalizeCase{"Www", "www.example.com", wwwExample},
        NormalizeCase{"WwwUpperCase", "WWW.EXAMPLE.COM", wwwExample},
        NormalizeCase{"WwwWithScheme", "https://www.example.com/", wwwExample},
        NormalizeCase{"WwwTrailingDot", "www.example.com.", wwwExample},
        NormalizeCase{
            "WwwWithoutDotIsALabel", "wwwexample.com", {"wwwexample.com", "www.wwwexample.com"}},
        NormalizeCase{"WwwTwoLabelSuffix", "www.co.uk", {"www.co.uk", "co.uk"}},
        NormalizeCase{
            "WwwSecondLevel", "www2.example.com", {"www2.example.com", "www.www2.example.com"}},
        // Blocking matches suffixes: a bare "com" would block every site under it.
        NormalizeCase{"WwwSingleLabelHasNoCounterpart", "www.com", {"www.com"}},
        NormalizeCase{"WwwSingleLabelUpperCase", "HTTPS://WWW.COM/", {"www.com"}},
        NormalizeCase{"WwwSingleLabelTrailingDot", "www.com.", {"www.com"}},
        NormalizeCase{"WwwWww", "www.www.com", {"www.www.com", "www.com"}},
        NormalizeCase{"SchemeInQueryDecidesTheHost",
                      "example.com?next=https://other.org/x",
                      {"other.org", "www.other.org"}},
        NormalizeCase{"SchemeInPathDecidesTheHost",
                      "example.com/go/http://other.org",
                      {"other.org", "www.other.org"}},
        NormalizeCase{"FirstSchemeWins", "https://example.com/?next=https://other.org", example},
        NormalizeCase{
            "HyphensAndDigits", "my-site2.co.uk", {"my-site2.co.uk", "www.my-site2.co.uk"}},
        NormalizeCase{"DigitsOnly", "127.0.0.1", {"127.0.0.1", "www.127.0.0.1"}},
        NormalizeCase{"EdgeHyphens", "-a-.com", {"-a-.com", "www.-a-.com"}},
        NormalizeCase{"Punycode",
                      "xn--bcher-kva.example",
                      {"xn--bcher-kva.example", "www.xn--bcher-kva.example"}},
        NormalizeCase{"ShortLabels", "a.b", {"a.b", "www.a.b"}},
        // The Kelvin sign lower-cases to an ASCII "k".
        NormalizeCase{"NonAsciiThatLowercasesToAscii", "\u212Aa.com", {"ka.com", "www.ka.com"}}),
    CaseNames::byName);

INSTANTIATE_TEST_SUITE_P(
    DomainNotHosts, DomainNormalizeTest,
    ::testing::Values(NormalizeCase{"Empty", "", {}},
                      NormalizeCase{"OnlySpaces", " \t\r\n\u00A0", {}},
                      NormalizeCase{"SingleLabel", "localhost", {}},
                      NormalizeCase{"SingleLabelWithScheme", "https://localhost:8080/", {}},
                      NormalizeCase{"WwwAlone", "www.", {}}, NormalizeCase{"OnlyDots", "...", {}},
                      NormalizeCase{"OnlyScheme", "https://", {}},
                      NormalizeCase{"OnlyPath", "/path/example.com", {}},
                      NormalizeCase{"InnerSpace", "exa mple.com", {}},
                      NormalizeCase{"SpaceBeforeDot", "example .com", {}},
                      NormalizeCase{"InnerTab", "example.\tcom", {}},
                      NormalizeCase{"TwoDots", "example..com", {}},
                      NormalizeCase{"Underscore", "a_b.com", {}},
                      NormalizeCase{"UserInfo", "user@example.com", {}},
                      NormalizeCase{"AccentedLetter", "exämple.com", {}},
                      NormalizeCase{"AccentedUpperCase", "ÉXAMPLE.COM", {}},
                      NormalizeCase{"DottedCapitalI", "İnstagram.com", {}},
                      NormalizeCase{"Cyrillic", "пример.рф", {}},
                      NormalizeCase{"ZeroWidthSpace", "\u200Bexample.com", {}},
                      NormalizeCase{"FullWidthDot", "example\u3002com", {}},
                      // Line breaks that trimming leaves inside must never reach the hosts file.
                      NormalizeCase{"InnerNewline", "example.com\nevil.org", {}},
                      NormalizeCase{"InnerCrLf", "example.com\r\nevil.org", {}},
                      NormalizeCase{"NewlineBeforePort", "example.com\n:80", {}},
                      NormalizeCase{"NewlineBeforePath", "example.com\n/x", {}},
                      NormalizeCase{"CrLfBeforePath", "example.com\r\n/x", {}},
                      NormalizeCase{"NewlineBeforeQuery", "example.com\n?x", {}},
                      NormalizeCase{"LineSeparatorBeforePath", "example.com\u2028/x", {}},
                      NormalizeCase{"NextLineBeforePort", "example.com\u0085:1", {}},
                      NormalizeCase{"LeadingNewlineAfterScheme", "https://\nexample.com", {}},
                      NormalizeCase{"IllFormedUtf8", "exa\xFFmple.com", {}}),
    CaseNames::byName);

TEST(DomainValidHostNameTest, MatchesTheWholeText) {
  for (const char* text : {"a.com", "a.b.c", "a-b.c-d", "1.2", "www.com", "xn--p1ai.xn--p1ai"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Domain::isValidHostName(text));
  }
  for (const char* text :
       {"a.com\n", "a.com\r\n", "a.com\r", "\na.com", "a.com\u2028", "a.com\u0085", "a.com ",
        " a.com", "a.com/x", "a.com:80", "A.com", "a", "a.", ".a.com", "a..com", "", "a.com."}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_FALSE(Domain::isValidHostName(text));
  }
}

// The check is written out by hand; ICU's pattern engine, over the text as code points,
// is what it must agree with, on every short text over letters, digits, dots, hyphens and
// the characters around them that must not pass.
TEST(DomainValidHostNameTest, AgreesWithThePatternOnEveryShortText) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  const std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString(u"^[a-z0-9-]+(\\.[a-z0-9-]+)+$"), 0, parseError, status));
  ASSERT_TRUE(U_SUCCESS(status));
  const auto patternMatches = [&](const std::string& text) {
    const auto input = icu::UnicodeString::fromUTF8(text);
    UErrorCode matchStatus = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, matchStatus));
    return matcher->matches(matchStatus) && U_SUCCESS(matchStatus);
  };
  const std::vector<std::string> pieces = {"a", "z", "0",  "9", "-",      ".",   "A",
                                           "_", "/", "\n", " ", "\u00e9", "\xff"};
  std::vector<std::string> texts = {""};
  for (std::size_t start = 0, length = 0; length < 4; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = start; i < end; ++i)
      for (const auto& piece : pieces) texts.push_back(texts[i] + piece);
    start = end;
  }
  for (const char* text : {"a-very-long-label.example.com", "www.example.co.uk", "a.b.c.d.e.f."})
    texts.emplace_back(text);
  std::size_t disagreements = 0;
  for (const auto& text : texts)
    if (Domain::isValidHostName(text) != patternMatches(text)) {
      if (++disagreements <= 5) ADD_FAILURE() << ::testing::PrintToString(text);
    }
  EXPECT_EQ(disagreements, 0u);
}

TEST(DomainValidHostNameTest, MatcherCarriesNothingFromOneTextToTheNext) {
  const std::vector<std::pair<std::string, bool>> sequence = {
      {"a-very-long-label-for-the-first-check.example.com", true},
      {"a.b", true},
      {"a.com\n", false},
      {"a.c", true},
      {"", false},
      {"b.org", true},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [text, valid] : sequence) {
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(Domain::isValidHostName(text), valid);
    }
  }
}

TEST(DomainNormalizeAllTest, FirstSeenOrderWithoutDuplicates) {
  struct Case {
    Names input;
    Names expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"Example.com", "www.example.com", "not a host"}, {"example.com", "www.example.com"}},
      {{"www.example.com", "EXAMPLE.com"}, {"www.example.com", "example.com"}},
      {{"b.com", "a.com", "B.com"}, {"b.com", "www.b.com", "a.com", "www.a.com"}},
      {{"", " ", "localhost", "a..b"}, {}},
      {{"www.com", "com", "https://www.com/"}, {"www.com"}},
      {{"www.com", "www.www.com"}, {"www.com", "www.www.com"}},
      {{"a.com?next=http://b.com", "b.com", "a.com"}, {"b.com", "www.b.com", "a.com", "www.a.com"}},
      {{"a.com\nb.com", "a.com"}, {"a.com", "www.a.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(Domain::normalizeAll(c.input), c.expected);
  }
}

TEST(DomainNormalizeAllTest, LongListsKeepEachNameOnceInFirstSeenOrder) {
  // Thousands of sites, each typed again later in another form, among repeats of one site.
  Names input;
  Names expected = {"same.org", "www.same.org"};
  for (int i = 0; i < 3000; ++i) {
    const std::string site = "site-" + std::to_string(i) + ".example.com";
    input.push_back(i % 2 ? "https://www." + site + "/" : site);
    input.push_back("same.org");
    expected.push_back(i % 2 ? "www." + site : site);
    expected.push_back(i % 2 ? site : "www." + site);
  }
  input.insert(input.begin(), "same.org");
  for (int i = 2999; i >= 0; --i) input.push_back("WWW.site-" + std::to_string(i) + ".example.com");
  EXPECT_EQ(Domain::normalizeAll(input), expected);
  EXPECT_EQ(Domain::normalizeAll(Names(5000, "same.org")), (Names{"same.org", "www.same.org"}));
}

// Each thread keeps its own matcher; concurrent callers must not see each other's text.
TEST(DomainNormalizeAllTest, ThreadsNormaliseIndependently) {
  const Names input = {"HTTPS://Example.com/x", "bad name.com", "www.other.org", "a.com\nb.org",
                       "www.com"};
  const Names expected = {"example.com", "www.example.com", "www.other.org", "other.org",
                          "www.com"};
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        if (Domain::normalizeAll(input) != expected) ++mismatches[t];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zorv
