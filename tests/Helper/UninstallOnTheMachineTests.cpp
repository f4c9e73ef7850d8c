#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "RemovalFixture.hpp"
#include "zorv/platform/CommandRunner.hpp"

extern char** environ;

namespace zorv::testing {
namespace {

// The uninstaller on the machine's own commands as mapped for Linux, confined to the
// temporary root: real processes, a real rm with a user's ids.
class UninstallOnTheMachineTest : public RemovalFixture {
 protected:
  void TearDown() override {
    for (const pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    RemovalFixture::TearDown();
  }

  pid_t startCopy(const std::string& installationPath) {
    const fs::path executable = at(installationPath);
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
    std::string program = executable.string();
    std::string seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    children.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      std::error_code ignored;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == executable) break;
      ::usleep(2000);
    }
    return pid;
  }
  // The signal that ended the child within two seconds; 0 while it still runs.
  int endedBy(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children, pid);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(10000);
    }
    return 0;
  }

  std::vector<pid_t> children;
};

TEST_F(UninstallOnTheMachineTest, StopsCopiesOfTheDaemonEvenWhenTheirBundleIsGone) {
  platform::SystemCommandRunner machine{platform::RootPrefix(root)};
  platform::ProcProcessTable table;
  enforcer = std::make_unique<Enforcer>(Enforcer::Environment{
      platform::RootPrefix(root), &clocks, &machine, &log, {}, {}, daemonHome});
  uninstaller = std::make_unique<Uninstaller>(
      *enforcer, Uninstaller::Dependencies{&users, &table, nullptr, {}, ::getpid()});

  const pid_t kept = startCopy("/Applications/Zorv.app/Contents/MacOS/ZorvLockdownHelper");
  const pid_t unlinked = startCopy("/Volumes/Old/Zorv.app/Contents/MacOS/ZorvLockdownHelper");
  const pid_t unrelated = startCopy("/Applications/Other.app/Contents/MacOS/Other");
  ASSERT_GT(kept, 0);
  ASSERT_GT(unlinked, 0);
  fs::remove_all(at("/Volumes/Old"));

  uninstaller->sweepOrphanedHelpers();

  EXPECT_EQ(endedBy(kept), SIGTERM);
  EXPECT_EQ(endedBy(unlinked), SIGTERM);
  EXPECT_EQ(endedBy(unrelated), 0);
  EXPECT_TRUE(
      log.contains("Zorv uninstall: terminated orphaned helper pid " + std::to_string(kept)));
  EXPECT_TRUE(
      log.contains("Zorv uninstall: terminated orphaned helper pid " + std::to_string(unlinked)));
}

TEST_F(UninstallOnTheMachineTest, TheFilterRunsOnUntilTheBlockIsDownAndEndsBeforeItsCopyGoes) {
  platform::SystemCommandRunner machine{platform::RootPrefix(root)};
  platform::ProcProcessTable table;
  enforcer = std::make_unique<Enforcer>(Enforcer::Environment{
      platform::RootPrefix(root), &clocks, &machine, &log, {}, {}, daemonHome});
  uninstaller = std::make_unique<Uninstaller>(
      *enforcer, Uninstaller::Dependencies{&users, &table, nullptr, {}, ::getpid()});
  // Root at the console, whose files need no user's rm.
  users.set(platform::ConsoleUser{0, 0, "root", daemonHome});
  installUserFiles(daemonHome);
  const std::string copy(LinuxInstallation::filterDestination);
  const pid_t filter = startCopy(copy);
  ASSERT_GT(filter, 0);

  // A running lockdown, then a hosts file that cannot be read: the filter is still needed.
  storeSession(600);
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly).message,
            Uninstaller::lockdownRunningText);
  clocks.advance(601);
  fs::remove_all(at("/etc/hosts"));
  fs::create_directories(at("/etc/hosts/x"));
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly).message,
            Uninstaller::hostsStillBlockedText);
  // A stop waits for the filter to end, so a filter told to stop would be gone by now.
  int status = 0;
  EXPECT_EQ(::waitpid(filter, &status, WNOHANG), 0);
  EXPECT_TRUE(exists(copy));

  fs::remove_all(at("/etc/hosts"));
  write("/etc/hosts", originalHosts);
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Uninstaller::RemovalOutcome{std::nullopt, false}));
  EXPECT_EQ(endedBy(filter), SIGTERM);
  EXPECT_FALSE(exists(copy));
  EXPECT_FALSE(
      log.contains("Zorv uninstall: kill of the content filter exited 3 (often just means it "
                   "wasn't loaded)"));
}

