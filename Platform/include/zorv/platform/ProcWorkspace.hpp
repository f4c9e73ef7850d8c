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
// The agent looks for launches four times a second on its main thread, so that look lists
// /proc and reads nothing of a process it already knows: who owns a process, its
// executable, bundle identifier and name are read when its pid is new and kept until the
// pid is gone. What a known pid runs can still change by an exec. A launcher that execs the
// real program (a wrapper script, a fork on its way to an exec) does so within moments of
// its start, so the executable link of a pid is read again at its first `youngLooks`
// launch looks (about two seconds at the agent's pace); a process that execs later is
// caught by the next full list (`runningApplications`), which reads every link, and
// reported by the launch look after it. `isRunning`, asked every second to pace the sync
// poll, makes the cheap look. Kernel threads are recognised once and
// never read again. The owner, too, is read once per executable: a process that changes
// its ids without an exec keeps the owner it was listed with, which is why a signal
// checks the owner again. Not for use from several threads.
//
// Measured with about 450 processes: a launch look with nothing new costs what listing
// /proc costs (some 0.3 ms); a full list 2.5 to 3.5 ms, nearly all of it the links' reads;
// the first look, which examines every process, some 20 ms (bench/WorkspaceBench).

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/Workspace.hpp"

namespace zorv::platform {

class ProcWorkspace final : public Workspace {
 public:
  // The most processes one look takes (in pid order); a machine has a few hundred.
  static constexpr std::size_t maximumProcesses = std::size_t{1} << 16;
  // The longest name kept, in bytes, cut at a character boundary; the overlay cleans and
  // shortens it further.
  static constexpr std::size_t maximumNameBytes = 4096;
  // How many launch looks after its first sight a pid's executable is read again.
  static constexpr int youngLooks = 8;

  // `processes` and `bundles` must outlive the workspace. A table that cannot tell owners
  // (`ProcessTable::status`) leaves it nothing to list and nothing to signal.
  ProcWorkspace(ProcessTable& processes, const ApplicationBundles& bundles,
                uid_t user = ::getuid());

  [[nodiscard]] std::vector<RunningApplication> runningApplications() override;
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
    // What the executable link read at the last look; nothing when it could not be read.
    std::optional<std::string> executable;
    bool kernelThread = false;
    // Present when the process was the user's with a readable executable.
    std::optional<RunningApplication> application;
    // The look at which it was examined.
    std::uint64_t examinedAt = 0;
    // Launch looks left at which its executable is read again.
    int youngLooksLeft = youngLooks;
    // The last look that listed it.
    std::uint64_t seenAt = 0;
  };

  // Brings the per-pid memory up to date with /proc and returns the user's applications
  // examined after look `examinedAfter` (0: all of them); a full look reads every known
  // pid's executable again, a launch look only the young ones'.
  std::vector<RunningApplication> look(bool full, std::uint64_t examinedAfter);
  // What is known of `pid` after this look, from the old memory or read afresh.
  Known& update(pid_t pid, bool full);
  Known examine(pid_t pid, std::optional<std::string> executable);
  [[nodiscard]] bool send(const RunningApplication& application, int signal);

  ProcessTable& processes_;
  const ApplicationBundles& bundles_;
  uid_t user_;
  std::unordered_map<pid_t, Known> known_;
  std::uint64_t looks_ = 0;
  // The look that the last `launchedSinceLastLook` made; 0 before the first.
  std::uint64_t lastLaunchLook_ = 0;
  std::size_t examined_ = 0;
};

// `name` cut to at most `maximumBytes` without splitting a UTF-8 sequence; bytes that are
// no UTF-8 are cut after at most three steps back.
std::string truncatedName(std::string name, std::size_t maximumBytes);

}  // namespace zorv::platform
