#pragma once

// The workspace read from /proc for one user: the applications are that user's processes
// (real, effective and saved user ids all theirs) whose executable can be read.
//
//   ProcProcessTable processes;
//   ApplicationBundles bundles;
//   ProcWorkspace workspace(processes, bundles);   // the calling user's
//   workspace.launchedSinceLastLook();             // none: the first look sets the baseline
//   ...
//   for (const RunningApplication& app : workspace.launchedSinceLastLook()) ...;
//
// The agent looks four times a second on its main thread, so a look lists /proc and reads
// one link per process (the executable, which is how an exec shows); who owns a process,
// its bundle identifier and its name are read only when a pid is new or runs another
// executable than at the previous look, and forgotten when the pid is gone. Kernel
// threads are recognised once and never read again. Not for use from several threads.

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

  // `processes` and `bundles` must outlive the workspace.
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
  };

  // Brings the per-pid memory up to date with /proc; returns the user's applications.
  std::vector<RunningApplication> look();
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

// `name` cut to at most `maximumBytes` without splitting a UTF-8 sequence.
std::string truncatedName(std::string name, std::size_t maximumBytes);

}  // namespace zorv::platform