// Nobody's files, removed with nobody's own rights: nobody sits at the console, or nobody
// sits nowhere and the installation recorded nobody as a user it was made for.
class UsersFilesOnTheMachineTest : public UninstallOnTheMachineTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(UsersFilesOnTheMachineTest, GoWithTheUsersOwnRightsAndWhatRootLeftIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "running rm as another user needs root";
  const bool atConsole = GetParam();
  constexpr uid_t nobody = 65534;
  const std::string nobodyHome = "/Users/nobody";
  if (atConsole) {
    users.set(platform::ConsoleUser{nobody, nobody, "nobody", nobodyHome});
  } else {
    users.set(std::nullopt);
    write(std::string(LinuxInstallation::installedUsers), "65534\n");
    ::chmod(at(std::string(LinuxInstallation::installedUsers)).c_str(), 0600);
  }
  const UninstallPlan nobodyPlan = UninstallPlan::make(nobodyHome);
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  for (const auto& path : nobodyPlan.userPaths) write(path + "/content", "user file");
  // Root's file inside root's own folder within the group container: not the user's to delete.
  const std::string container = nobodyPlan.userPaths[1];
  write(container + "/roots/locked", "root's");
  for (const auto& entry : fs::recursive_directory_iterator(at(nobodyHome)))
    if (entry.path().string().find("/roots") == std::string::npos) {
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    }
  ASSERT_EQ(::chown(at(nobodyHome).c_str(), nobody, nobody), 0);

  platform::SystemCommandRunner::Tools tools;
  tools.resolvectl = "/nonexistent/resolvectl";  // the machine's caches are not ours to flush
  tools.nscd = "/nonexistent/nscd";
  platform::SystemCommandRunner machine(
      tools,
      [](const platform::CommandInvocation& c) {
        return BoundedCommand::run(c.program, c.arguments, c.timeout, c.includingErrors,
                                   c.outputLimit);
      },
      platform::RootPrefix(root));
  platform::ProcProcessTable table;
  enforcer = std::make_unique<Enforcer>(Enforcer::Environment{
      platform::RootPrefix(root), &clocks, &machine, &log, {}, {}, daemonHome});
  Uninstaller::Dependencies dependencies{&users, &table, nullptr, {}, ::getpid()};
  dependencies.accountById = [&](std::uint32_t uid) -> std::optional<PasswordEntry> {
    if (uid != nobody) return std::nullopt;
    return PasswordEntry{nobody, nobody, nobodyHome, "nobody"};
  };
  uninstaller = std::make_unique<Uninstaller>(*enforcer, std::move(dependencies));

  const auto outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

  EXPECT_EQ(outcome, (Uninstaller::RemovalOutcome{"Couldn't remove: " + container, false}));
  EXPECT_EQ(read(container + "/roots/locked"), "root's");
  for (const auto& path : nobodyPlan.userPaths)
    if (path != container) {
      EXPECT_FALSE(exists(path)) << path;
    }
  for (const auto& path : nobodyPlan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  // No agent ran: stopping it found nothing, as for a job that was not loaded; the line
  // names what stops it in launchctl's place.
  EXPECT_TRUE(log.contains(
      "Zorv uninstall: kill of the user agent exited 3 (often just means it wasn't loaded)"))
      << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(Users, UsersFilesOnTheMachineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AtTheConsole" : "RecordedAtInstall");
                         });

}  // namespace
}  // namespace zorv::testing
