// What the daemon's 1-second tick costs against real files in a temporary root, each tick
// beside its floor: the least system calls the same answer needs, made bare. While a session
// runs: the tick that finds nothing to change, the tenth-second tick that writes the ledger's
// checkpoint and the tick after it, which reads the checkpoint back once it has settled. While
// no lockdown runs: the tick at rest and the tick just after a change to its files. Sessions are
// started from a list of sites through the daemon's own start, so they hold what real ones hold:
// every site and its "www." form. Set ZORV_BENCH_DIR to measure another file system than the
// temporary directory's.
//
// The floors were read off `strace -f` of each benchmark alone (its last iterations): what the
// tick calls there, less what the answer does not need, is what its floor calls. A tick whose
// files have settled looks at them by a stat and opens nothing; so must its floor.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// Waits until every file of `files` that exists has been still long enough for a stat of it
// to vouch for its content: a tenth of a second where the file system keeps fractions of a
// second, three seconds where it does not.
void waitUntilSettled(const std::vector<std::filesystem::path>& files) {
  const auto deadline =
      std::chrono::steady_clock::now() + zorv::FileIdentity::settleTime + std::chrono::seconds(2);
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    bool settled = true;
    for (const auto& file : files) {
      struct stat info {};
      if (::stat(file.c_str(), &info) == 0 && !zorv::FileIdentity::of(info).settled(now))
        settled = false;
    }
    if (settled) return;
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
  void advance(double seconds) { clocks_.advance(seconds); }

  std::filesystem::path recordFolder() const {
    return enforcer_->records().primary().parent_path();
  }
  std::filesystem::path journal() const {
    return enforcer_->records().primary().string() + ".commit";
  }
  std::filesystem::path checkpoint() const { return enforcer_->records().checkpointFile(); }
  std::filesystem::path policy() const { return enforcer_->filterPolicyPath(); }
  // The record files the idle tick looks for and does not find.
  std::vector<std::filesystem::path> recordFiles() const {
    const std::string primary = enforcer_->records().primary();
    return {primary + ".commit", primary, primary + zorv::Enforcer::mirrorSuffix};
  }
  // Everything the tick looks at, for waiting until a stat of each vouches for it.
  std::vector<std::filesystem::path> filesLookedAt() const {
    return {recordFolder(), journal(), checkpoint(), policy()};
  }
  // The steady state of a daemon whose last change is a second or more behind it: every file
  // settled, and one tick since, which took their identities.
  void settle() {
    waitUntilSettled(filesLookedAt());
    enforcer_->tick();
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

void statOrAbort(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) std::abort();
  benchmark::DoNotOptimize(info);
}

// Reads a file whole as the tick reads one it cannot yet vouch for: open, the status its
// identity is taken from, reads up to the end, close.
std::size_t readWhole(const std::filesystem::path& file, std::string& buffer) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) std::abort();
  struct stat info {};
  if (::fstat(fd, &info) != 0) std::abort();
  buffer.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data() + filled, buffer.size() - filled)) > 0;) {
    filled += static_cast<std::size_t>(n);
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buffer.data());
  return filled;
}

// One atomic, durable replacement of `target` by `bytes`, with nothing the durability does not
// need: a fresh file beside it, written, flushed, renamed over it, the rename flushed.
void writeFlushedAndRenamed(const std::filesystem::path& target, const std::string& bytes) {
  const auto temporary = target.parent_path() / ".floor-temporary";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (folder < 0) std::abort();
  (void)::fsync(folder);
  ::close(folder);
}

std::string contentOf(const std::filesystem::path& file) {
  std::string buffer;
  buffer.resize(readWhole(file, buffer));
  return buffer;
}

// ---------------------------------------------------------------- a session, nothing to change

// Once its files have settled the tick looks at them by a stat each (the record's folder, the
// journal, the checkpoint, the published policy) and opens none of them.
void BM_TickLiveSessionNothingToChange(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  rig.settle();
  for (auto _ : state) rig.enforcer().tick();
  if (rig.commandsRun() != 0) state.SkipWithError("the steady tick ran commands");
}
BENCHMARK(BM_TickLiveSessionNothingToChange)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

