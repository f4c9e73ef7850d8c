// One browser-watch tick in the steady state: one running browser with 20 tabs, none on a
// blocked site, its listing compiled and its once-only lines written already. The tick
// runs on the watcher's own queue, fired from here as its timer would, so the figure holds
// the queue hop, the ten running checks, the permission query, the listing run on the
// driver engine (rows formatted and parsed), the two-poll comparison and the status file's
// throttle check. The model driver answers at once: what a real browser takes to answer
// comes on top. Beside it, the floors: the queue hop alone, and parsing the same 20 rows.
// Then the process's CPU per second while a watcher polls on its real timer, beside the
// same timer firing an empty handler.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/ModelBrowserDriver.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/BrowserWatcher.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/SerialQueue.hpp"

namespace {

using namespace zorv;

std::vector<std::string> twentyTabs() {
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i)
    urls.push_back("https://docs.example.org/guide/chapter-" + std::to_string(i) +
                   "?section=intro#top");
  return urls;
}

struct WatchingAgent {
  ManualClocks clocks{Date::fromSecondsSince1970(1797413364), 100.0, "boot"};
  testing::ModelBrowserDriver driver;
  DriverScriptEngine engine{driver};
  platform::RecordingLog log;
  BrowserScripting scripting{engine, driver, log};
  testing::TemporaryDirectory home;
  AutomationStatusFile statusFile{home.path(), clocks};
  WatchDiagnostic diagnostic{home.path() / "watch-diagnostic.log", clocks};
  platform::SerialQueue* queue = nullptr;
  std::function<void()> tick;
  BrowserWatcher watcher{{.scripting = &scripting,
                          .statusFile = &statusFile,
                          .diagnostic = &diagnostic,
                          .clocks = &clocks,
                          .log = &log,
                          .blockPageServing = [] { return true; },
                          .pollTimer =
                              [this](platform::SerialQueue& q, auto, auto handler) {
                                queue = &q;
                                tick = std::move(handler);
                                return [] {};
                              }}};

  WatchingAgent() {
    driver[SupportedBrowser::chrome].windows = {twentyTabs()};
    watcher.update(true, true, {"blocked.example.com", "video.example.net"}, "session", 10);
    watcher.queueForTesting().sync([] {});
    fire();  // compiles the listing and writes the once-only lines
  }

  void fire() {
    queue->sync([this] { tick(); });
  }
};

void BM_WatchTickOneBrowserTwentyTabs(benchmark::State& state) {
  WatchingAgent agent;
  for (auto _ : state) agent.fire();
  if (!agent.driver.navigations.empty()) state.SkipWithError("a tab was navigated");
}
BENCHMARK(BM_WatchTickOneBrowserTwentyTabs);

void BM_FloorQueueHop(benchmark::State& state) {
  platform::SerialQueue queue("bench.queue");
  for (auto _ : state) queue.sync([] {});
}
BENCHMARK(BM_FloorQueueHop);

void BM_FloorParseTwentyRows(benchmark::State& state) {
  std::string rows;
  int tab = 0;
  for (const std::string& url : twentyTabs())
    rows += "1|" + std::to_string(++tab) + "|" + url + "\n";
  for (auto _ : state) {
    auto tabs = BrowserScripting::parseTabs(rows, SupportedBrowser::chrome);
    benchmark::DoNotOptimize(tabs);
  }
}
BENCHMARK(BM_FloorParseTwentyRows);

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr auto watchedFor = std::chrono::seconds(2);

// What the process spends per second of watching, the poll on the queue's real timer.
void reportCpuPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(watchedFor);
    state.counters["cpu_us_per_s"] =
        (processCpuSeconds() - before) / static_cast<double>(watchedFor.count()) * 1e6;
  }
}

void BM_WatchingCpuPerSecond(benchmark::State& state) {
  WatchingAgent agent;
  BrowserWatcher real({.scripting = &agent.scripting,
                       .statusFile = &agent.statusFile,
                       .diagnostic = &agent.diagnostic,
                       .clocks = &agent.clocks,
                       .log = &agent.log,
                       .blockPageServing = [] { return true; }});
  real.update(true, true, {"blocked.example.com"}, "session", 10);
  reportCpuPerSecond(state);
}
BENCHMARK(BM_WatchingCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: the same timer on a queue of its own, firing an empty handler.
void BM_FloorBareTimerCpuPerSecond(benchmark::State& state) {
  platform::SerialQueue queue("bench.queue");
  (void)queue.scheduleCancellableRepeating(BrowserWatcher::pollInterval, [] {});
  reportCpuPerSecond(state);
}
BENCHMARK(BM_FloorBareTimerCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
