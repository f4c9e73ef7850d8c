/*
 * Checks how the daemon removes itself and the users' files, on a temporary root with commands,
 * processes, console user and accounts faked. Most tests arrange files, a session or a failing
 * command, call performRemoval, then compare the outcome, what is left on disk and which commands
 * ran. A removal must pass the session check and take the block down before the daemon's files go.
 * Success leaves the removal flag set on the enforcer, so loops that remove repeatedly clear it
 * with cancelRemoval, while a removal that fails to lift the block clears it itself. The last
 * tests cover the sweep for stray copies and the unload.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "RemovalFixture.hpp"
#include "zorv/platform/SerialQueue.hpp"

namespace zorv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Outcome = Uninstaller::RemovalOutcome;

// The tests count on RemovalFixture to have the plan's root and user files on disk already: the
// refused removal expects them all to exist without installing any.
class UninstallerTest : public RemovalFixture {
 protected:
  // With -n sudo fails rather than asking for a password, #501 names the user by id, and each --
  // ends the options, so that no path is taken for one. Seven fixed arguments stand before the
  // paths, a number that removedFor also relies on.
  std::vector<std::string> expectedRemoveCommand(const std::vector<std::string>& paths) const {
    std::vector<std::string> arguments{"-n", "-u", "#501", "--", "/bin/rm", "-rf", "--"};
    for (const auto& path : paths) arguments.push_back(at(path).string());
    return arguments;
  }
  // Tells the part of the user's files that launchAgentOnly removes from the part that it must
  // leave.
  bool isAgentPath(const std::string& path) const {
    return std::find(plan.userAgentPaths.begin(), plan.userAgentPaths.end(), path) !=
           plan.userAgentPaths.end();
  }
  // The check keeps a test from passing on a hosts file that never held a block. A failed ASSERT
  // leaves only this helper and not the calling test, which runs on with the failure recorded.
  void putBlockUp() {
    enforcer->applyBlock({"example.com"});
    ASSERT_THAT(read("/etc/hosts"), HasSubstr(Hosts::beginMarker));
  }
};

// storeSession takes the seconds that are left: 600 is a session with ten minutes to run, -1 one
// that ended a second ago. An ended session does not stand in the way, but a record that cannot be
// read does, just like a running one.
TEST_F(UninstallerTest, RemovalIsBlockedOnlyByARunningOrUnreadableSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing stored", [] {}, std::nullopt},
      {"running", [this] { storeSession(600); }, Uninstaller::lockdownRunningText},
      {"ended", [this] { storeSession(-1); }, std::nullopt},
      {"unreadable", [this] { breakRecord(); }, Uninstaller::unreadableText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a record, so that one stored or damaged by the case before cannot
    // decide this one.
    clearRecord();
    c.arrange();
    EXPECT_EQ(uninstaller->lockdownBlocksRemoval(), c.expected);
  }
}

TEST_F(UninstallerTest, ARefusedRemovalChangesNothing) {
  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable" : "running");
    storeSession(600);
    putBlockUp();
    // The record is damaged last, once the session is stored and the block is up, so the two
    // rounds differ in nothing else.
    if (unreadable) breakRecord();
    const std::string hostsBefore = read("/etc/hosts");
    // Putting the block up may run commands of its own; dropping them here means that the empty
    // list expected below speaks for the removal alone.
    commands.clear();

    const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

    // The second field is enforcementStillActive. It is true here because a refusal leaves the
    // block in force.
    EXPECT_EQ(outcome,
              (Outcome{unreadable ? Uninstaller::unreadableText : Uninstaller::lockdownRunningText,
                       true}));
    EXPECT_FALSE(enforcer->removalStarted());
    EXPECT_TRUE(commands.commands().empty());
    EXPECT_EQ(read("/etc/hosts"), hostsBefore);
    for (const auto& path : plan.rootPaths) EXPECT_TRUE(exists(path)) << path;
    for (const auto& path : plan.userPaths) EXPECT_TRUE(exists(path)) << path;
  }
}

TEST_F(UninstallerTest, TheApplicationsRequestRemovesOnlyWhatStartsTheAgentOfTheUsersFiles) {
  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly);

  EXPECT_EQ(outcome, (Outcome{std::nullopt, false}));
  EXPECT_TRUE(enforcer->removalStarted());  // stays set: the daemon is about to go
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  // The daemon's own container goes with its files; the user's stays.
  EXPECT_FALSE(exists(daemonContainer));
  // The folder above the container stays, for nothing here records it as made by the install. The
  // test of the created folders does record it, and there it goes.
  EXPECT_TRUE(exists(daemonHome + std::string("/Library")));
  for (const auto& path : plan.userPaths) EXPECT_EQ(exists(path), !isAgentPath(path)) << path;

  const auto sudo = commandsOf("/usr/bin/sudo");
  // All the agent paths travel in one sudo call, bounded to 2 seconds and 65536 bytes of output,
  // so a stuck rm cannot hold up the removal for long.
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_EQ(sudo[0].arguments, expectedRemoveCommand(plan.userAgentPaths));
  EXPECT_EQ(sudo[0].timeout, 2.0);
  EXPECT_EQ(sudo[0].outputLimit, 65536u);
  EXPECT_FALSE(sudo[0].includingErrors);
  EXPECT_EQ(read("/etc/hosts"), originalHosts);
}

TEST_F(UninstallerTest, OnceTheBlockIsDownTheFilterStopsAndBothJobsLeaveTheBootBeforeTheirFiles) {
  // What still lay on disk when each command ran.
  std::vector<std::pair<std::string, bool>> seen;
  // The fake answers each command as it is run, so the flag stored with the line describes the
  // disk at that moment. It is true only while both units and the filter's copy are all still
  // there.
  respond = [&](const platform::CommandInvocation& c) {
    std::string line = c.program;
    for (const auto& argument : c.arguments) line += " " + argument;
    seen.emplace_back(line, exists(std::string(LinuxInstallation::filterUnit)) &&
                                exists(std::string(LinuxInstallation::daemonUnit)) &&
                                exists(std::string(LinuxInstallation::filterDestination)));
    return BoundedCommand::Result{0, {}, false};
  };

  for (const auto userFiles :
       {Uninstaller::UserFiles::launchAgentOnly, Uninstaller::UserFiles::all}) {
    SCOPED_TRACE(userFiles == Uninstaller::UserFiles::all ? "all" : "agent only");
    // The first round deletes these files, so without a new install the second would see every
    // flag false.
    installRootPaths();
    seen.clear();
    enforcer->cancelRemoval();

    EXPECT_EQ(uninstaller->performRemoval(userFiles), (Outcome{std::nullopt, false}));

    std::vector<std::pair<std::string, bool>> launchctl;
    for (const auto& entry : seen)
      if (entry.first.starts_with("/bin/launchctl")) launchctl.push_back(entry);
    // ElementsAre fixes both the number and the order: the user's agent stops first, then the
    // filter, and then both system jobs are disabled, all before a unit file is gone. No bootout
    // of the daemon's own job appears, because unloadDaemon is what sends that.
    EXPECT_THAT(
        launchctl,
        ElementsAre(std::pair{"/bin/launchctl bootout gui/501/app.zorv.lockdown.blocker", true},
                    std::pair{"/bin/launchctl bootout system/app.zorv.lockdown.filter", true},
                    std::pair{"/bin/launchctl disable system/app.zorv.lockdownd", true},
                    std::pair{"/bin/launchctl disable system/app.zorv.lockdown.filter", true}));
    for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  }
}

// The install records the folders on the way to our files that it did not find. Those the
// removal leaves empty go too, reached without following a link, and nothing else does:
// not a folder that was there before, not one holding someone else's file, not one off the
// way to our files, not one that is a link.
TEST_F(UninstallerTest, TheFoldersTheInstallMadeGoOnceEmptyAndNoOthers) {
  // Recorded lines carry the temporary root with its links resolved. With a root of /tmp/r, the
  // folder /Library is written as /tmp/r/Library.
  const std::string machine = fs::canonical(at("/")).string();
  const std::string alice(home);
  const std::string daemon(daemonHome);
  // This file belongs to someone else and keeps .config from becoming empty, so .config has to
  // stay although it is on the record.
  write(alice + "/.config/other/settings", "theirs");
  // Empty and recorded, but on the way to none of our files, so being on the record is not enough
  // to have it removed.
  fs::create_directories(at("/srv/elsewhere"));
  // The folder becomes a link to an empty one. Both the link and its target are put on the record,
  // and both must still be there afterwards.
  fs::remove_all(at(alice + "/Library/Saved Application State"));
  fs::create_directories(at("/srv/target"));
  fs::create_symlink(at("/srv/target"), at(alice + "/Library/Saved Application State"));
  // A link on the way: the empty folder it leads to is not the one recorded.
  fs::remove_all(at(alice + "/.config/chromium"));
  fs::create_directories(at("/srv/linked/NativeMessagingHosts"));
  fs::create_symlink(at("/srv/linked"), at(alice + "/.config/chromium"));
  std::string record;
  // The daemon's Library is listed before the Group Containers inside it, and both are expected to
  // go. A parent is empty only once its child has gone, so the removal cannot simply follow the
  // order of the lines.
  for (const std::string& path :
       {alice + "/Library/Group Containers", alice + "/Library/Application Support",
        alice + "/.config", alice + "/.config/autostart",
        alice + "/Library/Saved Application State",
        alice + "/.config/chromium/NativeMessagingHosts", daemon + "/Library",
        daemon + "/Library/Group Containers", std::string("/Library"),
        std::string("/Library/PrivilegedHelperTools"), std::string("/etc/systemd/system"),
        std::string("/srv/elsewhere"), std::string("/srv/target")})
    record += machine + path + "\n";
  write(std::string(LinuxInstallation::createdFolders), record);

  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::all),
            (Outcome{std::nullopt, false}));

  for (const std::string& path :
       {alice + "/Library/Group Containers", alice + "/.config/autostart",
        daemon + "/Library/Group Containers", daemon + "/Library",
        std::string("/Library/PrivilegedHelperTools"), std::string("/etc/systemd/system")})
    EXPECT_FALSE(exists(path)) << path;
  // /Library is recorded too, but /Library/Application Support inside it is not and remains, so
  // /Library is never empty. Alice's own Application Support is held in the same way by the Google
  // folder.
  for (const std::string& path :
       {alice + "/.config/other/settings", alice + "/Library/Preferences",
        // Our browser manifest's folders in it were not recorded: there before.
        alice + "/Library/Application Support/Google", alice + "/Library/Saved Application State",
        std::string("/Library/Application Support"), std::string("/srv/elsewhere"),
        std::string("/srv/target"), std::string("/srv/linked/NativeMessagingHosts")})
    EXPECT_TRUE(exists(path)) << path;
}

TEST_F(UninstallerTest, FailedStopsOfTheSystemJobsAreLoggedAndTheRemovalGoesOn) {
  // arguments[0] is the verb and arguments[1] the target. The filter's bootout gives 3 and its
  // disable 1, the daemon's disable gives -1, and the bootout of the user's agent succeeds, so
  // three failures should reach the log.
  respond = [](const platform::CommandInvocation& c) {
    if (c.program != "/bin/launchctl") return BoundedCommand::Result{0, {}, false};
    if (c.arguments[1] == "system/app.zorv.lockdown.filter")
      return BoundedCommand::Result{c.arguments[0] == "bootout" ? 3 : 1, {}, false};
    if (c.arguments[0] == "disable") return BoundedCommand::Result{-1, {}, false};
    return BoundedCommand::Result{0, {}, false};
  };

  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::all),
            (Outcome{std::nullopt, false}));
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  // A superset match lets other lines stand in the log and does not fix the order of these three.
  EXPECT_THAT(log.lines(),
              ::testing::IsSupersetOf(
                  {"Zorv uninstall: launchctl bootout of the content filter exited 3 (often just "
                   "means it wasn't loaded)",
                   "Zorv uninstall: taking app.zorv.lockdownd out of the boot (launchctl disable) "
                   "gave status -1",
                   "Zorv uninstall: taking app.zorv.lockdown.filter out of the boot (launchctl "
                   "disable) gave status 1"}));
}

TEST_F(UninstallerTest, SelfCleanupRemovesEveryUserFileAndAnEndedSessionWithItsBlock) {
  // The session ended a second ago but its block is still in the hosts file, so the removal is
  // allowed and has to take the block down itself.
  storeSession(-1);
  putBlockUp();

  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

  EXPECT_EQ(outcome, (Outcome{std::nullopt, false}));
  EXPECT_EQ(read("/etc/hosts"), originalHosts);
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  for (const auto& path : plan.userPaths) EXPECT_FALSE(exists(path)) << path;
  const auto sudo = commandsOf("/usr/bin/sudo");
  ASSERT_EQ(sudo.size(), 1u);
  // Here the single sudo call carries the whole list of user paths, where the application's
  // request sends only the agent paths.
  EXPECT_EQ(sudo[0].arguments, expectedRemoveCommand(plan.userPaths));
}

// Nobody at the console (a server, a machine reached by ssh, a container): the users are
// those the installation recorded, in root's own file in the daemon's state folder.
class NobodyAtTheConsoleTest : public UninstallerTest {
 protected:
  static constexpr const char* bobHome = "/home/bob";
  const std::string record{LinuxInstallation::installedUsers};

  // The base fixture supplies alice's files; bob's are added and the console is emptied. The
  // uninstaller is then rebuilt so that it looks up ids in accounts.
  void SetUp() override {
    UninstallerTest::SetUp();
    installUserFiles(bobHome);
    users.set(std::nullopt);
    accounts = {{501, {501, 20, home, "alice"}}, {502, {502, 20, bobHome, "bob"}}};
    makeDaemonWithAccounts();
  }
  // The uninstaller is replaced on the fixture's enforcer because accountById is handed over when
  // it is built. The lookup reads the map at each call and gives nullopt for an id that is not in
  // it, such as 777 in a case below.
  void makeDaemonWithAccounts() {
    makeDaemon();
    Uninstaller::Dependencies dependencies{&users, &processes, nullptr,
                                           [this] { ++unloadRequests; }, ::getpid()};
    dependencies.accountById = [this](std::uint32_t uid) -> std::optional<PasswordEntry> {
      const auto found = accounts.find(uid);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    };
    uninstaller = std::make_unique<Uninstaller>(*enforcer, std::move(dependencies));
  }
  void writeRecord(const std::string& text) {
    // An earlier case may have left a link, a FIFO or a folder here. Writing through the link
    // would change the file it leads to, and opening the FIFO for writing would wait for a reader.
    fs::remove_all(at(record));
    write(record, text);
    ::chmod(at(record).c_str(), 0600);
  }
  // Looks for the sudo call made for this user id and returns its paths, which begin at index 7
  // behind the fixed arguments. It stops at the first match and gives an empty list when there is
  // none, so tests that care about repeats count the calls separately.
  std::vector<std::string> removedFor(const char* uid) const {
    for (const auto& c : commandsOf("/usr/bin/sudo"))
      if (c.arguments[2] == std::string("#") + uid)
        return {c.arguments.begin() + 7, c.arguments.end()};
    return {};
  }
  // Puts the temporary root in front of each path, the form in which the paths appear in the
  // commands.
  std::vector<std::string> resolved(const std::vector<std::string>& paths) const {
    std::vector<std::string> result;
    for (const auto& path : paths) result.push_back(at(path).string());
    return result;
  }

  std::map<std::uint32_t, PasswordEntry> accounts;
};

TEST_F(NobodyAtTheConsoleTest, TheMachinesFilesAndEveryRecordedUsersGoWithTheirOwnRights) {
  const UninstallPlan bob = UninstallPlan::make(bobHome);
  for (const auto userFiles :
       {Uninstaller::UserFiles::launchAgentOnly, Uninstaller::UserFiles::all}) {
    const bool all = userFiles == Uninstaller::UserFiles::all;
    SCOPED_TRACE(all ? "self-cleanup" : "the application's request");
    installRootPaths();
    installUserFiles(home);
    installUserFiles(bobHome);
    // 501 is listed twice, yet only two sudo calls are expected below: one for 501 and one for
    // 502, with the agents stopped in that same order.
    writeRecord("501\n502\n501\n");
    storeSession(-1);
    putBlockUp();
    commands.clear();
    enforcer->cancelRemoval();

    EXPECT_EQ(uninstaller->performRemoval(userFiles), (Outcome{std::nullopt, false}));

    EXPECT_EQ(read("/etc/hosts"), originalHosts);
    for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
    EXPECT_FALSE(exists(record));
    // Each user's files with that user's own rights, each user once.
    EXPECT_EQ(removedFor("501"), resolved(all ? plan.userPaths : plan.userAgentPaths));
    EXPECT_EQ(removedFor("502"), resolved(all ? bob.userPaths : bob.userAgentPaths));
    EXPECT_EQ(commandsOf("/usr/bin/sudo").size(), 2u);
    std::vector<std::string> agents;
    // Only targets that begin with gui/ belong to a user's session. The calls for the system jobs
    // are left out so that the list shows just whose agents were stopped.
    for (const auto& c : commandsOf("/bin/launchctl"))
      if (c.arguments[1].starts_with("gui/")) agents.push_back(c.arguments[1]);
    EXPECT_THAT(agents, ElementsAre("gui/501/app.zorv.lockdown.blocker",
                                    "gui/502/app.zorv.lockdown.blocker"));
    // After a self-cleanup no path may exist. After the application's request a path remains
    // exactly when the count of it among bob's agent paths is zero.
    for (const auto& path : bob.userPaths)
      EXPECT_EQ(
          exists(path),
          all ? false : !std::count(bob.userAgentPaths.begin(), bob.userAgentPaths.end(), path))
          << path;
  }
}

TEST_F(NobodyAtTheConsoleTest, ARecordThatIsNotRootsOwnPlainFileNamesNobody) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Users whose files are still removed.
    std::vector<std::string> removed;
  };
  // The link and the file writable by others both lead to a valid 501, so an empty list there
  // shows that the whole record was refused. The long record is 4 + 4096 = 4100 characters and
  // also starts with a valid 501. In the mixed record " 502" is not trimmed into an id, and
  // 4294967295 is the 32-bit form of -1, which is no user, so only 501 holds.
  std::vector<Case> cases = {
      {"no record (nobody was installed for)", [this] { fs::remove_all(at(record)); }, {}},
      {"a link to a file naming alice",
       [this] {
         write("/elsewhere/users", "501\n");
         fs::remove_all(at(record));
         fs::create_symlink(at("/elsewhere/users"), at(record));
       },
       {}},
      {"a FIFO",
       [this] {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
         // removal that opened it that way would hang the test.
         fs::remove_all(at(record));
         ASSERT_EQ(::mkfifo(at(record).c_str(), 0600), 0);
       },
       {}},
      {"a folder",
       [this] {
         // Creating the entry 501 makes the record's own path a folder; the name of something
         // inside it must not be taken for a user id.
         fs::remove_all(at(record));
         fs::create_directories(at(record + "/501"));
       },
       {}},
      {"writable by others",
       [this] {
         // writeRecord leaves the mode at 0600, and 0606 then lets others write. The content
         // itself is a valid id.
         writeRecord("501\n");
         ::chmod(at(record).c_str(), 0606);
       },
       {}},
      {"too long", [this] { writeRecord("501\n" + std::string(4096, '\n')); }, {}},
      {"a line that is no user id is skipped, the others hold",
       [this] { writeRecord("-1\n../bob\n 502\n4294967295\n501\n"); },
       {"501"}},
      {"a user without an account is skipped", [this] { writeRecord("777\n502\n"); }, {"502"}},
  };
  // Only root can hand the file to another user; a record written by anyone else could name
  // whichever users its writer chose.
  if (::geteuid() == 0)
    cases.push_back({"another user's file",
                     [this] {
                       // The mode stays 0600 and both ids have accounts, so the owner is the only
                       // thing wrong with this record.
                       writeRecord("501\n502\n");
                       ASSERT_EQ(::chown(at(record).c_str(), 65534, 65534), 0);
                     },
                     {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installRootPaths();
    installUserFiles(home);
    installUserFiles(bobHome);
    // The arrangement comes after the installs, so that its form of the record is the one the
    // removal meets.
    c.arrange();
    commands.clear();
    enforcer->cancelRemoval();

    const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

    // The machine's files go all the same: what cannot name a user names nobody.
    EXPECT_FALSE(outcome.enforcementStillActive);
    for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
    std::vector<std::string> removed;
    // The third argument is the user as sudo takes it, such as #501, and substr(1) drops the sign.
    // The list keeps the order of the calls and any repeats.
    for (const auto& sudo : commandsOf("/usr/bin/sudo"))
      removed.push_back(sudo.arguments[2].substr(1));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(outcome.message, std::nullopt);
  }
  // The link case had the record lead to this file; the removal must not have written to it or
  // deleted it through the link.
  EXPECT_EQ(read("/elsewhere/users"), "501\n");
}

TEST_F(NobodyAtTheConsoleTest, SomeoneAtTheConsoleIsTheOnlyUserWhoseFilesGo) {
  // The record names both users, but it counts only while nobody is at the console. With alice
  // there, bob's files stay although 502 is listed.
  writeRecord("501\n502\n");
  users.set(platform::ConsoleUser{501, 20, "alice", home});

  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::all),
            (Outcome{std::nullopt, false}));

  EXPECT_EQ(commandsOf("/usr/bin/sudo").size(), 1u);
  EXPECT_FALSE(removedFor("501").empty());
  for (const auto& path : UninstallPlan::make(bobHome).userPaths) EXPECT_TRUE(exists(path)) << path;
}

TEST_F(UninstallerTest, ABlockNotConfirmedDownKeepsTheDaemonsFilesAndTheFilterAndSaysWhy) {
  // Joins the paths in the plan's order with a comma and a blank, as the message is expected to
  // list them.
  std::string agentFiles;
  for (const auto& path : plan.userAgentPaths)
    agentFiles += (agentFiles.empty() ? "" : ", ") + path;
  struct Case {
    const char* name;
    bool hostsUnreadable;
    bool pfFails;
    bool sudoDeletes;
    std::string expected;
  };
  const Case cases[] = {
      {"hosts unreadable", true, false, true, Uninstaller::hostsStillBlockedText},
      {"hosts unreadable, agent files left", true, false, false,
       std::string(Uninstaller::hostsStillBlockedText) + " Also couldn't remove: " + agentFiles},
      {"packet filter", false, true, true, Uninstaller::firewallText},
      {"packet filter, agent files left", false, true, false,
       std::string(Uninstaller::firewallText) + " Also couldn't remove: " + agentFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installUserFiles(home);
    fs::remove_all(at("/etc/hosts"));
    // A folder in the place of the file makes reading fail for root as well, which taking away the
    // file's permissions would not do.
    if (c.hostsUnreadable)
      fs::create_directories(at("/etc/hosts/x"));
    else
      write("/etc/hosts", originalHosts);
    // Only the flush can fail: a pfctl call with four arguments whose third is -F. Other commands,
    // other pfctl calls included, return 0, so the expected message can come from this step alone.
    respond = [&c](const platform::CommandInvocation& command) {
      const bool flush = command.program == "/sbin/pfctl" && command.arguments.size() == 4 &&
                         command.arguments[2] == "-F";
      return BoundedCommand::Result{flush && c.pfFails ? 1 : 0, {}, false};
    };
    // When this is false the fake sudo still returns 0 but leaves the files. The message must
    // therefore rest on what is on disk, not on the exit status.
    sudoDeletes = c.sudoDeletes;
    commands.clear();

    EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
              (Outcome{c.expected, true}));
    EXPECT_FALSE(enforcer->removalStarted());  // normal operation resumes
    for (const auto& path : plan.rootPaths) EXPECT_TRUE(exists(path)) << path;
    // The policy the content filter reads stays while the block may be up, and so does
    // the filter: only the agent is asked to stop.
    EXPECT_TRUE(exists(daemonContainer + "/filter-policy.json"));
    const auto launchctl = commandsOf("/bin/launchctl");
    ASSERT_EQ(launchctl.size(), 1u);
    EXPECT_EQ(launchctl[0].arguments,
              (std::vector<std::string>{"bootout", "gui/501/app.zorv.lockdown.blocker"}));
  }
}

TEST_F(UninstallerTest, ABlockSavedWithCrLfLineEndsGoesAndTheUsersLinesStayByteForByte) {
  // The markers end in a carriage return here, so a comparison with the bare marker text would
  // miss them and leave the block in place.
  const std::string block = std::string(Hosts::beginMarker) + "\r\n0.0.0.0 example.com\r\n" +
                            std::string(Hosts::endMarker) + "\r\n";
  // The last line has a blank before its line end and must keep it: the three lines of the block
  // go, and the rest is neither trimmed nor given other line ends.
  write("/etc/hosts", "127.0.0.1 localhost\r\n" + block + "::1 localhost \r\n");
  storeSession(-1);

  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Outcome{std::nullopt, false}));
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1 localhost\r\n::1 localhost \r\n");
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
}

// Whatever leaves the marker in the hosts file (here a begin marker behind a blank, which
// the strip rightly takes for the user's own line, so the sites below it stay blocked),
// the daemon's files stay for it to try again: the check reads the file, not the strip.
TEST_F(UninstallerTest, AMarkerTheStripLeavesKeepsTheDaemonInstalledToTryAgain) {
  const std::string kept = std::string(originalHosts) + " " + std::string(Hosts::beginMarker) +
                           "\n0.0.0.0 example.com\n" + std::string(Hosts::endMarker) + "\n";
  for (const auto userFiles :
       {Uninstaller::UserFiles::launchAgentOnly, Uninstaller::UserFiles::all}) {
    SCOPED_TRACE(userFiles == Uninstaller::UserFiles::all ? "self-cleanup" : "request");
    write("/etc/hosts", kept);

    EXPECT_EQ(uninstaller->performRemoval(userFiles),
              (Outcome{Uninstaller::hostsStillBlockedText, true}));

    // The flag is cleared and no unload is asked for, so the second round starts with a daemon in
    // normal operation and needs no cancelRemoval.
    EXPECT_FALSE(enforcer->removalStarted());
    EXPECT_EQ(unloadRequests, 0);
    // The sites stay blocked, so the daemon that can still lift them must stay too.
    EXPECT_THAT(read("/etc/hosts"),
                HasSubstr(" " + std::string(Hosts::beginMarker) + "\n0.0.0.0 example.com\n"));
    for (const auto& path : plan.rootPaths) EXPECT_TRUE(exists(path)) << path;
    EXPECT_TRUE(exists(daemonContainer + "/filter-policy.json"));
  }
}

// The link on the PATH goes only while it leads to this installation's client; another
// zorvctl there is someone else's.
TEST_F(UninstallerTest, TheLinkOnThePathGoesOnlyWhenItIsOurs) {
  const std::string link(LinuxInstallation::controlLink);
  const std::string client =
      "/Applications/Zorv.app/" + std::string(LinuxInstallation::controlExecutable);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool staysAfter;
  };
  // The targets of the two foreign links are not created here, yet both must count as staying, so
  // the check has to look at the link itself and not at what it leads to.
  const Case cases[] = {
      {"our link", [&] { fs::create_symlink(at(client), at(link)); }, false},
      {"a link elsewhere", [&] { fs::create_symlink(at("/opt/other/zorvctl"), at(link)); }, true},
      {"a relative link to the same name", [&] { fs::create_symlink("zorvctl.real", at(link)); },
       true},
      {"a plain file", [&] { write(link, "#!/bin/sh\n"); }, true},
      {"nothing there", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installRootPaths();
    // Cleared after the install because some cases leave their entry behind on purpose, and
    // create_symlink fails on a path that is already taken.
    fs::remove_all(at(link));
    fs::create_directories(at(link).parent_path());
    c.arrange();
    enforcer->cancelRemoval();

    EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
              (Outcome{std::nullopt, false}));
    EXPECT_EQ(exists(link), c.staysAfter);
  }
}

TEST_F(UninstallerTest, AnInstallationThatNeverHeldALockdownIsRemovedCompletely) {
  // Other tests expect the removal to delete this folder. Here it is gone beforehand, and a path
  // that is already absent must count as removed, not as something that could not be.
  fs::remove_all(at("/Library/Application Support/Zorv"));
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Outcome{std::nullopt, false}));
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
}

TEST_F(UninstallerTest, LinkedRootPathsAreRefusedAndReportedAsLeft) {
  const std::string helper = "/Library/PrivilegedHelperTools/app.zorv.lockdownd";
  const std::string launchd = "/Library/LaunchDaemons/app.zorv.lockdownd.plist";
  // The target of every link: what an attacker wants root to delete.
  write("/victim/app.zorv.lockdownd", "precious");
  // The name matches the real launchd file, so once the folder is swapped the planned path leads
  // to an existing plain file that is not ours.
  write("/victim/app.zorv.lockdownd.plist", "precious");

  // The executable itself replaced by a link.
  fs::remove(at(helper));
  fs::create_symlink(at("/victim/app.zorv.lockdownd"), at(helper));
  // The launchd file's directory replaced by a link to a directory holding a look-alike.
  fs::remove_all(at("/Library/LaunchDaemons"));
  fs::create_directory_symlink(at("/victim"), at("/Library/LaunchDaemons"));

  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly);

  // The block is down, so the second field is false even though two files are left. The refusals
  // do not stop the other paths from being removed.
  EXPECT_EQ(outcome, (Outcome{"Couldn't remove: " + helper + ", " + launchd, false}));
  EXPECT_EQ(read("/victim/app.zorv.lockdownd"), "precious");
  EXPECT_EQ(read("/victim/app.zorv.lockdownd.plist"), "precious");
  EXPECT_FALSE(exists("/Library/Application Support/Zorv"));
  // The two reasons differ: the helper's path is itself a link, while the launchd file is a plain
  // file reached through a linked folder.
  EXPECT_TRUE(log.contains("Zorv uninstall: refusing to remove " + helper +
                           " \u2014 path is a symlink, not the artifact we planned to remove"));
  EXPECT_TRUE(log.contains("Zorv uninstall: refusing to remove " + launchd +
                           " \u2014 resolved path differs from the literal path (an ancestor "
                           "directory was swapped for a symlink)"));
}

TEST_F(UninstallerTest, ARootPrefixReachedThroughALinkIsNotTamperingByItself) {
  const fs::path alias = root.string() + "-alias";
  fs::create_directory_symlink(root, alias);
  // Below this prefix the literal path begins with the alias and the resolved one with the real
  // root. A plain comparison of the two would take each path for a swapped folder and refuse to
  // remove anything.
  enforcer = std::make_unique<Enforcer>(Enforcer::Environment{
      platform::RootPrefix(alias), &clocks, &commands, &log, {}, {}, daemonHome});
  uninstaller = std::make_unique<Uninstaller>(
      *enforcer, Uninstaller::Dependencies{&users, &processes, nullptr, {}, ::getpid()});

  EXPECT_FALSE(
      uninstaller->hasTamperedAncestor("/Library/PrivilegedHelperTools/app.zorv.lockdownd"));
  EXPECT_FALSE(uninstaller->hasTamperedAncestor("/Library/Nothing/here"));  // unresolvable
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Outcome{std::nullopt, false}));
  // The alias stands beside the root and not inside it, so the test takes it away itself.
  // fs::remove deletes the link, not the folder behind it.
  fs::remove(alias);
}

TEST_F(UninstallerTest, UserFilesAreLeftAloneForAHomeOutsideThePlan) {
  // This home comes down to /Users/alice once the .. is worked out, but it is refused as it is
  // written. The machine's own files are removed regardless.
  users.set(platform::ConsoleUser{501, 20, "alice", "/Users/../Users/alice"});

  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

  EXPECT_TRUE(commandsOf("/usr/bin/sudo").empty());
  EXPECT_TRUE(exists(plan.userAgentPlistPath));
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(outcome.message);
  EXPECT_THAT(*outcome.message, HasSubstr("Couldn't remove: "));
  EXPECT_FALSE(outcome.enforcementStillActive);
}

// Root at the console: its home is the daemon's, and its files are root's own.
class RootAtTheConsoleTest : public UninstallerTest {
 protected:
  // plan still describes alice's files and rootPlan those in the daemon's home, so a test can
  // check that one set goes while the other stays.
  void SetUp() override {
    UninstallerTest::SetUp();
    rootPlan = UninstallPlan::make(daemonHome);
    installUserFiles(daemonHome);
    users.set(platform::ConsoleUser{0, 0, "root", daemonHome});
  }
  UninstallPlan rootPlan;
};

TEST_F(RootAtTheConsoleTest, TheSelfCleanupRemovesRootsFilesWithoutLendingRightsAndFinishes) {
  // The enable link goes as a link: what it points to is not one of root's files to take.
  const std::string link = daemonHome + std::string(LinuxInstallation::agentUnitLink);
  write("/elsewhere/unit", "kept");
  fs::remove(at(link));
  fs::create_symlink(at("/elsewhere/unit"), at(link));

  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

  EXPECT_EQ(outcome, (Outcome{std::nullopt, false}));
  for (const auto& path : rootPlan.userPaths) EXPECT_FALSE(exists(path)) << path;
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  EXPECT_EQ(read("/elsewhere/unit"), "kept");
  // Root's files need no change of user, so the daemon deletes them itself instead of going
  // through sudo and rm.
  EXPECT_TRUE(commandsOf("/usr/bin/sudo").empty());
  // Alice's files are not root's console session's to remove.
  for (const auto& path : plan.userPaths) EXPECT_TRUE(exists(path)) << path;
}

TEST_F(RootAtTheConsoleTest,
       TheApplicationsRequestRemovesWhatStartsTheAgentAndTheDaemonsContainer) {
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Outcome{std::nullopt, false}));
  EXPECT_FALSE(exists(daemonContainer));
  // Root's home is also the daemon's, so the container goes with the daemon's files even though it
  // is no agent path. Every other path stays unless it is one of the agent's.
  for (const auto& path : rootPlan.userPaths) {
    const bool agents = std::find(rootPlan.userAgentPaths.begin(), rootPlan.userAgentPaths.end(),
                                  path) != rootPlan.userAgentPaths.end();
    EXPECT_EQ(exists(path), !agents && path != daemonContainer) << path;
  }
}

TEST_F(RootAtTheConsoleTest, AnEnableLinkInAFolderSwappedForALinkIsLeft) {
  const std::string link = daemonHome + std::string(LinuxInstallation::agentUnitLink);
  const fs::path wants = at(link).parent_path();
  // The file behind the new link has the same name as the enable link, so the planned path still
  // leads to something. A link as the last part of this path is fine, as the self-cleanup above
  // shows, but one among the folders above it is not.
  fs::remove_all(wants);
  write("/elsewhere/app.zorv.lockdown.blocker.service", "kept");
  fs::create_directory_symlink(at("/elsewhere"), wants);

  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

  EXPECT_EQ(outcome, (Outcome{"Couldn't remove: " + link, false}));
  EXPECT_EQ(read("/elsewhere/app.zorv.lockdown.blocker.service"), "kept");
}

TEST_F(RootAtTheConsoleTest, RootsLinkedFilesAreRefusedLikeTheDaemonsOwn) {
  // Unlike the enable link, this path should be a real folder. A link in its place is therefore
  // left and reported, and what it leads to is not touched.
  const std::string support = rootPlan.userPaths[2];
  fs::remove_all(at(support));
  fs::create_directories(root / "elsewhere");
  write("/elsewhere/keep", "kept");
  fs::create_directory_symlink(root / "elsewhere", at(support));

  const Outcome outcome = uninstaller->performRemoval(Uninstaller::UserFiles::all);

  EXPECT_EQ(outcome, (Outcome{"Couldn't remove: " + support, false}));
  EXPECT_EQ(read("/elsewhere/keep"), "kept");
  EXPECT_TRUE(log.contains("Zorv uninstall: refusing to remove " + support +
                           " \u2014 path is a symlink, not the artifact we planned to remove"));
}

TEST_F(UninstallerTest, AFailedAgentStopIsLoggedAndRemovalGoesOn) {
  respond = [](const platform::CommandInvocation& c) {
    // Every launchctl call gives 3, those for the system jobs included, and the outcome still has
    // no message: a stop that fails is logged and is no reason to end the removal.
    return BoundedCommand::Result{c.program == "/bin/launchctl" ? 3 : 0, {}, false};
  };
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Outcome{std::nullopt, false}));
  EXPECT_TRUE(log.contains(
      "Zorv uninstall: launchctl bootout of the user agent exited 3 (often just means it "
      "wasn't loaded)"));
}

TEST_F(UninstallerTest, ARemovalAskedForOffTheQueueRunsOnIt) {
  platform::SerialQueue queue("test.uninstall");
  makeDaemon(&queue);
  bool ranOnQueue = false;
  respond = [&](const platform::CommandInvocation&) {
    // The fake runs on whichever thread carries out the command, so this tells where the removal's
    // work is done. Each command overwrites the value, and the last one counts.
    ranOnQueue = queue.isCurrent();
    return BoundedCommand::Result{0, {}, false};
  };
  EXPECT_EQ(uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly),
            (Outcome{std::nullopt, false}));
  EXPECT_TRUE(ranOnQueue);
  // And inline from the queue itself, without deadlocking.
  queue.sync([&] { enforcer->cancelRemoval(); });
  installRootPaths();
  // A block that waited on its own serial queue would never finish, so performRemoval has to
  // notice that it is already there and do the work directly.
  EXPECT_EQ(queue
                .sync([&] {
                  return uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly);
                })
                .message,
            std::nullopt);
}

TEST_F(UninstallerTest, TheSweepSignalsOnlyOtherCopiesOfTheDaemon) {
  const std::string own = std::to_string(::getpid());
  respond = [&](const platform::CommandInvocation& c) {
    if (c.program != "/bin/ps") return BoundedCommand::Result{0, {}, false};
    // The first line is this process, which must be passed over. In +77 the sign, the tab and the
    // blank in the path are all accepted. The next four are no usable ids: 0 and -1 would make
    // kill address whole groups of processes, and 4294967297 is 2^32 + 1, which becomes 1 when cut
    // to 32 bits. 456 has a longer program name, and 789 has none.
    return BoundedCommand::Result{
        0,
        "  " + own +
            " /Applications/Zorv.app/Contents/MacOS/ZorvLockdownHelper\n"
            "  123 /Applications/Zorv.app/Contents/MacOS/ZorvLockdownHelper\n"
            "+77\t/tmp/a b/ZorvLockdownHelper\n"
            "abc /x/ZorvLockdownHelper\n"
            "-1 /x/ZorvLockdownHelper\n"
            "0 /x/ZorvLockdownHelper\n"
            "4294967297 /x/ZorvLockdownHelper\n"
            "456 /usr/bin/ZorvLockdownHelperX\n"
            "789\n"
            "\n"
            "55 /gone/ZorvLockdownHelper\n",
        false};
  };
  // 55 runs an unlinked copy; 123 is found under its own path.
  processes.accepts = [](pid_t pid, const std::string& executable) {
    return pid == 55 ? executable.ends_with(" (deleted)") : pid != 77;
  };

  uninstaller->sweepOrphanedHelpers();

  const auto ps = commandsOf("/bin/ps");
  ASSERT_EQ(ps.size(), 1u);
  // The empty headings after pid= and comm= make ps leave out its title line, so each line of the
  // output is a process.
  EXPECT_EQ(ps[0].arguments, (std::vector<std::string>{"-axo", "pid=,comm="}));
  using Sent = FakeProcessTable::Sent;
  // Each process is tried under its listed path and, if that is not found, once more with "
  // (deleted)" added, as Linux names a running file that has been unlinked. So 123 takes one try
  // and 77 and 55 take two. Nothing is logged for 77, since neither try reached it.
  EXPECT_THAT(
      processes.sent,
      ElementsAre(Sent{123, SIGTERM, "/Applications/Zorv.app/Contents/MacOS/ZorvLockdownHelper"},
                  Sent{77, SIGTERM, "/tmp/a b/ZorvLockdownHelper"},
                  Sent{77, SIGTERM, "/tmp/a b/ZorvLockdownHelper (deleted)"},
                  Sent{55, SIGTERM, "/gone/ZorvLockdownHelper"},
                  Sent{55, SIGTERM, "/gone/ZorvLockdownHelper (deleted)"}));
  EXPECT_THAT(log.lines(), ElementsAre("Zorv uninstall: terminated orphaned helper pid 123",
                                       "Zorv uninstall: terminated orphaned helper pid 55"));
}

TEST_F(UninstallerTest, AFailedListingSignalsNothing) {
  respond = [](const platform::CommandInvocation&) {
    // The output holds a line that would otherwise be signalled, so an empty result shows that the
    // exit status alone rules the listing out.
    return BoundedCommand::Result{1, "123 /x/ZorvLockdownHelper\n", false};
  };
  uninstaller->sweepOrphanedHelpers();
  EXPECT_TRUE(processes.sent.empty());
}

TEST_F(UninstallerTest, UnloadingStopsTheDaemonsJobAndThenEndsTheProcess) {
  uninstaller->unloadDaemon();
  const auto launchctl = commandsOf("/bin/launchctl");
  ASSERT_EQ(launchctl.size(), 1u);
  EXPECT_EQ(launchctl[0].arguments,
            (std::vector<std::string>{"bootout", "system/app.zorv.lockdownd"}));
  // The request to end the process comes in addition to the launchctl call and not in place of it,
  // and it is made once.
  EXPECT_EQ(unloadRequests, 1);
}

}  // namespace
}  // namespace zorv::testing
