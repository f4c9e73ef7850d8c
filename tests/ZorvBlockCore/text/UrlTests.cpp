/*
 * Checks Url in both directions: parse and parseStrict split text into scheme, host, port, path
 * and query items, and text() writes those parts back. Tables feed parameterised tests, and the
 * writing tests read their output again with parseStrict to show that nothing was lost. Optional
 * parts keep "absent" apart from "empty", a difference that many rows depend on. The two parsers
 * differ over broken percent escapes in the path or query, which only the lenient one accepts.
 */
#include <gtest/gtest.h>

#include "CaseNames.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

struct UrlCase {
  const char* text;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

class UrlParses : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParses, IntoSchemeHostAndPort) {
  const UrlCase& c = GetParam();
  const auto url = Url::parse(c.text);
  // ASSERT, not EXPECT: the lines below dereference the result, which must not happen when parsing
  // failed.
  ASSERT_TRUE(url) << c.text;
  EXPECT_EQ(url->scheme, c.scheme) << c.text;
  EXPECT_EQ(url->host, c.host) << c.text;
  EXPECT_EQ(url->port, c.port) << c.text;
}

// Scheme and host keep their letter case and a final dot, so "Example.COM" and "example.com." come
// back as written, and a caller that compares hosts must allow for that. Escapes in the host are
// decoded ("%61" is "a"), IPv6 brackets are dropped, and a colon without digits means no port. In
// "a/b:c" the colon comes after a slash, so it ends no scheme.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlParses,
    ::testing::Values(
        UrlCase{"https://www.example.com/watch?v=1#t", "https", "www.example.com", std::nullopt},
        UrlCase{"HTTP://Example.COM", "HTTP", "Example.COM", std::nullopt},
        UrlCase{"http://example.com:8080/x", "http", "example.com", 8080},
        UrlCase{"http://example.com:/x", "http", "example.com", std::nullopt},
        UrlCase{"https://user:pw@example.com:443/", "https", "example.com", 443},
        // The host a browser loads is the one after the last "@".
        UrlCase{"https://allowed.org@evil.com@blocked.com/", "https", "blocked.com", std::nullopt},
        UrlCase{"http://[::1]:8080/", "http", "::1", 8080},
        UrlCase{"http://[2001:db8::7]/a", "http", "2001:db8::7", std::nullopt},
        UrlCase{"http://[]/", "http", "", std::nullopt},
        UrlCase{"http://ex%61mple.com/", "http", "example.com", std::nullopt},
        UrlCase{"http://example.com./", "http", "example.com.", std::nullopt},
        UrlCase{"http://example.com?q=a/b", "http", "example.com", std::nullopt},
        UrlCase{"http://example.com#frag", "http", "example.com", std::nullopt},
        UrlCase{"https://search.example/?q=a|b^c{d}", "https", "search.example", std::nullopt},
        UrlCase{"file:///Users/me/page.html", "file", "", std::nullopt},
        UrlCase{"about:blank", "about", std::nullopt, std::nullopt},
        UrlCase{"chrome://settings", "chrome", "settings", std::nullopt},
        UrlCase{"mailto:me@example.com", "mailto", std::nullopt, std::nullopt},
        UrlCase{"http:example.com", "http", std::nullopt, std::nullopt},
        UrlCase{"//example.com/x", std::nullopt, "example.com", std::nullopt},
        UrlCase{"example.com/path", std::nullopt, std::nullopt, std::nullopt},
        UrlCase{"a/b:c", std::nullopt, std::nullopt, std::nullopt},
        UrlCase{"", std::nullopt, std::nullopt, std::nullopt}),
    CaseNames::numberedBy(&UrlCase::text));

