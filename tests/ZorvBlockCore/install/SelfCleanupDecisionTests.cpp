/*
 * Pins down when a missing bundle leads to removal. The state and the times all go into a static
 * decide call as plain arguments, so each row of the table fixes a full situation without waiting
 * for a real clock. A present bundle or an active lockdown settles the answer before the times
 * matter; after that the time since the first missing mark is held against the grace period. A
 * sweep around the limit and a truth table for onboarding complete the file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CaseNames.hpp"
#include "zorv/install/SelfCleanupDecision.hpp"

namespace zorv {
namespace {

// The rows that end at 1300 need this to be 300: 1300 - 1000 must reach the grace, while the
// double just below 1300 must fall short of it.
constexpr double grace = SelfCleanupDecision::defaultGraceSeconds;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct DecideCase {
  const char* name;
  bool bundleExists;
  bool lockdownActive;
  // An empty value means no absence has been recorded yet, which starts the grace. A mark of 0.0
  // is a real time: with now at 1e6 the grace is long over, so in those rows the flag alone brings
  // about the cancel.
  std::optional<double> firstMissingAt;
  double now;
  double graceSeconds;
  SelfCleanupDecision expected;
};

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, Case) {
  const DecideCase& c = GetParam();
  EXPECT_EQ(SelfCleanupDecision::decide(c.bundleExists, c.lockdownActive, c.firstMissingAt, c.now,
                                        c.graceSeconds),
            c.expected);
}

// The infinite rows need more than a comparison: inf - 1000 is above every finite grace, yet the
// answer must be waiting. A mark ahead of the clock gives 10 - 1000 = -990, which is also just
// waiting.
INSTANTIATE_TEST_SUITE_P(
    SelfCleanup, Decide,
    ::testing::Values(
        DecideCase{"bundle_back_after_long_absence", true, false, 0.0, 1e6, grace,
                   SelfCleanupDecision::cancel},
        DecideCase{"lockdown_running", false, true, 0.0, 1e6, grace, SelfCleanupDecision::cancel},
        DecideCase{"first_seen_missing", false, false, std::nullopt, 1000.0, grace,
                   SelfCleanupDecision::startGrace},
        DecideCase{"just_missing", false, false, 1000.0, 1000.0, grace,
                   SelfCleanupDecision::waiting},
        DecideCase{"one_tick_short", false, false, 1000.0, std::nextafter(1300.0, 0.0), grace,
                   SelfCleanupDecision::waiting},
        DecideCase{"exactly_the_grace", false, false, 1000.0, 1300.0, grace,
                   SelfCleanupDecision::uninstall},
        DecideCase{"long_past", false, false, 1000.0, 5000.0, grace,
                   SelfCleanupDecision::uninstall},
        DecideCase{"clock_behind_the_mark", false, false, 1000.0, 10.0, grace,
                   SelfCleanupDecision::waiting},
        DecideCase{"zero_grace", false, false, 1000.0, 1000.0, 0.0, SelfCleanupDecision::uninstall},
        // No evidence is no evidence: a reading that is not a number never removes.
        DecideCase{"now_nan", false, false, 1000.0, nan, grace, SelfCleanupDecision::waiting},
        DecideCase{"mark_nan", false, false, nan, 5000.0, grace, SelfCleanupDecision::waiting},
        DecideCase{"grace_nan", false, false, 1000.0, 5000.0, nan, SelfCleanupDecision::waiting},
        DecideCase{"now_infinite", false, false, 1000.0, inf, grace, SelfCleanupDecision::waiting},
        DecideCase{"mark_minus_infinity", false, false, -inf, 1000.0, grace,
                   SelfCleanupDecision::waiting},
        DecideCase{"nan_but_bundle_present", true, false, nan, nan, nan,
                   SelfCleanupDecision::cancel}),
    CaseNames::byName);

TEST(SelfCleanupDecision, FiniteReadingsWaitExactlyWhileElapsedIsBelowTheGrace) {
  // For finite readings the answer is "waiting" exactly when elapsed < grace.
  for (double elapsed : {-1.0, 0.0, 1.0, 299.0, 299.999999, 300.0, 300.000001, 1e9}) {
    const auto expected =
        elapsed < grace ? SelfCleanupDecision::waiting : SelfCleanupDecision::uninstall;
    EXPECT_EQ(SelfCleanupDecision::decide(false, false, 100.0, 100.0 + elapsed, grace), expected)
        << elapsed;
  }
}

// The two steps are equal in weight, and needsSetup does not tell which one is still open.
TEST(OnboardingState, ReadyOnlyWhenBothStepsAreDone) {
  EXPECT_EQ(OnboardingState::evaluate(true, true), OnboardingState::ready);
  EXPECT_EQ(OnboardingState::evaluate(true, false), OnboardingState::needsSetup);
  EXPECT_EQ(OnboardingState::evaluate(false, true), OnboardingState::needsSetup);
  EXPECT_EQ(OnboardingState::evaluate(false, false), OnboardingState::needsSetup);
}

}  // namespace
}  // namespace zorv
