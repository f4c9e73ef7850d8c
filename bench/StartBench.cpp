// What a start costs the daemon, from the request's site list to the reply: the record
// read, the normalisation, the session rule, the record write (journal, record file and
// mirror), the filter policy and the hosts block, against real files in a temporary root
// with the commands recorded instead of run. Beside it, its floor: the same bytes written
// to the same files by a bare fsynced atomic write (temporary, write, fsync, rename,
// fsync of the folder). Set ZORV_BENCH_DIR to measure another file system than the
// temporary directory's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace {

constexpr const char* originalHosts =
    "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n::1\tlocalhost\n";
constexpr const char* home = "/var/root";

void writePlain(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string readPlain(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The floor's write: what any durable replacement of a file needs, and nothing more.
void fsyncedAtomicWrite(const std::filesystem::path& target, const std::string& bytes) {
  const auto temporary = target.parent_path() / ".zorv-floor";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
    std::abort();
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0 || ::close(folder) != 0) std::abort();
}

// A machine that has blocked before (its hosts backup exists) and has no session now,
// laid out under a temporary root. Each start is made by a fresh daemon, as the first
// start after a boot is.
class StartRig {
 public:
  StartRig() : clocks_(zorv::Date::fromSecondsSince1970(1800000000), 5000, "bench-boot") {
    root_ = zorv::bench::makeBenchDirectory();
    std::filesystem::create_directories(prefix().resolve("/etc"));
    writePlain(hosts(), originalHosts);
    std::filesystem::create_directories(prefix().resolve(zorv::HelperConstants::stateDir));
    std::filesystem::permissions(prefix().resolve(zorv::HelperConstants::stateDir),
                                 std::filesystem::perms::owner_all);
    writePlain(prefix().resolve(zorv::Enforcer::hostsBackup), originalHosts);
  }
  StartRig(const StartRig&) = delete;
  StartRig& operator=(const StartRig&) = delete;
  ~StartRig() { std::filesystem::remove_all(root_); }

  std::optional<std::string> start(const std::vector<std::string>& sites) {
    zorv::Enforcer enforcer(environment());
    return enforcer.start(sites, 3600);
  }

  // Back to no session: no record, no policy, the hosts file without a block.
  void reset() {
    for (const auto& file : writtenFiles())
      if (file != hosts()) std::filesystem::remove(file);
    writePlain(hosts(), originalHosts);
    commands_.clear();
  }

  // Every file a start replaces.
  std::vector<std::filesystem::path> writtenFiles() const {
    const auto record = prefix().resolve(zorv::HelperConstants::stateFile);
    return {record.string() + ".commit", record, record.string() + zorv::Enforcer::mirrorSuffix,
            prefix().resolve(zorv::HelperConstants::phaseNoteDir(home)) / "filter-policy.json",
            hosts()};
  }

 private:
  zorv::platform::RootPrefix prefix() const { return zorv::platform::RootPrefix(root_); }
  std::filesystem::path hosts() const { return prefix().resolve(zorv::Enforcer::hostsPath); }

  zorv::Enforcer::Environment environment() {
    return zorv::Enforcer::Environment{
        .root = prefix(),
        .clocks = &clocks_,
        .commands = &commands_,
        .log = &log_,
        .reap = [](const std::vector<std::string>&) {},
        .startTicking = [](std::function<void()>) {},
        .homeDirectory = home,
    };
  }

  std::filesystem::path root_;
  zorv::ManualClocks clocks_;
  zorv::platform::RecordingCommandRunner commands_;
  zorv::platform::RecordingLog log_;
};

// Up to the session bound; a start past it is refused before it writes anything.
void startSizes(benchmark::internal::Benchmark* benchmark) {
  for (const int sites : {100, 1000, 20000}) benchmark->Arg(sites);
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_StartSession(benchmark::State& state) {
  const auto sites = zorv::bench::plainSites(static_cast<std::size_t>(state.range(0)));
  StartRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
    if (const auto refused = rig.start(sites)) {
      state.SkipWithError(refused->c_str());
      break;
    }
  }
}
BENCHMARK(BM_StartSession)->Apply(startSizes);

// The floor: the bytes one start leaves in its files, written again to the same files.
void BM_StartFloorFsyncedWrites(benchmark::State& state) {
  const auto sites = zorv::bench::plainSites(static_cast<std::size_t>(state.range(0)));
  StartRig rig;
  if (const auto refused = rig.start(sites)) {
    state.SkipWithError(refused->c_str());
    return;
  }
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  std::size_t bytes = 0;
  for (const auto& file : rig.writtenFiles()) {
    files.emplace_back(file, readPlain(file));
    bytes += files.back().second.size();
  }
  for (auto _ : state)
    for (const auto& [file, text] : files) fsyncedAtomicWrite(file, text);
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StartFloorFsyncedWrites)->Apply(startSizes);

}  // namespace

BENCHMARK_MAIN();
