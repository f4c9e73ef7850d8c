// What the daemon's 1-second tick costs while a session runs and nothing needs to change
// (the record read, the ledger check, the phase judgement and the policy comparison) and
// while no lockdown runs, against real files in a temporary root, each beside its floor:
// opening and reading the same files the tick reads. Sessions are started from a list of
// sites through the daemon's own start, so they hold what real ones hold: every site and
// its "www." form. Set ZORV_BENCH_DIR to measure another file system than the temporary
// directory's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/ZorvBlockCore.hpp"
#include "zorv/helper/AppReaper.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace {

// A machine with a running session (or none), laid out under a temporary root. The reaper is the
// caller's: a no-op measures the enforcer alone; the real reaper can be handed in as it is.
class LiveSessionRig {
 public:
  using Reap = std::function<void(const std::vector<std::string>&)>;

  // `siteCount` sites (none: no lockdown) and `extraSites` after them.
  LiveSessionRig(std::size_t siteCount, Reap reap, std::vector<std::string> extraSites = {})
      : clocks_(zorv::Date::fromSecondsSince1970(1800000000), 5000, "bench-boot") {
    root_ = zorv::bench::makeBenchDirectory();
    const zorv::platform::RootPrefix prefix(root_);
    std::filesystem::create_directories(prefix.resolve("/etc"));
    std::ofstream(prefix.resolve(zorv::Enforcer::hostsPath))
        << "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    std::filesystem::create_directories(prefix.resolve(zorv::HelperConstants::stateDir));

    enforcer_ = std::make_unique<zorv::Enforcer>(zorv::Enforcer::Environment{
        .root = prefix,
        .clocks = &clocks_,
        .commands = &commands_,
        .log = &log_,
        .reap = std::move(reap),
        .startTicking = [](std::function<void()>) {},
        .homeDirectory = "/var/root",
    });

    if (siteCount > 0) {
      std::vector<std::string> sites;
      sites.reserve(siteCount + extraSites.size());
      for (std::size_t i = 0; i < siteCount; ++i)
        sites.push_back("site-" + std::to_string(i) + ".example.com");
      sites.insert(sites.end(), extraSites.begin(), extraSites.end());
      if (enforcer_->start(sites, 86400)) std::abort();
    }
    enforcer_->reconcileOnLaunch();
    // The first tick writes the ledger; from then on, with the clocks held, nothing changes.
    clocks_.advance(1);
    enforcer_->tick();
    commands_.clear();
  }
  LiveSessionRig(const LiveSessionRig&) = delete;
  LiveSessionRig& operator=(const LiveSessionRig&) = delete;
  ~LiveSessionRig() {
    enforcer_.reset();
    std::filesystem::remove_all(root_);
  }

  zorv::Enforcer& enforcer() { return *enforcer_; }
  // The files a steady tick reads: the session record's journal and the filter policy.
  std::vector<std::filesystem::path> filesRead() const {
    const zorv::platform::RootPrefix prefix(root_);
    return {prefix.resolve(std::string(zorv::HelperConstants::stateFile) + ".commit"),
            enforcer_->filterPolicyPath()};
  }
  // The record files the idle tick looks for and does not find.
  std::vector<std::filesystem::path> recordFiles() const {
    const zorv::platform::RootPrefix prefix(root_);
    const std::string primary = prefix.resolve(zorv::HelperConstants::stateFile);
    return {primary + ".commit", primary, primary + zorv::Enforcer::mirrorSuffix};
  }
  const std::filesystem::path& root() const { return root_; }
  // Commands run since the rig was set up: none, while nothing changes.
  std::size_t commandsRun() const { return commands_.commands().size(); }

 private:
  std::filesystem::path root_;
  zorv::ManualClocks clocks_;
  zorv::platform::RecordingCommandRunner commands_;
  zorv::platform::RecordingLog log_;
  std::unique_ptr<zorv::Enforcer> enforcer_;
};

void BM_TickLiveSessionNothingToChange(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  for (auto _ : state) rig.enforcer().tick();
  if (rig.commandsRun() != 0) state.SkipWithError("the steady tick ran commands");
}
BENCHMARK(BM_TickLiveSessionNothingToChange)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

// The floor of that tick: opening and reading, once each, the files it reads.
void readWhole(const std::filesystem::path& file, std::string& buffer) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  buffer.clear();
  char chunk[16384];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    buffer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
}

void BM_ReadRecordBytesFloor(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  const auto files = rig.filesRead();
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state)
    for (const auto& file : files) {
      readWhole(file, buffer);
      bytes = buffer.size();
      benchmark::DoNotOptimize(buffer.data());
    }
  state.counters["policyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadRecordBytesFloor)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

// The tick while no lockdown runs, after the first has published the relaxed policy.
void BM_TickIdle(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  for (auto _ : state) rig.enforcer().tick();
  if (rig.commandsRun() != 0) state.SkipWithError("the idle tick ran commands");
}
BENCHMARK(BM_TickIdle)->Unit(benchmark::kMicrosecond);

// Its floor: failing to open the three record files, then reading the policy.
void BM_TickIdleFloor(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  const auto missing = rig.recordFiles();
  const auto policy = rig.filesRead().back();
  std::string buffer;
  for (auto _ : state) {
    for (const auto& file : missing)
      if (::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0) std::abort();
    readWhole(policy, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_TickIdleFloor)->Unit(benchmark::kMicrosecond);

// The idle tick as it runs at rest: once its files have been still long enough for their
// identities to vouch for them, it looks at them with a stat each instead of opening them.
void BM_TickIdleAtRest(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  std::this_thread::sleep_for(zorv::FileIdentity::settleTime + std::chrono::milliseconds(100));
  rig.enforcer().tick();  // takes the identities
  for (auto _ : state) rig.enforcer().tick();
  if (rig.commandsRun() != 0) state.SkipWithError("the idle tick ran commands");
}
BENCHMARK(BM_TickIdleAtRest)->Unit(benchmark::kMicrosecond);

// Its floor: a stat of the record's folder and one of the policy, the least that can tell
// that neither a record came nor the policy changed.
void BM_TickIdleAtRestFloor(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  const auto folder = rig.recordFiles().front().parent_path();
  const auto policy = rig.filesRead().back();
  struct stat info {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::stat(folder.c_str(), &info));
    if (::stat(policy.c_str(), &info) != 0) std::abort();
  }
}
BENCHMARK(BM_TickIdleAtRestFloor)->Unit(benchmark::kMicrosecond);

// The same tick with the real reaper scanning this machine's processes: "slack.com" maps to
// an application, so every process's executable is read. The reaper's root is the rig's
// temporary directory, which holds no process, so nothing on the machine is ever signalled.
void BM_TickLiveSessionWithProcessScan(benchmark::State& state) {
  zorv::platform::ProcProcessTable processes;
  zorv::platform::ApplicationBundles bundles;
  std::unique_ptr<zorv::AppReaper> reaper;
  const zorv::ManualClocks uptime(zorv::Date::fromSecondsSince1970(0), 0, "bench");
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)),
                     [&](const std::vector<std::string>& domains) {
                       if (reaper) reaper->reap(domains);
                     },
                     {"slack.com"});
  reaper = std::make_unique<zorv::AppReaper>(processes, uptime,
                                             zorv::platform::RootPrefix(rig.root()), bundles);
  for (auto _ : state) rig.enforcer().tick();
  state.counters["processes"] = static_cast<double>(processes.allPIDs().size());
}
BENCHMARK(BM_TickLiveSessionWithProcessScan)
    ->ArgName("sites")
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
