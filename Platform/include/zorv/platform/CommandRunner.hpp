#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zorv/BoundedCommand.hpp"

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
  virtual BoundedCommand::Result run(const CommandInvocation& command) = 0;
};

// The one place where the macOS command lines meet Linux:
// - "/usr/bin/dscacheutil -flushcache" flushes systemd-resolved's cache
//   ("resolvectl flush-caches") and "/usr/bin/killall -HUP mDNSResponder" nscd's hosts
//   cache ("nscd --invalidate=hosts"), each where that tool is installed; where it is not,
//   the command counts as not started (status -1), which the callers ignore.
// - "/sbin/pfctl": Linux has no pf and this system installs no packet-filter rules, so
//   every pfctl command succeeds at once with no output.
// - anything else runs as it is.
class SystemCommandRunner final : public CommandRunner {
 public:
  struct Tools {
    std::string resolvectl = "/usr/bin/resolvectl";
    std::string nscd = "/usr/sbin/nscd";
  };
  using Executor = std::function<BoundedCommand::Result(const CommandInvocation&)>;

  SystemCommandRunner();
  SystemCommandRunner(Tools tools, Executor executor);

  BoundedCommand::Result run(const CommandInvocation& command) override;

 private:
  BoundedCommand::Result runIfInstalled(const std::string& tool, std::vector<std::string> arguments,
                                        const CommandInvocation& like);

  Tools tools_;
  Executor executor_;
};

// Records every command and answers from a script: for tests of the daemon's logic.
class RecordingCommandRunner final : public CommandRunner {
 public:
  using Responder = std::function<BoundedCommand::Result(const CommandInvocation&)>;

  // Without a responder every command succeeds with no output.
  explicit RecordingCommandRunner(Responder responder = {}) : responder_(std::move(responder)) {}

  BoundedCommand::Result run(const CommandInvocation& command) override {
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
