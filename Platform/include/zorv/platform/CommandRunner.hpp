#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorv/blocking/BoundedCommand.hpp"
#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/platform/RootPrefix.hpp"

namespace zorv::platform {

// One external command as the daemon's logic words it.
struct CommandInvocation {
  std::string program;
  std::vector<std::string> arguments;
  double timeout = 0;
  bool includingErrors = false;
  std::size_t outputLimit = 0;

  friend bool operator==(const CommandInvocation&, const CommandInvocation&) = default;
};

// Runs the daemon's external commands. The logic names the macOS tools it was designed
// around; the runner decides what that means on this machine.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual BoundedCommand::Result run(const CommandInvocation& command) = 0;
  // What `run` does for this command here, in words for a log line: the tool it runs in
  // its place ("systemctl --user --machine=alice@ stop app.zorv.lockdown.blocker.service")
  // or the work done instead ("ending the agent's processes"). By default the command's
  // program and its first argument.
  [[nodiscard]] virtual std::string describe(const CommandInvocation& command) const;
  // The command that does it here, tool and verb without their target, where a log line
  // names the job itself ("systemctl --user stop" of the user agent). By default the
  // command's program and its first argument ("launchctl bootout").
  [[nodiscard]] virtual std::string commandName(const CommandInvocation& command) const;
};

// The one place where the macOS command lines meet Linux:
// - "/usr/bin/dscacheutil -flushcache" flushes systemd-resolved's cache
//   ("resolvectl flush-caches") and "/usr/bin/killall -HUP mDNSResponder" nscd's hosts
//   cache ("nscd --invalidate=hosts"), each where that tool is installed; where it is not,
//   or inside a root prefix, the command counts as not started (status -1), which the
//   callers ignore.
// - "/sbin/pfctl": Linux has no pf and this system installs no packet-filter rules, so
//   every pfctl command succeeds at once with no output.
// - "/usr/bin/sudo -n -u #UID -- /bin/rm -rf -- PATH…" runs /bin/rm -rf -- PATH… with that
//   user's own ids (and groups from the password database), dropped in the child: the user
//   can delete nothing the user could not delete anyway. No other sudo line runs.
// - "/bin/launchctl bootout gui/UID/LABEL" stops the user's job: where systemd runs,
//   "systemctl --user --machine=NAME@ stop LABEL.service"; elsewhere SIGTERM to the
//   user's processes of that job's program (the agent, "ZorvBlocker"). Status 3 when
//   there was nothing to stop, as for a job that was not loaded.
// - "/bin/launchctl bootout system/LABEL" stops a system job. Where systemd runs: for the
//   daemon's own job, "systemctl --no-block stop LABEL.service" (the caller may be that
//   very job, so it is not waited for); for any other job, a waited "systemctl stop
//   LABEL.service", and for the filter's then its copy's "--remove-rules" as below (a
//   filter that died just before keeps its rules for a restart the stop cancels). Elsewhere, or
//   inside a root prefix: the daemon's own job succeeds at once (the daemon ends itself); the
//   filter's job ("app.zorv.lockdown.filter") is stopped by SIGTERM to every process whose
//   executable has that base name and lies inside the root, whoever owns it, waiting about a second
//   for them to end; then, on the machine itself, the installed filter copy (when present, root's
//   and writable by no one else) runs once with "--remove-rules", since a stopped filter leaves
//   rules that let everything through but are still ours. Status 3 when no process was found (a job
//   that was not loaded); a failing rules removal gives its own status. Any other job: status 3.
// - "/bin/launchctl disable system/LABEL" takes a system job out of the boot: where
//   systemd runs, "systemctl disable LABEL.service" (its enable links go); elsewhere, or
//   inside a root prefix, success with nothing done.
// - "/bin/ps -axo pid=,comm=" lists "PID EXECUTABLE" lines from /proc, the executable as an
//   absolute path as on macOS (an unlinked one by the path it had).
// - anything else runs as it is on the machine, and not at all inside a root prefix.
// With a root prefix the runner stays inside it: no resolver cache is flushed, systemd is
// never asked, only processes whose executable lies inside are listed or stopped, rm gets
// only paths inside it (their directories resolved), and nothing else runs.
class SystemCommandRunner final : public CommandRunner {
 public:
  struct Tools {
    std::string resolvectl = "/usr/bin/resolvectl";
    std::string nscd = "/usr/sbin/nscd";
    std::string systemctl = "/usr/bin/systemctl";
    // Present while systemd is the service manager (sd_booted's test).
    std::filesystem::path systemdRuntimeDir = "/run/systemd/system";
    std::filesystem::path proc = "/proc";
    // The filter's installed copy, which takes the filter's rules away.
    std::filesystem::path filterCopy{std::string(LinuxInstallation::filterDestination)};
    // How long a stopped filter is given to end.
    std::chrono::milliseconds filterStopWait{1000};
  };
  using Executor = std::function<BoundedCommand::Result(const CommandInvocation&)>;
  // Runs a command with a user's ids (the removal of user files).
  using UserExecutor = std::function<BoundedCommand::Result(const BoundedCommand::Identity&,
                                                            const CommandInvocation&)>;

