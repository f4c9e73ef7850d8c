// The watcher's diagnostic log on a real temporary folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TemporaryDirectory.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

// Binary mode on both helpers keeps the comparisons byte for byte. A file that can't be opened
// reads as an empty string, so a log that was never written shows up as a failed comparison and
// not as an exception.
std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces the whole file. The parent folder must already exist, because the stream neither
// creates it nor reports the failure here. The temporary stream closes at the end of the
// statement, so the bytes are on disk before the log is next used.
void put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class WatchDiagnosticTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory home;
  // 2026-12-16T09:29:24.75Z: the fraction is dropped.
  ManualClocks clocks{Date::fromSecondsSince1970(1797413364.75), 100.0, "boot"};
  // Declared last because its initializer uses both members above. Nothing here creates the "Zorv"
  // folder, so the first test also shows that the log makes it.
  WatchDiagnostic log{home.path() / "Zorv" / "watch-diagnostic.log", clocks};
};

TEST_F(WatchDiagnosticTest, WritesEachKeyOncePerWatchPeriodIntoTheFolderItCreates) {
  log.once("perm-a", "browser=a running=yes rawStatus=0 state=granted");
  // 09:29:24.75 plus 61 seconds is 09:30:25.75, which the later lines show as 09:30:25.
  clocks.advance(61);
  log.once("perm-a", "browser=a again");
  log.once("tabs-ok-a", "browser=a listTabs=2 tabs");
  // The second "perm-a" line was dropped as already seen; after this call the same key is written
  // again.
  log.forgetSeen();
  log.once("perm-a", "browser=a running=yes rawStatus=-1743 state=denied");
  EXPECT_EQ(contents(log.path()),
            "2026-12-16T09:29:24Z  browser=a running=yes rawStatus=0 state=granted\n"
            "2026-12-16T09:30:25Z  browser=a listTabs=2 tabs\n"
            "2026-12-16T09:30:25Z  browser=a running=yes rawStatus=-1743 state=denied\n");
}

TEST_F(WatchDiagnosticTest, AppendsToWhatIsThereAndRotatesPastOneMebibyteKeepingOnePrevious) {
  std::filesystem::create_directories(log.path().parent_path());
  const std::string earlier = "earlier line\n";
  put(log.path(), earlier);
  log.once("k1", "first");
  const std::string first = earlier + "2026-12-16T09:29:24Z  first\n";
  EXPECT_EQ(contents(log.path()), first);

  // Filled to just under the cap: the next line would pass it.
  const std::string full = first + std::string(WatchDiagnostic::maxBytes - first.size() - 5, 'x');
  // `first` is 13 + 28 = 41 bytes, so `full` ends 5 bytes short of the cap, and the 29-byte line
  // for "second" can't fit.
  put(log.path(), full);
  // An older previous file is already in place, so the rotation has to replace it.
  put(log.previousPath(), "the one before\n");
  log.once("k2", "second");
  EXPECT_EQ(contents(log.previousPath()), full);
  EXPECT_EQ(contents(log.path()), "2026-12-16T09:29:24Z  second\n");
}

TEST_F(WatchDiagnosticTest, NeverWritesThroughALinkOrWaitsOnAFifo) {
  std::filesystem::create_directories(log.path().parent_path());
  const auto victim = home.path() / "victim";
  put(victim, "kept\n");
  std::filesystem::create_symlink(victim, log.path());
  log.once("k1", "line");
  EXPECT_EQ(contents(victim), "kept\n");
  EXPECT_TRUE(std::filesystem::is_symlink(log.path()));

  std::filesystem::remove(log.path());
  // Opening a FIFO for writing normally blocks until a reader appears, so a regression here would
  // hang the test instead of failing an expectation.
  ASSERT_EQ(::mkfifo(log.path().c_str(), 0600), 0);
  log.once("k2", "line");  // returns at once: nobody reads the FIFO
  EXPECT_TRUE(std::filesystem::is_fifo(log.path()));
}

}  // namespace
}  // namespace zorv
