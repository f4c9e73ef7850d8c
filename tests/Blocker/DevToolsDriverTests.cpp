// The DevTools driver's answers when there is no browser to talk to: a browser that is
// not running, runs without an endpoint, names one where nothing listens, where something
// listens but never answers, where something that is no browser answers, or where the
// socket is not the browser's own; what it makes of answers beyond every bound; and how it
// drives several instances of one browser. The browsers are a /proc tree of the test's own
// whose socket tables list the real sockets the test listens on, on 127.0.0.1 or ::1.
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
#include "support/FakeDevToolsServer.hpp"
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
  // The call opens the socket and fills in port_ as a side effect, while its result becomes fd_.
  SilentPort() : fd_(testing::listenOnLoopback(port_, 16)) {}
  // A failed open leaves a negative fd_, which must not be closed. Closing here is also what frees
  // the port for closedPort.
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  // Must stay declared before fd_. Members are initialised in declaration order, so with the two
  // swapped the default 0 would be written after the constructor's call had stored the port, and
  // would wipe it.
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// A port on 127.0.0.1 where nothing listens: bound once by the test and closed again.
std::uint16_t closedPort() {
  // The port number is copied into the return value before the local is destroyed, so the caller
  // receives a number whose socket is already closed.
  SilentPort port;
  return port.port();
}

// How far the driver can get: no process at all, a process naming no port, one naming port 0 with
// nothing that tells the real one, and three that name a definite port with a different thing
// behind it.
enum class Endpoint { notRunning, none, nowhere, closed, silent, notABrowser };

// permission is what permissionStatus must return, listing what the four calls that need an answer
// must fail with. They differ just for the silent port, where the status is wouldRequireConsent
// but the calls report timedOut.
struct DriverCase {
  const char* name;
  Endpoint endpoint;
  std::int32_t permission;
  std::int32_t listing;
};

// Holds no state: each case builds its own /proc tree, sockets and driver in the test body, so
// nothing carries over between cases.
class DevToolsDriverFailureTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DevToolsDriverFailureTest, ReportsWhyTheBrowserCannotBeDriven) {
  const DriverCase& c = GetParam();
  FakeProc proc;
  SilentPort silent;
  testing::LocalWebServer web;
  // Empty for notRunning, none and nowhere. The argument list below depends on that: for nowhere a
  // port here would replace the "=0" argument.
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
  // With notRunning the tree stays without a process. With none the process is there but its
  // argument list is empty, which separates notPermitted from notRunning.
  if (c.endpoint != Endpoint::notRunning) {
    std::vector<std::string> arguments;
    if (c.endpoint == Endpoint::nowhere) arguments = {"--remote-debugging-port=0"};
    if (port) arguments = {"--remote-debugging-port=" + std::to_string(*port)};
    proc.add(Process{100, testing::chromiumExecutable, arguments, 0, 0});
  }
  // The browser holds what listens on its port, so it is asked, and fails as it does.
  if (c.endpoint == Endpoint::silent) proc.holdListeningSocket(100, silent.fd(), 0);
  if (c.endpoint == Endpoint::notABrowser) proc.holdListeningSocket(100, web.listener(), 0);
  // Only the port that never answers waits out the limit; the others answer at once.
  const auto limit = c.endpoint == Endpoint::silent ? 100ms : 5000ms;
  // The uid 0 given here matches the 0 the sockets above are listed under. With a different uid
  // the driver would refuse them as another user's and never get to ask.
  DevToolsBrowserDriver driver(BrowserProcesses(proc.root(), 0), {.timeout = limit});
  constexpr SupportedBrowser chromium = SupportedBrowser::chromium;

  EXPECT_EQ(driver.isRunning(chromium), c.endpoint != Endpoint::notRunning);
  EXPECT_EQ(driver.permissionStatus(chromium), c.permission);
  // The same failure is expected of the listing, the count, the single window and the navigation,
  // so a caller sees the reason whichever call it makes first.
  const ScriptFailure failure{c.listing};
  EXPECT_EQ(driver.everyTab(chromium), DriverResult<EveryTabOfEveryWindow>(failure));
  EXPECT_EQ(driver.windowCount(chromium), DriverResult<std::int64_t>(failure));
  // Window 1 does not exist here either, yet the answer has to be why the browser could not be
  // reached and not noSuchObject.
  EXPECT_EQ(driver.tabsOfWindow(chromium, 1), DriverResult<std::vector<std::string>>(failure));
  EXPECT_EQ(driver.navigateIfShowing(chromium, 1, 1, "https://a.test/", "https://b.test/"),
            DriverResult<NoValue>(failure));
  // Another browser of the table is simply not running.
  EXPECT_EQ(driver.permissionStatus(SupportedBrowser::brave), script_error::notRunning);
}

