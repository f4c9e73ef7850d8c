#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorv/helper/Enforcer.hpp"
#include "zorv/install/UninstallPlan.hpp"
#include "zorv/platform/ConsoleUsers.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/shared/PasswordDatabase.hpp"

namespace zorv {

// Removes the whole installation, on the main application's request or when the
// application has been deleted. Removal is refused while a lockdown runs or the record
// cannot be read, never deletes through a symbolic link or outside the plan's fixed
// paths, and keeps the daemon's own files while the blocking is not confirmed down, so
// that the daemon stays installed and can try again.
class Uninstaller {
 public:
  struct RemovalOutcome {
    // Absent when everything was removed.
    std::optional<std::string> message;
    // The blocking may still be in force.
    bool enforcementStillActive = false;

    friend bool operator==(const RemovalOutcome&, const RemovalOutcome&) = default;
  };

  struct Dependencies {
    platform::ConsoleUsers* consoleUsers = nullptr;
    // Signals the stray copies the sweep finds.
    platform::ProcessTable* processes = nullptr;
    // When set, a removal asked for off the queue enters it first.
    platform::SerialQueue* queue = nullptr;
    // Ends this daemon once its job has been told to stop; where no service manager
    // stops it, nothing else will. It runs on the state queue, so it should hand the exit
    // to the main thread (or end the process at once) rather than run static destructors
    // that wait for the queue it is on.
    std::function<void()> unloadDaemon;
    pid_t ownPid = ::getpid();
    // Takes the daemon's socket away before its job is stopped, so that a daemon ended
    // by its service manager leaves no socket file behind either.
    std::function<void()> closeSocket;
    // The account of a user id, for the users the installation recorded.
    std::function<std::optional<PasswordEntry>(std::uint32_t uid)> accountById =
        [](std::uint32_t uid) { return lookUpPasswordEntryById(uid); };
  };

  static constexpr const char* unreadableText =
      "zorv can't verify lockdown status right now, so uninstall is blocked.";
  static constexpr const char* lockdownRunningText =
      "zorv can't be uninstalled while a lockdown is running.";
  // Peers still quote it; the removal itself no longer stops for want of a console user.
  static constexpr const char* noConsoleUserText =
      "Couldn't determine the logged-in console user; uninstall was not performed.";
  static constexpr const char* hostsStillBlockedText =
      "The /etc/hosts block is still in place; uninstall was not completed so the daemon can "
      "retry.";
  static constexpr const char* firewallText =
      "zorv couldn't verify firewall cleanup; uninstall was not completed so the daemon can "
      "retry.";

  static constexpr const char* launchctl = "/bin/launchctl";
  static constexpr const char* daemonJob = "system/app.zorv.lockdownd";
  static constexpr const char* filterJob = "system/app.zorv.lockdown.filter";
  static constexpr const char* helperExecutableSuffix = "/ZorvLockdownHelper";

  Uninstaller(Enforcer& enforcer, Dependencies dependencies);

  // The refusal text, or absent when removal may go ahead.
  [[nodiscard]] std::optional<std::string> lockdownBlocksRemoval();
  // Which of the console user's files a removal takes: what starts the agent at login
  // alone (the plan's `userAgentPaths`), or all of them.
  enum class UserFiles { launchAgentOnly, all };

  // The whole removal, with `userFiles` of the user's files: the console user's, or with
  // nobody at the console those of every user the installation recorded.
  [[nodiscard]] RemovalOutcome performRemoval(UserFiles userFiles);
  // SIGTERM to every other running copy of the daemon's executable.
  void sweepOrphanedHelpers();
  // Stops the daemon's own job, then ends this process through the hook. After a
  // complete removal, the sweep comes first.
  void unloadDaemon();

  // Whether resolving an installation path gives anything but the path itself (below the
  // real root prefix): an ancestor was swapped for a link. False when it cannot be
  // resolved.
  bool hasTamperedAncestor(const std::string& installationPath) const;

 private:
  // The daemon's own group container and the plan (of the daemon's home) that permits it.
  struct OwnContainer {
    std::string path;
    UninstallPlan plan;
  };

  RemovalOutcome performRemovalLocked(UserFiles userFiles);
  // Whose files a removal takes: the console user's; with nobody at the console, those of
  // every user the installation recorded (none when the record is absent or not root's
  // own plain file).
  std::vector<platform::ConsoleUser> usersToRemoveFor();
  std::vector<std::uint32_t> recordedUsers();
  // The recorded folders that lie on the way to the installation's files, those of `users`
  // and the daemon's own container: installation paths, parents before children.
  std::set<std::string> createdFolders(const std::vector<platform::ConsoleUser>& users);
  // Removes the folder only when it is empty, reached from the root without following any
  // link: it is a folder at exactly that path, or nothing happens.
  void removeEmptyFolder(const std::string& installationPath) const;
  // Stops the user's agent and deletes the user's candidates; returns what is left.
  std::vector<std::string> removeFilesOf(const platform::ConsoleUser& user, UserFiles userFiles,
                                         const std::string& ownContainer);
  // The link on the PATH, only while it leads to this installation's client.
  void removeControlLink();
  bool controlLinkIsOurs() const;
  void logFailure(const std::string& what, const std::string& program,
                  const std::vector<std::string>& arguments, int status, const char* hint);
  // A job's stop that gave a non-zero status, named by the command that stops it here.
  void logStopFailure(const std::string& job, const std::string& target, int status);
  // Stops the filter and takes both system jobs out of the boot, so that no unit file
  // goes while its service manager would still start it. Failures are logged only.
  void retireSystemJobs();
  // Root's own enable link: the link itself, never what it points to.
  void removeOwnLink(const std::string& path, const UninstallPlan& plan);
  void removeUserFiles(const platform::ConsoleUser& user,
                       const std::vector<std::string>& candidates, const UninstallPlan& plan);
  OwnContainer ownContainer() const;
  void remove(const std::string& path, const UninstallPlan& plan);
  [[nodiscard]] BoundedCommand::Result run(std::string program, std::vector<std::string> arguments);
  bool exists(const std::string& installationPath) const;

  Enforcer& enforcer_;
  Dependencies deps_;
  // The root prefix as the kernel resolves it, so a prefix reached through a link does not
  // make every path look tampered with.
  std::string realRoot_;
};

}  // namespace zorv