// Even the lenient parser refuses these. It does not trim, so a blank or line break at either end
// fails just like one inside. A port must be all digits and at most 65535; 65536 must fail rather
// than wrap to 0 in 16 bits. Brackets must enclose the whole host, and an escape in the host needs
// two hex digits.
TEST(Url, RefusesTextThatIsNoAddress) {
  for (const char* text : {
           "https://exa mple.com/",
           " https://example.com/",
           "https://example.com/\n",
           "https://example.com\t/",
           "https://example.com:80a/",
           "https://example.com:65536/",
           "https://example.com:123456/",
           "http://[::1/",
           "http://[::1]x/",
           "http://a]b.com/",
           "http://exa%6/",
           "http://exa%zzmple.com/",
           "http://example.com%",
       }) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

// Port 0 is a value of its own, distinct from no port.
TEST(Url, PortBoundsAndNonAsciiHost) {
  EXPECT_EQ(Url::parse("http://a.com:65535")->port, 65535);
  EXPECT_EQ(Url::parse("http://a.com:0")->port, 0);
  // Non-ASCII host bytes come back unchanged. The literals are split because the "c" of "cher" is
  // a hex digit and would join the escape before it.
  EXPECT_EQ(Url::parse("http://b\xC3\xBC"
                       "cher.de/")
                ->host,
            "b\xC3\xBC"
            "cher.de");
}

using Items = std::vector<QueryItem>;

struct ComponentsCase {
  const char* text;
  std::string path;
  std::optional<Items> queryItems;
};

class UrlReadsComponents : public ::testing::TestWithParam<ComponentsCase> {};

TEST_P(UrlReadsComponents, IntoPathAndQueryItems) {
  const ComponentsCase& c = GetParam();
  // On well-formed text the lenient and the strict parser must give the same parts, so each row
  // runs through both.
  for (const auto& url : {Url::parse(c.text), Url::parseStrict(c.text)}) {
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->queryItems, c.queryItems) << c.text;
  }
}

// The query is split before it is decoded: "n%3Dx=v%26w%23" splits at its one bare "=", and only
// then do the escapes turn into "n=x" and "v&w#". The empty piece in "a&&b" is kept as an item
// with an empty name and no value. A "#" ends the query, and a "?" after it belongs to the
// fragment.
INSTANTIATE_TEST_SUITE_P(
    References, UrlReadsComponents,
    ::testing::Values(
        ComponentsCase{"zorv://connect-mac?v=2&device=X", "", Items{{"v", "2"}, {"device", "X"}}},
        ComponentsCase{"zorv://auth/handoff?a=&b", "/handoff", Items{{"a", ""}, {"b", {}}}},
        ComponentsCase{"https://h/p%20q/r?x", "/p q/r", Items{{"x", {}}}},
        ComponentsCase{"https://h/", "/", std::nullopt}, ComponentsCase{"https://h?", "", Items{}},
        ComponentsCase{"https://h?a&&b", "", Items{{"a", {}}, {"", {}}, {"b", {}}}},
        // "+" is no blank, and only the first "=" splits name from value.
        ComponentsCase{"https://h?q=a+b=c", "", Items{{"q", "a+b=c"}}},
        ComponentsCase{"https://h?n%3Dx=v%26w%23", "", Items{{"n=x", "v&w#"}}},
        ComponentsCase{"https://h?a=1#b=2", "", Items{{"a", "1"}}},
        ComponentsCase{"https://h#x?y", "", std::nullopt},
        ComponentsCase{"/auth/zorv-native?key=k", "/auth/zorv-native", Items{{"key", "k"}}},
        ComponentsCase{"mailto:me@example.com?subject=hi", "me@example.com",
                       Items{{"subject", "hi"}}}),
    CaseNames::numberedBy(&ComponentsCase::text));

// A tab whose query is garbled is still on its host; a callback with a garbled escape is
// no callback.
TEST(Url, BrokenEscapeInPathOrQueryIsKeptWhenLenientAndRefusedWhenStrict) {
  // The escapes break in different ways: no hex digits, cut off by the end of the text, inside an
  // item's name, and cut off by the "?" that ends the path.
  for (const char* text : {"https://blocked.com/?q=%zz", "https://blocked.com/%",
                           "https://blocked.com/?%4=1", "https://blocked.com/a%2?x=1"}) {
    const auto lenient = Url::parse(text);
    ASSERT_TRUE(lenient) << text;
    EXPECT_EQ(lenient->host, "blocked.com") << text;
    EXPECT_FALSE(Url::parseStrict(text)) << text;
  }
  // The lenient parser leaves a broken escape in the value as plain text. The extra parentheses
  // keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(Url::parse("https://h/?q=%zz")->queryItems, (Items{{"q", "%zz"}}));
  EXPECT_FALSE(Url::parseStrict("https://exa%zz.com/"));
}

