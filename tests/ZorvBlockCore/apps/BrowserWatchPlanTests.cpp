/*
 * Checks which open browser tabs count as confirmed on a blocked site: the host must fall under a
 * domain given now, and the same browser must have shown the same address on the previous poll. A
 * test builds the tab lists with tab() and passes them with the domains to confirmedBlocked.
 * Because the earlier poll is an argument, two polls can be played without waiting. The last test
 * turns to the equality and hash of the tab type, which the comparisons in the other tests lean
 * on.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "CaseNames.hpp"
#include "zorv/apps/BrowserWatchPlan.hpp"

namespace zorv {
namespace {

const std::string chrome = "com.google.Chrome";
const std::string safari = "com.apple.Safari";

// The parameters are in another order than the brace list, which fills browser, window, index and
// url by position. With the defaults, two calls that pass only a url differ in nothing else.
BrowserTab tab(std::string url, std::int64_t window = 1, std::int64_t index = 1,
               std::string browser = chrome) {
  return BrowserTab{std::move(browser), window, index, std::move(url)};
}

// Seen on two polls in a row at the same place: confirmed exactly when on a blocked host.
struct HostCase {
  const char* url;
  bool blocked;
};

class TabOnBlockedHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(TabOnBlockedHost, IsConfirmedOnTheSecondPoll) {
  const std::vector<std::string> domains = {"example.com", "  Video.ORG. \n"};
  const std::vector<BrowserTab> tabs = {tab(GetParam().url)};
  // With no previous poll even a blocked host is not confirmed.
  EXPECT_TRUE(BrowserWatchPlan::confirmedBlocked(tabs, {}, domains).empty());
  EXPECT_EQ(BrowserWatchPlan::confirmedBlocked(tabs, tabs, domains).size(),
            GetParam().blocked ? 1u : 0u)
      << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TabOnBlockedHost,
    ::testing::Values(
        HostCase{"https://example.com/", true}, HostCase{"http://example.com", true},
        HostCase{"https://www.example.com/a?b#c", true},
        HostCase{"https://deep.sub.example.com/", true}, HostCase{"https://EXAMPLE.Com/", true},
        HostCase{"HTTPS://example.com/", true}, HostCase{"https://example.com./", true},
        HostCase{"https://example.com:8443/", true}, HostCase{"https://someone@example.com/", true},
        HostCase{"https://video.org/", true},  // a domain trimmed and lower-cased
        HostCase{"https://badexample.com/", false},
        HostCase{"https://example.com.evil.net/", false}, HostCase{"https://example.co/", false},
        HostCase{"https://example.com@elsewhere.net/", false},
        HostCase{"file:///Users/me/example.com/index.html", false}, HostCase{"about:blank", false},
        HostCase{"chrome://example.com/", false}, HostCase{"ftp://example.com/", false},
        HostCase{"//example.com/", false}, HostCase{"example.com", false},
        HostCase{"https:///path", false}, HostCase{"https://./", false},
        HostCase{"https://exa mple.com/", false}),
    CaseNames::numberedBy(&HostCase::url));

TEST(BrowserWatchPlan, ATabThatMovedIsConfirmedWithItsNewPlace) {
  const std::vector<BrowserTab> previous = {tab("https://example.com/x", 1, 3)};
  const std::vector<BrowserTab> current = {tab("https://example.com/x", 2, 1)};
  const auto confirmed = BrowserWatchPlan::confirmedBlocked(current, previous, {"example.com"});
  ASSERT_EQ(confirmed.size(), 1u);
  // Equality includes window and index, so this holds only if the tab is taken from the current
  // poll (window 2, index 1) and not from the previous one (window 1, index 3).
  EXPECT_EQ(confirmed[0], current[0]);
}

TEST(BrowserWatchPlan, AChangedAddressOrAnotherBrowserWaitsForTheNextPoll) {
  const std::vector<std::string> domains = {"example.com"};
  const std::vector<BrowserTab> previous = {tab("https://example.com/watch?v=1")};
  // Addresses are compared as written: EXAMPLE.com is the same host as example.com but a different
  // string, so it waits too.
  for (const BrowserTab& now : {
           tab("https://example.com/watch?v=2"),
           tab("https://example.com/other"),
           tab("https://EXAMPLE.com/watch?v=1"),
           tab("https://example.com/watch?v=1", 1, 1, safari),
       }) {
    EXPECT_TRUE(BrowserWatchPlan::confirmedBlocked({now}, previous, domains).empty()) << now.url;
    // Shows that the host is blocked, so the empty result above comes from the history and not
    // from the domains.
    EXPECT_EQ(BrowserWatchPlan::confirmedBlocked({now}, {now}, domains).size(), 1u) << now.url;
  }
}

TEST(BrowserWatchPlan, ReturnsEveryMatchingTabInCurrentOrder) {
  const std::vector<std::string> domains = {"example.com", "news.net"};
  const std::vector<BrowserTab> previous = {tab("https://news.net/"), tab("https://example.com/"),
                                            tab("https://fine.org/")};
  // The previous list has another order, so the result must follow this one. A single earlier
  // example.com tab confirms both [0] and [3]; [1] is not blocked and [4] has a new address.
  const std::vector<BrowserTab> current = {
      tab("https://example.com/", 1, 1), tab("https://fine.org/", 1, 2),
      tab("https://news.net/", 1, 3), tab("https://example.com/", 2, 1),
      tab("https://example.com/new", 2, 2)};
  EXPECT_EQ(BrowserWatchPlan::confirmedBlocked(current, previous, domains),
            (std::vector<BrowserTab>{current[0], current[2], current[3]}));
}

TEST(BrowserWatchPlan, PreviousTabsAreJudgedAgainstTheCurrentDomains) {
  // The previous poll is not trusted for what was blocked then: a site seen on both polls
  // counts only when it is blocked now.
  const std::vector<BrowserTab> tabs = {tab("https://example.com/")};
  EXPECT_EQ(BrowserWatchPlan::confirmedBlocked(tabs, tabs, {"example.com"}).size(), 1u);
  EXPECT_TRUE(BrowserWatchPlan::confirmedBlocked(tabs, tabs, {"other.com"}).empty());
}

TEST(BrowserWatchPlan, NoUsableDomainConfirmsNothing) {
  const std::vector<BrowserTab> tabs = {tab("https://example.com/")};
  EXPECT_TRUE(BrowserWatchPlan::confirmedBlocked(tabs, tabs, {}).empty());
  EXPECT_TRUE(
      BrowserWatchPlan::confirmedBlocked(tabs, tabs, {"", "  ", "\n", "...", " . "}).empty());
}

TEST(BrowserTab, ComparesAndHashesByEveryField) {
  const BrowserTab base = tab("https://a.com/", 1, 2);
  std::unordered_set<BrowserTab> set = {base};
  EXPECT_TRUE(set.contains(tab("https://a.com/", 1, 2)));
  // Each of these differs from base in one field: window, index, url, then browser.
  for (const BrowserTab& other :
       {tab("https://a.com/", 9, 2), tab("https://a.com/", 1, 9), tab("https://b.com/", 1, 2),
        tab("https://a.com/", 1, 2, safari)}) {
    EXPECT_NE(other, base);
    EXPECT_FALSE(set.contains(other)) << other.url;
  }
}

}  // namespace
}  // namespace zorv
