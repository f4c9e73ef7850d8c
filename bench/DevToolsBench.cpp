// One listing of every tab of a headless Chromium with 20 tabs through the DevTools driver
// (the scan of /proc for the browser, GET /json/list, GET /json/version, the WebSocket
// handshake and one Browser.getWindowForTarget per tab, pipelined), beside its floor: one
// HTTP GET of /json/list on the same endpoint. And the scan of this machine's /proc that
// every isRunning and every call starts with. The browser runs in a network namespace of
// the bench's own, its debugging port chosen by itself.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/DevToolsPipe.hpp"
#include "support/LocalWebServer.hpp"
#include "support/OwnNetworkNamespace.hpp"
#include "zorv/blocker/DevToolsBrowserDriver.hpp"
#include "zorv/blocker/DevToolsEndpoints.hpp"
#include "zorv/blocker/LoopbackClient.hpp"
#include "zorv/platform/ProcessTable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorv;

constexpr int tabCount = 20;

struct Browser {
  std::unique_ptr<testing::OwnNetworkNamespace> network;
  std::unique_ptr<testing::LocalWebServer> web;
  std::unique_ptr<testing::TemporaryDirectory> dir;
  std::unique_ptr<testing::DevToolsBrowser> browser;
  std::uint16_t port = 0;
  std::string problem;

  Browser() {
    network = std::make_unique<testing::OwnNetworkNamespace>();
    if (!(problem = network->problem()).empty()) return;
    web = std::make_unique<testing::LocalWebServer>();
    dir = std::make_unique<testing::TemporaryDirectory>();
    fs::create_directories(*dir / "home");
    const fs::path profile = *dir / "profile";
    browser = std::make_unique<testing::DevToolsBrowser>(
        "/usr/lib/chromium/chromium",
        std::vector<std::string>{
            "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--remote-debugging-port=0", "--user-data-dir=" + profile.string(),
            "--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(web->port()), "about:blank"},
        *dir / "home", *dir / "chromium.log");
    if (!browser->started()) {
      problem = "chromium did not start";
      return;
    }
    fs::create_directories(*dir / "proc");
    fs::create_directory_symlink("/proc/" + std::to_string(browser->pid()),
                                 *dir / "proc" / std::to_string(browser->pid()));
    // The listening sockets of whichever thread reads them: the driver's, in this namespace.
    fs::create_directory_symlink("/proc/thread-self", *dir / "proc" / "thread-self");
    // 19 tabs beside the browser's own blank one, on pages of the local server.
    for (int i = 1; i < tabCount; ++i)
      browser->call("Target.createTarget",
                    {{"url", "http://site" + std::to_string(i) + ".test/page"}});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto found = BrowserProcesses(*dir / "proc").scan();
      if (!found.empty() && found.front().port) {
        port = *found.front().port;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    problem = "no debugging port";
  }

  DevToolsBrowserDriver driver() const {
    return DevToolsBrowserDriver(BrowserProcesses(*dir / "proc"));
  }
};

Browser& browser() {
  static Browser shared;
  return shared;
}

void BM_EveryTabOf20(benchmark::State& state) {
  if (!browser().problem.empty()) return state.SkipWithError(browser().problem.c_str());
  auto driver = browser().driver();
  std::size_t tabs = 0;
  for (auto _ : state) {
    auto every = driver.everyTab(SupportedBrowser::chromium);
    if (!std::holds_alternative<EveryTabOfEveryWindow>(every))
      return state.SkipWithError("the listing failed");
    tabs = 0;
    for (const auto& window : std::get<EveryTabOfEveryWindow>(every).windows) tabs += window.size();
  }
  state.counters["tabs"] = static_cast<double>(tabs);
}
BENCHMARK(BM_EveryTabOf20)->Unit(benchmark::kMillisecond)->MinTime(2);

// What one poll of the watcher asks: whether each of the ten browsers runs (one scan of
// /proc between them, as polls 0.4 s apart each get a fresh one), and every tab of the one
// that does.
void BM_PollOfTenBrowsersOneWith20Tabs(benchmark::State& state) {
  if (!browser().problem.empty()) return state.SkipWithError(browser().problem.c_str());
  auto now = std::chrono::steady_clock::now();
  DevToolsBrowserDriver driver(BrowserProcesses(*browser().dir / "proc"),
                               {.now = [&] { return now; }});
  for (auto _ : state) {
    now += 400ms;
    for (const SupportedBrowser b : allSupportedBrowsers)
      if (driver.isRunning(b)) benchmark::DoNotOptimize(driver.everyTab(b));
  }
}
BENCHMARK(BM_PollOfTenBrowsersOneWith20Tabs)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor: the one request the listing cannot do without.
void BM_FloorOneGetOfTheList(benchmark::State& state) {
  if (!browser().problem.empty()) return state.SkipWithError(browser().problem.c_str());
  for (auto _ : state) {
    auto body = devtools::httpGet({browser().port}, "/json/list",
                                  std::chrono::steady_clock::now() + 5s, 8 << 20);
    if (!std::holds_alternative<std::string>(body)) return state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_FloorOneGetOfTheList)->Unit(benchmark::kMillisecond)->MinTime(2);

// What a poll pays first, once: every process of this machine looked at. (The poll above
// scans the bench's own /proc, which holds only its browser.)
void BM_FirstScanOfThisMachinesProcesses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BrowserProcesses().scan());
}
BENCHMARK(BM_FirstScanOfThisMachinesProcesses)->Unit(benchmark::kMicrosecond);

// Every later poll: the scan remembers what it read and reads again only what may have
// changed, so most of it is listing /proc.
void BM_ScanOfThisMachinesProcesses(benchmark::State& state) {
  const BrowserProcesses processes;
  for (int i = 0; i <= BrowserProcesses::youngScans; ++i) (void)processes.scan();
  for (auto _ : state) benchmark::DoNotOptimize(processes.scan());
}
BENCHMARK(BM_ScanOfThisMachinesProcesses)->Unit(benchmark::kMicrosecond);

// What believing the browser's endpoint adds to each poll's scan: the reader's socket
// tables, and one descriptor link once the browser's socket was found; the first look reads
// every descriptor of the browser.
void BM_TrustOfTheBrowsersEndpoint(benchmark::State& state) {
  if (!browser().problem.empty()) return state.SkipWithError(browser().problem.c_str());
  const fs::path proc = *browser().dir / "proc";
  const auto found = BrowserProcesses(proc).scan();
  const DevToolsEndpoints endpoints(proc);
  const bool first = state.range(0) == 1;
  for (auto _ : state) {
    const auto trusted = first ? DevToolsEndpoints(proc).trusted(found) : endpoints.trusted(found);
    if (trusted.size() != 1) return state.SkipWithError("the endpoint was not believed");
    benchmark::DoNotOptimize(trusted);
  }
}
BENCHMARK(BM_TrustOfTheBrowsersEndpoint)
    ->ArgName("first")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// The floor: listing /proc alone, which any scan that finds new processes must do.
void BM_FloorListThisMachinesProcesses(benchmark::State& state) {
  const platform::ProcProcessTable table;
  for (auto _ : state) benchmark::DoNotOptimize(table.allPIDs());
}
BENCHMARK(BM_FloorListThisMachinesProcesses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
