#include "zorv/helper/Uninstaller.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "zorv/blocking/Hosts.hpp"
#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"

namespace zorv {
namespace {

using Kind = RecoverableSessionRecord::Read::Kind;

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& path : paths) {
    if (!text.empty()) text += ", ";
    text += path;
  }
  return text;
}

// A signed 32-bit decimal number with an optional sign, and nothing else.
std::optional<std::int32_t> parseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool isSeparator(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Uninstaller::Uninstaller(Enforcer& enforcer, Dependencies dependencies)
    : enforcer_(enforcer), deps_(std::move(dependencies)) {
  const auto& root = enforcer_.environment().root;
  if (!root.isMachineRoot()) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.root().c_str(), nullptr),
                                                     &std::free);
    realRoot_ = real ? std::string(real.get()) : root.root().string();
  }
}

BoundedCommand::Result Uninstaller::run(std::string program, std::vector<std::string> arguments) {
  return enforcer_.environment().commands->run(platform::CommandInvocation{
      std::move(program), std::move(arguments), Enforcer::commandTimeout, /*includingErrors=*/false,
      Enforcer::commandOutputLimit});
}

std::optional<std::string> Uninstaller::lockdownBlocksRemoval() {
  ZORV_ASSERT_ON_QUEUE(deps_.queue);
  const auto read = enforcer_.readRecord();
  if (read.kind() == Kind::unreadable || read.kind() == Kind::recoveryRequired)
    return std::string(unreadableText);
  if (read.kind() != Kind::session || !read.state()) return std::nullopt;
  const LockdownState& state = *read.state();
  if (Duration::isExpiredGuarded(state, state.anchor, enforcer_.nowWall(),
                                 enforcer_.nowContinuous(), enforcer_.bootSessionId()))
    return std::nullopt;
  return std::string(lockdownRunningText);
}

Uninstaller::RemovalOutcome Uninstaller::performRemoval(UserFiles userFiles) {
  const auto body = [this, userFiles] {
    if (auto refusal = lockdownBlocksRemoval()) return RemovalOutcome{std::move(refusal), true};
    // From here on the session operations refuse and the enforcement tick stands still.
    enforcer_.beginRemoval();
    RemovalOutcome outcome = performRemovalLocked(userFiles);
    if (outcome.message) enforcer_.cancelRemoval();
    return outcome;
  };
  if (deps_.queue) return deps_.queue->sync(body);
  return body();
}

bool Uninstaller::exists(const std::string& installationPath) const {
  struct stat info {};
  // A dangling link is still something left behind.
  return ::lstat(enforcer_.path(installationPath).c_str(), &info) == 0;
}

Uninstaller::RemovalOutcome Uninstaller::performRemovalLocked(UserFiles userFiles) {
  const auto user = deps_.consoleUsers ? deps_.consoleUsers->consoleUser() : std::nullopt;
  if (!user) return {std::string(noConsoleUserText), false};
  const UninstallPlan plan = UninstallPlan::make(user->homeDirectory);

  // removeBlock creates the state directory its tombstone needs, so an installation that
  // never held a lockdown can be removed too.
  const bool blockDown = enforcer_.removeBlock();

  bool hostsMarked = true;
  try {
    hostsMarked =
        AtomicRecordFile::read(enforcer_.path(Enforcer::hostsPath)).find(Hosts::beginMarker) !=
        std::string::npos;
  } catch (const std::exception&) {
    // Unreadable: the block may well still be there.
  }

  const int agentStatus =
      run(launchctl, {"bootout", "gui/" + std::to_string(user->uid) + "/" + plan.userLaunchdLabel})
          .status;
  if (agentStatus != 0)
    enforcer_.log().line("Zorv uninstall: launchctl bootout of the user agent exited " +
                         std::to_string(agentStatus) + " (often just means it wasn't loaded)");

  std::vector<std::string> candidates =
      userFiles == UserFiles::all ? plan.userPaths : plan.userAgentPaths;
  // The daemon's own group container holds the filter policy: it goes with the daemon's
  // files once the blocking is down, also when root at the console makes it a user path.
  const auto own = ownContainer();
  std::erase(candidates, own.path);
  bool allPermitted = true;
  for (const auto& candidate : candidates)
    if (!plan.permitsRemoval(candidate)) allPermitted = false;
  if (allPermitted) removeUserFiles(*user, candidates, plan);

  std::vector<std::string> userLeft;
  for (const auto& candidate : candidates)
    if (exists(candidate)) userLeft.push_back(candidate);

  if (!hostsMarked && blockDown) {
    retireSystemJobs();
    std::vector<std::string> rootPaths = plan.rootPaths;
    for (const auto& path : plan.rootPaths) remove(path, plan);
    remove(own.path, own.plan);
    rootPaths.push_back(own.path);
    std::vector<std::string> left;
    for (const auto& path : rootPaths)
      if (exists(path)) left.push_back(path);
    left.insert(left.end(), userLeft.begin(), userLeft.end());
    if (left.empty()) return {std::nullopt, false};
    return {"Couldn't remove: " + joined(left), false};
  }

  std::string message = hostsMarked ? hostsStillBlockedText : firewallText;
  if (!userLeft.empty()) message += " Also couldn't remove: " + joined(userLeft);
  return {std::move(message), true};
}

