#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "zorv/blocking/Hosts.hpp"
#include "zorv/text/Domain.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAreArray;

const std::string B(Hosts::beginMarker);
const std::string E(Hosts::endMarker);

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

TEST(HostsStanza, IsTheMarkedBlockInTheGivenOrder) {
  struct Case {
    std::vector<std::string> domains;
    std::string expected;
  };
  const Case cases[] = {
      {{}, B + "\n" + E + "\n"},
      {{"example.com"}, B + "\n0.0.0.0 example.com\n:: example.com\n" + E + "\n"},
      // Neither sorted nor de-duplicated nor checked: the caller has normalised already.
      {{"b.org", "a.org", "b.org", "Not A Name"},
       B + "\n0.0.0.0 b.org\n:: b.org\n0.0.0.0 a.org\n:: a.org\n0.0.0.0 b.org\n:: b.org\n" +
           "0.0.0.0 Not A Name\n:: Not A Name\n" + E + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hosts::stanza(c.domains), c.expected) << ::testing::PrintToString(c.domains);
}

TEST(HostsStanza, OfTwoPartsIsTheStanzaOfThemJoined) {
  struct Case {
    std::vector<std::string> domains;
    std::vector<std::string_view> more;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a.com", "b.org"}, {}},
      {{}, {"dns.google"}},
      {{"a.com", "dns.google"}, {"dns.google", "one.one.one.one"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> joined = c.domains;
    joined.insert(joined.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(Hosts::stanza(c.domains, c.more), Hosts::stanza(joined))
        << ::testing::PrintToString(joined);
  }
}

struct TextCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(HostsStrip, RemovesEveryBlockAndKeepsTheRestByteForByte) {
  const std::string block = B + "\n0.0.0.0 x.com\n:: x.com\n" + E + "\n";
  const TextCase cases[] = {
      {"empty text", "", ""},
      {"no markers, final line feed", "127.0.0.1 localhost\n::1 localhost\n",
       "127.0.0.1 localhost\n::1 localhost\n"},
      {"no markers, no final line feed", "127.0.0.1 localhost\n# note",
       "127.0.0.1 localhost\n# note"},
      {"blank lines are kept", "\n\na\n\n", "\n\na\n\n"},
      {"only a block", block, ""},
      {"a block at the end", "a\n" + block, "a\n"},
      {"a block in the middle", "a\n" + block + "b\n", "a\nb\n"},
      {"a block at the end without its final line feed", "a\n" + B + "\nx\n" + E, "a"},
      {"two blocks, the lines between stay", "a\n" + block + "mid\n" + block + "z", "a\nmid\nz"},
      {"a stray end marker", "a\n" + E + "\nb\n", "a\nb\n"},
      {"an unclosed block runs to the end", "line\n" + B + "\n0.0.0.0 x.com\n", "line"},
      // An editor that saved the file with CR LF line ends: the block goes all the same,
      // and the user's lines keep their carriage returns.
      {"a block with CR LF line ends", "a\r\n" + B + "\r\nx\r\n" + E + "\r\nb\r\n", "a\r\nb\r\n"},
      {"a CR LF block at the end without its final line feed", "a\r\n" + B + "\r\nx\r\n" + E + "\r",
       "a\r"},
      {"only one carriage return is a line end", "a\n" + B + "\r\r\nx\n", "a\n" + B + "\r\r\nx\n"},
      {"a marker with a leading blank is an ordinary line", " " + B + "\nx\n" + E + " \n",
       " " + B + "\nx\n" + E + " \n"},
      {"a marker inside a longer line is an ordinary line", "# " + B + "\n" + B + "x\n",
       "# " + B + "\n" + B + "x\n"},
      {"markers match case-sensitively", "# >>> ZORV-LOCKDOWN (DO NOT EDIT) >>>\nx\n",
       "# >>> ZORV-LOCKDOWN (DO NOT EDIT) >>>\nx\n"},
      {"carriage-return lines outside a block survive", "a\r\nb\r\n" + block, "a\r\nb\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hosts::strip(c.text), c.expected) << c.name;
}

TEST(HostsApply, ReplacesOldBlocksAndPutsTheStanzaOnItsOwnLine) {
  const std::string s = Hosts::stanza({"x.com"});
  const std::string old = Hosts::stanza({"old.com"});
  const TextCase cases[] = {
      {"empty text", "", s},
      {"one line without a final line feed", "127.0.0.1 localhost", "127.0.0.1 localhost\n" + s},
      {"a final line feed is not doubled", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n" + s},
      {"an old block is replaced", "a\n" + old + "b\n", "a\nb\n" + s},
      {"an unclosed block is cut and the line feed restored", "line\n" + B + "\n0.0.0.0 y.com\n",
       "line\n" + s},
      {"a text that was only a block", old, s},
  };
  for (const auto& c : cases) EXPECT_EQ(Hosts::apply(c.text, s), c.expected) << c.name;
}

TEST(HostsApply, TwiceLeavesExactlyOneBlockAndStripRestoresTheOriginal) {
  const std::string original = "127.0.0.1 localhost\n::1 localhost\n";
  const std::string once = Hosts::apply(original, Hosts::stanza({"a.com"}));
  const std::string twice = Hosts::apply(once, Hosts::stanza({"b.com"}));
  EXPECT_EQ(twice, original + Hosts::stanza({"b.com"}));
  EXPECT_EQ(occurrences(twice, B), 1u);
  EXPECT_EQ(Hosts::strip(twice), original);
}

TEST(DoHApplied, AppendsTheResolversTheListLacks) {
  EXPECT_THAT(DoH::applied({}), ElementsAreArray(DoH::hosts));

  // A resolver already listed keeps its place and is not appended again; the input's own
  // order and duplicates stay; membership is exact, so other letter cases do not count.
  const std::vector<std::string> input{"b.com", "dns.google", "b.com", "DNS.QUAD9.NET"};
  std::vector<std::string> expected = input;
  for (const auto host : DoH::hosts)
    if (host != "dns.google") expected.emplace_back(host);
  EXPECT_EQ(DoH::applied(input), expected);

  std::vector<std::string> all(DoH::hosts.begin(), DoH::hosts.end());
  std::reverse(all.begin(), all.end());
  EXPECT_EQ(DoH::applied(all), all);
}

TEST(DoHApplied, OnlyTheResolversOwnNamesCountAsHeld) {
  // Names of a resolver's length, its sub-domains and its parents are other names.
  const std::vector<std::string> lookalikes{"dns.googlx", "xdns.google", "a.dns.google",
                                            "google",     "dns.google.", " dns.google"};
  EXPECT_THAT(DoH::missingFrom(lookalikes), ElementsAreArray(DoH::hosts));
  std::vector<std::string> expected = lookalikes;
  expected.insert(expected.end(), DoH::hosts.begin(), DoH::hosts.end());
  EXPECT_EQ(DoH::applied(lookalikes), expected);

  const std::vector<std::string> some{"one.one.one.one", "a.com", "doh.cleanbrowsing.org"};
  std::vector<std::string_view> lacking;
  for (const auto host : DoH::hosts)
    if (host != "one.one.one.one" && host != "doh.cleanbrowsing.org") lacking.push_back(host);
  EXPECT_EQ(DoH::missingFrom(some), lacking);
}

TEST(DoHHosts, AreUniqueLowerCaseHostNames) {
  const std::set<std::string_view> unique(DoH::hosts.begin(), DoH::hosts.end());
  EXPECT_EQ(unique.size(), DoH::hosts.size());
  for (const auto host : DoH::hosts) EXPECT_TRUE(Domain::isValidHostName(host)) << host;
  for (const auto host : PrivateRelay::maskHosts)
    EXPECT_TRUE(Domain::isValidHostName(host)) << host;
}

TEST(PFEnableToken, TakesTheFirstTokenLineOfAsciiDigits) {
  struct Case {
    const char* output;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"No ALTQ support in kernel\npf enabled\nToken : 9876543210\n", "9876543210"},
      {"token:42", "42"},
      {"TOKEN\t:\t 7 \t", "7"},
      {"\n\nToKeN : 5\n\n", "5"},
      {"Token : 12a\nToken : 99\n", "99"},
      {"Token :\nToken :  \nToken : 3", "3"},
      // Only ASCII digits: the token becomes an argument of a command run as root.
      {"Token : \xC2\xBD", std::nullopt},                  // ½
      {"Token : 1\xC2\xB2", std::nullopt},                 // 1²
      {"Token : \xD9\xA1\xD9\xA2\xD9\xA3", std::nullopt},  // Arabic-Indic 123
      {"Token : \xEF\xBC\x91", std::nullopt},              // fullwidth 1
      {"Token : -5", std::nullopt},
      {"Token : 5 6", std::nullopt},
      {"Token : 1:2", std::nullopt},
      {"Token : 12; rm -rf /", std::nullopt},
      {"Tokens : 5", std::nullopt},
      {"The Token : 5", std::nullopt},
      {"Token 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PF::enableToken(c.output), c.token) << ::testing::PrintToString(c.output);
}

TEST(PrivateRelayIngress, MatchesTheRelayHostsExactlyInAnyCase) {
  struct Case {
    const char* host;
    bool relay;
  };
  const Case cases[] = {
      {"mask.icloud.com", true},
      {"MASK-H2.iCloud.COM", true},
      {"sub.mask.icloud.com", false},
      {"mask.icloud.com.", false},
      {" mask.icloud.com", false},
      {"icloud.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivateRelay::isRelayIngress(c.host), c.relay) << c.host;
}

}  // namespace
}  // namespace zorv
