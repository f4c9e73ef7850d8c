#include "zorv/helper/Uninstaller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "zorv/blocking/Hosts.hpp"
#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/platform/XpcListener.hpp"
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
  const std::vector<platform::ConsoleUser> users = usersToRemoveFor();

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

  // The daemon's own group container holds the filter policy: it goes with the daemon's
  // files once the blocking is down, also when root at the console makes it a user path.
  const auto own = ownContainer();
  std::vector<std::string> userLeft;
  for (const auto& user : users) {
    const auto left = removeFilesOf(user, userFiles, own.path);
    userLeft.insert(userLeft.end(), left.begin(), left.end());
  }

  if (!hostsMarked && blockDown) {
    retireSystemJobs();
    // The plan's root paths do not depend on the home directory it was made for.
    const UninstallPlan& plan = own.plan;
    // Read before the state folder that holds the record goes.
    const std::set<std::string> folders = createdFolders(users);
    std::vector<std::string> rootPaths = plan.rootPaths;
    for (const auto& path : plan.rootPaths) remove(path, plan);
    remove(own.path, own.plan);
    rootPaths.push_back(own.path);
    removeControlLink();
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
      removeEmptyFolder(*folder);
    std::vector<std::string> left;
    for (const auto& path : rootPaths)
      if (exists(path)) left.push_back(path);
    if (controlLinkIsOurs()) left.emplace_back(LinuxInstallation::controlLink);
    left.insert(left.end(), userLeft.begin(), userLeft.end());
    if (left.empty()) return {std::nullopt, false};
    return {"Couldn't remove: " + joined(left), false};
  }

  std::string message = hostsMarked ? hostsStillBlockedText : firewallText;
  if (!userLeft.empty()) message += " Also couldn't remove: " + joined(userLeft);
  return {std::move(message), true};
}

std::vector<std::string> Uninstaller::removeFilesOf(const platform::ConsoleUser& user,
                                                    UserFiles userFiles,
                                                    const std::string& ownContainer) {
  const UninstallPlan plan = UninstallPlan::make(user.homeDirectory);
  const std::string agentJob = "gui/" + std::to_string(user.uid) + "/" + plan.userLaunchdLabel;
  const int agentStatus = run(launchctl, {"bootout", agentJob}).status;
  if (agentStatus != 0) logStopFailure("the user agent", agentJob, agentStatus);

  std::vector<std::string> candidates =
      userFiles == UserFiles::all ? plan.userPaths : plan.userAgentPaths;
  std::erase(candidates, ownContainer);
  bool allPermitted = true;
  for (const auto& candidate : candidates)
    if (!plan.permitsRemoval(candidate)) allPermitted = false;
  if (allPermitted) removeUserFiles(user, candidates, plan);

  std::vector<std::string> left;
  for (const auto& candidate : candidates)
    if (exists(candidate)) left.push_back(candidate);
  return left;
}

std::vector<platform::ConsoleUser> Uninstaller::usersToRemoveFor() {
  if (auto user = deps_.consoleUsers ? deps_.consoleUsers->consoleUser() : std::nullopt)
    return {std::move(*user)};
  // A server, a machine reached by ssh, a container: nobody may ever sit at the console,
  // so the users are the ones the installation was made for.
  std::vector<platform::ConsoleUser> users;
  for (const std::uint32_t uid : recordedUsers()) {
    const auto account = deps_.accountById ? deps_.accountById(uid) : std::nullopt;
    if (!account || account->name.empty() || account->homeDirectory.empty()) {
      enforcer_.log().line("Zorv uninstall: user " + std::to_string(uid) +
                           " the installation was made for has no account any more; their "
                           "files are left");
      continue;
    }
    users.push_back({uid, account->gid, account->name, account->homeDirectory});
  }
  return users;
}

std::vector<std::uint32_t> Uninstaller::recordedUsers() {
  const std::string recordPath(LinuxInstallation::installedUsers);
  const auto file = enforcer_.path(recordPath);
  const auto unusable = [&](const std::string& why) {
    enforcer_.log().line("Zorv uninstall: " + recordPath + " " + why +
                         "; no user's files are removed with nobody at the console");
    return std::vector<std::uint32_t>{};
  };
  // Never through a link, never blocking on a FIFO, and only root's own file in root's
  // own folder: a record anyone else could have written could lend the daemon's removal
  // to a stranger's choice of users.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return unusable("cannot be opened (errno " + std::to_string(errno) + ")");
  }
  struct stat info {};
  std::string text;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
            static_cast<std::uint64_t>(info.st_size) <= LinuxInstallation::installedUsersBytes;
  if (ok) {
    char buffer[LinuxInstallation::installedUsersBytes + 1];
    std::size_t total = 0;
    while (total < sizeof buffer) {
      const ssize_t got = ::read(fd, buffer + total, sizeof buffer - total);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      total += static_cast<std::size_t>(got);
    }
    if (total > LinuxInstallation::installedUsersBytes) ok = false;
    text.assign(buffer, total);
  }
  ::close(fd);
  if (!ok) return unusable("is not root's own plain file of at most 4096 bytes");
  const auto folder = recordPath.substr(0, recordPath.rfind('/'));
  if (hasTamperedAncestor(folder)) return unusable("lies in a folder reached through a link");

  std::vector<std::uint32_t> uids;
  std::string_view rest(text);
  while (!rest.empty() && uids.size() < LinuxInstallation::installedUsersLimit) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    const auto uid = platform::parseUid(line);
    if (!uid) {
      enforcer_.log().line("Zorv uninstall: skipping a line of " + recordPath +
                           " that is not a user id");
      continue;
    }
    if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) uids.push_back(*uid);
  }
  return uids;
}

