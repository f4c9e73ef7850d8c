/*
 * Exercises the two clock sources and the boot id reader. The system clocks are compared with the
 * C library and with one another, since no test can set them. Boot id parsing is driven through
 * files in a temporary directory, which the fixture hands to readBootId directly or to a
 * SystemClocks built on such a path. The manual clocks are moved by hand, each step starting from
 * the values the step before it left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "TemporaryDirectory.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  // Opening the stream truncates, so a second write under the same name replaces the text. Binary
  // mode keeps "\r\n" byte for byte. The unnamed stream is destroyed at the end of its statement,
  // which flushes and closes the file before the path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testing::TemporaryDirectory temporary_;
  // Initialised from temporary_, so it has to stay declared after it.
  const fs::path dir_ = temporary_.path();
};

TEST(SystemClocksTest, WallClockIsSecondsSince1970) {
  const SystemClocks clocks;
  const double before = static_cast<double>(std::time(nullptr));
  const double wall = clocks.wall().secondsSince1970();
  const double after = static_cast<double>(std::time(nullptr));
  EXPECT_GE(wall, before);
  // std::time drops the fraction while the wall clock may keep it. With a true time of 100.7,
  // after can be 100 and wall 100.7, hence the extra second.
  EXPECT_LT(wall, after + 1);
}

TEST(SystemClocksTest, ContinuousClockNeverTrailsUptimeAndNeitherGoesBack) {
  // The continuous clock counts suspended time too, so it can only be ahead of uptime.
  const SystemClocks clocks;
  double lastUptime = clocks.uptime();
  double lastContinuous = clocks.continuous();
  for (int i = 0; i < 1000; ++i) {
    // Uptime is read first. Time passing between the two reads can then only push continuous
    // further ahead; in the opposite order it could make uptime the larger one.
    const double uptime = clocks.uptime();
    const double continuous = clocks.continuous();
    ASSERT_GE(continuous, uptime);
    ASSERT_GE(uptime, lastUptime);
    ASSERT_GE(continuous, lastContinuous);
    lastUptime = uptime;
    lastContinuous = continuous;
  }
}

TEST(SystemClocksTest, BootIdOfThisMachineIsStableAndTrimmed) {
  if (!fs::exists(SystemClocks::defaultBootIdPath)) GTEST_SKIP() << "no boot id on this kernel";
  const SystemClocks clocks;
  const auto first = clocks.bootId();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 36u) << *first;  // a UUID, without the kernel's line feed
  EXPECT_EQ(clocks.bootId(), first);
  EXPECT_EQ(clocks.read().bootId, first);
}

using BootIdFileTest = TempDir;

TEST_F(BootIdFileTest, ReadsTrimmedTextOrNothing) {
  struct Case {
    const char* name;
    std::string contents;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"kernel form", "8a3c5b2e-1f0d-4c9a-9e7b-2d6f4a1b0c3e\n",
       "8a3c5b2e-1f0d-4c9a-9e7b-2d6f4a1b0c3e"},
      {"surrounding blanks", " \t boot-1 \r\n", "boot-1"},
      {"empty", "", std::nullopt},
      {"only white space", " \n\n\t", std::nullopt},
      {"longer than any boot id", std::string(300, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBootId(write("boot_id", c.contents)), c.expected);
  }
}

TEST_F(BootIdFileTest, AnythingButARegularFileIsAbsent) {
  EXPECT_EQ(readBootId(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(readBootId(dir_), std::nullopt);
  // A FIFO with no writer would block a plain open; the read must come back at once.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readBootId(fifo), std::nullopt);
}

TEST_F(BootIdFileTest, ANewIdentifierInTheFileReadsAsARestart) {
  const fs::path path = write("boot_id", "first\n");
  const SystemClocks clocks(path);
  EXPECT_EQ(clocks.bootId(), "first");
  // The same SystemClocks object must see the new text, so the identifier cannot be cached from
  // the first call.
  write("boot_id", "second\n");
  EXPECT_EQ(clocks.bootId(), "second");
  fs::remove(path);
  EXPECT_EQ(clocks.bootId(), std::nullopt);
}

TEST(ManualClocksTest, MovesEachClockAsTheMachineWould) {
  ManualClocks clocks(Date::fromSecondsSince1970(1000), 50, "boot-a");

  clocks.advance(10);
  EXPECT_EQ(clocks.wall(), Date::fromSecondsSince1970(1010));
  EXPECT_EQ(clocks.continuous(), 60);
  EXPECT_EQ(clocks.uptime(), 60);

  clocks.sleep(100);  // suspended: uptime stands still
  EXPECT_EQ(clocks.wall(), Date::fromSecondsSince1970(1110));
  EXPECT_EQ(clocks.continuous(), 160);
  EXPECT_EQ(clocks.uptime(), 60);

  clocks.setWall(Date::fromSecondsSince1970(999999));  // the user moves the clock
  EXPECT_EQ(clocks.continuous(), 160);

  clocks.reboot(30, 2, "boot-b");
  const ClockReading reading = clocks.read();
  // The reboot takes 30 s of wall time, counted from the moved clock: 999999 + 30 = 1000029. Both
  // running clocks restart at 2.
  EXPECT_EQ(reading.wall, Date::fromSecondsSince1970(1000029));
  EXPECT_EQ(reading.continuous, 2);
  EXPECT_EQ(clocks.uptime(), 2);
  EXPECT_EQ(reading.bootId, "boot-b");
}

}  // namespace
}  // namespace zorv
