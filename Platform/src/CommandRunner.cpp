#include "zorv/platform/CommandRunner.hpp"

#include "zorv/platform/ConsoleUsers.hpp"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>

#include "zorv/platform/ProcessTable.hpp"

namespace zorv::platform {
namespace {

using Result = BoundedCommand::Result;

const Result notStarted{-1, {}, false};
// What launchctl answers for a job that is not loaded (ESRCH).
const Result nothingToStop{3, {}, false};

Result runBounded(const CommandInvocation& c) {
  return BoundedCommand::run(c.program, c.arguments, c.timeout, c.includingErrors, c.outputLimit);
}

Result runBoundedAs(const BoundedCommand::Identity& identity, const CommandInvocation& c) {
  return BoundedCommand::runAs(identity, c.program, c.arguments, c.timeout, c.includingErrors,
                               c.outputLimit);
}

bool isLabel(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return label.front() != '-' && label.front() != '.';
}

// A user by id, with the name and primary group the id calls need.
std::optional<PasswordEntry> accountOf(uid_t uid) {
  auto entry = lookUpPasswordEntryById(static_cast<std::uint32_t>(uid));
  if (!entry || entry->name.empty()) return std::nullopt;
  return entry;
}

std::vector<std::uint32_t> groupsOf(const PasswordEntry& account) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return {groups.begin(), groups.end()};
    }
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                  : groups.size() * 2);
  }
  // Without its list the user still gets its primary group, and nothing more.
  return {account.gid};
}

// The program each of our launchd jobs runs, for stopping the job by its processes.
std::optional<std::string_view> programOfJob(std::string_view label) {
  if (label == "app.zorv.lockdown.blocker") return "ZorvBlocker";
  return std::nullopt;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kernel marks the link of an executable that has been unlinked.
std::string_view withoutDeletedMark(std::string_view path) {
  constexpr std::string_view mark = " (deleted)";
  if (path.size() > mark.size() && path.substr(path.size() - mark.size()) == mark)
    path.remove_suffix(mark.size());
  return path;
}

// One process told to stop, and how to see that it has ended.
class Stopping {
 public:
  Stopping(pid_t pid, std::string executable, int pidfd)
      : pid_(pid), executable_(std::move(executable)), pidfd_(pidfd) {}
  Stopping(Stopping&& other) noexcept
      : pid_(other.pid_), executable_(std::move(other.executable_)), pidfd_(other.pidfd_) {
    other.pidfd_ = -1;
  }
  Stopping& operator=(Stopping&& other) noexcept {
    if (this != &other) {
      if (pidfd_ >= 0) ::close(pidfd_);
      pid_ = other.pid_;
      executable_ = std::move(other.executable_);
      pidfd_ = other.pidfd_;
      other.pidfd_ = -1;
    }
    return *this;
  }
  ~Stopping() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool ended(const ProcProcessTable& processes) const {
    // A pidfd turns readable once its process has exited.
    if (pidfd_ >= 0) {
      pollfd ready{pidfd_, POLLIN, 0};
      return ::poll(&ready, 1, 0) != 0;
    }
    // Without one: gone, a zombie (no executable any more), or the identifier reused.
    return processes.executablePath(pid_) != executable_;
  }

 private:
  pid_t pid_;
  std::string executable_;
  int pidfd_;
};

// SIGTERM to `pid` while it still runs `executable`, pinned by a pidfd between the check
// and the signal where the kernel has them.
std::optional<Stopping> askToEnd(const ProcProcessTable& processes, pid_t pid,
                                 const std::string& executable) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno != ENOSYS || processes.executablePath(pid) != executable) return std::nullopt;
    if (::kill(pid, SIGTERM) != 0) return std::nullopt;
    return Stopping(pid, executable, -1);
  }
  Stopping stopping(pid, executable, pidfd);
  if (processes.executablePath(pid) != executable) return std::nullopt;
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) return std::nullopt;
  return stopping;
}

// Root's own file in root's own folder, which no one else can have swapped: the only kind
// of program that runs with the daemon's rights from a fixed path.
bool isOwnExecutable(const std::filesystem::path& path) {
  const auto ownedAndShut = [](const std::filesystem::path& p, bool directory) {
    struct stat info {};
    if (::lstat(p.c_str(), &info) != 0) return false;
    if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  return ownedAndShut(path.parent_path(), true) && ownedAndShut(path, false);
}

}  // namespace

