// Finding the user's browsers and their DevTools ports over a /proc tree of the test's own:
// each process a directory with its exe link, cmdline and status, as the kernel lays
// them out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "support/FakeProc.hpp"
#include "zorv/blocker/BrowserProcesses.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

using testing::ActivePort;
using testing::FakeProc;
using testing::Process;
using testing::user;
// The installed path that makes a process count as Chromium. The cases that keep it are decided by
// their arguments, users, title or port file; the one under a home directory has the right file
// name and is still refused.
constexpr const char* chromium = testing::chromiumExecutable;

// One process put in the tree and what a scan must say of it. An empty namesEndpoint expects no
// browser at all, false a browser with no endpoint known from its arguments, and true with an
// empty port a browser that was told to listen but whose port can't be learnt.
struct DiscoveryCase {
  const char* name;
  Process process;
  ActivePort activePort = ActivePort::none;
  // Absent: the process is not one of the user's browsers.
  std::optional<bool> namesEndpoint;
  // Compared only when a browser is expected, so the refused cases leave it out.
  std::optional<std::uint16_t> port = std::nullopt;
  std::string activePortContent = "41234\n/devtools/browser/x";
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsOnlyTheUsersBrowserMainProcessesAndTheirPorts) {
  const DiscoveryCase& c = GetParam();
  FakeProc proc;
  // The parameter is const and the profile's path is known only once FakeProc exists, so the
  // placeholder is filled in on a copy.
  Process process = c.process;
  for (auto& argument : process.arguments) {
    const std::string placeholder = "PROFILE";
    // The search is case-sensitive, so "--user-data-dir=PROFILE" becomes an absolute path while
    // "--user-data-dir=profile" stays relative, as its case needs.
    if (const auto at = argument.find(placeholder); at != std::string::npos)
      argument.replace(at, placeholder.size(), proc.profile().string());
  }
  proc.add(process);
  // The port file has to be in place before the scan, as this test makes only one.
  proc.writeActivePort(c.activePort, c.activePortContent);
  const auto found = proc.scan();
  // A refused process must leave the list empty, and the checks further down need an element to
  // read.
  if (!c.namesEndpoint) {
    EXPECT_TRUE(found.empty());
    return;
  }
  // Asserted rather than expected: on an empty list the reads of found[0] would be out of bounds.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 100);
  EXPECT_EQ(found[0].namesEndpoint, *c.namesEndpoint);
  EXPECT_EQ(found[0].port, c.port);
}

using A = std::vector<std::string>;

