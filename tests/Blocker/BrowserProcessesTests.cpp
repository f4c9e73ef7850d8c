// Finding the user's browsers and their DevTools ports over a /proc tree of the test's own:
// each process a directory with its exe link, cmdline and status, as the kernel lays
// them out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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
constexpr const char* chromium = testing::chromiumExecutable;

struct DiscoveryCase {
  const char* name;
  Process process;
  ActivePort activePort = ActivePort::none;
  // Absent: the process is not one of the user's browsers.
  std::optional<bool> namesEndpoint;
  std::optional<std::uint16_t> port = std::nullopt;
  std::string activePortContent = "41234\n/devtools/browser/x";
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsOnlyTheUsersBrowserMainProcessesAndTheirPorts) {
  const DiscoveryCase& c = GetParam();
  FakeProc proc;
  Process process = c.process;
  for (auto& argument : process.arguments) {
    const std::string placeholder = "PROFILE";
    if (const auto at = argument.find(placeholder); at != std::string::npos)
      argument.replace(at, placeholder.size(), proc.profile().string());
  }
  proc.add(process);
  proc.writeActivePort(c.activePort, c.activePortContent);
  const auto found = proc.scan();
  if (!c.namesEndpoint) {
    EXPECT_TRUE(found.empty());
    return;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 100);
  EXPECT_EQ(found[0].namesEndpoint, *c.namesEndpoint);
  EXPECT_EQ(found[0].port, c.port);
}

using A = std::vector<std::string>;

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
  EXPECT_EQ(proc.scan({.processes = 3}).size(), 2u);
}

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
  for (const auto& c : cases) EXPECT_EQ(portInDevToolsActivePort(c.content), c.port) << c.content;
}

}  // namespace
}  // namespace zorv
