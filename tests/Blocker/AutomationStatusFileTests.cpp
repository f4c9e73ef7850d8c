// The automation status file on a real temporary folder, with a wall clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "support/ModelBrowserDriver.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/platform/Log.hpp"

namespace zorv {
namespace {

using Statuses = AutomationStatusFile::Statuses;

// The quarter second shows that checkedAt keeps fractions, and it is exact in binary, so comparing
// with == holds.
constexpr double startOfTest = 1797413364.25;

// A missing, empty or malformed file makes the parse throw, which fails the calling test.
nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream file(path);
  return nlohmann::json::parse(file);
}

class AutomationStatusFileTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory home;
  ManualClocks clocks{Date::fromSecondsSince1970(startOfTest), 100.0, "boot"};
  // Declared last because it is built from the two members above. The folder named here does not
  // exist yet, so the first write has to create it.
  AutomationStatusFile file{home.path() / "Library/Application Support/Zorv", clocks};
};

TEST_F(AutomationStatusFileTest, CreatesTheMissingFolderAndWritesTheEmptyMapWhenNoBrowserRuns) {
  file.write({});
  EXPECT_EQ(file.path(), home.path() / "Library/Application Support/Zorv/automation-status.json");
  // The empty array and object are spelled out because a default JSON value is null and would not
  // compare equal.
  EXPECT_EQ(readJson(file.path()), (nlohmann::json{{"granted", nlohmann::json::array()},
                                                   {"permissionStatuses", nlohmann::json::object()},
                                                   {"checkedAt", startOfTest}}));
}

TEST_F(AutomationStatusFileTest, ListsTheGrantedBrowsersSortedBesideEveryStatus) {
  file.write({{"org.chromium.Chromium", 0},
              {"com.google.Chrome", -1743},
              {"com.apple.Safari", 0},
              {"com.brave.Browser", -1744}});
  const auto written = readJson(file.path());
  // Only status 0 counts as granted. Array comparison depends on order, so Safari must come first
  // although Chromium was given first; the object below compares equal in any order.
  EXPECT_EQ(written["granted"], (nlohmann::json{"com.apple.Safari", "org.chromium.Chromium"}));
  EXPECT_EQ(written["permissionStatuses"], (nlohmann::json{{"org.chromium.Chromium", 0},
                                                           {"com.google.Chrome", -1743},
                                                           {"com.apple.Safari", 0},
                                                           {"com.brave.Browser", -1744}}));
}

struct ThrottleStep {
  double wallMoves;  // seconds since the step before
  Statuses statuses;
  // Expected both of wouldWrite's answer and of what write then does.
  bool written;
};

struct ThrottleCase {
  std::string name;
  std::vector<ThrottleStep> steps;
};

class Throttle : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttle, WritesAnUnchangedMapAtMostEveryThirtySeconds) {
  testing::TemporaryDirectory folder;
  ManualClocks clocks{Date::fromSecondsSince1970(startOfTest), 100.0, "boot"};
  // One object serves all the steps, since throttling depends on what it wrote last and when.
  AutomationStatusFile file{folder.path(), clocks};
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ThrottleStep& step = GetParam().steps[i];
    clocks.setWall(clocks.wall() + step.wallMoves);
    // With the old file gone, its existence after the step proves a new write. It also shows that
    // a throttled write stays skipped even when the file is missing. On the first step there is
    // nothing to remove, which is no error.
    std::filesystem::remove(file.path());
    // Has to be asked before write, which would make the same map count as just written. The write
    // that follows also shows that asking alone does not use up the turn.
    EXPECT_EQ(file.wouldWrite(step.statuses), step.written) << "step " << i;
    file.write(step.statuses);
    ASSERT_EQ(std::filesystem::exists(file.path()), step.written) << "step " << i;
    if (step.written) {
      EXPECT_EQ(readJson(file.path())["checkedAt"], clocks.wall().secondsSince1970());
    }
  }
}

// Same browser, different status: a changed value under an unchanged key must count as a change.
const Statuses chromeGranted{{"com.google.Chrome", 0}};
const Statuses chromeDenied{{"com.google.Chrome", -1743}};

// Moves add up from the last write: 20 s and then 10 s make 30, which is enough, while 29.5 is
// not. Setting the clock back gives -3600, which is below 30 and so throttled. Only the last
// written map is compared, so granted, denied, granted a second apart gives three writes.
INSTANTIATE_TEST_SUITE_P(
    AutomationStatusFile, Throttle,
    ::testing::Values(
        ThrottleCase{"the same map within 30 s is written once",
                     {{0, chromeGranted, true}, {29.5, chromeGranted, false}}},
        ThrottleCase{"a change a second later is written at once",
                     {{0, chromeGranted, true}, {1, chromeDenied, true}, {1, chromeGranted, true}}},
        ThrottleCase{
            "the same map 30 s on is written again",
            {{0, chromeGranted, true}, {20, chromeGranted, false}, {10, chromeGranted, true}}},
        ThrottleCase{"a wall clock set back counts as within the 30 s",
                     {{0, chromeGranted, true}, {-3600, chromeGranted, false}}},
        ThrottleCase{"the empty map is throttled like any other",
                     {{0, {}, true}, {5, {}, false}, {0, chromeGranted, true}, {0, {}, true}}}),
    CaseNames::byName);