std::string CommandRunner::describe(const CommandInvocation& command) const {
  std::string text(baseName(command.program));
  if (!command.arguments.empty()) text += " " + command.arguments.front();
  return text;
}

std::string CommandRunner::commandName(const CommandInvocation& command) const {
  return CommandRunner::describe(command);
}

std::string SystemCommandRunner::commandName(const CommandInvocation& command) const {
  const auto& args = command.arguments;
  if (command.program != "/bin/launchctl" || args.size() != 2 || args[0] != "bootout")
    return describe(command);
  const std::string systemctl(baseName(tools_.systemctl));
  if (!systemdRuns()) return "kill";
  return std::string_view(args[1]).starts_with("gui/") ? systemctl + " --user stop"
                                                       : systemctl + " stop";
}

std::string SystemCommandRunner::describe(const CommandInvocation& command) const {
  const auto& args = command.arguments;
  if (command.program == "/usr/bin/dscacheutil" || command.program == "/usr/bin/killall") {
    if (!root_.isMachineRoot()) return "nothing (the machine's resolver caches are not ours)";
    return command.program == "/usr/bin/dscacheutil" ? tools_.resolvectl + " flush-caches"
                                                     : tools_.nscd + " --invalidate=hosts";
  }
  if (command.program == "/sbin/pfctl") return "nothing (Linux has no pf)";
  if (command.program == "/usr/bin/sudo") return "/bin/rm with the user's own rights";
  if (command.program == "/bin/ps") return "a listing of /proc";
  if (command.program != "/bin/launchctl" || args.size() != 2) return command.program;

  const std::string_view target = args[1];
  const bool system = target.starts_with("system/");
  std::string label;
  std::optional<std::uint32_t> uid;
  if (system) {
    label = std::string(target.substr(7));
  } else if (target.starts_with("gui/")) {
    const std::string_view rest = target.substr(4);
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      uid = parseUid(rest.substr(0, slash));
      label = std::string(rest.substr(slash + 1));
    }
  }
  if (!isLabel(label) || (!system && !uid)) return "nothing (not a job of ours)";

  if (args[0] == "disable") {
    if (!system) return "nothing (not a job of ours)";
    return systemdRuns() ? tools_.systemctl + " disable " + unitName(label)
                         : "nothing (no systemd starts it at boot)";
  }
  if (args[0] != "bootout") return "nothing (not a job of ours)";
  if (systemdRuns()) {
    if (!system) {
      const auto account = accountOf(*uid);
      return tools_.systemctl + " --user --machine=" + (account ? account->name : "?") + "@ stop " +
             unitName(label);
    }
    return tools_.systemctl + (label == LinuxInstallation::daemonLabel ? " --no-block" : "") +
           " stop " + unitName(label);
  }
  if (system && label == LinuxInstallation::daemonLabel) return "nothing (the daemon ends itself)";
  if (system && label == LinuxInstallation::filterLabel) return "ending the filter's processes";
  if (!system && programOfJob(label)) return "ending the agent's processes";
  return "nothing (no systemd runs it)";
}

SystemCommandRunner::SystemCommandRunner() : SystemCommandRunner(Tools{}, runBounded) {}

SystemCommandRunner::SystemCommandRunner(RootPrefix root)
    : SystemCommandRunner(Tools{}, runBounded, std::move(root)) {}

SystemCommandRunner::SystemCommandRunner(Tools tools, Executor executor, RootPrefix root,
                                         UserExecutor asUser)
    : tools_(std::move(tools)),
      executor_(std::move(executor)),
      asUser_(asUser ? std::move(asUser) : runBoundedAs),
      root_(std::move(root)) {}

BoundedCommand::Result SystemCommandRunner::run(const CommandInvocation& command) {
  const auto& args = command.arguments;
  // The resolver caches are the machine's: an installation inside a prefix has none.
  if (command.program == "/usr/bin/dscacheutil" && args == std::vector<std::string>{"-flushcache"})
    return root_.isMachineRoot() ? runIfInstalled(tools_.resolvectl, {"flush-caches"}, command)
                                 : notStarted;
  if (command.program == "/usr/bin/killall" &&
      args == std::vector<std::string>{"-HUP", "mDNSResponder"})
    return root_.isMachineRoot() ? runIfInstalled(tools_.nscd, {"--invalidate=hosts"}, command)
                                 : notStarted;
  if (command.program == "/sbin/pfctl") return BoundedCommand::Result{0, {}, false};
  if (command.program == "/usr/bin/sudo") return removeAsUser(command);
  if (command.program == "/bin/launchctl") return launchctl(command);
  if (command.program == "/bin/ps" && args == std::vector<std::string>{"-axo", "pid=,comm="})
    return listProcesses(command);
  // Whether an arbitrary program stays inside a prefix cannot be told: inside one, it
  // does not run.
  if (!root_.isMachineRoot()) return notStarted;
  return executor_(command);
}

