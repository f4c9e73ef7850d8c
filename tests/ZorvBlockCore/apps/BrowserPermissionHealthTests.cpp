/*
 * Checks when a browser is reported as lacking the permission needed to control it. Each update
 * takes the latest status per browser, the time of that check, the current time and whether
 * blocking is being enforced, and returns the browsers refused for at least ten seconds. The start
 * of each refusal is kept in missingSince between calls, so results depend on the order of
 * updates, and each scenario uses a fresh object.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "zorv/apps/BrowserPermissionHealth.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int32_t refused = BrowserPermissionHealth::notPermitted;
constexpr std::int32_t consent = BrowserPermissionHealth::wouldRequireConsent;

// Fresh checks (taken at `now`) while enforcing, unless a case says otherwise.
struct Health {
  BrowserPermissionHealth health;
  std::set<std::string> at(double now, const std::map<std::string, std::int32_t>& statuses) {
    return health.update(statuses, now, now, true);
  }
};

// Both statuses count as a refusal. The limit is inclusive: from 100.0, the browser is missing
// from the result at 109.9 and present at 110.0. Later refusals must not move the start, or the
// ten seconds would never pass under regular checks.
TEST(BrowserPermissionHealth, ARefusalCountsAfterTenSeconds) {
  for (const std::int32_t status : {refused, consent}) {
    Health h;
    EXPECT_THAT(h.at(100.0, {{"chrome", status}}), IsEmpty());
    EXPECT_THAT(h.at(109.9, {{"chrome", status}}), IsEmpty());
    EXPECT_THAT(h.at(110.0, {{"chrome", status}}), ElementsAre("chrome"));
    EXPECT_THAT(h.at(500.0, {{"chrome", status}}), ElementsAre("chrome"));
    EXPECT_EQ(h.health.missingSince.at("chrome"), 100.0);
  }
}

// The first call would start the clock if one of these statuses counted, and by 100.0 it would
// long have run out.
TEST(BrowserPermissionHealth, OtherStatusesNeverCount) {
  Health h;
  const std::map<std::string, std::int32_t> statuses = {
      {"allowed", 0}, {"noTarget", -600}, {"procNotFound", -1708}, {"timeout", -1712}};
  h.at(0.0, statuses);
  EXPECT_THAT(h.at(100.0, statuses), IsEmpty());
  EXPECT_THAT(h.health.missingSince, IsEmpty());
}

TEST(BrowserPermissionHealth, AllowedOrUnreportedStartsOver) {
  for (const std::map<std::string, std::int32_t>& gap :
       {std::map<std::string, std::int32_t>{{"chrome", 0}},
        std::map<std::string, std::int32_t>{{"safari", refused}}}) {
    Health h;
    h.at(0.0, {{"chrome", refused}});
    EXPECT_THAT(h.at(5.0, gap), IsEmpty());
    EXPECT_THAT(h.at(12.0, {{"chrome", refused}}), IsEmpty());
    EXPECT_THAT(h.at(21.9, {{"chrome", refused}}), IsEmpty());
    EXPECT_THAT(h.at(22.0, {{"chrome", refused}}), ElementsAre("chrome"));
  }
}

// Chrome is refused from 0.0 and counts at 10.0; Safari is refused from 5.0 and counts at 15.0.
// Neither start affects the other.
TEST(BrowserPermissionHealth, BrowsersAreTrackedApart) {
  Health h;
  h.at(0.0, {{"chrome", refused}});
  EXPECT_THAT(h.at(5.0, {{"chrome", refused}, {"safari", consent}, {"arc", 0}}), IsEmpty());
  EXPECT_THAT(h.at(10.0, {{"chrome", refused}, {"safari", consent}, {"arc", 0}}),
              ElementsAre("chrome"));
  EXPECT_THAT(h.at(15.0, {{"chrome", refused}, {"safari", consent}}),
              ElementsAre("chrome", "safari"));
}

// Both bounds are inclusive: a check may be 45 seconds old or 2 seconds ahead of the current time.
// Outside them, or with a NaN check time, the stored start is erased as well, so the result is
// empty and nothing carries over.
TEST(BrowserPermissionHealth, StaleOrFutureChecksAndIdleTimeForgetEverything) {
  struct Case {
    const char* name;
    double checkedAt;
    double now;
    bool enforcing;
    bool counts;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {
           Case{"fresh", 100.0, 100.0, true, true},
           Case{"45_seconds_old", 55.0, 100.0, true, true},
           Case{"2_seconds_ahead", 102.0, 100.0, true, true},
           Case{"older_than_45", 54.9, 100.0, true, false},
           Case{"ahead_by_more_than_2", 102.1, 100.0, true, false},
           Case{"not_enforcing", 100.0, 100.0, false, false},
           Case{"check_time_unknown", nan, 100.0, true, false},
       }) {
    BrowserPermissionHealth health;
    // Starts a refusal at 0.0, so at 100.0 the ten seconds are long past and only the age of the
    // check or the enforcing flag can empty the result.
    health.update({{"chrome", refused}}, 0.0, 0.0, true);
    const auto result = health.update({{"chrome", refused}}, c.checkedAt, c.now, c.enforcing);
    if (c.counts) {
      EXPECT_THAT(result, ElementsAre("chrome")) << c.name;
      EXPECT_EQ(health.missingSince.at("chrome"), 0.0) << c.name;
    } else {
      EXPECT_THAT(result, IsEmpty()) << c.name;
      EXPECT_THAT(health.missingSince, IsEmpty()) << c.name;
    }
  }
}

TEST(BrowserPermissionHealth, AfterAGapTheTenSecondsStartAgain) {
  Health h;
  h.at(0.0, {{"chrome", refused}});
  // Calls update directly because at always passes enforcing as true. This one idle update erases
  // the start, so the count restarts at 101.0 and ends at 111.0.
  h.health.update({{"chrome", refused}}, 100.0, 100.0, false);
  EXPECT_THAT(h.at(101.0, {{"chrome", refused}}), IsEmpty());
  EXPECT_THAT(h.at(111.0, {{"chrome", refused}}), ElementsAre("chrome"));
}

}  // namespace
}  // namespace zorv
