/*
 * Checks a sixty-second wait that starts at the first call of `expired` and is remembered in a
 * stamp file. The tests hand in their own wall and continuous readings, so the wait is crossed
 * without sleeping. That first call answers false; later ones measure from it, through the same
 * object or a new one on the same path, until `reset` removes the file and the next call starts
 * over.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "CaseNames.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/storage/CorruptionGrace.hpp"

namespace zorv {
namespace {

using zorv::testing::TemporaryDirectory;

// Both fractions are exact in binary, so a stamp cut to whole seconds would fail the first test.
const Date t0 = Date::fromSecondsSince1970(1765000000.5);
constexpr double k0 = 5000.25;

TEST(CorruptionGrace, FirstCallStampsAFileInSecondsSince2001) {
  TemporaryDirectory dir;
  CorruptionGrace grace(dir / "store.recovery");

  EXPECT_FALSE(grace.expired(t0, k0));

  const auto stamp = parseJson(testing::readText(dir / "store.recovery"));
  // 978307200 is the number of seconds from 1970 to 2001, so the stamp holds 1765000000.5 -
  // 978307200 = 786692800.5.
  EXPECT_DOUBLE_EQ(stamp.at("wall").get<double>(), t0.secondsSince1970() - 978307200.0);
  EXPECT_DOUBLE_EQ(stamp.at("continuous").get<double>(), k0);
  EXPECT_EQ(testing::permissions(dir / "store.recovery"), 0600u);
}

struct Elapsed {
  const char* name;
  double wallMoved;        // seconds the wall clock moved since the stamp
  double continuousMoved;  // seconds the continuous clock moved since the stamp
  bool expired;
};

class CorruptionGraceClocks : public ::testing::TestWithParam<Elapsed> {};

// Each case is asked of the instance that took the stamp and of a new one that finds only
// the stamp file, as after a restart of the process: both must answer alike.
TEST_P(CorruptionGraceClocks, EndsAfterSixtySecondsOnEitherClockOrARestart) {
  TemporaryDirectory dir;
  CorruptionGrace grace(dir / "r");
  ASSERT_FALSE(grace.expired(t0, k0));
  const Date now = t0 + GetParam().wallMoved;
  const double continuous = k0 + GetParam().continuousMoved;

  // Asked before the second instance exists: if answering true removed the stamp, the new instance
  // would start a wait of its own and answer false.
  EXPECT_EQ(grace.expired(now, continuous), GetParam().expired);
  CorruptionGrace restarted(dir / "r");
  EXPECT_EQ(restarted.expired(now, continuous), GetParam().expired);
}

// Either clock reaching 60 is enough, and a wall clock set back neither ends nor prolongs the
// wait. In the last case the continuous clock reads 5000.25 - 4000 = 1000.25, below its stamp,
// which only a restart explains, so the wait is over after 5 wall seconds.
INSTANTIATE_TEST_SUITE_P(Cases, CorruptionGraceClocks,
                         ::testing::Values(Elapsed{"bothAt59", 59, 59, false},
                                           Elapsed{"bothAt60", 60, 60, true},
                                           Elapsed{"wallAlone", 60, 1, true},
                                           Elapsed{"continuousAlone", 2, 60, true},
                                           Elapsed{"wallSetBackContinuous30", -600, 30, false},
                                           Elapsed{"wallSetBackContinuous60", -600, 60, true},
                                           Elapsed{"continuousFrozenWall59", 59, 0, false},
                                           Elapsed{"machineRestarted", 5, -4000, true}),
                         CaseNames::byName);

TEST(CorruptionGrace, StampFileMayListItsMembersInAnyOrder) {
  TemporaryDirectory dir;
  testing::writeText(dir / "r", "{ \"continuous\" : 100,\n  \"wall\" : " +
                                    std::to_string(t0.secondsSinceReferenceDate()) + " }");
  CorruptionGrace grace(dir / "r");
  EXPECT_FALSE(grace.expired(t0 + 59, 159));
  // The wall clock is only 1 second on, so the true answer must come from the continuous member:
  // 160 - 100 = 60.
  EXPECT_TRUE(grace.expired(t0 + 1, 160));
}

TEST(CorruptionGrace, GarbageStampIsKeptButTheWaitStartsAtTheFirstCall) {
  TemporaryDirectory dir;
  const auto url = dir / "r";
  for (const char* garbage :
       {"not json", "{\"wall\": \"yesterday\", \"continuous\": 1}", "{\"wall\": 1}"}) {
    SCOPED_TRACE(garbage);
    testing::writeText(url, garbage);
    CorruptionGrace grace(url);
    EXPECT_FALSE(grace.expired(t0, k0));
    EXPECT_FALSE(grace.expired(t0 + 59, k0 + 59));
    EXPECT_TRUE(grace.expired(t0 + 60, k0 + 60));
    // The unreadable text stays in place, so the 60 seconds were counted from the start this
    // instance holds in memory.
    EXPECT_EQ(testing::readText(url), garbage);

    grace.reset();
    EXPECT_FALSE(std::filesystem::exists(url));
  }
}

TEST(CorruptionGrace, ResetStartsTheWaitAgain) {
  TemporaryDirectory dir;
  CorruptionGrace grace(dir / "r");
  ASSERT_FALSE(grace.expired(t0, k0));
  ASSERT_TRUE(grace.expired(t0 + 60, k0 + 60));

  grace.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "r"));
  // The very readings that had just expired now open a new wait, which runs out at t0 + 120.
  EXPECT_FALSE(grace.expired(t0 + 60, k0 + 60));
  EXPECT_TRUE(grace.expired(t0 + 120, k0 + 120));
}

TEST(CorruptionGrace, UnwritableStampStillCountsInMemory) {
  TemporaryDirectory dir;
  CorruptionGrace grace(dir / "no-such-directory" / "r");
  EXPECT_FALSE(grace.expired(t0, k0));
  EXPECT_FALSE(grace.expired(t0 + 30, k0 + 30));
  EXPECT_TRUE(grace.expired(t0 + 60, k0 + 60));
  grace.reset();  // nothing to remove, and no complaint
}

}  // namespace
}  // namespace zorv