// Its floor: those four stats. Fewer cannot tell that nothing changed: the folder's says no
// name came or went (a checkpoint appearing, a copy replaced), each file's says it was not
// written in place, and the policy's says the content filter still reads what was published.
void BM_StatFolderJournalCheckpointAndPolicyFloor(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  rig.settle();
  const auto files = rig.filesLookedAt();
  for (auto _ : state)
    for (const auto& file : files) statOrAbort(file);
}
BENCHMARK(BM_StatFolderJournalCheckpointAndPolicyFloor)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the ledger's ten seconds

// Each iteration is one ten-second round of the ledger as the daemon lives it, all of it but
// the measured tick done with the timer paused: the previous checkpoint left to settle, the
// tick a second after it, which reads it back, and a steady tick eight seconds later. The
// minute's sweep of temporaries falls on that steady tick (every sixth round), never on the
// measured one, which is then the checkpoint alone.
constexpr int ledgerRounds = 30;

void settleAndReadBack(LiveSessionRig& rig) {
  waitUntilSettled(rig.filesLookedAt());
  rig.advance(1);
  rig.enforcer().tick();
  rig.advance(8);
  rig.enforcer().tick();
  rig.advance(1);
}

// The tick ten seconds after the last checkpoint: the stats of the steady tick, then the
// ledger's progress written to the checkpoint file alone (about 240 bytes, flushed), not
// the record.
void BM_TickLiveSessionCheckpoint(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  const auto before = contentOf(rig.checkpoint());
  for (auto _ : state) {
    state.PauseTiming();
    settleAndReadBack(rig);
    state.ResumeTiming();
    rig.enforcer().tick();
  }
  if (contentOf(rig.checkpoint()) == before) state.SkipWithError("no checkpoint was written");
  if (rig.commandsRun() != 0) state.SkipWithError("the checkpoint tick ran commands");
}
BENCHMARK(BM_TickLiveSessionCheckpoint)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(ledgerRounds)
    ->Unit(benchmark::kMicrosecond);

// Its floor: the four stats and one durable atomic write of the checkpoint's bytes beside it
// on the same file system (a fresh file written and flushed, renamed over the last, the
// folder flushed). Less would lose the progress in a power cut, or show a reader half of it.
void BM_StatsAndFlushedCheckpointWriteFloor(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  const auto files = rig.filesLookedAt();
  const auto bytes = contentOf(rig.checkpoint());
  const auto target = rig.root() / "floor" / "checkpoint";
  std::filesystem::create_directories(target.parent_path());
  for (auto _ : state) {
    state.PauseTiming();
    settleAndReadBack(rig);
    state.ResumeTiming();
    for (const auto& file : files) statOrAbort(file);
    writeFlushedAndRenamed(target, bytes);
  }
}
BENCHMARK(BM_StatsAndFlushedCheckpointWriteFloor)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(ledgerRounds)
    ->Unit(benchmark::kMicrosecond);

// The tick a second after the checkpoint was written: the folder changed, so the checkpoint
// is read once more, now that a stat of it can vouch for what it holds from then on.
void BM_TickLiveSessionAfterCheckpoint(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  for (auto _ : state) {
    state.PauseTiming();
    waitUntilSettled(rig.filesLookedAt());
    rig.advance(10);
    rig.enforcer().tick();  // writes the checkpoint
    waitUntilSettled(rig.filesLookedAt());
    rig.advance(1);
    state.ResumeTiming();
    rig.enforcer().tick();
  }
  if (rig.commandsRun() != 0) state.SkipWithError("the tick ran commands");
}
BENCHMARK(BM_TickLiveSessionAfterCheckpoint)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(ledgerRounds)
    ->Unit(benchmark::kMicrosecond);

