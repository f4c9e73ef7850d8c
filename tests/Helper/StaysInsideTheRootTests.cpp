// The daemon's parts wired as its program wires them under --root, on the Linux command
// mapping, with every command that would reach the machine recorded: what the demo does
// (start, status, the end, uninstall) and the self-cleanup must touch nothing outside the
// root, and a complete removal must leave none of the installation behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "CaseNames.hpp"
#include "zorv/blocking/Hosts.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/helper/HelperListener.hpp"
#include "zorv/helper/SelfCleanupWatch.hpp"
#include "zorv/helper/Uninstaller.hpp"
#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/install/SelfCleanupDecision.hpp"
#include "zorv/install/UninstallPlan.hpp"
#include "zorv/platform/CommandRunner.hpp"
#include "zorv/platform/ConsoleUsers.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

constexpr const char* originalHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
constexpr const char* daemonHome = "/root";
constexpr uid_t nobody = 65534;

// Every entry under `dir`, by its path relative to it: "d" for a directory, else the
// entry's bytes (a link's target).
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink())
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[name] = "d";
    else {
      std::ifstream file(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << file.rdbuf();
      entries[name] = bytes.str();
    }
  }
  return entries;
}

struct Console {
  const char* name;
  platform::ConsoleUser user;
  // False: nobody sits at the console, and the installation recorded `user` as the one it
  // was made for.
  bool atConsole = true;
  friend void PrintTo(const Console& console, std::ostream* out) { *out << console.name; }
};

