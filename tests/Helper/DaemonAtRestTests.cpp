// The real daemon with no session, in a root of the test's own: at rest it no longer looks
// every second, yet whatever changes behind its back is noticed at once; and where it
// cannot watch, it still looks every second.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "DaemonProcess.hpp"
#include "DaemonTestRoot.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::eventually;

// Times the daemon's threads were put on a CPU, all told.
long long runsOf(pid_t pid) {
  long long runs = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    long long onCpu = 0, waiting = 0, slices = 0;
    if (stat >> onCpu >> waiting >> slices) runs += slices;
  }
  return runs;
}

// How long ago the file last changed, by the file system's clock.
std::chrono::nanoseconds changedAgo(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  const auto changed =
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
  return std::chrono::system_clock::now().time_since_epoch() - changed;
}

class DaemonAtRestTest : public testing::DaemonTestRoot {
 protected:
  void SetUp() override {
    DaemonTestRoot::SetUp();
    prepareForADaemonProcess();
    daemon = std::make_unique<DaemonProcess>(dir, dir / "io/daemon.log");
  }
  void TearDown() override {
    daemon.reset();
    DaemonTestRoot::TearDown();
  }

  fs::path policy() const {
    return dir / fs::path(HelperConstants::filterPolicyFile()).relative_path();
  }

  // Whether no thread of the daemon ran for a span longer than its 1-second tick: it is
  // waiting for a change.
  bool resting() const {
    const long long before = runsOf(daemon->pid());
    std::this_thread::sleep_for(1200ms);
    return runsOf(daemon->pid()) == before;
  }

  // The published policy replaced by rename, as an editor would, with other bytes.
  void replacePolicy() const {
    writeFile(policy().string() + ".edit", "{\"enforcing\":true}");
    fs::rename(policy().string() + ".edit", policy());
  }

  void writeLiveRecord() {
    const SystemClocks now;
    enforcer->ensureStateDir();
    enforcer->records().write(*DaemonSession::started({"site.example"}, 600, std::nullopt,
                                                      now.wall(), now.continuous(), "boot-1"));
  }

  void startAndRest() {
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(eventually([&] { return fs::exists(policy()); })) << daemon->logText();
    // The published policy settles a few seconds after its write; then the daemon rests.
    ASSERT_TRUE(eventually([&] { return resting(); }, 20s)) << daemon->logText();
  }

  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonAtRestTest, AtRestAPolicyChangedBehindItsBackIsPutBackAtOnce) {
  startAndRest();
  const std::string published = readFile(policy());
  // Looking once a minute at rest, it could take that long: a change is seen at once.
  replacePolicy();
  EXPECT_TRUE(eventually([&] { return readFile(policy()) == published; }, 5s));
  EXPECT_EQ(daemon->logText().find("cannot watch"), std::string::npos) << daemon->logText();
}

TEST_F(DaemonAtRestTest, AtRestARecordThatAppearsDamagedOrLiveIsSeenAtOnce) {
  startAndRest();
  // A damaged record in a folder that did not exist: its grace begins.
  enforcer->ensureStateDir();
  writeFile(statePath("lockdown.json.commit"), "{ damaged");
  EXPECT_TRUE(eventually([&] { return fs::exists(statePath("lockdown.json.recovery")); }, 5s))
      << daemon->logText();
  // A live record in its place: blocked.
  writeLiveRecord();
  EXPECT_TRUE(eventually([&] { return hostsBlocked(); }, 5s)) << daemon->logText();
}

TEST_F(DaemonAtRestTest, WithoutWatchesItLooksEverySecond) {
  if (!daemon->startWithWatchesRefused()) GTEST_SKIP() << "no seccomp filter for this machine";
  ASSERT_TRUE(eventually([&] {
    return daemon->logText().find("cannot watch its folders for changes") != std::string::npos;
  })) << daemon->logText();
  ASSERT_TRUE(eventually([&] { return fs::exists(policy()); })) << daemon->logText();
  const std::string published = readFile(policy());
  // Well past the settling that would have let it rest.
  ASSERT_TRUE(eventually([&] { return changedAgo(policy()) > 4s; }, 10s));
  EXPECT_FALSE(resting());

  replacePolicy();
  EXPECT_TRUE(eventually([&] { return readFile(policy()) == published; }, 5s));
  writeLiveRecord();
  EXPECT_TRUE(eventually([&] { return hostsBlocked(); }, 5s)) << daemon->logText();
}

}  // namespace
}  // namespace zorv