// No process gives notRunning, a process that names no port gives notPermitted, and a named port
// that leads to no usable endpoint gives wouldRequireConsent. A timeout shows up in the calls, not
// in the status.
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
  // Starting an hour after the clock's epoch keeps the time positive when the test later steps
  // back by a second.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock is captured by reference, so changing now below moves the driver's time without any
  // sleeping. now has to outlive the driver for that reason.
  DevToolsBrowserDriver driver(BrowserProcesses(proc.root(), 0),
                               {.scanReuse = 250ms, .now = [&] { return now; }});
  // This call makes the first scan, of an empty tree, and its time is what the 250 ms are counted
  // from.
  EXPECT_FALSE(driver.isRunning(SupportedBrowser::chromium));
  proc.add(Process{100, testing::chromiumExecutable, {}, 0, 0});
  // 249 ms after the scan the old result still holds, although the process is already in the tree.
  now += 249ms;
  EXPECT_FALSE(driver.isRunning(SupportedBrowser::chromium));
  // The age is now exactly 250 ms and a new scan is due, so the reuse time is an exclusive limit.
  now += 1ms;
  EXPECT_TRUE(driver.isRunning(SupportedBrowser::chromium));
  // A clock that went back cannot keep an old scan alive.
  fs::remove_all(proc.root() / "100");
  // The last scan was made at 1 h + 250 ms and the clock now reads 750 ms before the hour, an age
  // of -1 s. A bare "age below 250 ms" check would accept that and still report the removed
  // process.
  now -= 1s;
  EXPECT_FALSE(driver.isRunning(SupportedBrowser::chromium));
}

constexpr SupportedBrowser chromium = SupportedBrowser::chromium;
// The other user of the trust cases. It must differ from testing::user, the uid the driver is
// given, or the cases that list a socket under it would no longer test ownership.
constexpr uid_t nobody = 65534;
const std::string blockedURL = "https://blocked.example/feed";

// A browser at pid 100 that names the port of `server`, and the tables as the case has them.
struct TrustCase {
  const char* name;
  // Runs once the browser's process is in the tree and before the driver exists, so it decides
  // which sockets are listed and who holds them.
  std::function<void(FakeProc&, const testing::FakeDevToolsServer&)> sockets;
  bool believed;
  // Makes the server listen on ::1 instead of 127.0.0.1.
  bool v6 = false;
};

class DevToolsTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(DevToolsTrustTest, BelievesOnlyAnEndpointTheBrowserItselfListensOn) {
  const TrustCase& c = GetParam();
  // One tab, p1, in window 1. The server listens for real, so a driver that wrongly believed the
  // endpoint would get good answers and the refusal checks would fail.
  testing::FakeDevToolsServer server({{"p1", blockedURL, 1}}, c.v6);
  // A machine without IPv6 loopback has no ::1 to listen on, which says nothing about the driver.
  if (server.port() == 0) GTEST_SKIP() << "no loopback socket for this case";
  FakeProc proc;
  proc.add(Process{100,
                   testing::chromiumExecutable,
                   {"--remote-debugging-port=" + std::to_string(server.port())}});
  c.sockets(proc, server);
  DevToolsBrowserDriver driver(BrowserProcesses(proc.root(), testing::user));

  if (c.believed) {
    EXPECT_EQ(driver.permissionStatus(chromium), 0);
    EXPECT_EQ(driver.everyTab(chromium),
              DriverResult<EveryTabOfEveryWindow>(EveryTabOfEveryWindow{{{blockedURL}}}));
    // Shows that the answers above came over a connection to this server.
    EXPECT_GT(server.connections(), 0);
    return;
  }
  const ScriptFailure refused{script_error::wouldRequireConsent};
  EXPECT_EQ(driver.permissionStatus(chromium), refused.number);
  EXPECT_EQ(driver.everyTab(chromium), DriverResult<EveryTabOfEveryWindow>(refused));
  // Window, tab and seen URL all match the server's one tab, so the refusal can only come from
  // distrust of the endpoint.
  EXPECT_EQ(driver.navigateIfShowing(chromium, 1, 1, blockedURL, "http://127.0.0.1:17366/"),
            DriverResult<NoValue>(refused));
  // Not a byte went to whoever listens there.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(server.urlOf("p1"), blockedURL);
}

