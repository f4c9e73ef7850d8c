#pragma once

// The daemon's enforcer in a temporary root: real files for the hosts file, the session
// record and the filter policy, clocks the test moves, recorded commands and log lines,
// and a trace of the order in which the files changed and the commands ran.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/blocking/Hosts.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"

namespace zorv::testing {

// The kernel's own account of renames onto and deletions of names in watched directories,
// interleaved with notes the test adds (the commands, as they run), in the order they
// happened. Temporaries of atomic writes are left out: only names that readers see count.
class EffectTrace {
 public:
  EffectTrace() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  }
  EffectTrace(const EffectTrace&) = delete;
  EffectTrace& operator=(const EffectTrace&) = delete;
  ~EffectTrace() { ::close(fd_); }

  void watch(const std::filesystem::path& directory) {
    if (::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_TO | IN_DELETE) < 0)
      throw std::runtime_error("inotify_add_watch failed for " + directory.string());
  }

  void note(std::string event) {
    drain();
    events_.push_back(std::move(event));
  }

  std::vector<std::string> events() {
    drain();
    return events_;
  }

  // The events that are one of `kinds`, in order.
  std::vector<std::string> only(const std::vector<std::string>& kinds) {
    std::vector<std::string> kept;
    for (const auto& event : events())
      for (const auto& kind : kinds)
        if (event == kind) kept.push_back(event);
    return kept;
  }

  void clear() {
    drain();
    events_.clear();
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      if (length <= 0) return;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        const std::string name(event->name);
        if (name.rfind(".zorv-", 0) == 0) continue;
        events_.push_back(((event->mask & IN_MOVED_TO) ? "write " : "delete ") + name);
      }
    }
  }

  int fd_;
  std::vector<std::string> events_;
};

inline std::string describe(const platform::CommandInvocation& command) {
  std::string text = "run " + command.program;
  for (const auto& argument : command.arguments) text += " " + argument;
  return text;
}

// The commands of the blocking actions, as the enforcer words them.
inline const std::string flushLegacyAnchor = "run /sbin/pfctl -a zorv.lockdown -F rules";
inline const std::string flushAnchor = "run /sbin/pfctl -a com.apple/250.ZorvLockdown -F rules";
inline const std::string listAnchor = "run /sbin/pfctl -a com.apple/250.ZorvLockdown -s rules";
inline const std::string flushCache = "run /usr/bin/dscacheutil -flushcache";
inline const std::string hupResolver = "run /usr/bin/killall -HUP mDNSResponder";

// A temporary root laid out as an installed machine: a hosts file, the state directory
// and the home's group container. The enforcer is created on first use; `restart` drops
// it, as a daemon that exits does, and the next use creates a fresh one.
class EnforcerRig {
 public:
  static constexpr const char* home = "/var/root";
  static constexpr const char* originalHosts =
      "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n::1\tlocalhost\n";

  explicit EnforcerRig(Date wall = Date::fromSecondsSince1970(1800000000), double continuous = 5000,
                       std::optional<std::string> bootId = "boot-A")
      : clocks(wall, continuous, std::move(bootId)) {
    std::filesystem::create_directories(root() / "etc");
    writeText(hosts(), originalHosts);
    std::filesystem::create_directories(stateDir());
    ::chmod(stateDir().c_str(), 0700);
    std::filesystem::create_directories(policyDir());
    commands.setResponder([this](const platform::CommandInvocation& command) {
      trace.note(describe(command));
      if (answer) return answer(command);
      return BoundedCommand::Result{0, {}, false};
    });
    trace.watch(root() / "etc");
    trace.watch(stateDir());
    trace.watch(policyDir());
  }

  Enforcer& enforcer() {
    if (!enforcer_) {
      enforcer_ = std::make_unique<Enforcer>(Enforcer::Environment{
          .root = platform::RootPrefix(root()),
          .clocks = &clocks,
          .commands = &commands,
          .log = &log,
          .reap = [this](const std::vector<std::string>& domains) { reaps.push_back(domains); },
          .startTicking =
              [this](std::function<void()> tick) {
                ++tickStarts;
                ticker = std::move(tick);
              },
          .homeDirectory = home,
          .fileSystem = fileSystem,
          .queue = queue,
      });
    }
    return *enforcer_;
  }

  void restart() { enforcer_.reset(); }