bool SystemCommandRunner::systemdRuns() const {
  std::error_code ignored;
  return root_.isMachineRoot() && std::filesystem::is_directory(tools_.systemdRuntimeDir, ignored);
}

Result SystemCommandRunner::removeAsUser(const CommandInvocation& command) {
  const auto& args = command.arguments;
  static const std::vector<std::string> head{"-n", "-u"};
  static const std::vector<std::string> tail{"--", "/bin/rm", "-rf", "--"};
  if (args.size() < 8 || !std::equal(head.begin(), head.end(), args.begin()) ||
      !std::equal(tail.begin(), tail.end(), args.begin() + 3) || args[2].size() < 2 ||
      args[2][0] != '#')
    return notStarted;
  const auto uid = parseUid(std::string_view(args[2]).substr(1));
  // Root's rights are exactly what this must never lend to a user's paths.
  if (!uid || *uid == 0) return notStarted;
  const std::vector<std::string> paths(args.begin() + 7, args.end());
  for (const auto& path : paths)
    if (!removableInside(path)) return notStarted;
  const auto account = accountOf(*uid);
  if (!account) return notStarted;

  std::vector<std::string> rmArguments{"-rf", "--"};
  rmArguments.insert(rmArguments.end(), paths.begin(), paths.end());
  CommandInvocation rm = command;
  rm.program = "/bin/rm";
  rm.arguments = std::move(rmArguments);
  return asUser_({*uid, account->gid, groupsOf(*account)}, rm);
}

bool SystemCommandRunner::removableInside(const std::string& path) const {
  if (path.empty() || path.front() != '/') return false;
  if (!root_.contains(path)) return false;
  // rm removes a link, never what it points to; but a directory on the way that is a
  // link would lead it out of the prefix. A folder that does not resolve holds nothing.
  return root_.holdsFolderOf(path).value_or(true);
}

Result SystemCommandRunner::launchctl(const CommandInvocation& command) {
  const auto& args = command.arguments;
  if (args.size() != 2) return notStarted;
  if (args[0] == "bootout") return bootout(command);
  if (args[0] == "disable") return disable(command);
  return notStarted;
}

Result SystemCommandRunner::disable(const CommandInvocation& command) {
  const std::string_view target = command.arguments[1];
  if (!target.starts_with("system/")) return notStarted;
  const std::string label(target.substr(7));
  if (!isLabel(label)) return notStarted;
  // Without systemd nothing starts the jobs at boot but what the files name, and the
  // files go next.
  if (!systemdRuns()) return Result{0, {}, false};
  CommandInvocation mapped = command;
  mapped.program = tools_.systemctl;
  mapped.arguments = {"disable", unitName(label)};
  return executor_(mapped);
}

Result SystemCommandRunner::stopSystemJob(const std::string& label,
                                          const CommandInvocation& command) {
  if (systemdRuns()) {
    CommandInvocation mapped = command;
    mapped.program = tools_.systemctl;
    // The daemon's job may be the caller itself: waiting would wait for its own end.
    if (label == LinuxInstallation::daemonLabel)
      mapped.arguments = {"--no-block", "stop", unitName(label)};
    else
      mapped.arguments = {"stop", unitName(label)};
    Result stopped = executor_(mapped);
    // A filter that died just before the stop kept its rules for a restart that the stop
    // then cancels, and no ExecStopPost runs again: they are taken away here.
    if (label == LinuxInstallation::filterLabel && stopped.status == 0)
      if (const auto rules = removeFilterRules(command); rules && rules->status != 0)
        stopped = *rules;
    return stopped;
  }
  if (label == LinuxInstallation::daemonLabel) return Result{0, {}, false};
  if (label == LinuxInstallation::filterLabel) return stopFilter(command);
  return nothingToStop;
}