class StaysInsideTheRootTest : public ::testing::TestWithParam<Console> {
 protected:
  void SetUp() override {
    if (GetParam().user.uid != 0 && ::geteuid() != 0)
      GTEST_SKIP() << "removing another user's files with that user's ids needs root";
    std::string pattern = (fs::temp_directory_path() / "zorv-inside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = fs::canonical(pattern);
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    write("/etc/hosts", originalHosts);
    const auto& user = GetParam().user;
    fs::create_directories(at(user.homeDirectory));
    ASSERT_EQ(::chown(at(user.homeDirectory).c_str(), user.uid, user.gid), 0);
    before = listing(root);

    install();
    wire();
  }

  void TearDown() override {
    if (root.empty()) return;
    watch.reset();
    helper.reset();
    uninstaller.reset();
    enforcer.reset();
    queue.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // What the install script and the application put in place: the daemon's root paths
  // (with the filter's copy, the units and the logs), the bundle the self-cleanup
  // watches, and the console user's files.
  void install() {
    write("/Library/PrivilegedHelperTools/app.zorv.lockdownd", "daemon");
    for (const auto path : {LinuxInstallation::filterDestination, LinuxInstallation::daemonUnit,
                            LinuxInstallation::filterUnit, LinuxInstallation::daemonLog,
                            LinuxInstallation::filterLog})
      write(std::string(path), "installed");
    write("/Library/LaunchDaemons/app.zorv.lockdownd.plist",
          PropertyList(PropertyList::Dictionary{{"Label", "app.zorv.lockdownd"},
                                                {"ZorvAppBundlePath", "/Applications/Zorv.app"}})
              .binary());
    write("/Applications/Zorv.app/Contents/Info.plist", "bundle");
    const auto& user = GetParam().user;
    for (const auto& path : UninstallPlan::make(user.homeDirectory).userPaths) {
      write(path + "/content", "user file");
      for (fs::path p = at(path + "/content"); p != at(user.homeDirectory); p = p.parent_path())
        ASSERT_EQ(::lchown(p.c_str(), user.uid, user.gid), 0) << p;
    }
  }

  // As the daemon's program wires its parts under --root, with the machine's commands
  // recorded instead of run; a user's rm is recorded and then really run.
  void wire() {
    // Tools that exist and a service manager that seems to run: only the prefix can keep
    // the runner from reaching for them.
    platform::SystemCommandRunner::Tools tools;
    tools.resolvectl = "/bin/true";
    tools.nscd = "/bin/true";
    tools.systemdRuntimeDir = root;
    runner = std::make_unique<platform::SystemCommandRunner>(
        tools,
        [this](const platform::CommandInvocation& c) {
          std::lock_guard lock(mutex);
          reachedTheMachine.push_back(c);
          return BoundedCommand::Result{0, {}, false};
        },
        platform::RootPrefix(root),
        [this](const BoundedCommand::Identity& identity, const platform::CommandInvocation& c) {
          {
            std::lock_guard lock(mutex);
            ranAsUser.push_back(c);
            ranAsUids.push_back(identity.uid);
          }
          return BoundedCommand::runAs(identity, c.program, c.arguments, c.timeout,
                                       c.includingErrors, c.outputLimit);
        });
    queue = std::make_unique<platform::SerialQueue>("app.zorv.lockdownd.test");
    Enforcer::Environment env;
    env.root = platform::RootPrefix(root);
    env.clocks = &clocks;
    env.commands = runner.get();
    env.log = &log;
    env.reap = [](const std::vector<std::string>&) {};
    env.startTicking = [this](std::function<void()> t) { tick = std::move(t); };
    env.homeDirectory = daemonHome;
    env.queue = queue.get();
    enforcer = std::make_unique<Enforcer>(std::move(env));
    const auto& user = GetParam().user;
    if (GetParam().atConsole) {
      users.set(user);
    } else {
      users.set(std::nullopt);
      write(std::string(LinuxInstallation::installedUsers), std::to_string(user.uid) + "\n");
      ::chmod(at(std::string(LinuxInstallation::installedUsers)).c_str(), 0600);
    }
    uninstaller = std::make_unique<Uninstaller>(
        *enforcer, Uninstaller::Dependencies{
                       .consoleUsers = &users,
                       .processes = &processes,
                       .queue = queue.get(),
                       .unloadDaemon = [this] { ++unloads; },
                       .accountById = [user](std::uint32_t uid) -> std::optional<PasswordEntry> {
                         if (uid != user.uid) return std::nullopt;
                         return PasswordEntry{user.uid, user.gid, user.homeDirectory, user.name};
                       }});
    helper = std::make_unique<HelperListener>(
        *enforcer, *queue,
        HelperListener::Uninstall{
            .lockdownBlocksRemoval = [this] { return uninstaller->lockdownBlocksRemoval(); },
            .performRemoval =
                [this] {
                  const auto outcome =
                      uninstaller->performRemoval(Uninstaller::UserFiles::launchAgentOnly);
                  return HelperListener::Uninstall::Result{outcome.message,
                                                           outcome.enforcementStillActive};
                },
            .finalStep =
                [this] {
                  uninstaller->sweepOrphanedHelpers();
                  uninstaller->unloadDaemon();
                },
        });
    watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "ZorvLockdownHelper");
    queue->sync([this] {
      enforcer->reconcileOnLaunch();
      watch->start([this](std::chrono::seconds, std::function<void()> handler) {
        watchTick = std::move(handler);
      });
    });
  }

  fs::path at(const std::string& installationPath) const {
    return platform::RootPrefix(root).resolve(installationPath);
  }
  void write(const std::string& installationPath, const std::string& text) {
    fs::create_directories(at(installationPath).parent_path());
    std::ofstream(at(installationPath), std::ios::binary) << text;
  }
  std::string hosts() const {
    std::ifstream file(at("/etc/hosts"), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string logText() const {
    std::string text;
    for (const auto& line : log.lines()) text += line + "\n";
    return text;
  }
  bool unloaded() {
    for (int i = 0; i < 300 && queue->sync([this] { return unloads; }) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return queue->sync([this] { return unloads; }) > 0;
  }

  // The demo's lockdown: started, reported, ended by its clock and lifted.
  void runALockdownToItsEnd() {
    std::optional<std::string> error = "no reply";
    helper->startLockdown({"example.com", "news.ycombinator.com"}, 30,
                          [&](std::optional<std::string> e) { error = std::move(e); });
    ASSERT_EQ(error, std::nullopt);
    ASSERT_THAT(hosts(), ::testing::HasSubstr(Hosts::beginMarker));
    bool active = false;
    helper->status([&](StatusReply reply) { active = reply.active; });
    EXPECT_TRUE(active);
    ASSERT_TRUE(tick);
    clocks.advance(31);
    queue->sync([this] { tick(); });
    EXPECT_EQ(hosts(), originalHosts);
  }

  // What lies outside the root for each recorded command: nothing may.
  void expectNothingReachedOutside() {
    std::lock_guard lock(mutex);
    EXPECT_THAT(reachedTheMachine, IsEmpty()) << "commands other than a user's rm ran";
    const platform::RootPrefix prefix(root);
    for (std::size_t i = 0; i < ranAsUser.size(); ++i) {
      const auto& c = ranAsUser[i];
      EXPECT_EQ(c.program, "/bin/rm");
      ASSERT_GE(c.arguments.size(), 3u);
      EXPECT_EQ(c.arguments[0], "-rf");
      EXPECT_EQ(c.arguments[1], "--");
      for (std::size_t a = 2; a < c.arguments.size(); ++a)
        EXPECT_TRUE(prefix.contains(c.arguments[a])) << c.arguments[a];
      EXPECT_NE(ranAsUids[i], 0u);  // root's rights are never lent to a removal
    }
  }

  // After a complete removal: the listing from before the installation, with the hosts
  // file as it was, and at most the folders that held our files, with no file in them.
  void expectNothingOfOursLeft() {
    const auto after = listing(root);
    const std::vector<std::string> foldersThatHeldOurs = {
        "Library/",
        "Applications/",
        std::string(daemonHome).substr(1) + "/",
        GetParam().user.homeDirectory.substr(1) + "/Library/",
        GetParam().user.homeDirectory.substr(1) + "/.config/",
        "etc/systemd/",
        "var/"};
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(after.contains(name)) << name << " was removed";
      EXPECT_EQ(after.at(name), bytes) << name;
    }
    for (const auto& [name, bytes] : after) {
      if (before.contains(name)) continue;
      EXPECT_EQ(bytes, "d") << name << " is left";
      bool named = false;
      for (const auto& folder : foldersThatHeldOurs)
        named = named || (name + "/").starts_with(folder);
      EXPECT_TRUE(named) << name << " is left";
    }
  }

  fs::path root;
  std::map<std::string, std::string> before;
  ManualClocks clocks{Date::fromSecondsSince1970(1.8e9), 5000.0, "boot-A"};
  platform::RecordingLog log;
  platform::FixedConsoleUsers users;
  platform::ProcProcessTable processes;
  std::unique_ptr<platform::SystemCommandRunner> runner;
  std::unique_ptr<platform::SerialQueue> queue;
  std::unique_ptr<Enforcer> enforcer;
  std::unique_ptr<Uninstaller> uninstaller;
  std::unique_ptr<HelperListener> helper;
  std::unique_ptr<SelfCleanupWatch> watch;
  std::function<void()> tick;
  std::function<void()> watchTick;
  int unloads = 0;

  std::mutex mutex;
  std::vector<platform::CommandInvocation> reachedTheMachine;
  std::vector<platform::CommandInvocation> ranAsUser;
  std::vector<std::uint32_t> ranAsUids;
};

TEST_P(StaysInsideTheRootTest, TheDemosStoryRunsNoCommandOutsideTheRoot) {
  runALockdownToItsEnd();

  UninstallReply reply{true, true, "no reply"};
  helper->uninstall([&](UninstallReply r) { reply = std::move(r); });
  EXPECT_FALSE(reply.blocked);
  EXPECT_FALSE(reply.enforcementStillActive);
  EXPECT_EQ(reply.message, std::nullopt);
  ASSERT_TRUE(unloaded());

  expectNothingReachedOutside();
  for (const auto& path : UninstallPlan::make(daemonHome).rootPaths)
    EXPECT_FALSE(fs::exists(at(path))) << path;
  EXPECT_FALSE(fs::exists(at(HelperConstants::phaseNoteDir(daemonHome))));
}

TEST_P(StaysInsideTheRootTest, TheSelfCleanupLeavesNothingOfTheInstallationAndFinishes) {
  runALockdownToItsEnd();
  ASSERT_TRUE(watchTick);
  fs::remove_all(at("/Applications/Zorv.app"));
  queue->sync([this] { watchTick(); });
  ASSERT_TRUE(
      log.contains("Zorv self-cleanup: bundle missing at /Applications/Zorv.app; "
                   "grace started"))
      << logText();
  clocks.advance(SelfCleanupDecision::defaultGraceSeconds);
  queue->sync([this] { watchTick(); });

  ASSERT_TRUE(unloaded()) << logText();
  EXPECT_FALSE(watch->running());
  expectNothingReachedOutside();
  expectNothingOfOursLeft();
}

// A removal that stopped short with the sites still blocked is answered, and the daemon
// stays: it is what can still lift the block.
TEST_P(StaysInsideTheRootTest, AnUninstallThatLeavesTheBlockNeverEndsTheDaemon) {
  runALockdownToItsEnd();
  // A begin marker behind a blank is the user's own line to the strip: the line below it
  // stays blocked.
  write("/etc/hosts", std::string(originalHosts) + " " + std::string(Hosts::beginMarker) +
                          "\n0.0.0.0 example.com\n");

  UninstallReply reply{true, false, "no reply"};
  helper->uninstall([&](UninstallReply r) { reply = std::move(r); });
  EXPECT_FALSE(reply.blocked);
  EXPECT_TRUE(reply.enforcementStillActive);
  EXPECT_EQ(reply.message, Uninstaller::hostsStillBlockedText);

  // The final step of a complete removal comes half a second after its reply, on the
  // same queue: a check queued behind that moment runs after it would have.
  std::mutex seen;
  std::condition_variable checked;
  bool done = false;
  queue->asyncAfter(std::chrono::milliseconds(800), [&] {
    std::lock_guard lock(seen);
    done = true;
    checked.notify_all();
  });
  {
    std::unique_lock lock(seen);
    ASSERT_TRUE(checked.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  }
  EXPECT_EQ(queue->sync([this] { return unloads; }), 0);
  for (const auto& path : UninstallPlan::make(daemonHome).rootPaths)
    EXPECT_TRUE(fs::exists(at(path))) << path;
  expectNothingReachedOutside();
}

INSTANTIATE_TEST_SUITE_P(Consoles, StaysInsideTheRootTest,
                         ::testing::Values(Console{"root", {0, 0, "root", daemonHome}},
                                           Console{"a_user",
                                                   {nobody, nobody, "nobody", "/home/nobody"}},
                                           Console{"nobody_at_the_console_a_user_recorded",
                                                   {nobody, nobody, "nobody", "/home/nobody"},
                                                   false}),
                         CaseNames::byName);

}  // namespace
}  // namespace zorv::testing
