/*
 * Drives the lease that says whether enforcement may go on. An update names a subject, made of the
 * active flag and the identity, and gives it a limited time; the generation moves on when that
 * subject differs from the stored one. A holder later presents its generation and the current time
 * to permits, which needs an active lease, a matching generation and a time before until.
 * Invalidating ends the lease at once and also moves the generation, so permission obtained
 * earlier stops working.
 */
#include "zorv/record/EnforcementLease.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zorv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// A lease that has been granted once: generation 1, active for "session-1" until 110.
class EnforcementLeaseTest : public testing::Test {
 protected:
  void SetUp() override { lease.update(true, "session-1", 100, 30); }

  EnforcementLease lease;
};

TEST(EnforcementLeaseInitialTest, StartsInactiveAndPermitsNothing) {
  const EnforcementLease lease;
  EXPECT_EQ(lease.generation, 0u);
  EXPECT_EQ(lease.identity, "");
  EXPECT_FALSE(lease.active);
  EXPECT_EQ(lease.until, 0);
  // The generation matches and -100 lies before until, which is 0, so the inactive flag alone
  // causes the refusal.
  EXPECT_FALSE(lease.permits(0, -100));
}

TEST(EnforcementLeaseInitialTest, UpdatingToTheInitialSubjectKeepsTheGeneration) {
  EnforcementLease lease;
  lease.update(false, "", 100, 5);
  EXPECT_EQ(lease.generation, 0u);
  EXPECT_EQ(lease.until, 105);
  EXPECT_FALSE(lease.permits(0, 101));
}

TEST_F(EnforcementLeaseTest, FirstUpdateIsCappedAtTenSecondsAndBumpsTheGeneration) {
  EXPECT_EQ(lease.generation, 1u);
  EXPECT_EQ(lease.identity, "session-1");
  EXPECT_TRUE(lease.active);
  EXPECT_EQ(lease.until, 110);
}

TEST_F(EnforcementLeaseTest, PermitsOnlyTheCurrentGenerationStrictlyBeforeUntil) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    double now;
    bool expected;
  };
  // The NaN row is refused because the test has to be "now is before until", which is false for
  // NaN. Written the other way round, as "refuse when now has reached until", it would let NaN
  // through.
  const Case cases[] = {
      {"current generation, right away", 1, 100, true},
      {"current generation, just before until", 1, 109.999, true},
      {"current generation, exactly at until", 1, 110, false},
      {"current generation, after until", 1, 111, false},
      {"an older generation", 0, 105, false},
      {"a generation not yet issued", 2, 105, false},
      {"a NaN reading", 1, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lease.permits(c.generation, c.now), c.expected);
  }
}

TEST_F(EnforcementLeaseTest, RenewingTheSameSubjectKeepsTheGenerationAndMovesUntil) {
  lease.update(true, "session-1", 108, 5);
  EXPECT_EQ(lease.generation, 1u);
  // The new end counts from the time of the call, 108 + 5, and not from the old end of 110.
  EXPECT_EQ(lease.until, 113);
  EXPECT_TRUE(lease.permits(1, 112));
}

TEST_F(EnforcementLeaseTest, ChangingTheSubjectRefusesTheOldGeneration) {
  struct Case {
    const char* name;
    bool active;
    const char* identity;
  };
  const Case cases[] = {
      {"another identity", true, "session-2"},
      {"deactivated, same identity", false, "session-1"},
      {"deactivated, another identity", false, "session-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy lets every row start from generation 1; updating the fixture's lease would carry one
    // row's subject into the next.
    EnforcementLease copy = lease;
    copy.update(c.active, c.identity, 105, 10);
    EXPECT_EQ(copy.generation, 2u);
    EXPECT_EQ(copy.identity, c.identity);
    EXPECT_EQ(copy.active, c.active);
    EXPECT_FALSE(copy.permits(1, 106));
    EXPECT_EQ(copy.permits(2, 106), c.active);
  }
}

TEST_F(EnforcementLeaseTest, ValidityIsClampedIntoZeroToTenSeconds) {
  struct Case {
    const char* name;
    double validFor;
    double until;
  };
  const Case cases[] = {
      {"within the cap", 3, 203},
      {"exactly the cap", 10, 210},
      {"over the cap", 30, 210},
      {"infinite", kInf, 210},
      {"zero", 0, 200},
      {"negative", -5, 200},
      {"minus infinity", -kInf, 200},
      {"NaN", kNaN, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Subject and generation stay the same through the loop, so permits(1, ...) below depends on
    // the time alone. The asked length is cut to 0 through 10 and NaN counts as 0: 30 gives 200 +
    // 10 = 210.
    lease.update(true, "session-1", 200, c.validFor);
    EXPECT_EQ(lease.until, c.until);
    // A lease with no time on it permits nothing, not even at the moment it was given.
    EXPECT_EQ(lease.permits(1, 200), c.until > 200);
  }
}

TEST_F(EnforcementLeaseTest, InvalidateRefusesEverythingAndKeepsTheIdentity) {
  lease.invalidate();
  EXPECT_EQ(lease.generation, 2u);
  EXPECT_FALSE(lease.active);
  EXPECT_EQ(lease.until, 0);
  EXPECT_EQ(lease.identity, "session-1");
  EXPECT_FALSE(lease.permits(1, 105));
  // Generation 2 is current and -1 lies before until, so this refusal rests on active being false.
  EXPECT_FALSE(lease.permits(2, -1));

  // Enforcing the same session again is a new subject: active changed.
  lease.update(true, "session-1", 106, 10);
  EXPECT_EQ(lease.generation, 3u);
  EXPECT_TRUE(lease.permits(3, 107));
  EXPECT_FALSE(lease.permits(1, 107));
}

TEST_F(EnforcementLeaseTest, InvalidateTwiceBumpsTwice) {
  // Unlike a repeated update with an unchanged subject, each call moves the generation: 1, then 2,
  // then 3.
  lease.invalidate();
  lease.invalidate();
  EXPECT_EQ(lease.generation, 3u);
}

TEST(EnforcementLeaseWrapTest, GenerationWrapsAroundToZero) {
  EnforcementLease updated;
  updated.generation = kMaxGeneration;
  // Unsigned addition wraps from the largest value to 0. Generations are compared for equality and
  // not by size, so the lease goes on working with generation 0.
  updated.update(true, "session-1", 100, 10);
  EXPECT_EQ(updated.generation, 0u);
  EXPECT_TRUE(updated.permits(0, 105));
  EXPECT_FALSE(updated.permits(kMaxGeneration, 105));

  EnforcementLease invalidated;
  invalidated.generation = kMaxGeneration;
  invalidated.invalidate();
  EXPECT_EQ(invalidated.generation, 0u);
}

}  // namespace
}  // namespace zorv