Result SystemCommandRunner::stopFilter(const CommandInvocation& command) {
  const ProcProcessTable processes(tools_.proc);
  const std::string_view program = baseName(LinuxInstallation::filterDestination);
  std::vector<Stopping> stopping;
  for (const pid_t pid : processes.allPIDs()) {
    const auto executable = processes.executablePath(pid);
    if (!executable) continue;
    const std::string_view path = withoutDeletedMark(*executable);
    if (baseName(path) != program || !root_.contains(std::string(path))) continue;
    if (auto stopped = askToEnd(processes, pid, *executable))
      stopping.push_back(std::move(*stopped));
  }
  const bool found = !stopping.empty();

  // Bounded: a filter that ignores SIGTERM is left running, and its rules are taken away
  // all the same.
  const auto deadline = std::chrono::steady_clock::now() + tools_.filterStopWait;
  while (!stopping.empty()) {
    std::erase_if(stopping, [&](const Stopping& s) { return s.ended(processes); });
    if (stopping.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Result result = found ? Result{0, {}, false} : nothingToStop;
  // A filter that ended without cleaning up, or that never ran, may still have left its
  // rules; those of a filter inside a prefix were never the machine's.
  if (root_.isMachineRoot())
    if (const auto rules = removeFilterRules(command); rules && rules->status != 0) result = *rules;
  return result;
}

std::optional<Result> SystemCommandRunner::removeFilterRules(const CommandInvocation& command) {
  struct stat info {};
  if (::lstat(tools_.filterCopy.c_str(), &info) != 0) return std::nullopt;
  if (!isOwnExecutable(tools_.filterCopy)) return notStarted;
  CommandInvocation mapped = command;
  mapped.program = tools_.filterCopy.string();
  mapped.arguments = {"--remove-rules"};
  return executor_(mapped);
}

Result SystemCommandRunner::bootout(const CommandInvocation& command) {
  const std::string_view target = command.arguments[1];

  CommandInvocation mapped = command;
  mapped.program = tools_.systemctl;
  if (target.starts_with("system/")) {
    const std::string label(target.substr(7));
    if (!isLabel(label)) return notStarted;
    return stopSystemJob(label, command);
  }
  if (!target.starts_with("gui/")) return notStarted;
  const std::string_view rest = target.substr(4);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return notStarted;
  const auto uid = parseUid(rest.substr(0, slash));
  const std::string label(rest.substr(slash + 1));
  if (!uid || !isLabel(label)) return notStarted;

  if (systemdRuns()) {
    const auto account = accountOf(*uid);
    if (!account) return notStarted;
    mapped.arguments = {"--user", "--machine=" + account->name + "@", "stop", unitName(label)};
    return executor_(mapped);
  }

  const auto program = programOfJob(label);
  if (!program) return nothingToStop;
  ProcProcessTable processes(tools_.proc);
  bool stopped = false;
  for (const pid_t pid : processes.allPIDs()) {
    const auto executable = processes.executablePath(pid);
    if (!executable || baseName(withoutDeletedMark(*executable)) != *program) continue;
    if (!root_.contains(std::string(withoutDeletedMark(*executable)))) continue;
    struct stat owner {};
    if (::stat((tools_.proc / std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != *uid)
      continue;
    if (processes.signal(pid, SIGTERM, *executable)) stopped = true;
  }
  return stopped ? Result{0, {}, false} : nothingToStop;
}

Result SystemCommandRunner::listProcesses(const CommandInvocation& command) {
  ProcProcessTable processes(tools_.proc);
  std::string listing;
  for (const pid_t pid : processes.allPIDs()) {
    const auto executable = processes.executablePath(pid);
    if (!executable) continue;
    const std::string_view path = withoutDeletedMark(*executable);
    // One process, one line: a name with a line break could forge another entry.
    if (path.find('\n') != std::string_view::npos) continue;
    if (!root_.contains(std::string(path))) continue;
    std::string line = std::to_string(pid) + " " + std::string(path) + "\n";
    if (listing.size() + line.size() > command.outputLimit) break;
    listing += line;
  }
  return Result{0, std::move(listing), false};
}

BoundedCommand::Result SystemCommandRunner::runIfInstalled(const std::string& tool,
                                                           std::vector<std::string> arguments,
                                                           const CommandInvocation& like) {
  if (::access(tool.c_str(), X_OK) != 0) return BoundedCommand::Result{-1, {}, false};
  CommandInvocation mapped = like;
  mapped.program = tool;
  mapped.arguments = std::move(arguments);
  return executor_(mapped);
}

}  // namespace zorv::platform
