/*
 * Checks how blocked web domains lead to applications being closed. AppBlockPolicy turns domains
 * into bundle identifiers through a table, and shouldTerminate answers the question for one
 * application; AppKillDecision has to give the same answers. AppReapPlan then decides when a
 * blocked process is killed: each pass takes the blocked process ids, the first-seen times of the
 * previous pass, the current time and a grace period. The caller has to hand the returned
 * firstSeen to the next pass, because the grace is measured from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CaseNames.hpp"
#include "zorv/apps/AppBlockPolicy.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = AppBlockPolicy::IdentifierSet;

const std::string slack = "com.tinyspeck.slackmacgap";
const std::string steam = "com.valvesoftware.steam";
const std::string twitter = "maccatalyst.com.atebits.Tweetie2";

TEST(AppBlockPolicy, TablesHoldWhatTheRulesRelyOn) {
  // The exact sizes make an added or removed entry fail here, so a change to either table has to
  // be made in this test as well.
  EXPECT_EQ(AppBlockPolicy::protectedBrowserBundleIDs().size(), 13u);
  EXPECT_EQ(AppBlockPolicy::systemSafelist().size(), 23u);
  // Every protected browser must also be in the safelist, so the two tables have to be edited
  // together.
  for (const std::string& browser : AppBlockPolicy::protectedBrowserBundleIDs())
    EXPECT_TRUE(AppBlockPolicy::systemSafelist().contains(browser)) << browser;
  EXPECT_TRUE(AppBlockPolicy::systemSafelist().contains("app.zorv.lockdown.blocker"));

  const auto& table = AppBlockPolicy::appsByDomain();
  EXPECT_EQ(table.size(), 10u);
  for (const auto& [domain, row] : table) {
    // Keys are what blockedBundleIDs looks up: lower case, no "www.".
    EXPECT_FALSE(domain.starts_with("www.")) << domain;
    for (char c : domain) EXPECT_FALSE(c >= 'A' && c <= 'Z') << domain;
    EXPECT_EQ(row.size(), 1u) << domain;
  }
}

struct DomainsCase {
  const char* name;
  std::vector<std::string> domains;
  Ids expected;
};

class BlockedBundleIDs : public ::testing::TestWithParam<DomainsCase> {};

TEST_P(BlockedBundleIDs, SelectOnlyExactSiteDomains) {
  EXPECT_EQ(AppBlockPolicy::blockedBundleIDs(GetParam().domains), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Domains, BlockedBundleIDs,
    ::testing::Values(DomainsCase{"bare", {"slack.com"}, {slack}},
                      DomainsCase{"www_form", {"www.slack.com"}, {slack}},
                      DomainsCase{"upper_case", {"SLACK.COM"}, {slack}},
                      DomainsCase{"upper_case_www", {"WWW.Slack.com"}, {slack}},
                      DomainsCase{"sub_domain", {"app.slack.com"}, {}},
                      DomainsCase{"double_www", {"www.www.slack.com"}, {}},
                      DomainsCase{"untrimmed", {" slack.com"}, {}},
                      DomainsCase{"trailing_dot", {"slack.com."}, {}},
                      DomainsCase{"scheme", {"https://slack.com"}, {}},
                      DomainsCase{"two_rows_one_app", {"twitter.com", "x.com"}, {twitter}},
                      DomainsCase{"either_steam_site", {"steamcommunity.com"}, {steam}},
                      DomainsCase{"several",
                                  {"discord.com", "netflix.com", "example.com"},
                                  {"com.hnc.Discord", "com.netflix.Netflix"}},
                      DomainsCase{"none", {}, {}}),
    CaseNames::byName);

struct TerminateCase {
  const char* name;
  std::string bundleID;
  std::vector<std::string> domains;
  bool expected;
};

class ShouldTerminate : public ::testing::TestWithParam<TerminateCase> {};

// Both entry points are held to one expected value, so a change to the rule in only one of them
// fails here. Domains are matched without regard to case, but bundle identifiers are compared
// exactly, as identifier_case_differs shows.
TEST_P(ShouldTerminate, AndTheDaemonAgrees) {
  const TerminateCase& c = GetParam();
  EXPECT_EQ(AppBlockPolicy::shouldTerminate(c.bundleID, c.domains), c.expected);
  EXPECT_EQ(AppKillDecision::shouldKill(c.bundleID, c.domains), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Apps, ShouldTerminate,
    ::testing::Values(
        TerminateCase{"blocked_app", slack, {"slack.com"}, true},
        TerminateCase{"www_form", slack, {"www.slack.com"}, true},
        TerminateCase{"other_site", slack, {"discord.com"}, false},
        TerminateCase{"no_domains", slack, {}, false},
        TerminateCase{"identifier_case_differs", "com.tinyspeck.SlackMacGap", {"slack.com"}, false},
        TerminateCase{"unknown_app", "com.example.Thing", {"slack.com"}, false},
        TerminateCase{"browser", "com.google.Chrome", {"slack.com"}, false},
        TerminateCase{"own_agent", "app.zorv.lockdown.blocker", {"zorv.app"}, false},
        TerminateCase{"finder", "com.apple.finder", {"apple.com"}, false}),
    CaseNames::byName);

TEST(AppBlockPolicy, EveryRowSelectsItsApplication) {
  std::vector<std::string> every;
  for (const auto& [domain, row] : AppBlockPolicy::appsByDomain()) every.push_back(domain);
  // Ten rows; Steam and Twitter/X each have two.
  EXPECT_EQ(AppBlockPolicy::blockedBundleIDs(every).size(), 8u);
}

// The limit is inclusive: with a grace of 2.0, a process first seen at 100.0 survives at 101.9 and
// is killed at 102.0. A clock that has gone back to 99.0 gives an age of -1 and kills nothing.
TEST(AppReapPlan, KillsOnceTheGraceHasPassed) {
  struct Case {
    double firstSeen;
    double now;
    bool killed;
  };
  for (const Case c : {Case{100.0, 101.9, false}, Case{100.0, 102.0, true},
                       Case{100.0, 250.0, true}, Case{100.0, 99.0, false}}) {
    const AppReapPlan plan = AppReapPlan::decide({42}, {{42, c.firstSeen}}, c.now, 2.0);
    EXPECT_EQ(plan.kill, c.killed ? std::vector<std::int32_t>{42} : std::vector<std::int32_t>{})
        << c.now - c.firstSeen;
    // The first-seen time stays even when the process is on the kill list, so if it is still there
    // on the next pass it is due again at once.
    EXPECT_EQ(plan.firstSeen, (std::map<std::int32_t, double>{{42, c.firstSeen}}));
  }
}

TEST(AppReapPlan, RecordsNewcomersAndForgetsProcessesNoLongerBlocked) {
  // At 12.0, process 3 is 2.0 seconds old and due, 9 is only 0.5 seconds old, and 7 is new and
  // recorded at 12.0. Process 5 is no longer blocked, so its entry goes.
  const AppReapPlan plan =
      AppReapPlan::decide({7, 3, 9}, {{3, 10.0}, {5, 1.0}, {9, 11.5}}, 12.0, 2.0);
  EXPECT_THAT(plan.kill, ElementsAre(3));
  EXPECT_EQ(plan.firstSeen, (std::map<std::int32_t, double>{{3, 10.0}, {7, 12.0}, {9, 11.5}}));

  // 5 was dropped above; blocked again, it starts a fresh grace.
  const AppReapPlan again = AppReapPlan::decide({5}, plan.firstSeen, 13.0, 2.0);
  EXPECT_THAT(again.kill, IsEmpty());
  EXPECT_EQ(again.firstSeen.at(5), 13.0);
}

TEST(AppReapPlan, ZeroGraceKillsOnFirstSightAndNoTimeNeverKills) {
  // A newcomer is recorded at the current time, so its age is 0, which already meets a grace of 0.
  EXPECT_THAT(AppReapPlan::decide({1, 2}, {}, 5.0, 0.0).kill, ElementsAre(1, 2));
  EXPECT_THAT(AppReapPlan::decide({}, {{1, 0.0}}, 5.0, 2.0).firstSeen, IsEmpty());
  // Comparisons with NaN are false, so the kill test must be of the form "age >= grace". Written
  // as "not age < grace", it would kill whenever one of the three times is NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(AppReapPlan::decide({1}, {{1, 0.0}}, nan, 2.0).kill, IsEmpty());
  EXPECT_THAT(AppReapPlan::decide({1}, {{1, nan}}, 5.0, 2.0).kill, IsEmpty());
  EXPECT_THAT(AppReapPlan::decide({1}, {{1, 0.0}}, 5.0, nan).kill, IsEmpty());
}

}  // namespace
}  // namespace zorv
