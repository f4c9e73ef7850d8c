/*
 * Checks the rules that decide what is blocked and when: the plan for a session at a given moment,
 * the merging of app and site picks, the question asked before a broad pick, and the counter that
 * marks picks as outdated after a revoked authorization. The functions take their state as
 * arguments and return a result, so each test is a table of inputs and answers. The picks use
 * plain strings and numbers as tokens, and the session cases use shared helpers with a fixed start
 * time.
 */
#include "zorv/phone/Shields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "PhoneSessions.hpp"

namespace zorv {
namespace {

using testing::anchoredSession;
using testing::at;
using testing::kPhoneContinuousStart;
using testing::kPhoneStart;
using Authorization = TamperObservation::Authorization;
// Applications and domains by name, categories by number: three distinct token types.
using Selection = ShieldSelection<std::string, int, std::string>;

// ---------------------------------------------------------------------------------------
// ShieldPlan

TEST(ShieldPlanTest, WhatIsShieldedInEachPhase) {
  const ShieldPlan full{.denyAppRemoval = true,
                        .shieldSelectedApps = true,
                        .shieldDomains = {"example.com", "www.example.com"}};
  // Only removal of apps stays denied during a break; the members left out keep their defaults, so
  // apps and domains are open.
  const ShieldPlan breakOnly{.denyAppRemoval = true};
  // 25/5 plan of two blocks in a session of an hour: focus, break, focus, then plain time.
  const LockdownState pomodoro = anchoredSession(3600, 2);
  struct Case {
    const char* name;
    std::optional<LockdownState> session;
    double elapsed;
    bool allowBreak;
    ShieldPlan plan;
  };
  // The first focus block ends at 1500 s and the break at 1800 s, so 1600 s is inside the break.
  // The second block ends at 3300 s, so 3400 s is plain session time and fully shielded. The end
  // is exclusive: at 3600 s an hour's session is already cleared. The last row has a session of
  // 1000 s whose schedule would still be in its first block at 1200 s, and the session's end wins.
  const Case cases[] = {
      {"no session", std::nullopt, 0, true, ShieldPlan::cleared},
      {"a plain session", anchoredSession(3600), 100, true, full},
      {"a plain session past its end", anchoredSession(3600), 3600, true, ShieldPlan::cleared},
      {"a focus block", pomodoro, 100, true, full},
      {"a break let through", pomodoro, 1600, true, breakOnly},
      {"a break not let through", pomodoro, 1600, false, full},
      {"after the last block", pomodoro, 3400, true, full},
      {"past the end, in what would be a block", anchoredSession(1000, 2), 1200, true,
       ShieldPlan::cleared},
  };
  for (const Case& c : cases) {
    // The wall clock and the continuous clock are moved by the same amount, so the two agree on
    // the elapsed time in every row.
    EXPECT_EQ(ShieldPlan::forSession(c.session, at(kPhoneStart + c.elapsed),
                                     kPhoneContinuousStart + c.elapsed, c.allowBreak),
              c.plan)
        << c.name;
  }
  EXPECT_EQ(ShieldPlan::cleared, ShieldPlan{});
}

// ---------------------------------------------------------------------------------------
// ShieldSelection and the ratchet

TEST(ShieldSelectionTest, CountAndContains) {
  const Selection picked{{"Mail", "Maps"}, {7}, {"news.example"}, false};
  // Two applications, one category and one domain make four. The whole-categories flag is no item
  // of its own: with the flag alone a selection is still empty.
  EXPECT_EQ(picked.count(), 4u);
  EXPECT_FALSE(picked.isEmpty());
  EXPECT_TRUE((Selection{{}, {}, {}, true}).isEmpty());

  EXPECT_TRUE(picked.contains(picked));
  EXPECT_TRUE(picked.contains(Selection{{"Maps"}, {}, {}, false}));
  EXPECT_TRUE(picked.contains(Selection{}));
  EXPECT_FALSE(picked.contains(Selection{{"Notes"}, {}, {}, false}));
  EXPECT_FALSE(picked.contains(Selection{{}, {8}, {}, false}));
  EXPECT_FALSE(picked.contains(Selection{{}, {}, {"other.example"}, false}));
  // The flag takes part in containment even though it isn't counted: a selection without it
  // doesn't contain one that has it, while the reverse holds.
  EXPECT_FALSE(picked.contains(Selection{{}, {}, {}, true}));
  EXPECT_TRUE((Selection{{}, {}, {}, true}).contains(Selection{}));
}

TEST(SelectionRatchetTest, ALiveSessionOnlyGrows) {
  const Selection stored{{"Mail", "Maps"}, {7}, {"a.example"}, false};
  const Selection incoming{{"Maps", "Notes"}, {}, {"b.example"}, true};
  const Selection both{{"Mail", "Maps", "Notes"}, {7}, {"a.example", "b.example"}, true};
  // Each set is merged by itself, with "Maps" kept once, and the flag is on if either side has it.
  // During a live session this union is what gets stored; otherwise the incoming pick replaces the
  // stored one.
  EXPECT_EQ(SelectionRatchet::unioned(incoming, stored), both);
  EXPECT_EQ(SelectionRatchet::selectionToPersist(incoming, stored, true), both);
  EXPECT_EQ(SelectionRatchet::selectionToPersist(incoming, stored, false), incoming);
  // Removing an app while the session runs keeps it; once it ends the removal holds.
  const Selection fewer{{"Mail"}, {7}, {"a.example"}, false};
  EXPECT_EQ(SelectionRatchet::selectionToPersist(fewer, stored, true), stored);
  EXPECT_EQ(SelectionRatchet::selectionToPersist(fewer, stored, false), fewer);
}

TEST(BroadSelectionGuardTest, WhichChangesAskForConfirmation) {
  const Selection stored{{"Mail"}, {7}, {"a.example"}, false};
  struct Case {
    const char* name;
    Selection incoming;
    bool asks;
  };
  // Only additions count, and applications and domains are added together: four new ones pass,
  // while five, or three and two, ask. In the five-application row the dropped "Mail" and domain
  // don't offset anything. A single new category is enough to ask. Turning on whole categories
  // asks only if a category is picked.
  const Case cases[] = {
      {"nothing new", stored, false},
      {"four new applications", {{"Mail", "A", "B", "C", "D"}, {7}, {"a.example"}, false}, false},
      {"five new applications", {{"A", "B", "C", "D", "E"}, {7}, {}, false}, true},
      {"three applications and two domains",
       {{"Mail", "A", "B", "C"}, {7}, {"a.example", "b.example", "c.example"}, false},
       true},
      {"one new category", {{"Mail"}, {7, 8}, {"a.example"}, false}, true},
      {"one category, nothing else", {{}, {9}, {}, false}, true},
      {"whole categories with a category picked", {{"Mail"}, {7}, {"a.example"}, true}, true},
      {"whole categories with no category picked", {{"Mail"}, {}, {"a.example"}, true}, false},
      {"everything removed", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BroadSelectionGuard::requiresConfirmation(c.incoming, stored), c.asks) << c.name;
  // Already on whole categories: keeping it on asks nothing.
  const Selection whole{{}, {7}, {}, true};
  EXPECT_FALSE(BroadSelectionGuard::requiresConfirmation(whole, whole));
}

// ---------------------------------------------------------------------------------------
// AuthorizationGeneration

TEST(AuthorizationGenerationTest, OnlyARevocationBumps) {
  const std::optional<Authorization> none;
  struct Case {
    std::optional<Authorization> from;
    std::optional<Authorization> to;
    std::int64_t generation;
  };
  // Starting from 3, only the step from approved to denied gives 4. A missing or unknown reading
  // on either side is no proof of a revocation.
  const Case cases[] = {
      {Authorization::approved, Authorization::denied, 4},
      {Authorization::approved, Authorization::unknown, 3},
      {Authorization::denied, Authorization::denied, 3},
      {Authorization::unknown, Authorization::denied, 3},
      {Authorization::denied, Authorization::approved, 3},
      {none, Authorization::denied, 3},
      {Authorization::approved, none, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AuthorizationGeneration::bumped(3, c.from, c.to), c.generation);
  // At the largest value the counter stays put, since adding one would overflow a signed integer.
  const auto most = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(AuthorizationGeneration::bumped(most, Authorization::approved, Authorization::denied),
            most);
}

TEST(AuthorizationGenerationTest, RememberedAndStale) {
  // An unknown reading keeps the earlier answer, while approved and denied replace it. Thus
  // approved, unknown, denied still ends in a comparison of approved with denied, which bumps the
  // generation.
  EXPECT_EQ(AuthorizationGeneration::remembered(Authorization::approved, Authorization::unknown),
            Authorization::approved);
  EXPECT_EQ(AuthorizationGeneration::remembered(std::nullopt, Authorization::unknown),
            std::nullopt);
  EXPECT_EQ(AuthorizationGeneration::remembered(Authorization::approved, Authorization::denied),
            Authorization::denied);
  EXPECT_EQ(AuthorizationGeneration::remembered(std::nullopt, Authorization::approved),
            Authorization::approved);

  // A selection is stale when its generation is lower than the current one. A missing generation
  // behaves like 0, so it is current until the first revocation. A higher one, 3 against 2, is not
  // stale.
  EXPECT_FALSE(AuthorizationGeneration::isStale(std::nullopt, 0));
  EXPECT_TRUE(AuthorizationGeneration::isStale(std::nullopt, 1));
  EXPECT_FALSE(AuthorizationGeneration::isStale(2, 2));
  EXPECT_TRUE(AuthorizationGeneration::isStale(1, 2));
  EXPECT_FALSE(AuthorizationGeneration::isStale(3, 2));
}

}  // namespace
}  // namespace zorv
