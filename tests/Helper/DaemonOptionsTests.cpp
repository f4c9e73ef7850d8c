/*
 * Feeds argument lists to DaemonOptions::parse and checks the options or the error text that come
 * back, without starting a daemon. The root cases use real directories and symlinks, because the
 * outcome depends on where a path resolves and not on how it is spelled. The grace cases pass the
 * parsed value on to SelfCleanupWatch::timing, so they pin the check interval as well as the
 * grace.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "zorv/helper/DaemonOptions.hpp"
#include "zorv/helper/SelfCleanupWatch.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class DaemonOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "root");
    fs::create_directory_symlink("/", dir / "machine");
    fs::create_directory_symlink(dir / "root", dir / "alias");
  }

  std::optional<DaemonOptions> parse(const std::string& root) {
    error.clear();
    return DaemonOptions::parse({"--root", root}, error);
  }

  testing::TemporaryDirectory temporary;
  // Initialised from `temporary`, so it has to be declared after it.
  const fs::path dir = temporary.path();
  std::string error;
};

TEST_F(DaemonOptionsTest, ARootThatResolvesToTheMachineIsTheMachine) {
  std::string climb = dir.string();
  // One ".." for each component: for /tmp/abc this gives /tmp/abc/../.., which is "/".
  for (const auto& part : dir.relative_path()) {
    (void)part;
    climb += "/..";
  }
  for (const std::string& root : {std::string("/"), std::string("//"), std::string("/tmp/.."),
                                  climb, (dir / "machine").string(), (dir / "machine/").string()}) {
    SCOPED_TRACE(root);
    const auto options = parse(root);
    ASSERT_TRUE(options) << error;
    // The machine itself is expressed as no root at all, not as a root of "/".
    EXPECT_FALSE(options->root);
  }
}

TEST_F(DaemonOptionsTest, AnyOtherRootIsTheDirectoryItResolvesTo) {
  for (const fs::path& root : {dir / "root", dir / "root/", dir / "alias", dir / "root/../root"}) {
    SCOPED_TRACE(root);
    const auto options = parse(root.string());
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->root, dir / "root");
  }
}

// The installed daemon is started with no option and waits out the whole five minutes,
// looking every 30 seconds; the installation's test shortens the grace to seconds.
TEST_F(DaemonOptionsTest, TheSelfCleanupGraceIsFiveMinutesUnlessShortened) {
  using std::chrono::seconds;
  struct Case {
    std::vector<std::string> arguments;
    SelfCleanupWatch::Timing timing;
  };
  // Passing the option changes the interval too: an explicit 300 is looked at every second, the
  // default 300 every 30 seconds.
  const std::vector<Case> cases = {
      {{}, {seconds(30), 300.0}},
      {{"--root", (dir / "root").string()}, {seconds(30), 300.0}},
      {{"--self-cleanup-grace", "3"}, {seconds(1), 3.0}},
      {{"--root", (dir / "root").string(), "--self-cleanup-grace", "300"}, {seconds(1), 300.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto options = DaemonOptions::parse(c.arguments, error);
    ASSERT_TRUE(options) << error;
    const auto timing = SelfCleanupWatch::timing(options->selfCleanupGrace);
    EXPECT_EQ(timing.checkInterval, c.timing.checkInterval);
    EXPECT_EQ(timing.graceSeconds, c.timing.graceSeconds);
  }
}

TEST_F(DaemonOptionsTest, AGraceThatIsNoShorteningOrNoWholeNumberIsRefused) {
  // 0 and 301 lie just outside the range; "3.5" and "3s" begin with a valid number, so reading
  // only the leading digits would wrongly accept them.
  for (const char* grace : {"0", "-3", "301", "3.5", "3s", "", " 3", "99999999999"}) {
    SCOPED_TRACE(grace);
    EXPECT_FALSE(DaemonOptions::parse({"--self-cleanup-grace", grace}, error));
    EXPECT_NE(error.find("--self-cleanup-grace needs a whole number of seconds from 1 to 300"),
              std::string::npos)
        << error;
  }
  EXPECT_FALSE(DaemonOptions::parse({"--self-cleanup-grace"}, error));
  EXPECT_EQ(error, "usage: ZorvLockdownHelper [--root DIR] [--self-cleanup-grace SECONDS]");
}

}  // namespace
}  // namespace zorv