using Sockets = std::function<void(FakeProc&, const testing::FakeDevToolsServer&)>;
// No owner is passed, so the socket is listed under the helper's default one. The cases that
// expect belief need that to be testing::user.
const Sockets heldByTheBrowser = [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
  proc.holdListeningSocket(100, server.listener());
};

// To be believed, a listening socket on the port must be in the tables, belong to the user and be
// held by the browser's process. The first three refusals take away one of these each; the later
// ones add or swap listeners.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevToolsTrustTest,
    ::testing::Values(
        TrustCase{"the browser's own socket", heldByTheBrowser, true},
        TrustCase{"the browser's own socket on ::1", heldByTheBrowser, true, true},
        TrustCase{"a socket another user made, though the browser holds it",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    // The third argument changes the listed owner alone. Process 100 still holds
                    // the socket, so holding it does not make up for a foreign owner.
                    proc.holdListeningSocket(100, server.listener(), nobody);
                  },
                  false},
        TrustCase{"the user's socket that another process holds",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    // The owner is right this time, but the holder is pid 200 while pid 100 merely
                    // names the port on its command line.
                    proc.add(Process{200, "/usr/bin/python3", {}});
                    proc.holdListeningSocket(200, server.listener());
                  },
                  false},
        TrustCase{"a socket that no table lists",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    // The inode identifies the socket in /proc, so the real one is read from the
                    // listener to give the browser a matching descriptor. No table row is written
                    // for it.
                    struct stat info {};
                    ::fstat(server.listener(), &info);
                    proc.holdSocket(100, 40, info.st_ino);
                  },
                  false},
        TrustCase{"no socket tables to read",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    proc.holdListeningSocket(100, server.listener());
                    // Comes after the socket was recorded, so the tables are what goes missing.
                    // Tables that cannot be read must count as a refusal, not as an absence of
                    // rivals.
                    fs::remove_all(proc.root() / "thread-self");
                  },
                  false},
        TrustCase{"the browser's socket beside another user's on every address",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    proc.holdListeningSocket(100, server.listener());
                    proc.listen(server.port(), "0.0.0.0", nobody, 999'001);
                  },
                  false},
        TrustCase{"the browser's socket beside another user's v6 wildcard, which takes v4 too",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    proc.holdListeningSocket(100, server.listener());
                    proc.listen(server.port(), "::", nobody, 999'002);
                  },
                  false},
        TrustCase{"the browser's socket on ::1 while another user's takes 127.0.0.1",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    proc.holdListeningSocket(100, server.listener());
                    proc.listen(server.port(), "127.0.0.1", nobody, 999'003);
                  },
                  true, true},
        TrustCase{"another port's socket the browser holds",
                  [](FakeProc& proc, const testing::FakeDevToolsServer& server) {
                    // Closed again when the lambda returns. The case rests on what was recorded in
                    // the fake tree, where the browser holds a listener on a port other than the
                    // one it names.
                    SilentPort other;
                    proc.holdListeningSocket(100, other.fd());
                    (void)server;
                  },
                  false}),
    CaseNames::byName);

// Each answer the driver reads, replaced by one beyond a bound: the call that reads it
// gets no answer, as from an endpoint that failed, and the next call is answered again.
struct BoundCase {
  const char* name;
  const char* replaced;  // a path or a method
  // Called with the request's id. Replacements for a path ignore it and return a body, those for a
  // method return whole WebSocket frames and must put the id into the reply themselves.
  testing::FakeDevToolsServer::Replacement replacement;
  bool breaksNavigation;  // else it breaks the listing
};

// The event carries no id and the reply after it is a good one. A driver that merely skipped the
// event would list the window, so the case demands that the oversized event itself ends the
// exchange.
std::string deepEventThenReply(int id) {
  return testing::serverFrame(0x1, "{\"method\":\"Target.targetCreated\",\"params\":" +
                                       testing::nestedArrays(1'000'000) + "}") +
         testing::serverFrame(0x1,
                              "{\"id\":" + std::to_string(id) + ",\"result\":{\"windowId\":1}}");
}

class DevToolsBoundsTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(DevToolsBoundsTest, AnAnswerBeyondABoundIsNoAnswerAndTheAgentGoesOn) {
  const BoundCase& c = GetParam();
  testing::FakeDevToolsServer server({{"p1", blockedURL, 1}});
  FakeProc proc;
  proc.add(Process{100,
                   testing::chromiumExecutable,
                   {"--remote-debugging-port=" + std::to_string(server.port())}});
  proc.holdListeningSocket(100, server.listener());
  DevToolsBrowserDriver driver(BrowserProcesses(proc.root(), testing::user));
  const std::string blockPage = "http://127.0.0.1:17366/blocked?d=blocked.example";
  // Replaced before the driver's first call, so no earlier good answer can stand in for the bad
  // one.
  server.replace(c.replaced, c.replacement);

  const auto listed = driver.everyTab(chromium);
  // Made in every case, but its result is checked just where the listing works. Where the listing
  // breaks, the tab's unchanged URL below is the check.
  const auto navigated = driver.navigateIfShowing(chromium, 1, 1, blockedURL, blockPage);
  const ScriptFailure noAnswer{script_error::wouldRequireConsent};
  if (c.breaksNavigation) {
    EXPECT_EQ(listed, DriverResult<EveryTabOfEveryWindow>(EveryTabOfEveryWindow{{{blockedURL}}}));
    EXPECT_EQ(navigated, DriverResult<NoValue>(noAnswer));
  } else {
    EXPECT_EQ(listed, DriverResult<EveryTabOfEveryWindow>(noAnswer));
  }
  EXPECT_EQ(server.urlOf("p1"), blockedURL);

  // The same driver is kept, so the calls below also prove that a failed exchange leaves no state
  // behind that blocks the next one.
  server.restore(c.replaced);
  EXPECT_EQ(driver.everyTab(chromium),
            DriverResult<EveryTabOfEveryWindow>(EveryTabOfEveryWindow{{{blockedURL}}}));
  EXPECT_EQ(driver.navigateIfShowing(chromium, 1, 1, blockedURL, blockPage),
            DriverResult<NoValue>(NoValue{}));
  EXPECT_EQ(server.urlOf("p1"), blockPage);
}

using testing::deepReply;
using testing::nestedArrays;
using testing::serverFrame;

// The paths and getWindowForTarget are needed to list tabs. Attaching and reading a target's info
// are needed to navigate, so those two cases leave the listing intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevToolsBoundsTest,
    ::testing::Values(
        BoundCase{"a tab list nested a million deep", "/json/list",
                  [](int) { return nestedArrays(1'000'000); }, false},
        BoundCase{"a version nested a million deep", "/json/version",
                  [](int) {
                    // The field a reader would look for is present and well formed, so the depth
                    // of the other field is what must cause the rejection.
                    return "{\"webSocketDebuggerUrl\":\"ws://127.0.0.1:1/devtools/browser/x\","
                           "\"deep\":" +
                           nestedArrays(1'000'000) + "}";
                  },
                  false},
        BoundCase{"a tab list of a million values", "/json/list",
                  [](int) {
                    std::string list = "[";
                    // Gives 1,000,001 zeros in about 2 MB at a depth of one, so a limit on nesting
                    // alone would let it through.
                    for (int i = 0; i < 1'000'000; ++i) list += "0,";
                    return list + "0]";
                  },
                  false},
        BoundCase{"a window reply nested a million deep", "Browser.getWindowForTarget",
                  [](int id) { return serverFrame(0x1, deepReply(id)); }, false},
        BoundCase{"an event nested a million deep before the reply", "Browser.getWindowForTarget",
                  deepEventThenReply, false},
        BoundCase{"a frame longer than a message may be", "Browser.getWindowForTarget",
                  [](int) { return serverFrame(0x1, std::string(9 << 20, ' ')); }, false},
        BoundCase{"fragments together longer than a message may be", "Browser.getWindowForTarget",
                  [](int) {
                    // The first frame is text and not final, and eight continuations follow, 9 MiB
                    // in total. No frame is over 1 MiB, so the length has to be added up across
                    // fragments.
                    std::string frames = serverFrame(0x1, std::string(1 << 20, ' '), false);
                    for (int i = 0; i < 8; ++i)
                      frames += serverFrame(0x0, std::string(1 << 20, ' '), false);
                    // The last fragment completes the message, so the refusal is due to its length
                    // and not to a missing end.
                    return frames + serverFrame(0x0, " ", true);
                  },
                  false},
        BoundCase{"an attachment nested a million deep", "Target.attachToTarget",
                  [](int id) { return serverFrame(0x1, deepReply(id)); }, true},
        BoundCase{"a target's info nested a million deep", "Target.getTargetInfo",
                  [](int id) { return serverFrame(0x1, deepReply(id)); }, true}),
    CaseNames::byName);

