/*
 * Checks what MacSyncPlan decides when a local session and a server session meet: which identifier
 * to use, what to announce, and whether to lengthen or widen the local block. The first tests take
 * the decisions one by one, and the tick tests then check them combined into one TickPlan. Times
 * are written as seconds from t0, and at(0) is passed as the present moment, so an end offset is
 * also the time left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/sync/MacSyncPlan.hpp"

namespace zorv {
namespace {

using Strings = std::vector<std::string>;
using LocalStatus = MacSyncPlan::LocalStatus;
using Action = MacSyncPlan::Action;
using TickPlan = MacSyncPlan::TickPlan;

// LocalStatus holds plain epoch seconds, so its cases write t0 + 600 where a Date is written
// at(600).
constexpr double t0 = 1740821400.0;
Date at(double offset) { return Date::fromSecondsSince1970(t0 + offset); }

// Milliseconds are cut, not rounded: 0.1237 s is 123.7 ms and gives mac-123. A start of 0.0009 s
// still counts as a start and gives mac-0, while exactly 0 means there is none.
TEST(MacSyncPlanSessionId, StartInWholeMillisecondsTruncated) {
  struct Case {
    double start;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {0.5, "mac-500"},
      {0.1237, "mac-123"},
      {0.0009, "mac-0"},
      {t0 + 0.125, "mac-1740821400125"},
      {t0 + 0.9999, "mac-1740821400999"},
      {0, std::nullopt},
      {-5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      // too far out for a 64-bit count: no identifier rather than a wrapped one
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(MacSyncPlan::sessionId(c.start), c.id);
  }
}

// The end must lie after now and at most 86700 s ahead, that limit included. In the last case the
// end passed 10 s ago, and a penalty 3000 s ahead does not make the session adoptable.
TEST(MacSyncPlanAdoptableServerSessionId, ByPlainEndOnly) {
  struct Case {
    std::optional<double> end;
    std::optional<double> penalty;
    bool adoptable;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {0, std::nullopt, false},
      {0.001, std::nullopt, true},         {86700, std::nullopt, true},
      {86700.5, std::nullopt, false},      {-10, 3000, false},  // the penalty does not count
  };
  for (const auto& c : cases) {
    // The -1 only labels the trace of the case that has no session.
    SCOPED_TRACE(c.end ? *c.end : -1);
    // Stays empty when the case has no end, which covers the call without any server session.
    std::optional<SyncSession> session;
    if (c.end)
      session = SyncSession("srv", at(-100), at(*c.end), {}, "phone",
                            c.penalty ? std::optional(at(*c.penalty)) : std::nullopt);
    EXPECT_EQ(MacSyncPlan::adoptableServerSessionId(session, at(0)),
              c.adoptable ? std::optional<std::string>("srv") : std::nullopt);
  }
}

// With no identifier lent, the plan makes one from the local start. The start 0.1237 s after t0 is
// cut to whole milliseconds in the identifier only, and startedAt keeps the full value.
TEST(MacSyncPlanOutgoing, AnnouncesAnActiveEligibleStatus) {
  const LocalStatus status{true, t0 + 3600, t0 + 0.1237, {"Example.com"}, true};
  const auto made = MacSyncPlan::outgoing(status, "device-1", std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, SyncSession("mac-1740821400123", at(0.1237), at(3600),
                               {"example.com", "www.example.com"}, "device-1"));
  EXPECT_FALSE(made->penaltyUntil());
  EXPECT_FALSE(made->schedule());

  // A lent server identifier takes the place of the one made from the start.
  EXPECT_EQ(MacSyncPlan::outgoing(status, "device-1", "srv")->sessionId(), "srv");

  auto inactive = status;
  inactive.active = false;
  EXPECT_FALSE(MacSyncPlan::outgoing(inactive, "device-1", "srv"));
  auto ineligible = status;
  ineligible.syncEligible = false;
  EXPECT_FALSE(MacSyncPlan::outgoing(ineligible, "device-1", "srv"));
  // A start of 0 yields no mac- identifier, so there is nothing to announce under unless the
  // server lends one.
  auto noStart = status;
  noStart.startedAtEpoch = 0;
  EXPECT_FALSE(MacSyncPlan::outgoing(noStart, "device-1", std::nullopt));
  EXPECT_TRUE(MacSyncPlan::outgoing(noStart, "device-1", "srv"));
}

// An action needs a later end or a domain the local status lacks, and also a non-empty domain list
// and at least one second left. Its duration counts from now and rounds up, so 700.2 s becomes 701
// and the block cannot end early. The action carries the incoming domains as given, without
// merging in the local ones: one second later yields a.com alone.
TEST(MacSyncPlanApplying, FollowsALaterEndOrNewDomains) {
  const LocalStatus status{true, t0 + 600, t0, {"a.com", "www.a.com"}, true};
  struct Case {
    const char* name;
    double end;
    Strings domains;
    std::optional<Action> action;
  };
  const Case cases[] = {
      {"same end and domains", 600, {"a.com", "www.a.com"}, std::nullopt},
      {"earlier end, no new domain", 300, {"a.com"}, std::nullopt},
      {"one domain more", 600, {"a.com", "b.com"}, Action{{"a.com", "b.com"}, 600}},
      {"one second later", 601, {"a.com"}, Action{{"a.com"}, 601}},
      {"fraction rounds up", 700.2, {"a.com"}, Action{{"a.com"}, 701}},
      {"no domains", 900, {}, std::nullopt},
      {"under a second left", 0.5, {"z.com"}, std::nullopt},
      {"exactly a second left", 1, {"z.com"}, Action{{"z.com"}, 1}},
      {"already over", -5, {"z.com"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LockdownState state{.endsAt = at(c.end), .domains = c.domains};
    EXPECT_EQ(MacSyncPlan::applying(state, status, at(0)), c.action);
  }
}

// The penalty must lie after the local end and no more than 86400 s from now, so 3600 against a
// local end of 3600 does nothing and 86401 is ignored. The duration rounds up, 5000.5 to 5001, and
// the domains pass through with their capitals.
TEST(MacSyncPlanPenalty, ExtendsToAPenaltyWithinADay) {
  const Strings mine{"Mine.com"};
  struct Case {
    const char* name;
    bool active;
    bool accepted;
    std::optional<double> penalty;
    double currentEnd;
    Strings domains;
    std::optional<Action> action;
  };
  const Case cases[] = {
      {"applies", true, true, 5000.5, 3600, mine, Action{mine, 5001}},
      {"a day ahead exactly", true, true, 86400, 3600, mine, Action{mine, 86400}},
      {"past a day", true, true, 86401, 3600, mine, std::nullopt},
      {"at the local end", true, true, 3600, 3600, mine, std::nullopt},
      {"before the local end", true, true, 3000, 3600, mine, std::nullopt},
      {"inactive", false, true, 5000, 3600, mine, std::nullopt},
      {"not accepted", true, false, 5000, 3600, mine, std::nullopt},
      {"no penalty", true, true, std::nullopt, 3600, mine, std::nullopt},
      {"no domains", true, true, 5000, 3600, {}, std::nullopt},
      {"under a second ahead", true, true, 0.5, -100, mine, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MacSyncPlan::penalty(c.active, c.accepted,
                                   c.penalty ? std::optional(at(*c.penalty)) : std::nullopt,
                                   at(c.currentEnd), c.domains, at(0)),
              c.action);
  }
}

// ---- tick

struct TickCase {
  const char* name;
  std::optional<SyncSession> incoming;
  LocalStatus status;
  // Without an origin nothing is announced, though a server session can still be applied.
  std::optional<std::string> origin;
  // Compared as a whole: a member left out of the initialiser must be absent from the plan too.
  TickPlan expected;
};

class MacSyncPlanTick : public testing::TestWithParam<TickCase> {};

TEST_P(MacSyncPlanTick, Plans) {
  const auto& c = GetParam();
  EXPECT_EQ(MacSyncPlan::tick(c.incoming, c.status, c.origin, at(0), 5000), c.expected);
}

// The local session: active, started at t0 − 100.5, ending 600 s after t0, eligible.
const LocalStatus mac{true, t0 + 600, t0 - 100.5, {"a.com", "www.a.com"}, true};
// Works on its own copy, so the shared mac status stays the same for the other cases.
LocalStatus with(LocalStatus status, bool active, bool eligible) {
  status.active = active;
  status.syncEligible = eligible;
  return status;
}

// By default the session began 10 s ago and has neither penalty nor schedule. Its identifier
// phone-1 in an expected announcement shows that the server's identifier was adopted.
SyncSession phone(double end, Strings domains = {"a.com"}, std::optional<double> penalty = {},
                  std::optional<SyncSchedule> schedule = {}, double start = -10) {
  return SyncSession("phone-1", at(start), at(end), domains, "phone",
                     penalty ? std::optional(at(*penalty)) : std::nullopt, schedule);
}

// Start and end are those of mac, because an announcement describes the local session as it
// stands: the end stays 600 even where the same plan applies 1201. With no identifier lent, the
// start 1740821299.5 gives mac-1740821299500.
SyncSession announce(std::string id) {
  return SyncSession(std::move(id), at(-100.5), at(600), {"a.com"}, "dev");
}

// The too-long schedule needs 4 × 25 + 3 × 5 minutes, 6900 s, but its session lasts only 6010 s
// from -10 to 6000. Its end is still within 86700 s, so the identifier is lent. A penalty at 2000
// is followed by both actions, whereas one at 4300 gets the whole session refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MacSyncPlanTick,
    testing::Values(
        TickCase{"IneligibleDoesNothing", phone(3600, {"b.com"}), with(mac, true, false), "dev",
                 TickPlan{}},
        TickCase{"NothingIncomingAnnouncesUnderMacId", std::nullopt, mac, "dev",
                 TickPlan{.outgoing = announce("mac-1740821299500")}},
        TickCase{"NoOriginNoAnnouncement", std::nullopt, mac, std::nullopt, TickPlan{}},
        TickCase{"SameSessionNothingToApply", phone(600), mac, "dev",
                 TickPlan{.outgoing = announce("phone-1")}},
        TickCase{"LaterServerEndIsApplied", phone(1200.4), mac, "dev",
                 TickPlan{.applyAction = Action{{"a.com", "www.a.com"}, 1201},
                          .outgoing = announce("phone-1")}},
        TickCase{"NewServerDomainIsApplied", phone(600, {"b.com"}), mac, std::nullopt,
                 TickPlan{.applyAction = Action{{"b.com", "www.b.com"}, 600}}},
        TickCase{"AcceptedButUnderASecondLeft", phone(0.5, {"b.com"}), mac, std::nullopt,
                 TickPlan{}},
        TickCase{"InactiveLocalStillFollowsButNeverAnnounces", phone(1200), with(mac, false, true),
                 "dev", TickPlan{.applyAction = Action{{"a.com", "www.a.com"}, 1200}}},
        // The penalty action carries this machine's domains as they are, not the server's.
        TickCase{"PenaltyBeyondTheLocalEnd", phone(600, {"a.com"}, 2000),
                 LocalStatus{true, t0 + 600, t0 - 100.5, {"A.com"}, true}, std::nullopt,
                 TickPlan{.applyAction = Action{{"a.com", "www.a.com"}, 2000},
                          .penaltyAction = Action{{"A.com"}, 2000}}},
        TickCase{"PenaltyOfARefusedSessionIsIgnored", phone(600, {"a.com"}, 4300), mac,
                 std::nullopt, TickPlan{}},
        // Refused and not adoptable: the announcement makes its own identifier.
        TickCase{"ServerTooFarAheadAnnouncesMacId", phone(86701), mac, "dev",
                 TickPlan{.outgoing = announce("mac-1740821299500")}},
        // Refused (the plan does not fit) but adoptable by date: the server's identifier.
        TickCase{"ScheduleTooLongStillLendsServerId",
                 phone(6000, {"b.com"}, std::nullopt, SyncSchedule{1, 4, 25, 5}), mac, "dev",
                 TickPlan{.outgoing = announce("phone-1")}},
        TickCase{"EndedServerSessionIsNeitherAppliedNorLent", phone(0, {"b.com"}), mac, "dev",
                 TickPlan{.outgoing = announce("mac-1740821299500")}}),
    CaseNames::byName);

// The penalty at 900 lies beyond the local end at 600, so one tick yields both an announcement and
// a penalty action. The two typed spellings of one site become a single entry plus its www form in
// the announcement, while the penalty action must repeat the typed list exactly.
TEST(MacSyncPlanTickOutgoing, DomainsAreNormalisedWhilePenaltyKeepsThemRaw) {
  const LocalStatus status{true, t0 + 600, t0 + 1, {"HTTPS://Mine.com/x", "mine.com"}, true};
  const auto plan = MacSyncPlan::tick(phone(600, {"mine.com"}, 900), status, "dev", at(0), 0);
  ASSERT_TRUE(plan.outgoing);
  EXPECT_EQ(plan.outgoing->domains(), (Strings{"mine.com", "www.mine.com"}));
  ASSERT_TRUE(plan.penaltyAction);
  EXPECT_EQ(plan.penaltyAction->domains, status.domains);
}

}  // namespace
}  // namespace zorv
