#pragma once

// The workspace read from /proc for one user: the applications are that user's processes
// (real, effective and saved user ids all theirs) whose executable can be read. The ids
// come from the "Uid:" line of /proc/PID/status, not from the owner of /proc/PID: that
// owner is the effective id only, and becomes root whenever a process is not dumpable, so
// any program could hide from the agent with one prctl, and a set-user-id program would
// pass for the user's.
//
//   ProcProcessTable processes;
//   ApplicationBundles bundles;
//   ProcWorkspace workspace(processes, bundles);   // the calling user's
//   workspace.launchedSinceLastLook();             // none: the first look sets the baseline
//   ...
//   for (const RunningApplication& app : workspace.launchedSinceLastLook()) ...;
//
// The agent looks for launches four times a second on its main thread, and its browser
// watcher, its sweep and the sync poll's pacing want the process list too. They all take it
// from one `ProcessLooks`: one listing of /proc per look, shared by whoever asks within the
// look's age, and each executable link read once per process (pid and start time), then
// again only as below. Who owns a process, its bundle identifier and name are read here
// when the look shows it new (or running something else) and kept until the pid is gone.
// What a known pid runs can still change by an exec. A launcher that execs the real program
// (a wrapper script, a fork on its way to an exec) does so within moments of its start, so
// the link of a pid is read again at its first `youngLooks` looks (about two seconds at the
// agent's pace); a process that execs later is caught by the turn in which every settled
// link is read again once in `rereadEvery` looks, spread by pid, and reported by the launch
// look after it. Kernel threads are recognised once and never examined again. The owner,
// too, is read once per executable: a process that changes its ids without an exec keeps
// the owner it was listed with, which is why a signal checks the owner again. One
// workspace is not for several threads; the looks it shares are.
//
// Measured with about 450 processes: a launch look with nothing new costs what listing
// /proc costs (some 0.3 ms); the first look, which examines every process, some 20 ms
// (bench/WorkspaceBench).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/Workspace.hpp"

namespace zorv::platform {

// One process of a look: what its executable link said when last read, and since which
// look it has been this process running this executable.
struct ProcessSighting {
  pid_t pid = 0;
  std::uint64_t inode = 0;  // its /proc entry's
  // Null when the link could not be read; shared with the looks' memory, so that a look
  // copies no path.
  std::shared_ptr<const std::string> executable;
  // The look that first showed this process (pid and start time) with this executable; a
  // new process, a reused pid or an exec gives a later one.
  std::uint64_t since = 0;
  // The look that last read the link.
  std::uint64_t readAt = 0;
};

// What one look saw, in pid order; never changed once published, so any thread may read it.
struct ProcessSnapshot {
  std::uint64_t look = 0;
  std::chrono::steady_clock::time_point at;
  // The last pid the kernel gave before the listing, when it could be read.
  std::optional<std::uint64_t> lastCreatedPid;
  // Some process was still young after the look: its link is due to be read again.
  bool young = false;
  std::vector<ProcessSighting> processes;
};

// The one listing of /proc that everyone in the agent shares, and the executable links it
// has read (above). Safe from any thread: a look is taken under a mutex, and what it saw is
// published as an immutable snapshot.
//
//   auto looks = std::make_shared<ProcessLooks>(table);
//   auto now = looks->look(std::chrono::milliseconds(300));  // the last one if that young
class ProcessLooks {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Looks after a process's first sight, or after its link changed, at which its link is
    // read again.
    int youngLooks = 8;
    // Every settled link is read again once in this many looks.
    std::uint64_t rereadEvery = 40;
    // The most processes one look takes (in pid order).
    std::size_t maximumProcesses = std::size_t{1} << 16;
    // The steady clock when empty.
    std::function<Clock::time_point()> now;
  };

  // `table` must outlive the looks.
  explicit ProcessLooks(ProcessTable& table) : ProcessLooks(table, Options{}) {}
  ProcessLooks(ProcessTable& table, Options options);

  // The last look when it was taken less than `maxAge` ago, else a new one.
  [[nodiscard]] std::shared_ptr<const ProcessSnapshot> look(Clock::duration maxAge = {});
  // The same, and the last look however old while no process has started since it and none
  // of it is still young: what such a look would add is only which processes ended, which
  // the caller checks of the few it asks about.
  [[nodiscard]] std::shared_ptr<const ProcessSnapshot> lookUnlessNoneStarted(
      Clock::duration maxAge);

  ProcessTable& table() const { return table_; }
  const Options& options() const { return options_; }

  // Links read and start times read so far.
  std::size_t linksReadForTesting() const;
  std::size_t startTimesReadForTesting() const;

 private:
  struct Known {
    std::uint64_t inode = 0;
    std::optional<std::uint64_t> startTime;
    std::shared_ptr<const std::string> executable;
    std::uint64_t since = 0;
    std::uint64_t readAt = 0;
    int youngLooksLeft = 0;
    std::uint64_t seenAt = 0;
  };
  std::optional<std::string> readLink(pid_t pid);
  std::optional<std::uint64_t> readStartTime(pid_t pid);
  void learn(Known& known, const ProcessEntry& entry, bool startTimeRead,
             std::optional<std::uint64_t> startTime);
  std::shared_ptr<const ProcessSnapshot> lookLocked(Clock::time_point now);