void Uninstaller::retireSystemJobs() {
  // The blocking is down, so the filter has nothing left to hold; while it might still be
  // needed (any other branch) it keeps running.
  const int filterStatus = run(launchctl, {"bootout", filterJob}).status;
  if (filterStatus != 0)
    enforcer_.log().line("Zorv uninstall: launchctl bootout of the content filter exited " +
                         std::to_string(filterStatus) + " (often just means it wasn't running)");
  for (const char* job : {daemonJob, filterJob}) {
    const int status = run(launchctl, {"disable", job}).status;
    if (status != 0)
      enforcer_.log().line(std::string("Zorv uninstall: launchctl disable of ") + job + " exited " +
                           std::to_string(status));
  }
}

void Uninstaller::removeUserFiles(const platform::ConsoleUser& user,
                                  const std::vector<std::string>& candidates,
                                  const UninstallPlan& plan) {
  // Root at the console: root's own files, removed with the same care as the daemon's.
  // No user's rights are lent to anyone here, and the self-cleanup can finish.
  if (user.uid == 0) {
    const std::string enableLink =
        user.homeDirectory + std::string(LinuxInstallation::agentUnitLink);
    for (const auto& candidate : candidates)
      if (candidate == enableLink)
        removeOwnLink(candidate, plan);
      else
        remove(candidate, plan);
    return;
  }
  std::vector<std::string> arguments{"-n",  "-u", "#" + std::to_string(user.uid), "--", "/bin/rm",
                                     "-rf", "--"};
  for (const auto& candidate : candidates) arguments.push_back(enforcer_.path(candidate).string());
  // What rm could not remove shows in the leftover list.
  (void)run("/usr/bin/sudo", std::move(arguments));
}

Uninstaller::OwnContainer Uninstaller::ownContainer() const {
  // As the policy is written: a home of "/" or with a trailing slash gives no doubled one.
  std::string home = enforcer_.environment().homeDirectory;
  while (!home.empty() && home.back() == '/') home.pop_back();
  UninstallPlan plan = UninstallPlan::make(home);
  return {HelperConstants::phaseNoteDir(enforcer_.environment().homeDirectory), std::move(plan)};
}

void Uninstaller::remove(const std::string& path, const UninstallPlan& plan) {
  if (!plan.permitsRemoval(path)) {
    enforcer_.log().line("Zorv uninstall: refusing to remove path not in the plan: " + path);
    return;
  }
  const auto resolved = enforcer_.path(path);
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    enforcer_.log().line("Zorv uninstall: refusing to remove " + path +
                         " \u2014 path is a symlink, not the artifact we planned to remove");
    return;
  }
  if (hasTamperedAncestor(path)) {
    enforcer_.log().line("Zorv uninstall: refusing to remove " + path +
                         " \u2014 resolved path differs from the literal path (an ancestor "
                         "directory was swapped for a symlink)");
    return;
  }
  // Links inside are removed, never followed; a failure shows in the leftover list.
  std::error_code ignored;
  std::filesystem::remove_all(resolved, ignored);
}

void Uninstaller::removeOwnLink(const std::string& path, const UninstallPlan& plan) {
  if (!plan.permitsRemoval(path)) return;
  const auto resolved = enforcer_.path(path);
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0) return;
  if (!S_ISLNK(info.st_mode)) return remove(path, plan);
  // Unlinking touches only the folder that holds the link; that folder must be the one
  // named, not one an ancestor link leads elsewhere.
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos || hasTamperedAncestor(path.substr(0, slash))) {
    enforcer_.log().line("Zorv uninstall: refusing to remove " + path +
                         " \u2014 resolved path differs from the literal path (an ancestor "
                         "directory was swapped for a symlink)");
    return;
  }
  // A failure shows in the leftover list.
  (void)::unlink(resolved.c_str());
}

bool Uninstaller::hasTamperedAncestor(const std::string& installationPath) const {
  std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(enforcer_.path(installationPath).c_str(), nullptr), &std::free);
  if (!resolved) return false;
  return std::string_view(resolved.get()) != realRoot_ + installationPath;
}

void Uninstaller::sweepOrphanedHelpers() {
  ZORV_ASSERT_ON_QUEUE(deps_.queue);
  const auto listing = run("/bin/ps", {"-axo", "pid=,comm="});
  const std::string_view output = listing.status == 0 ? listing.output : std::string_view{};
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;

    while (!line.empty() && isSeparator(line.front())) line.remove_prefix(1);
    std::size_t split = 0;
    while (split < line.size() && !isSeparator(line[split])) ++split;
    const std::string_view first = line.substr(0, split);
    std::string_view second = line.substr(split);
    while (!second.empty() && isSeparator(second.front())) second.remove_prefix(1);
    if (first.empty() || second.empty()) continue;

    const auto number = parseInt32(first);
    if (!number) continue;
    // Zero and negative numbers name process groups, "-1" every process: never a copy.
    if (*number <= 0) continue;
    const auto pid = static_cast<pid_t>(*number);
    if (pid == deps_.ownPid) continue;
    if (!second.ends_with(helperExecutableSuffix)) continue;
    if (!deps_.processes) continue;
    const std::string executable(second);
    // A copy whose bundle was deleted still runs, from a file the kernel marks unlinked.
    if (deps_.processes->signal(pid, SIGTERM, executable) ||
        deps_.processes->signal(pid, SIGTERM, executable + " (deleted)"))
      enforcer_.log().line("Zorv uninstall: terminated orphaned helper pid " + std::to_string(pid));
  }
}

void Uninstaller::unloadDaemon() {
  ZORV_ASSERT_ON_QUEUE(deps_.queue);
  if (deps_.closeSocket) deps_.closeSocket();
  // The hook ends this process whether or not a service manager knew the job.
  (void)run(launchctl, {"bootout", daemonJob});
  if (deps_.unloadDaemon) deps_.unloadDaemon();
}

}  // namespace zorv
