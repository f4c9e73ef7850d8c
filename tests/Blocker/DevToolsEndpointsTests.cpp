// What a browser's endpoint is believed on from one scan to the next, over a /proc tree of
// the test's own: a believed endpoint is kept by its descriptor alone between full looks at
// the socket tables, and lost as soon as either shows it is no longer the browser's.
#include "zorv/blocker/DevToolsEndpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/FakeProc.hpp"

namespace zorv {
namespace {

using testing::FakeProc;
using testing::Process;

constexpr std::uint16_t port = 9222;
constexpr ino_t browserSocket = 5001;

class DevToolsEndpointsTest : public ::testing::Test {
 protected:
  DevToolsEndpointsTest() {
    proc.add(Process{100, testing::chromiumExecutable, {"--remote-debugging-port=9222"}});
    proc.listen(port, "127.0.0.1", testing::user, browserSocket);
    proc.holdSocket(100, 40, browserSocket);
  }

  bool believed() { return !endpoints.trusted(proc.scan()).empty(); }

  FakeProc proc;
  DevToolsEndpoints endpoints{proc.root(), testing::user};
};

TEST_F(DevToolsEndpointsTest, ASocketTheBrowserLetGoIsNoLongerBelievedAtTheNextScan) {
  EXPECT_EQ(endpoints.trusted(proc.scan()),
            (std::vector<TrustedEndpoint>{{100, SupportedBrowser::chromium, {port}}}));
  EXPECT_TRUE(believed());
  std::filesystem::remove(proc.root() / "100/fd/40");
  EXPECT_FALSE(believed());
}

TEST_F(DevToolsEndpointsTest, AnotherUsersSocketBesideItIsSeenWithinAFullCheck) {
  EXPECT_TRUE(believed());
  proc.listen(port, "0.0.0.0", 65534, 5002);
  std::uint64_t scans = 0;
  while (believed() && scans < DevToolsEndpoints::fullCheckEvery) ++scans;
  EXPECT_LT(scans, DevToolsEndpoints::fullCheckEvery);
  EXPECT_FALSE(believed());
}

TEST_F(DevToolsEndpointsTest, TheSocketFoundAtAnotherDescriptorIsStillTheBrowsers) {
  EXPECT_TRUE(believed());
  std::filesystem::remove(proc.root() / "100/fd/40");
  proc.holdSocket(100, 41, browserSocket);
  EXPECT_TRUE(believed());
}

TEST_F(DevToolsEndpointsTest, OnlyTheFirstInstancesOfABrowserWithinTheBoundAreLookedAt) {
  for (pid_t pid = 101; pid <= 103; ++pid) {
    const auto own = static_cast<std::uint16_t>(port + pid - 100);
    proc.add(Process{
        pid, testing::chromiumExecutable, {"--remote-debugging-port=" + std::to_string(own)}});
    proc.listen(own, "127.0.0.1", testing::user, browserSocket + pid);
    proc.holdSocket(pid, 40, browserSocket + pid);
  }
  proc.add(Process{200, "/opt/brave.com/brave/brave", {"--remote-debugging-port=9500"}});
  proc.listen(9500, "127.0.0.1", testing::user, 6000);
  proc.holdSocket(200, 40, 6000);
  std::vector<pid_t> pids;
  for (const TrustedEndpoint& endpoint : endpoints.trusted(proc.scan(), 2))
    pids.push_back(endpoint.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{100, 101, 200}));
}

}  // namespace
}  // namespace zorv
