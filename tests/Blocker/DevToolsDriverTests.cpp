// The DevTools driver's answers when there is no browser to talk to: a browser that is
// not running, runs without an endpoint, names one where nothing listens, where something
// listens but never answers, or where something that is no browser answers. The browsers
// are a /proc tree of the test's own; the ports are real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "support/FakeProc.hpp"
#include "support/LocalWebServer.hpp"
#include "zorv/blocker/DevToolsBrowserDriver.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::FakeProc;
using testing::Process;
namespace fs = std::filesystem;

// A socket on 127.0.0.1 that listens but never accepts: connections complete in the
// kernel's backlog and then hear nothing.
class SilentPort {
 public:
  SilentPort() : fd_(testing::listenOnLoopback(port_, 16)) {}
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// A port on 127.0.0.1 where nothing listens: bound once by the test and closed again.
std::uint16_t closedPort() {
  SilentPort port;
  return port.port();
}

enum class Endpoint { notRunning, none, nowhere, closed, silent, notABrowser };

struct DriverCase {
  const char* name;
  Endpoint endpoint;
  std::int32_t permission;
  std::int32_t listing;
};

class DevToolsDriverFailureTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DevToolsDriverFailureTest, ReportsWhyTheBrowserCannotBeDriven) {
  const DriverCase& c = GetParam();
  FakeProc proc;
  SilentPort silent;
  testing::LocalWebServer web;
  const auto port = [&]() -> std::optional<std::uint16_t> {
    switch (c.endpoint) {
      case Endpoint::closed:
        return closedPort();
      case Endpoint::silent:
        return silent.port();
      case Endpoint::notABrowser:
        return web.port();
      default:
        return std::nullopt;
    }
  }();
  if (c.endpoint != Endpoint::notRunning) {
    std::vector<std::string> arguments;
    if (c.endpoint == Endpoint::nowhere) arguments = {"--remote-debugging-port=0"};
    if (port) arguments = {"--remote-debugging-port=" + std::to_string(*port)};
    proc.add(Process{100, testing::chromiumExecutable, arguments, 0, 0});
  }
  // Only the port that never answers waits out the limit; the others answer at once.
  const auto limit = c.endpoint == Endpoint::silent ? 100ms : 5000ms;
  DevToolsBrowserDriver driver(BrowserProcesses(proc.root(), 0), {.timeout = limit});
  constexpr SupportedBrowser chromium = SupportedBrowser::chromium;

  EXPECT_EQ(driver.isRunning(chromium), c.endpoint != Endpoint::notRunning);
  EXPECT_EQ(driver.permissionStatus(chromium), c.permission);
  const ScriptFailure failure{c.listing};
  EXPECT_EQ(driver.everyTab(chromium), DriverResult<EveryTabOfEveryWindow>(failure));
  EXPECT_EQ(driver.windowCount(chromium), DriverResult<std::int64_t>(failure));
  EXPECT_EQ(driver.tabsOfWindow(chromium, 1), DriverResult<std::vector<std::string>>(failure));
  EXPECT_EQ(driver.navigateIfShowing(chromium, 1, 1, "https://a.test/", "https://b.test/"),
            DriverResult<NoValue>(failure));
  // Another browser of the table is simply not running.
  EXPECT_EQ(driver.permissionStatus(SupportedBrowser::brave), script_error::notRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DevToolsDriverFailureTest,
    ::testing::Values(
        DriverCase{"not running", Endpoint::notRunning, script_error::notRunning,
                   script_error::notRunning},
        DriverCase{"running without a debugging port", Endpoint::none, script_error::notPermitted,
                   script_error::notPermitted},
        DriverCase{"a chosen port that cannot be found", Endpoint::nowhere,
                   script_error::wouldRequireConsent, script_error::wouldRequireConsent},
        DriverCase{"a port where nothing listens", Endpoint::closed,
                   script_error::wouldRequireConsent, script_error::wouldRequireConsent},
        DriverCase{"a port that never answers", Endpoint::silent, script_error::wouldRequireConsent,
                   script_error::timedOut},
        DriverCase{"a port where something else answers", Endpoint::notABrowser,
                   script_error::wouldRequireConsent, script_error::wouldRequireConsent}),
    CaseNames::byName);

TEST(DevToolsDriverScanTest, OneScanServesTheCallsOfOnePollAndAFreshOneTheNext) {
  FakeProc proc;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  DevToolsBrowserDriver driver(BrowserProcesses(proc.root(), 0),
                               {.scanReuse = 250ms, .now = [&] { return now; }});
  EXPECT_FALSE(driver.isRunning(SupportedBrowser::chromium));
  proc.add(Process{100, testing::chromiumExecutable, {}, 0, 0});
  now += 249ms;
  EXPECT_FALSE(driver.isRunning(SupportedBrowser::chromium));
  now += 1ms;
  EXPECT_TRUE(driver.isRunning(SupportedBrowser::chromium));
  // A clock that went back cannot keep an old scan alive.
  fs::remove_all(proc.root() / "100");
  now -= 1s;
  EXPECT_FALSE(driver.isRunning(SupportedBrowser::chromium));
}

}  // namespace
}  // namespace zorv