// Its floor: the stats of the folder, the journal and the policy, and the checkpoint read
// whole. A stat taken within a tick of the file system's clock of the write cannot vouch for
// what the file holds, so the bytes the daemon wrote itself must be read back once.
void BM_StatsAndCheckpointReadFloor(benchmark::State& state) {
  LiveSessionRig rig(static_cast<std::size_t>(state.range(0)), [](const auto&) {});
  const auto folder = rig.recordFolder(), journal = rig.journal(), checkpoint = rig.checkpoint(),
             policy = rig.policy();
  std::string buffer;
  for (auto _ : state) {
    state.PauseTiming();
    waitUntilSettled(rig.filesLookedAt());
    rig.advance(10);
    rig.enforcer().tick();
    waitUntilSettled(rig.filesLookedAt());
    rig.advance(1);
    state.ResumeTiming();
    statOrAbort(folder);
    statOrAbort(journal);
    benchmark::DoNotOptimize(readWhole(checkpoint, buffer));
    statOrAbort(policy);
  }
}
BENCHMARK(BM_StatsAndCheckpointReadFloor)
    ->ArgName("sites")
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(ledgerRounds)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- no lockdown

// The idle tick as it runs at rest: once its files have been still long enough for their
// identities to vouch for them, it looks at them with a stat each instead of opening them.
void BM_TickIdleAtRest(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  rig.settle();
  for (auto _ : state) rig.enforcer().tick();
  if (rig.commandsRun() != 0) state.SkipWithError("the idle tick ran commands");
}
BENCHMARK(BM_TickIdleAtRest)->Unit(benchmark::kMicrosecond);

// Its floor: a stat of the record's folder and one of the policy, the least that can tell
// that neither a record came nor the policy changed.
void BM_StatFolderAndPolicyFloor(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  rig.settle();
  const auto folder = rig.recordFolder();
  const auto policy = rig.policy();
  for (auto _ : state) {
    statOrAbort(folder);
    statOrAbort(policy);
  }
}
BENCHMARK(BM_StatFolderAndPolicyFloor)->Unit(benchmark::kMicrosecond);

// Every so many ticks the folder and the policy are touched again (with the timer paused), so
// that no tick ever finds them settled: a few microseconds apart, far within a tenth of a
// second.
constexpr int ticksBetweenTouches = 256;

void touch(const std::filesystem::path& file) {
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) std::abort();
}

// The idle tick just after a change to the record's folder or the policy (the tick an inotify
// wakeup runs at once), while a stat cannot yet vouch for either: the three record files are
// looked for and the policy is read and compared.
void BM_TickIdleJustChanged(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  int ticks = 0;
  for (auto _ : state) {
    if (ticks++ % ticksBetweenTouches == 0) {
      state.PauseTiming();
      touch(rig.recordFolder());
      touch(rig.policy());
      state.ResumeTiming();
    }
    rig.enforcer().tick();
  }
  if (rig.commandsRun() != 0) state.SkipWithError("the idle tick ran commands");
}
BENCHMARK(BM_TickIdleJustChanged)->Unit(benchmark::kMicrosecond);

// Its floor, touched alike: a stat of the folder, one of each record file, found missing, and
// the policy read whole. Until the folder settles only a look at each name can tell that no
// record came; until the policy settles only its bytes can tell it is the published one.
void BM_StatFolderAndRecordFilesAndReadPolicyFloor(benchmark::State& state) {
  LiveSessionRig rig(0, [](const auto&) {});
  const auto folder = rig.recordFolder();
  const auto missing = rig.recordFiles();
  const auto policy = rig.policy();
  std::string buffer;
  int ticks = 0;
  for (auto _ : state) {
    if (ticks++ % ticksBetweenTouches == 0) {
      state.PauseTiming();
      touch(folder);
      touch(policy);
      state.ResumeTiming();
    }
    statOrAbort(folder);
    for (const auto& file : missing) {
      struct stat info {};
      if (::stat(file.c_str(), &info) == 0) std::abort();
    }
    benchmark::DoNotOptimize(readWhole(policy, buffer));
  }
}
BENCHMARK(BM_StatFolderAndRecordFilesAndReadPolicyFloor)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- with the process scan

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
  rig.settle();
  for (auto _ : state) rig.enforcer().tick();
  state.counters["processes"] = static_cast<double>(processes.allPIDs().size());
}
BENCHMARK(BM_TickLiveSessionWithProcessScan)
    ->ArgName("sites")
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