// The last switch before a lone "--" wins, so 1, 9333 and 4444 give 9333. Port 0 sends the scan to
// the profile's file, whose first line gives 41234. 65536 is one past the largest 16-bit port, so
// the endpoint is named but has no port. The oversized file holds 2006 bytes, and the padded
// argument 131072, which hides even the switch in front of it. Cases that end after the process
// leave namesEndpoint empty and so expect no browser; among them, a real user that matches is not
// enough when the effective one differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{
            "a fixed port", {100, chromium, A{"--remote-debugging-port=9222"}}, {}, true, 9222},
        DiscoveryCase{"no port", {100, chromium, A{"--user-data-dir=PROFILE"}}, {}, false},
        DiscoveryCase{"a single dash, the last of two, and nothing after a lone double dash",
                      {100, chromium,
                       A{"--remote-debugging-port=1", "-remote-debugging-port=9333", "--",
                         "--remote-debugging-port=4444"}},
                      {},
                      true,
                      9333},
        DiscoveryCase{"a port without the switch's dashes is a page to open",
                      {100, chromium, A{"remote-debugging-port=9222"}},
                      {},
                      false},
        DiscoveryCase{"port zero reads the profile's active port file",
                      {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=PROFILE"}},
                      ActivePort::file,
                      true,
                      41234},
        DiscoveryCase{"a relative profile is the browser's, from where it started",
                      {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=profile"}},
                      ActivePort::relativeProfile,
                      true,
                      41234},
        DiscoveryCase{"an active port file that is a link is not followed",
                      {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=PROFILE"}},
                      ActivePort::link,
                      true,
                      std::nullopt},
        DiscoveryCase{"an active port file that is a FIFO is refused without waiting",
                      {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=PROFILE"}},
                      ActivePort::fifo,
                      true,
                      std::nullopt},
        DiscoveryCase{"port zero with no active port file yet",
                      {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=PROFILE"}},
                      ActivePort::none,
                      true,
                      std::nullopt},
        DiscoveryCase{"an active port file too large to be one",
                      {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=PROFILE"}},
                      ActivePort::file,
                      true,
                      std::nullopt,
                      "41234\n" + std::string(2000, 'x')},
        DiscoveryCase{"port zero with the default profile is not looked for",
                      {100, chromium, A{"--remote-debugging-port=0"}},
                      {},
                      true,
                      std::nullopt},
        DiscoveryCase{"a port out of range",
                      {100, chromium, A{"--remote-debugging-port=65536"}},
                      {},
                      true,
                      std::nullopt},
        DiscoveryCase{"a port that is no number",
                      {100, chromium, A{"--remote-debugging-port=9222x"}},
                      {},
                      true,
                      std::nullopt},
        DiscoveryCase{"a helper process",
                      {100, chromium, A{"--type=renderer", "--remote-debugging-port=9222"}}},
        DiscoveryCase{"a helper that wrote its title over its arguments",
                      {100, chromium, A{"--remote-debugging-port=9222"}, user, user,
                       std::string(chromium) + " --type=zygote --remote-debugging-port=1"}},
        DiscoveryCase{"another user's browser",
                      {100, chromium, A{"--remote-debugging-port=9222"}, 1001, 1001}},
        DiscoveryCase{"a browser running with another effective user",
                      {100, chromium, A{"--remote-debugging-port=9222"}, user, 0}},
        DiscoveryCase{"a program that only calls itself chromium",
                      {100, "/home/ann/bin/chromium", A{"--remote-debugging-port=9222"}}},
        DiscoveryCase{"a command line padded past the size limit still runs, its endpoint unknown",
                      {100, chromium, A{"--remote-debugging-port=9222", std::string(1 << 17, 'x')}},
                      {},
                      false}),
    CaseNames::byName);

// The pids are added out of order and must come back by number: 20, 300, 1000. Sorted as directory
// names, "1000" would come first. Pid 21 runs the same executable as pid 20 and is left out for
// its --type switch.
TEST(DiscoveryTest, ListsEveryBrowserInProcessOrderUpToTheProcessLimit) {
  FakeProc proc;
  proc.add({300, "/opt/brave.com/brave/brave", {"--remote-debugging-port=9300"}});
  proc.add({20, "/opt/google/chrome/chrome", {}});
  proc.add({21, "/opt/google/chrome/chrome", {"--type=gpu-process"}});
  proc.add({1000, chromium, {"--remote-debugging-port=9400"}});
  EXPECT_EQ(proc.scan(), (std::vector<BrowserProcess>{
                             {20, SupportedBrowser::chrome, false, std::nullopt},
                             {300, SupportedBrowser::brave, true, 9300},
                             {1000, SupportedBrowser::chromium, true, 9400},
                         }));
  // The limit counts processes looked at, helpers included. Three of the four with helper 21 among
  // them leave two browsers; a limit on browsers would have given three.
  EXPECT_EQ(proc.scan({.processes = 3}).size(), 2u);
}

// A scan remembers what it read of each pid; these are the changes it must still see, each
// within a bound of scans after it happened.
struct ChangeCase {
  // Names the case in the test list, and in failure messages through PrintTo.
  const char* name;
  // The process at pid 100 while the first scans are made, so that they have something to
  // remember.
  Process before;
  // Scans made before the change: 1 for a process just started, more for a long-lived one.
  int scansBefore;
  // Alters the tree between two scans. In the cases, exec keeps the process and gives it another
  // program, while replace hands the pid to a new process; a long-lived process that is not a
  // browser may be noticed late after the first, but not after the second.
  std::function<void(FakeProc&)> change;
  // What the scans after the change must come to, and within how many of them.
  std::optional<std::uint16_t> portAfter;  // absent: no browser at pid 100
  // When false, portAfter plays no part in the check.
  bool browserAfter;
  // Counted from the first scan after the change, so 1 means that the very next scan must show it.
  std::uint64_t within;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

// Enough scans to be past the young ones, so that what was read of a process is being remembered
// and a change can go unseen for a while.
constexpr int longLived = BrowserProcesses::youngScans + 3;
// A launcher script as the kernel shows it: the executable is the shell and the browser's path is
// only an argument, so it must not count as a browser.
const Process shell{100, "/bin/sh", A{"/usr/bin/chromium"}};
// Shares pid 100 with the shell above, which lets a case put one in the other's place.
const Process browser{100, chromium, A{"--remote-debugging-port=9222"}};

class ChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// Scans first to fill the memory, then changes the tree, then counts the scans until the result is
// right. A fresh BrowserProcesses after the change would prove nothing, so one object makes every
// scan.
TEST_P(ChangeTest, IsSeenWithinItsBound) {
  const ChangeCase& c = GetParam();
  FakeProc proc;
  proc.add(c.before);
  // A bystander that never becomes a browser; the checks for a list of exactly one would fail if
  // it were taken for one.
  proc.add({7, "/usr/bin/bash", {}});
  const BrowserProcesses processes(proc.root(), user);
  // Only the memory these scans leave matters, so their results are dropped.
  for (int i = 0; i < c.scansBefore; ++i) (void)processes.scan();
  c.change(proc);
  std::uint64_t scans = 0;
  std::vector<BrowserProcess> found;
  // Captures found by reference, so each call judges the latest scan. The port is compared only if
  // a browser was found at pid 100, as found[0] may not exist otherwise.
  const auto settled = [&] {
    const bool browser = found.size() == 1 && found[0].pid == 100;
    return browser == c.browserAfter && (!browser || found[0].port == c.portAfter);
  };
  // The result is judged after at least one scan, since found starts empty and would pass at once
  // where no browser is expected. The loop gives up two scans past the longest bound, so a change
  // that is never seen fails the test instead of hanging it.
  do {
    found = processes.scan();
    ++scans;
  } while (!settled() && scans < BrowserProcesses::rereadEvery + 2);
  EXPECT_TRUE(settled()) << "still not after " << scans << " scans";
  // Checked apart from the result, so a change that was seen, but too late, is told from one that
  // was not seen.
  EXPECT_LE(scans, c.within);
}

// The bounds follow what a scan reads again. A young process is looked at each time, so youngScans
// - 1 earlier scans still allow a bound of 1. A long-lived process that is no browser waits for
// its turn, up to rereadEvery scans, when it execs or rewrites its arguments. A known browser is
// checked at each scan, so an exec, a new owner, a helper's title or a late port file shows at the
// next one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeTest,
    ::testing::Values(
        ChangeCase{"a launcher that execs the browser at once", shell, 1,
                   [](FakeProc& p) { p.exec(100, chromium, {"--remote-debugging-port=9222"}); },
                   9222, true, 1},
        ChangeCase{"a launcher that takes a few scans to exec the browser", shell,
                   BrowserProcesses::youngScans - 1,
                   [](FakeProc& p) { p.exec(100, chromium, {"--remote-debugging-port=9222"}); },
                   9222, true, 1},
        ChangeCase{"a long-lived process that execs the browser", shell, longLived,
                   [](FakeProc& p) { p.exec(100, chromium, {"--remote-debugging-port=9222"}); },
                   9222, true, BrowserProcesses::rereadEvery},
        ChangeCase{"a pid of a long-lived process reused by the browser", shell, longLived,
                   [](FakeProc& p) { p.replace(browser); }, 9222, true, 1},
        ChangeCase{"a browser's pid reused by another program", browser, longLived,
                   [](FakeProc& p) { p.replace(shell); }, std::nullopt, false, 1},
        ChangeCase{"a browser's pid reused by another browser", browser, longLived,
                   [](FakeProc& p) {
                     // The executable is the same as before and only the port differs, so
                     // arguments remembered from the ended process would show as 9222.
                     p.replace({100, chromium, A{"--remote-debugging-port=9333"}});
                   },
                   9333, true, 1},
        ChangeCase{"a browser that execs another program", browser, longLived,
                   [](FakeProc& p) { p.exec(100, "/bin/sh", {}); }, std::nullopt, false, 1},
        ChangeCase{"a browser that gives up the user's ids", browser, longLived,
                   [](FakeProc& p) { p.setOwner(100, 1001, 1001); }, std::nullopt, false, 1},
        ChangeCase{"another user's browser that takes the user's ids",
                   {100, chromium, A{"--remote-debugging-port=9222"}, 1001, 1001},
                   longLived,
                   [](FakeProc& p) { p.setOwner(100, user, user); },
                   9222,
                   true,
                   1},
        ChangeCase{"a browser that writes a helper's title over its arguments", browser, longLived,
                   [](FakeProc& p) { p.rewriteArguments(100, {"--type=renderer"}); }, std::nullopt,
                   false, 1},
        ChangeCase{"a long-lived helper whose arguments come to read as the browser's",
                   {100, chromium, A{"--type=zygote"}},
                   longLived,
                   [](FakeProc& p) { p.rewriteArguments(100, {"--remote-debugging-port=9222"}); },
                   9222,
                   true,
                   BrowserProcesses::rereadEvery},
        ChangeCase{"a browser whose chosen port is written long after its start",
                   {100, chromium, A{"--remote-debugging-port=0", "--user-data-dir=profile"}},
                   longLived,
                   [](FakeProc& p) { p.writeActivePort(ActivePort::relativeProfile); },
                   41234,
                   true,
                   1}),
    CaseNames::byName);

// Counts link reads to show that remembering saves work, then removes processes to show that the
// memory shrinks again.
TEST(RememberingScanTest, ReadsEachSettledLinkOnceInItsTurnAndForgetsWhatEnded) {
  FakeProc proc;
  constexpr pid_t count = 40;
  for (pid_t pid = 1; pid <= count; ++pid) proc.add({pid, "/usr/bin/sleep", {}});
  proc.add({500, chromium, {"--remote-debugging-port=9222"}});
  proc.add({501, chromium, {"--type=renderer"}});
  const BrowserProcesses processes(proc.root(), user);
  // The loop includes its upper end, which makes youngScans + 1 scans and takes all 42 processes
  // out of their young period.
  for (int i = 0; i <= BrowserProcesses::youngScans; ++i) (void)processes.scan();

  // Settled: every link once per turn of rereadEvery scans, the browser's at every scan.
  const std::size_t before = processes.linksReadForTesting();
  // Exactly one full turn: a shorter run could miss some links, and a longer one would read some
  // twice.
  for (std::uint64_t i = 0; i < BrowserProcesses::rereadEvery; ++i)
    EXPECT_EQ(processes.scan().size(), 1u);
  // The 40 sleepers and the renderer are read once each, 41 in all, and the browser adds one read
  // for each of the rereadEvery scans.
  EXPECT_EQ(processes.linksReadForTesting() - before,
            static_cast<std::size_t>(count) + 1 + BrowserProcesses::rereadEvery);

  // Entries are dropped by a scan, not by the removal itself, so one more is needed before
  // counting. The browser and its renderer are the two that remain.
  for (pid_t pid = 1; pid <= count; ++pid) proc.remove(pid);
  (void)processes.scan();
  EXPECT_EQ(processes.rememberedForTesting(), 2u);
}

// The agent's workspace and its browser watcher take one listing and one read of each link.
TEST(RememberingScanTest, AScanSharingTheWorkspacesLooksReadsNoLinkOfItsOwn) {
  // Both users are built on one ProcessLooks, and the clock moves only by hand, so the test
  // decides when they share a look and when a new one is due.
  FakeProc proc;
  constexpr pid_t count = 40;
  for (pid_t pid = 1; pid <= count; ++pid) proc.add({pid, "/usr/bin/sleep", {}});
  proc.add({500, chromium, {"--remote-debugging-port=9222"}});
  proc.add({501, chromium, {"--type=renderer"}});
  platform::ProcProcessTable table(proc.root());
  // No young looks: each link is read at a process's first sight only.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // A rereadEvery of 1000 is far beyond the looks made here, so no link is read again merely
  // because its turn came. The clock is captured by reference, which lets the test advance it
  // later.
  const auto looks = std::make_shared<platform::ProcessLooks>(
      table, platform::ProcessLooks::Options{
                 .youngLooks = 0, .rereadEvery = 1000, .now = [&now] { return now; }});
  platform::ApplicationBundles bundles;
  platform::ProcWorkspace workspace(looks, bundles, user);
  const BrowserProcesses browsers(looks, std::chrono::milliseconds(900), proc.root(), user);

  // The first look reports no launches, although 42 processes are there: they were running before
  // the workspace first looked.
  EXPECT_TRUE(workspace.launchedSinceLastLook().empty());
  // The clock has not moved since the workspace's look, so this scan reuses it.
  EXPECT_EQ(browsers.scan().size(), 1u);
  // 40 sleepers, the browser and the renderer make 42 reads; two separate looks would have come to
  // more.
  EXPECT_EQ(looks->linksReadForTesting(), static_cast<std::size_t>(count) + 2);
  EXPECT_EQ(browsers.linksReadForTesting(), looks->linksReadForTesting());

  // A reused pid is read again, once for both.
  proc.replace({7, chromium, {"--remote-debugging-port=9333"}});
  const std::size_t before = looks->linksReadForTesting();
  // One second is more than the 900 milliseconds given to the scanner, so the earlier look is too
  // old to be used again.
  now += std::chrono::seconds(1);
  (void)workspace.launchedSinceLastLook();
  // Pid 7 has turned from a sleeper into a browser, next to the one at 500.
  EXPECT_EQ(browsers.scan().size(), 2u);
  EXPECT_EQ(browsers.linksReadForTesting() - before, 2u)
      << "the new process's link, and the running browser's, which every scan reads";
}

// At rest the scans take the same look while no process starts; they still see what a
// browser does meanwhile, and a process that starts.
TEST(RememberingScanTest, ScansOfOneLookStillSeeTheBrowsersChanges) {
  FakeProc proc;
  for (pid_t pid = 1; pid <= 40; ++pid) proc.add({pid, "/usr/bin/sleep", {}});
  proc.add({500, chromium, {"--remote-debugging-port=9222"}});
  proc.add({501, chromium, {"--type=renderer"}});
  // The last field of loadavg is the newest pid the kernel gave out, which tells whether a process
  // has started. The stream is a temporary, so the file is written and closed before the next
  // scan.
  const auto lastPid = [&](int pid) {
    std::ofstream(proc.root() / "loadavg") << "0.50 0.40 0.30 1/150 " << pid << "\n";
  };
  lastPid(501);
  platform::ProcProcessTable table(proc.root());
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto looks = std::make_shared<platform::ProcessLooks>(
      table, platform::ProcessLooks::Options{.now = [&now] { return now; }});
  const BrowserProcesses browsers(looks, std::chrono::milliseconds(900), proc.root(), user);
  // One entry for each browser, so an empty list means no browser, while a browser without a port
  // would still leave an empty optional.
  const auto ports = [&] {
    std::vector<std::optional<std::uint16_t>> found;
    for (const auto& process : browsers.scan()) found.push_back(process.port);
    return found;
  };
  using Ports = std::vector<std::optional<std::uint16_t>>;
  // Makes youngScans + 2 scans, so the processes are settled before the first change. The steps of
  // two seconds exceed the 900 milliseconds, and only an unchanged last pid lets the old look
  // serve again.
  for (int i = 0; i <= BrowserProcesses::youngScans + 1; ++i) {
    now += std::chrono::seconds(2);
    ASSERT_EQ(ports(), (Ports{9222})) << "scan " << i;
  }
  // Each change is seen within the bound a scan of a new look keeps to.
  const auto seenWithin = [&](std::uint64_t bound, const Ports& expected) {
    // Stops at the first scan that matches, so a change seen early passes too.
    for (std::uint64_t scan = 1; scan <= bound; ++scan) {
      now += std::chrono::seconds(2);
      if (ports() == expected) return true;
    }
    return false;
  };
  // loadavg still says 501, so this has to be noticed without any sign of a new process.
  proc.rewriteArguments(500, {"--type=renderer"});
  EXPECT_TRUE(seenWithin(1, Ports{})) << "a helper's title written over the browser's arguments";
  // The process now passes for a helper, which is read again only in its turn, hence the longer
  // bound on the way back.
  proc.rewriteArguments(500, {"--remote-debugging-port=9333"});
  EXPECT_TRUE(seenWithin(BrowserProcesses::rereadEvery, Ports{9333})) << "and back";
  // An exec starts no new pid, so loadavg rightly stays as it is.
  proc.exec(500, "/bin/sh", {});
  EXPECT_TRUE(seenWithin(1, Ports{})) << "an exec away";
  // The process is added before loadavg names it, so the scan that learns of pid 600 also finds
  // its directory. Pid 500 is a shell by now, which leaves 9444 alone.
  proc.add({600, chromium, {"--remote-debugging-port=9444"}});
  lastPid(600);
  EXPECT_TRUE(seenWithin(1, Ports{9444})) << "a browser started";
}

// Ten processes against a limit of four. The scans are repeated because a memory that grew with
// each of them would pass a check made after just one.
TEST(RememberingScanTest, RemembersNoMoreProcessesThanOneScanTakes) {
  FakeProc proc;
  for (pid_t pid = 1; pid <= 10; ++pid) proc.add({pid, "/usr/bin/sleep", {}});
  const BrowserProcesses processes(proc.root(), user, {.processes = 4});
  for (int i = 0; i < 3; ++i) (void)processes.scan();
  EXPECT_EQ(processes.rememberedForTesting(), 4u);
}

// The number must begin the text and may be followed by a line end, with or without a carriage
// return. Zero and 65536 lie outside 1 to 65535, and a blank, a plus sign or an empty first line
// is refused rather than skipped.
TEST(DevToolsActivePortTest, TakesOnlyAPortOnTheFirstLine) {
  const struct {
    const char* content;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9222\n/devtools/browser/8f1d", 9222},
      {"9222", 9222},
      {"9222\r\n", 9222},
      {"0\n", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {" 9222", std::nullopt},
      {"+9222", std::nullopt},
      {"\n9222", std::nullopt},
  };
  // Expected, not asserted, so one bad row does not hide the ones after it; the content is printed
  // to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(portInDevToolsActivePort(c.content), c.port) << c.content;
}

}  // namespace
}  // namespace zorv