// No result can mean three things: the name is absent, it has no "=", or it occurs more than once.
// The two d items are refused although their values are equal, so a repeated name cannot pass for
// a single one; queryItemCount tells that case from an absent name.
TEST(Url, SoleQueryValueNeedsExactlyOneItemWithAValue) {
  const auto url = Url::parseStrict("zorv://x?a=1&b&c=&d=1&d=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->soleQueryValue("a"), "1");
  EXPECT_EQ(url->soleQueryValue("b"), std::nullopt);
  EXPECT_EQ(url->soleQueryValue("c"), "");
  EXPECT_EQ(url->soleQueryValue("d"), std::nullopt);
  EXPECT_EQ(url->queryItemCount("d"), 2u);
  EXPECT_EQ(url->soleQueryValue("e"), std::nullopt);
  EXPECT_EQ(Url::parseStrict("zorv://x")->soleQueryValue("a"), std::nullopt);
}

struct EncodingCase {
  const char* name;
  std::string value;
  std::string encoded;
};

class QueryValueEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(QueryValueEncoding, KeepsOnlyTheTableAndEncodesTheRest) {
  const EncodingCase& c = GetParam();
  // With no scheme or host set, the text starts directly with the path.
  const Url url{.path = "/p", .queryItems = Items{{"v", c.value}}};
  EXPECT_EQ(url.text(), "/p?v=" + c.encoded);
  const auto back = Url::parseStrict(url.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->queryItems, url.queryItems);
}

// Encoding goes byte by byte, so the two bytes of "é" become "%C3%A9". A bare "&", "#" or "%"
// would be read back as syntax, and thus must be escaped. The explicit length of 4 is needed
// because the first byte is zero and would otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    Bytes, QueryValueEncoding,
    ::testing::Values(
        EncodingCase{"letters and digits", "AZaz09", "AZaz09"},
        EncodingCase{"unreserved punctuation", "-._~", "-._~"},
        EncodingCase{"path and query punctuation", "/?:@", "/?:@"},
        EncodingCase{"separators", "&=+#%", "%26%3D%2B%23%25"},
        EncodingCase{"blank", "a b", "a%20b"},
        EncodingCase{"other punctuation", "!$'()*,;[]", "%21%24%27%28%29%2A%2C%3B%5B%5D"},
        EncodingCase{"quotes and brackets", "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        EncodingCase{"control and high bytes", std::string("\x00\x7F\xC3\xA9", 4), "%00%7F%C3%A9"},
        EncodingCase{"empty", "", ""}),
    CaseNames::byName);

// An item without a value is written without "=", one with an empty value keeps it: "&flag&e=".
// Inside the value of next, "=" and "&" are escaped while "/" and "?" stay.
TEST(Url, TextWritesEveryPartAndReadsBack) {
  const Url url{.scheme = "https",
                .host = "accounts.example",
                .port = 8443,
                .path = "/sign in",
                .queryItems = Items{
                    {"next", "/auth/zorv-native?key=a-b_c&state=0f"}, {"flag", {}}, {"e", ""}}};
  EXPECT_EQ(
      url.text(),
      "https://accounts.example:8443/sign%20in?next=/auth/zorv-native?key%3Da-b_c%26state%3D0f"
      "&flag&e=");
  EXPECT_EQ(Url::parseStrict(url.text()), url);
  // The host is stored without brackets, so text() has to add them again; otherwise the colons of
  // "::1" would run into the port syntax.
  EXPECT_EQ((Url{.scheme = "http", .host = "::1", .path = "/"}).text(), "http://[::1]/");
  // An empty list still writes its "?", which keeps it apart from no query at all.
  EXPECT_EQ((Url{.path = "/a", .queryItems = Items{}}).text(), "/a?");
}

// Decoded paths may hold what would end or reshape them when written back as they stand.
TEST(Url, TextWritesAPathThatReadsBackAsTheSamePath) {
  // Without a host, a path starting with "//" would be read as one, so its second slash is
  // escaped. Without a scheme, "a:" would be read as one, so colons are escaped up to the first
  // slash: "a:b:c/d:e" becomes "a%3Ab%3Ac/d:e". With the scheme "zorv" the colon in "a:b" may
  // stay. A path also keeps "!$&'()*+,;=" bare, most of which a query value escapes.
  const std::vector<std::pair<Url, std::string>> cases = {
      {Url{.scheme = "https", .host = "h", .path = "/a?b#c"}, "https://h/a%3Fb%23c"},
      {Url{.scheme = "https", .host = "h", .path = "/a b%/:@!$&'()*+,;=~"},
       "https://h/a%20b%25/:@!$&'()*+,;=~"},
      {Url{.scheme = "mailto", .path = "//x"}, "mailto:/%2Fx"},
      {Url{.path = "//x/y"}, "/%2Fx/y"},
      {Url{.path = "a:b:c/d:e"}, "a%3Ab%3Ac/d:e"},
      {Url{.scheme = "zorv", .path = "a:b"}, "zorv:a:b"},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(url.text(), text);
    const auto back = Url::parseStrict(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, url) << text;
  }
}

}  // namespace
}  // namespace zorv