  SystemCommandRunner();
  explicit SystemCommandRunner(RootPrefix root);
  // Without `asUser`, commands with a user's ids run through BoundedCommand::runAs.
  SystemCommandRunner(Tools tools, Executor executor, RootPrefix root = {},
                      UserExecutor asUser = {});

  [[nodiscard]] BoundedCommand::Result run(const CommandInvocation& command) override;
  [[nodiscard]] std::string describe(const CommandInvocation& command) const override;
  // A job's stop: "systemctl --user stop" or "systemctl stop" where systemd runs, else "kill"
  // (SIGTERM to the job's processes, or the daemon ending itself).
  [[nodiscard]] std::string commandName(const CommandInvocation& command) const override;

  // The unit systemd knows a launchd job by.
  static std::string unitName(const std::string& label) { return label + ".service"; }

 private:
  [[nodiscard]] BoundedCommand::Result runIfInstalled(const std::string& tool,
                                                      std::vector<std::string> arguments,
                                                      const CommandInvocation& like);
  [[nodiscard]] BoundedCommand::Result removeAsUser(const CommandInvocation& command);
  [[nodiscard]] BoundedCommand::Result launchctl(const CommandInvocation& command);
  [[nodiscard]] BoundedCommand::Result bootout(const CommandInvocation& command);
  [[nodiscard]] BoundedCommand::Result stopSystemJob(const std::string& label,
                                                     const CommandInvocation& command);
  [[nodiscard]] BoundedCommand::Result stopFilter(const CommandInvocation& command);
  [[nodiscard]] std::optional<BoundedCommand::Result> removeFilterRules(
      const CommandInvocation& command);
  [[nodiscard]] BoundedCommand::Result disable(const CommandInvocation& command);
  [[nodiscard]] BoundedCommand::Result listProcesses(const CommandInvocation& command);
  bool systemdRuns() const;
  bool removableInside(const std::string& path) const;

  Tools tools_;
  Executor executor_;
  UserExecutor asUser_;
  RootPrefix root_;
};

// Records every command and answers from a script: for tests of the daemon's logic.
class RecordingCommandRunner final : public CommandRunner {
 public:
  using Responder = std::function<BoundedCommand::Result(const CommandInvocation&)>;

  // Without a responder every command succeeds with no output.
  explicit RecordingCommandRunner(Responder responder = {}) : responder_(std::move(responder)) {}

  [[nodiscard]] BoundedCommand::Result run(const CommandInvocation& command) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    if (responder_) return responder_(command);
    return BoundedCommand::Result{0, {}, false};
  }

  void setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<CommandInvocation> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<CommandInvocation> commands_;
};

}  // namespace zorv::platform
