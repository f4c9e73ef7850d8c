// What the daemon's 1-second tick costs while a heavy session runs and nothing needs to
// change: the record read, the ledger check, the phase judgement and the policy comparison,
// against real files in a temporary root. Set ZORV_BENCH_DIR to measure another file
// system than the temporary directory's.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"
#include "zorv/helper/AppReaper.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace {

// A machine with a running session, laid out under a temporary root. The reaper is the
// caller's: a no-op measures the enforcer alone; the real reaper can be handed in as it is.
class LiveSessionRig {
 public:
  using Reap = std::function<void(const std::vector<std::string>&)>;

  LiveSessionRig(std::size_t domainCount, Reap reap, std::vector<std::string> extraDomains = {})
      : clocks_(zorv::Date::fromSecondsSince1970(1800000000), 5000, "bench-boot") {
    const char* base = std::getenv("ZORV_BENCH_DIR");
    auto pattern = ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                    "zorv-bench-XXXXXX")
                       .string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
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

    std::vector<std::string> domains;
    domains.reserve(domainCount);
    for (std::size_t i = 0; i < domainCount; ++i)
      domains.push_back("site-" + std::to_string(i) + ".example.com");
    domains.insert(domains.end(), extraDomains.begin(), extraDomains.end());
    const zorv::Date now = clocks_.wall();
    enforcer_->records().write(zorv::LockdownState{
        .endsAt = now + 86400,
        .domains = std::move(domains),
        .startedAt = now,
        .anchor = zorv::ExpiryAnchor{now, clocks_.continuous()},
        .checkpoint = zorv::ExpiryCheckpoint(0, clocks_.continuous(), 86400, 0, 0, "bench-boot"),
    });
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
BENCHMARK(BM_TickLiveSessionNothingToChange)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_TickLiveSessionWithProcessScan)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