  // A restart of the machine that took `downtime` seconds, and a fresh daemon after it.
  void reboot(double downtime, std::string newBootId, double continuousAfter = 30) {
    clocks.reboot(downtime, continuousAfter, std::move(newBootId));
    restart();
  }

  // A plain session starting now, stored as the session operations store it.
  LockdownState startSession(std::vector<std::string> domains, std::int64_t seconds) {
    auto state = DaemonSession::started(domains, seconds, std::nullopt, clocks.wall(),
                                        clocks.continuous(), clocks.bootId());
    enforcer().records().write(*state);
    return *state;
  }

  LockdownState startPomodoro(std::vector<std::string> domains, std::int64_t cycles,
                              PomodoroTiming timing) {
    auto state = DaemonSession::startedPomodoro(domains, cycles, timing, clocks.wall(),
                                                clocks.continuous(), clocks.bootId());
    enforcer().records().write(*state);
    enforcer().forgetAppliedEnforcement();
    return *state;
  }

  // One tick per second of machine time.
  void runFor(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clocks.advance(1);
      enforcer().tick();
    }
  }

  std::filesystem::path path(std::string_view installationPath) const {
    return platform::RootPrefix(root()).resolve(installationPath);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path hosts() const { return path(Enforcer::hostsPath); }
  std::filesystem::path hostsBackup() const { return path(Enforcer::hostsBackup); }
  std::filesystem::path pfRules() const { return path(Enforcer::pfRulesPath); }
  std::filesystem::path pfToken() const { return path(Enforcer::pfTokenPath); }
  std::filesystem::path stateDir() const { return path(HelperConstants::stateDir); }
  std::filesystem::path primary() const { return path(HelperConstants::stateFile); }
  std::filesystem::path mirror() const { return primary().string() + ".mirror"; }
  std::filesystem::path journal() const { return primary().string() + ".commit"; }
  std::filesystem::path checkpointFile() const { return primary().string() + ".checkpoint"; }
  std::filesystem::path policyDir() const { return path(HelperConstants::phaseNoteDir(home)); }
  std::filesystem::path policyFile() const { return policyDir() / "filter-policy.json"; }

  std::string hostsText() const { return readText(hosts()); }
  bool hostsBlocked() const { return hostsText().find(Hosts::beginMarker) != std::string::npos; }
  FilterPolicy policy() const { return FilterPolicy::decode(readText(policyFile())); }

  // What a reader that has seen nothing before finds in the store now.
  RecoverableSessionRecord::Read storedRecord() {
    RecoverableSessionRecord reader(primary(), mirror(), clocks);
    return reader.read(clocks.wall());
  }

  std::vector<std::string> commandLines() const {
    std::vector<std::string> lines;
    for (const auto& command : commands.commands()) lines.push_back(describe(command));
    return lines;
  }

  ManualClocks clocks;
  EffectTrace trace;
  platform::RecordingCommandRunner commands;
  platform::RecordingLog log;
  std::function<BoundedCommand::Result(const platform::CommandInvocation&)> answer;
  std::vector<std::vector<std::string>> reaps;
  int tickStarts = 0;
  std::function<void()> ticker;
  // What the enforcer, once made, reads and writes its files through.
  FileSystem* fileSystem = &PosixFileSystem::instance();
  // The state queue the enforcer checks its callers against; set before its first use.
  const platform::SerialQueue* queue = nullptr;

 private:
  TemporaryDirectory dir_;
  std::unique_ptr<Enforcer> enforcer_;
};

// Fails every write of a file beyond `limit` bytes in this process, as a full disk would,
// while reads go on working: the one way to make a readable file unwritable for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

inline bool startsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The log lines that begin with `prefix`.
inline std::vector<std::string> linesStartingWith(const platform::RecordingLog& log,
                                                  std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : log.lines())
    if (startsWith(line, prefix)) found.push_back(line);
  return found;
}

// The names an effect trace gives the files the daemon replaces or deletes.
inline const std::string writeHosts = "write hosts";
inline const std::string writePolicy = "write filter-policy.json";
inline const std::string writeJournal = "write lockdown.json.commit";
inline const std::string writeCheckpoint = "write lockdown.json.checkpoint";
inline const std::string deleteRecord = "delete lockdown.json";

}  // namespace zorv::testing
