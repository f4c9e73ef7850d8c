#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/sync/SyncRules.hpp"

namespace zorv {
namespace {

using Strings = std::vector<std::string>;
using LocalStatus = MacSyncPlan::LocalStatus;

constexpr double t0 = 1740821400.0;
Date at(double offset) { return Date::fromSecondsSince1970(t0 + offset); }

TEST(SyncAdoption, NeedsASession) {
  EXPECT_FALSE(SyncAdoption::adopting(std::nullopt, /*localRecordIsUnreadable=*/false, at(0), 0));
}

// ---- SyncAnnouncement

// A local session of 3600 s that has run 100 s at continuous reading 5000; now is
// t0 + 100 on the wall clock.
LockdownState local() {
  return LockdownState{
      .endsAt = at(3600),
      .domains = {"a.com", "www.a.com"},
      .startedAt = at(0),
      .anchor = ExpiryAnchor{at(0), 4900},
      .sessionId = "S",
      .checkpoint = ExpiryCheckpoint(100, 5000, 3600, 0, 0, "boot-1"),
  };
}

template <class F>
LockdownState changed(LockdownState state, F change) {
  change(state);
  return state;
}

SyncSession server(std::string id, double endOffset, Strings domains = {"a.com"}) {
  return SyncSession(std::move(id), at(0), at(endOffset), domains, "phone");
}

struct AnnounceCase {
  const char* name;
  std::optional<LockdownState> local;
  std::optional<SyncSession> server;
  double nowContinuous;
  bool announced;
};

class SyncAnnouncementTest : public testing::TestWithParam<AnnounceCase> {};

TEST_P(SyncAnnouncementTest, AnnouncesOnlyWhatTheServerLacks) {
  const auto& c = GetParam();
  const auto result = SyncAnnouncement::announcing(c.local, c.server, at(100), c.nowContinuous);
  if (c.announced)
    EXPECT_EQ(result, c.local);
  else
    EXPECT_FALSE(result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncAnnouncementTest,
    testing::Values(
        AnnounceCase{"NoLocal", std::nullopt, std::nullopt, 5000, false},
        AnnounceCase{"LocalWithoutId", changed(local(), [](auto& s) { s.sessionId.reset(); }),
                     std::nullopt, 5000, false},
        AnnounceCase{"LocalWithEmptyId", changed(local(), [](auto& s) { s.sessionId = ""; }),
                     std::nullopt, 5000, false},
        AnnounceCase{"ServerHoldsNothing", local(), std::nullopt, 5000, true},
        AnnounceCase{"ServerHoldsAnotherSession", local(), server("T", 3600), 5000, true},
        AnnounceCase{"ServerUpToDate", local(), server("S", 3600), 5000, false},
        AnnounceCase{"ServerHoldsMoreDomains", local(), server("S", 3600, {"a.com", "b.com"}), 5000,
                     false},
        AnnounceCase{"ServerLacksADomain", local(), server("S", 3600, {"b.com"}), 5000, true},
        AnnounceCase{"ServerEndHalfASecondEarlier", local(), server("S", 3599.5), 5000, false},
        AnnounceCase{"ServerEndOneSecondEarlier", local(), server("S", 3599), 5000, false},
        AnnounceCase{"ServerEndOneAndAHalfSecondsEarlier", local(), server("S", 3598.5), 5000,
                     true},
        AnnounceCase{"ServerEndLater", local(), server("S", 9000), 5000, false},
        // elapsed 100 + 3500 reaches the commitment of 3600 exactly: over
        AnnounceCase{"ExpiredOnTheContinuousClock", local(), std::nullopt, 8500, false},
        AnnounceCase{"OneSecondBeforeExpiry", local(), std::nullopt, 8499, true},
        // A restart is seen only as the continuous clock falling below the checkpoint:
        // the elapsed time stays frozen at 100 and the session still has time left.
        AnnounceCase{"ContinuousClockRestarted", local(), std::nullopt, 20, true},
        // Anchor only: 3600 s planned from the anchor at continuous 4900.
        AnnounceCase{"AnchorOnlyRunning", changed(local(), [](auto& s) { s.checkpoint.reset(); }),
                     std::nullopt, 8499, true},
        AnnounceCase{"AnchorOnlyExpired", changed(local(), [](auto& s) { s.checkpoint.reset(); }),
                     std::nullopt, 8500, false},
        AnnounceCase{"AnchorOnlyAfterRestart",
                     changed(local(), [](auto& s) { s.checkpoint.reset(); }), std::nullopt, 3599,
                     true},
        // No clock marks: the wall clock (t0 + 100) decides.
        AnnounceCase{"WallClockRunning", LockdownState{.endsAt = at(101), .sessionId = "S"},
                     std::nullopt, 0, true},
        AnnounceCase{"WallClockEnded", LockdownState{.endsAt = at(100), .sessionId = "S"},
                     std::nullopt, 0, false}),
    CaseNames::byName);

// ---- ImmediateAnnounce

LocalStatus active(double endsAt, Strings domains = {"a.com", "b.com"}, double startedAt = 100) {
  return LocalStatus{true, endsAt, startedAt, std::move(domains), true};
}

TEST(ImmediateAnnounce, WarrantedWhenTheSessionBeginsOrWidens) {
  struct Case {
    const char* name;
    std::optional<LocalStatus> previous;
    LocalStatus current;
    bool warranted;
  };
  const LocalStatus inactive{false, 0, 0, {}, true};
  const Case cases[] = {
      {"current inactive", std::nullopt, inactive, false},
      {"current inactive after active", active(1000),
       LocalStatus{false, 1000, 100, {"a.com"}, true}, false},
      {"first status", std::nullopt, active(1000), true},
      {"session began", inactive, active(1000), true},
      {"new start", active(1000), active(1000, {"a.com", "b.com"}, 200), true},
      {"domain added", active(1000), active(1000, {"a.com", "b.com", "c.com"}), true},
      {"domain removed", active(1000), active(1000, {"a.com"}), true},
      {"same set reordered and repeated", active(1000), active(1000, {"b.com", "a.com", "a.com"}),
       false},
      {"end 1.5 s later", active(1000), active(1001.5), true},
      {"end exactly 1 s later", active(1000), active(1001), false},
      {"end 0.5 s later", active(1000), active(1000.5), false},
      {"end earlier", active(1000), active(400), false},
      {"eligibility plays no part", active(1000),
       LocalStatus{true, 1000, 100, {"a.com", "b.com"}, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImmediateAnnounce::isWarranted(c.previous, c.current), c.warranted);
  }
}

// ---- ForegroundSyncPolicy

TEST(ForegroundSyncPolicy, IsDue) {
  struct Case {
    std::optional<double> secondsAgo;
    bool hasLocalSession;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, true}, {14.9, true, false},
      {15.0, true, true},         {2.9, false, false},         {3.0, false, true},
      {14.9, false, true},        {-0.1, true, true},          {-3600, false, true},
      {0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.secondsAgo ? *c.secondsAgo : -1) << " s ago, local " << c.hasLocalSession);
    const auto last = c.secondsAgo ? std::optional(at(-*c.secondsAgo)) : std::nullopt;
    EXPECT_EQ(ForegroundSyncPolicy::isDue(last, at(0), c.hasLocalSession), c.due);
  }
  EXPECT_EQ(ForegroundSyncPolicy::interval(true), 15.0);
  EXPECT_EQ(ForegroundSyncPolicy::interval(false), 3.0);
}

}  // namespace
}  // namespace zorv