  ProcessTable& table_;
  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<pid_t, Known> known_;
  std::uint64_t looks_ = 0;
  std::shared_ptr<const ProcessSnapshot> last_;
  std::size_t linksRead_ = 0;
  std::size_t startTimesRead_ = 0;
};

class ProcWorkspace final : public Workspace {
 public:
  // The most processes one look takes (in pid order); a machine has a few hundred.
  static constexpr std::size_t maximumProcesses = std::size_t{1} << 16;
  // The longest name kept, in bytes, cut at a character boundary; the overlay cleans and
  // shortens it further.
  static constexpr std::size_t maximumNameBytes = 4096;
  // How many looks after its first sight a pid's executable is read again.
  static constexpr int youngLooks = 8;
  // Every settled executable link is read again once in this many looks (10 s at the
  // launch looks' pace): the bound on how late an exec long after a process's start is
  // seen, at a tenth of a link read per process and second.
  static constexpr std::uint64_t rereadEvery = 40;
  // How old a look the sweep, `isRunning` and the browser watcher take from shared looks:
  // while the agent enforces, the launch looks keep one younger than this; at rest, the
  // sync poll's pacing asks once a second and takes its own.
  static constexpr std::chrono::milliseconds sharedLookAge{900};
  // A launch look takes one this young (another reader's, made at the same moment), else
  // its own.
  static constexpr std::chrono::milliseconds launchLookAge{100};

  // `processes` and `bundles` must outlive the workspace. A table that cannot tell owners
  // (`ProcessTable::status`) leaves it nothing to list and nothing to signal. Looks of its
  // own: every call lists /proc anew.
  ProcWorkspace(ProcessTable& processes, const ApplicationBundles& bundles,
                uid_t user = ::getuid());
  // Over looks shared with others (the browser watcher's), whose table is the workspace's;
  // a call takes a look as young as `launchLookAge` or `sharedLookAge` when there is one.
  ProcWorkspace(std::shared_ptr<ProcessLooks> looks, const ApplicationBundles& bundles,
                uid_t user = ::getuid());

  // From a new look: the full list as it is now.
  [[nodiscard]] std::vector<RunningApplication> runningApplications() override;
  // From the last shared look when it is young enough.
  [[nodiscard]] std::vector<RunningApplication> currentApplications() override;
  [[nodiscard]] std::vector<RunningApplication> launchedSinceLastLook() override;
  [[nodiscard]] bool isRunning(std::string_view bundleIdentifier) override;
  // Both refuse an application that is not, at the moment of the signal, the user's and
  // still running the executable it was listed with.
  [[nodiscard]] bool terminate(const RunningApplication& application) override;
  [[nodiscard]] bool forceTerminate(const RunningApplication& application) override;

  // How many processes have been examined (owner, bundle, name read) so far.
  std::size_t examinedForTesting() const { return examined_; }

 private:
  struct Known {
    // The sighting's `since` it was examined for, and its entry's inode.
    std::uint64_t since = 0;
    std::uint64_t inode = 0;
    bool kernelThread = false;
    // The owner could not be read: examined again at the next look.
    bool retry = false;
    // Present when the process was the user's with a readable executable.
    std::optional<RunningApplication> application;
    // The look (of this workspace) at which it was examined.
    std::uint64_t examinedAt = 0;
    std::uint64_t seenAt = 0;
  };

  // Brings the per-pid memory up to date with a look no older than `maxAge` and returns
  // the user's applications examined after look `examinedAfter` (0: all of them).
  std::vector<RunningApplication> look(ProcessLooks::Clock::duration maxAge,
                                       std::uint64_t examinedAfter, bool unlessNoneStarted = false);
  // Whether one of the known applications has the identifier; `checked`: only those that
  // still run the executable they were seen with, and `stale` says whether one did not.
  bool knownRunning(std::string_view bundleIdentifier, bool checked, bool& stale) const;
  void examine(Known& known, const ProcessSighting& sighting);
  [[nodiscard]] bool send(const RunningApplication& application, int signal);

  std::shared_ptr<ProcessLooks> looks_;
  ProcessLooks::Clock::duration launchAge_;
  ProcessLooks::Clock::duration sharedAge_;
  ProcessTable& processes_;
  const ApplicationBundles& bundles_;
  uid_t user_;
  std::unordered_map<pid_t, Known> known_;
  // The shared look last brought in, and this workspace's own count of them.
  std::uint64_t lastSnapshot_ = 0;
  std::uint64_t ownLooks_ = 0;
  // The look that the last `launchedSinceLastLook` made; 0 before the first.
  std::uint64_t lastLaunchLook_ = 0;
  std::size_t examined_ = 0;
  // Known processes whose owner is still to be read.
  std::size_t retries_ = 0;
  // Counts the changes to `known_`, so that what is derived from it knows when to go.
  std::uint64_t knownChanges_ = 0;
  // The pids known to carry the identifier `isRunning` was last asked about, as of
  // the change count `carriersAt_`: asked every second, it need not walk every process.
  mutable std::string carriersOf_;
  mutable std::vector<pid_t> carriers_;
  mutable std::optional<std::uint64_t> carriersAt_;
};

// `name` cut to at most `maximumBytes` without splitting a UTF-8 sequence; bytes that are
// no UTF-8 are cut after at most three steps back.
std::string truncatedName(std::string name, std::size_t maximumBytes);

}  // namespace zorv::platform
