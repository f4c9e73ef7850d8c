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
  ASSERT_TRUE(url) << c.text;
  EXPECT_EQ(url->scheme, c.scheme) << c.text;
  EXPECT_EQ(url->host, c.host) << c.text;
  EXPECT_EQ(url->port, c.port) << c.text;
}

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

TEST(Url, PortBoundsAndNonAsciiHost) {
  EXPECT_EQ(Url::parse("http://a.com:65535")->port, 65535);
  EXPECT_EQ(Url::parse("http://a.com:0")->port, 0);
  EXPECT_EQ(Url::parse("http://b\xC3\xBC"
                       "cher.de/")
                ->host,
            "b\xC3\xBC"
            "cher.de");
}

}  // namespace
}  // namespace zorv