TEST_F(AutomationStatusFileTest, RefreshAsksEveryRunningBrowserOnly) {
  testing::ModelBrowserDriver driver;
  driver[SupportedBrowser::chromium].permission = -1743;
  // Naming the browser is enough to add it to the model; the expected result shows that it then
  // counts as running with status 0. Brave is present but not running, so it must be missing from
  // the map.
  driver[SupportedBrowser::safari];
  driver[SupportedBrowser::brave].running = false;
  DriverScriptEngine engine(driver);
  platform::RecordingLog log;
  BrowserScripting scripting(engine, driver, log);
  file.refresh(scripting);
  EXPECT_EQ(readJson(file.path())["permissionStatuses"],
            (nlohmann::json{{"com.apple.Safari", 0}, {"org.chromium.Chromium", -1743}}));
}

// The real file system, with the first rename held until the test lets it go.
class HeldRenameFileSystem final : public FileSystem {
 public:
  // Call this before starting any thread that renames, because the flag is set without the mutex.
  void holdNextRename() { hold_ = true; }
  // Returns at once if the rename has already arrived, since held_ stays set after it is first
  // raised.
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

  // Stops the first rename after holdNextRename and announces it through held_. Because held_ is
  // never cleared, later renames go straight through, even while the first is still waiting.
  int rename(const char* from, const char* to) override {
    std::unique_lock lock(mutex_);
    if (hold_ && !held_) {
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets waitUntilHeld and letGo take it meanwhile.
      changed_.wait(lock, [&] { return !hold_; });
    }
    // The real rename runs outside the mutex, so it holds up no other caller.
    lock.unlock();
    return real().rename(from, to);
  }

  // Everything but rename goes unchanged to the real file system.
  int open(const char* p, int f, mode_t m) override { return real().open(p, f, m); }
  int close(int fd) override { return real().close(fd); }
  ssize_t read(int fd, void* b, std::size_t n) override { return real().read(fd, b, n); }
  ssize_t write(int fd, const void* d, std::size_t n) override { return real().write(fd, d, n); }
  ssize_t pwrite(int fd, const void* d, std::size_t n, off_t o) override {
    return real().pwrite(fd, d, n, o);
  }
  int ftruncate(int fd, off_t l) override { return real().ftruncate(fd, l); }
  int fsync(int fd) override { return real().fsync(fd); }
  int fstat(int fd, struct stat* i) override { return real().fstat(fd, i); }
  int fchown(int fd, uid_t o, gid_t g) override { return real().fchown(fd, o, g); }
  int fchmod(int fd, mode_t m) override { return real().fchmod(fd, m); }
  int flock(int fd, int o) override { return real().flock(fd, o); }
  int stat(const char* p, struct stat* i) override { return real().stat(p, i); }
  int lstat(const char* p, struct stat* i) override { return real().lstat(p, i); }
  ssize_t readlink(const char* p, char* b, std::size_t n) override {
    return real().readlink(p, b, n);
  }
  int link(const char* f, const char* t) override { return real().link(f, t); }
  int unlink(const char* p) override { return real().unlink(p); }
  int fstatat(int d, const char* n, struct stat* i, int f) override {
    return real().fstatat(d, n, i, f);
  }
  int unlinkat(int d, const char* n, int f) override { return real().unlinkat(d, n, f); }
  int syncDirectory(const char* p) override { return real().syncDirectory(p); }

 private:
  static FileSystem& real() { return PosixFileSystem::instance(); }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
};

// The watcher's queue and the main thread both write. However their file writes
// interleave, the file ends up holding the newer map, never an older one landing last.
TEST_F(AutomationStatusFileTest, AnOlderMapNeverLandsAfterANewerOne) {
  HeldRenameFileSystem fileSystem;
  // A fresh object has no earlier write to throttle the first map, and the second map differs from
  // it, so the 30 s rule skips neither.
  AutomationStatusFile shared(home.path(), clocks, fileSystem);
  fileSystem.holdNextRename();
  std::thread older([&] { shared.write(chromeGranted); });
  // Makes the order certain: the older write has reached its rename but has not landed. Without
  // this wait the newer thread might be the one held, and the older map could rightly land last.
  fileSystem.waitUntilHeld();

  std::mutex mutex;
  std::condition_variable done;
  bool newerDone = false;
  std::thread newer([&] {
    shared.write(chromeDenied);
    std::lock_guard lock(mutex);
    newerDone = true;
    done.notify_all();
  });
  // Give the newer writer its chance to finish while the older one is held; it must not
  // have to, and waits its turn instead.
  {
    std::unique_lock lock(mutex);
    // The result is ignored on purpose. If the newer write waits its turn, this times out after
    // 100 ms; if it were to overtake, the wait ends early and the final check finds the older map
    // on top.
    done.wait_for(lock, std::chrono::milliseconds(100), [&] { return newerDone; });
  }
  // Must come before the joins, or the older thread would stay in its rename and the join would
  // never return.
  fileSystem.letGo();
  older.join();
  newer.join();
  // -1743 is the newer map's status; a 0 here would mean that the older map landed last.
  EXPECT_EQ(readJson(shared.path())["permissionStatuses"],
            (nlohmann::json{{"com.google.Chrome", -1743}}));
}

}  // namespace
}  // namespace zorv