std::set<std::string> Uninstaller::createdFolders(const std::vector<platform::ConsoleUser>& users) {
  // Where our files lie: a recorded folder counts only on the way to one of them.
  std::set<std::string> chains;
  const auto addParents = [&chains](std::string path, std::string_view top) {
    while (true) {
      const auto slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) return;
      path.resize(slash);
      if (path.size() < top.size()) return;
      chains.insert(path);
    }
  };
  const auto own = ownContainer();
  std::vector<std::string> system = own.plan.rootPaths;
  system.emplace_back(LinuxInstallation::controlLink);
  system.emplace_back(MainApplicationContract::installedPath);
  system.emplace_back(platform::helperSocketPath);
  for (const auto& path : system) addParents(path, "/");
  const auto underHome = [&](const std::string& path, std::string home) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (!path.starts_with(home + "/")) return;
    chains.insert(home);
    addParents(path, home);
  };
  underHome(own.path, enforcer_.environment().homeDirectory);
  for (const auto& user : users)
    for (const auto& path : UninstallPlan::make(user.homeDirectory).userPaths)
      underHome(path, user.homeDirectory);

  const auto file = enforcer_.path(std::string(LinuxInstallation::createdFolders));
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  std::string text;
  // Only root's own plain file: a record anyone else wrote could name their choice.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      static_cast<std::uint64_t>(info.st_size) <= LinuxInstallation::createdFoldersBytes) {
    text.resize(LinuxInstallation::createdFoldersBytes);
    std::size_t total = 0;
    while (total < text.size()) {
      const ssize_t got = ::read(fd, text.data() + total, text.size() - total);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
    text.resize(total);
  }
  ::close(fd);

  std::set<std::string> folders;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The install writes machine paths; inside a root they carry the root's own path.
    if (!realRoot_.empty()) {
      if (!line.starts_with(realRoot_ + "/")) continue;
      line.remove_prefix(realRoot_.size());
    }
    if (chains.contains(std::string(line))) folders.emplace(line);
  }
  return folders;
}

void Uninstaller::removeEmptyFolder(const std::string& installationPath) const {
  const std::string base = realRoot_.empty() ? std::string("/") : realRoot_;
  int directory = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest(installationPath);
  while (directory >= 0) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string piece(rest.substr(0, slash));
    if (piece.empty() || piece == "." || piece == "..") break;
    if (slash == std::string_view::npos) {
      // Fails on anything but an empty folder, a link to one included.
      (void)::unlinkat(directory, piece.c_str(), AT_REMOVEDIR);
      break;
    }
    const int next =
        ::openat(directory, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(directory);
    directory = next;
    rest.remove_prefix(slash + 1);
  }
  if (directory >= 0) ::close(directory);
}

void Uninstaller::logFailure(const std::string& what, const std::string& program,
                             const std::vector<std::string>& arguments, int status,
                             const char* hint) {
  const auto& commands = *enforcer_.environment().commands;
  const std::string done = commands.describe(platform::CommandInvocation{
      program, arguments, Enforcer::commandTimeout, false, Enforcer::commandOutputLimit});
  enforcer_.log().line("Zorv uninstall: " + what + " (" + done + ") gave status " +
                       std::to_string(status) + hint);
}

void Uninstaller::logStopFailure(const std::string& job, const std::string& target, int status) {
  const std::string stop = enforcer_.environment().commands->commandName(
      platform::CommandInvocation{launchctl,
                                  {"bootout", target},
                                  Enforcer::commandTimeout,
                                  false,
                                  Enforcer::commandOutputLimit});
  enforcer_.log().line("Zorv uninstall: " + stop + " of " + job + " exited " +
                       std::to_string(status) + " (often just means it wasn't loaded)");
}

void Uninstaller::retireSystemJobs() {
  // The blocking is down, so the filter has nothing left to hold; while it might still be
  // needed (any other branch) it keeps running.
  const int filterStatus = run(launchctl, {"bootout", filterJob}).status;
  if (filterStatus != 0) logStopFailure("the content filter", filterJob, filterStatus);
  for (const char* job : {daemonJob, filterJob}) {
    const int status = run(launchctl, {"disable", job}).status;
    if (status != 0)
      logFailure(std::string("taking ") + (job + 7) + " out of the boot", launchctl,
                 {"disable", job}, status, "");
  }
}

bool Uninstaller::controlLinkIsOurs() const {
  const std::string link(LinuxInstallation::controlLink);
  const auto resolved = enforcer_.path(link);
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  std::error_code error;
  const auto target = std::filesystem::read_symlink(resolved, error);
  if (error) return false;
  const std::string client = std::string(MainApplicationContract::installedPath) + "/" +
                             std::string(LinuxInstallation::controlExecutable);
  return target == enforcer_.path(client) ||
         (!realRoot_.empty() && target.string() == realRoot_ + client);
}

void Uninstaller::removeControlLink() {
  // Someone else's zorvctl there (a file, a link elsewhere) is theirs to keep.
  if (!controlLinkIsOurs()) return;
  const std::string link(LinuxInstallation::controlLink);
  if (hasTamperedAncestor(link.substr(0, link.rfind('/')))) {
    enforcer_.log().line("Zorv uninstall: refusing to remove " + link +
                         " \u2014 resolved path differs from the literal path (an ancestor "
                         "directory was swapped for a symlink)");
    return;
  }
  // A failure shows in the leftover list.
  (void)::unlink(enforcer_.path(link).c_str());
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
