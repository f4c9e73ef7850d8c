// One look of the agent's workspace, as its quarter-second launch check makes it: this
// machine's processes plus a few hundred sleeping children of the bench's own (so that the
// figure holds for a busy desktop), all already known, nothing launched. Beside it, the
// floors: a bare listing of /proc, the process table's listing, and that listing with one
// read of each process's executable link (what the full list pays, and what a launch look
// that read every link would). Then the full list in the same steady state, and the first
// look, which examines every process afresh (owner, bundle identifier, name), as the
// agent's first look after its start does.
//
// Run as root, the workspace is root's and holds the children; run as a user, it is that
// user's. No process is signalled except the children, killed at the end.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcWorkspace.hpp"
#include "zorv/platform/ProcessTable.hpp"

extern char** environ;

namespace {

using zorv::platform::ApplicationBundles;
using zorv::platform::ProcProcessTable;
using zorv::platform::ProcWorkspace;

constexpr int sleepingChildren = 300;

// The children, started once for the whole run and killed when it ends.
class Children {
 public:
  Children() {
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    for (int i = 0; i < sleepingChildren; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

void withChildren() { static Children children; }

void countProcesses(benchmark::State& state) {
  state.counters["processes"] = static_cast<double>(ProcProcessTable().allPIDs().size());
}

void BM_LookNothingNew(benchmark::State& state) {
  withChildren();
  ProcProcessTable processes;
  ApplicationBundles bundles;
  ProcWorkspace workspace(processes, bundles);
  benchmark::DoNotOptimize(workspace.launchedSinceLastLook());
  for (auto _ : state) benchmark::DoNotOptimize(workspace.launchedSinceLastLook());
  countProcesses(state);
}
BENCHMARK(BM_LookNothingNew)->Unit(benchmark::kMicrosecond);

// The full list from a new look: a listing, and the executable links of the processes whose
// turn it is (one in `ProcWorkspace::rereadEvery`). The agent's sweep takes the launch
// looks' shared one instead and lists nothing.
void BM_FullListNothingNew(benchmark::State& state) {
  withChildren();
  ProcProcessTable processes;
  ApplicationBundles bundles;
  ProcWorkspace workspace(processes, bundles);
  benchmark::DoNotOptimize(workspace.runningApplications());
  for (auto _ : state) benchmark::DoNotOptimize(workspace.runningApplications());
  countProcesses(state);
}
BENCHMARK(BM_FullListNothingNew)->Unit(benchmark::kMicrosecond);

// Floor: the directory listing alone, names not even parsed.
void BM_LookFloorReaddir(benchmark::State& state) {
  withChildren();
  for (auto _ : state) {
    DIR* dir = ::opendir("/proc");
    if (!dir) std::abort();
    std::size_t entries = 0;
    while (::readdir(dir)) ++entries;
    ::closedir(dir);
    benchmark::DoNotOptimize(entries);
  }
  countProcesses(state);
}
BENCHMARK(BM_LookFloorReaddir)->Unit(benchmark::kMicrosecond);

// Floor: the process table's listing, parsed and sorted.
void BM_LookFloorAllPIDs(benchmark::State& state) {
  withChildren();
  const ProcProcessTable processes;
  for (auto _ : state) benchmark::DoNotOptimize(processes.allPIDs());
  countProcesses(state);
}
BENCHMARK(BM_LookFloorAllPIDs)->Unit(benchmark::kMicrosecond);

// Floor: the listing and one readlink of every process's executable, into a stack buffer.
void BM_LookFloorReaddirAndEveryExecutable(benchmark::State& state) {
  withChildren();
  const ProcProcessTable processes;
  char link[64];
  char target[PATH_MAX];
  for (auto _ : state) {
    for (const pid_t pid : processes.allPIDs()) {
      std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
      benchmark::DoNotOptimize(::readlink(link, target, sizeof target));
    }
  }
  countProcesses(state);
}
BENCHMARK(BM_LookFloorReaddirAndEveryExecutable)->Unit(benchmark::kMicrosecond);

void BM_FirstLook(benchmark::State& state) {
  withChildren();
  ProcProcessTable processes;
  ApplicationBundles bundles;
  for (auto _ : state) {
    ProcWorkspace workspace(processes, bundles);
    benchmark::DoNotOptimize(workspace.launchedSinceLastLook());
  }
  countProcesses(state);
}
BENCHMARK(BM_FirstLook)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
