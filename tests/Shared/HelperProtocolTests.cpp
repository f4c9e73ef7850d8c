/*
 * Pins down what the helper's callers and the helper must agree on: the selectors, their argument
 * and reply types, the defaults of an idle status and the paths of shared files. The protocol
 * tests read the table behind HelperProtocol::methods() and look entries up by selector, so a
 * reordered, renamed or retyped method fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zorv/shared/HelperConstants.hpp"
#include "zorv/shared/HelperProtocol.hpp"

namespace zorv {
namespace {

using enum WireType;

TEST(HelperProtocolTest, SelectorsAreTheTwelveInDeclarationOrderAndDistinct) {
  const std::vector<std::string_view> expected = {
      "exchangeSyncSessionWithData:origin:reply:",
      "syncSnapshotWithOrigin:reply:",
      "adoptSyncSessionWithData:reply:",
      "startLockdownWithDomains:durationSeconds:reply:",
      "addDomains:reply:",
      "statusWithReply:",
      "statusWithAnchorWithReply:",
      "startPomodoroWithDomains:cycles:reply:",
      "statusWithPlanWithReply:",
      "startPomodoroWithTimingWithDomains:cycles:focusMinutes:breakMinutes:reply:",
      "statusWithTimingWithReply:",
      "uninstallWithReply:",
  };
  std::vector<std::string_view> selectors;
  std::set<std::string_view> distinct;
  for (const auto& m : HelperProtocol::methods()) {
    selectors.push_back(m.selector);
    distinct.insert(m.selector);
    // One argument per label before "reply:".
    const auto labels = std::count(m.selector.begin(), m.selector.end(), ':') - 1;
    // "startLockdownWithDomains:durationSeconds:reply:" has three colons, one of them the reply's,
    // so two arguments. "statusWithReply:" has a single colon, the reply's own, and takes none.
    const bool noArguments = m.selector.ends_with("WithReply:");
    EXPECT_EQ(m.arguments.size(), noArguments ? 0u : static_cast<std::size_t>(labels))
        << m.selector;
  }
  EXPECT_EQ(selectors, expected);
  EXPECT_EQ(distinct.size(), expected.size());
  // Compares addresses: the lookup must return the table's own entry, here the sixth. The match is
  // exact, so leaving off the final colon gives null.
  EXPECT_EQ(HelperProtocol::method("statusWithReply:"), &HelperProtocol::methods()[5]);
  EXPECT_EQ(HelperProtocol::method("statusWithReply"), nullptr);
}

// Only the shortest and longest replies are spelled out. The two between are held in place by the
// prefix checks, so new fields may only be added at the end.
TEST(HelperProtocolTest, EachLongerStatusReplyExtendsTheOneBefore) {
  const auto& s = HelperProtocol::method("statusWithReply:")->reply;
  const auto& a = HelperProtocol::method("statusWithAnchorWithReply:")->reply;
  const auto& p = HelperProtocol::method("statusWithPlanWithReply:")->reply;
  const auto& t = HelperProtocol::method("statusWithTimingWithReply:")->reply;
  EXPECT_EQ(s, (std::vector<WireType>{flag, real, real, textList}));
  EXPECT_EQ(t, (std::vector<WireType>{flag, real, real, textList, flag, real, real, integer, real,
                                      flag, integer, integer}));
  const std::pair<const std::vector<WireType>*, const std::vector<WireType>*> steps[] = {
      {&s, &a}, {&a, &p}, {&p, &t}};
  for (const auto& [shorter, longer] : steps) {
    // Must stop the test on failure, because std::equal below reads as many elements from the
    // longer list as the shorter one has.
    ASSERT_LT(shorter->size(), longer->size());
    EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longer->begin()));
  }
}

TEST(HelperProtocolTest, StatusWithNoLiveSessionDefaults) {
  const StatusWithTimingReply idle;
  EXPECT_FALSE(idle.active);
  EXPECT_EQ(idle.endsAt, 0);
  EXPECT_EQ(idle.startedAt, 0);
  EXPECT_TRUE(idle.domains.empty());
  EXPECT_FALSE(idle.hasAnchor);
  EXPECT_EQ(idle.anchorWallStart, 0);
  EXPECT_EQ(idle.anchorContinuousStart, 0);
  EXPECT_EQ(idle.pomodoroCycles, 0);
  EXPECT_EQ(idle.elapsed, 0);
  EXPECT_FALSE(idle.enforcing);
  // The two lengths default to 25 and 5 even with no session, unlike the other numbers, which are
  // zero.
  EXPECT_EQ(idle.focusMinutes, 25);
  EXPECT_EQ(idle.breakMinutes, 5);
}

TEST(HelperConstantsTest, SharedFilesLieInTheGroupContainerUnderTheHome) {
  struct Case {
    const char* home;
    const char* expected;
  };
  // The home may end in a slash or be the root itself; in both cases exactly one slash must come
  // before "Library".
  const Case cases[] = {
      {"/var/root", "/var/root/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown"},
      {"/root/", "/root/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown"},
      {"/", "/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown"},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperConstants::phaseNoteDir(c.home), c.expected);

  // Called without a home, the paths must follow processHomeDirectory(), so the expected folder is
  // built from that and not from a fixed string.
  const std::string dir = HelperConstants::phaseNoteDir(processHomeDirectory());
  EXPECT_EQ(HelperConstants::phaseNoteDir(), dir);
  EXPECT_EQ(HelperConstants::filterPolicyFile(), dir + "/filter-policy.json");
  EXPECT_EQ(HelperConstants::phaseNoteFile(), dir + "/phase.json");
  EXPECT_EQ(std::string(HelperConstants::stateFile),
            std::string(HelperConstants::stateDir) + "/lockdown.json");
}

}  // namespace
}  // namespace zorv