// Two instances of one browser, each with its own profile, port and socket, and a third whose
// endpoint never answers.
class DevToolsInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_.add(
        Process{100, testing::chromiumExecutable, {"--remote-debugging-port=" + port(first_)}});
    proc_.add(
        Process{101, testing::chromiumExecutable, {"--remote-debugging-port=" + port(second_)}});
    // Each process holds its own server's socket. If they were crossed, neither endpoint would be
    // believed.
    proc_.holdListeningSocket(100, first_.listener());
    proc_.holdListeningSocket(101, second_.listener());
  }

  static std::string port(const testing::FakeDevToolsServer& server) {
    return std::to_string(server.port());
  }

  // Window 5 is given before window 3, while the test expects 3 first, so the driver cannot just
  // keep the order in which the tabs arrive.
  testing::FakeDevToolsServer first_{
      {{"a5", "https://a.example/5", 5}, {"a3", "https://a.example/3", 3}}};
  testing::FakeDevToolsServer second_{{{"b1", blockedURL, 1}}};
  FakeProc proc_;
};

TEST_F(DevToolsInstancesTest, ListsEveryInstancesWindowsOneAfterAnotherAndSteersEachThroughItsOwn) {
  DevToolsBrowserDriver driver(BrowserProcesses(proc_.root(), testing::user));
  EXPECT_EQ(driver.permissionStatus(chromium), 0);
  const EveryTabOfEveryWindow every{
      {{"https://a.example/3"}, {"https://a.example/5"}, {blockedURL}}};
  EXPECT_EQ(driver.everyTab(chromium), DriverResult<EveryTabOfEveryWindow>(every));
  EXPECT_EQ(driver.windowCount(chromium), DriverResult<std::int64_t>(3));
  EXPECT_EQ(driver.tabsOfWindow(chromium, 3),
            DriverResult<std::vector<std::string>>(std::vector<std::string>{blockedURL}));

  // Window 3 is the second instance's first.
  const std::string blockPage = "http://127.0.0.1:17366/blocked?d=blocked.example";
  // The first instance fills windows 1 and 2, so 3 becomes window 1 of the second. The unchanged
  // a3 below shows the command did not go to the wrong browser.
  EXPECT_EQ(driver.navigateIfShowing(chromium, 3, 1, blockedURL, blockPage),
            DriverResult<NoValue>(NoValue{}));
  EXPECT_EQ(second_.urlOf("b1"), blockPage);
  EXPECT_EQ(first_.urlOf("a3"), "https://a.example/3");
  // Two windows and one make three, so 4 is the first number past the end.
  EXPECT_EQ(driver.navigateIfShowing(chromium, 4, 1, blockedURL, blockPage),
            DriverResult<NoValue>(ScriptFailure{script_error::noSuchObject}));
}

TEST_F(DevToolsInstancesTest, AnInstanceThatNeverAnswersHidesNoneOfTheOthers) {
  SilentPort silent;
  proc_.add(Process{99,
                    testing::chromiumExecutable,
                    {"--remote-debugging-port=" + std::to_string(silent.port())}});
  // Without this the endpoint would be refused unasked, and the case would not wait on a silent
  // browser at all.
  proc_.holdListeningSocket(99, silent.fd());
  // Each of the three gets its share of the call's time, at least 2 s, the silent one first.
  DevToolsBrowserDriver driver(BrowserProcesses(proc_.root(), testing::user), {.timeout = 6000ms});
  // One instance that answers is enough for permission, even though the first one asked does not.
  EXPECT_EQ(driver.permissionStatus(chromium), 0);
  const auto listed = driver.everyTab(chromium);
  ASSERT_TRUE(std::holds_alternative<EveryTabOfEveryWindow>(listed));
  // The silent instance adds no window and no gap, so the numbers are the same as without it and
  // window 3 below is still the second server's.
  EXPECT_EQ(std::get<EveryTabOfEveryWindow>(listed).windows.size(), 3u);
  EXPECT_EQ(driver.navigateIfShowing(chromium, 3, 1, blockedURL, "http://127.0.0.1:17366/"),
            DriverResult<NoValue>(NoValue{}));
  EXPECT_EQ(second_.urlOf("b1"), "http://127.0.0.1:17366/");
}

}  // namespace
}  // namespace zorv
