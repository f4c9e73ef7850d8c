/*
 * Drives a SelfCleanupWatch by hand: start() catches the handler that the watch gives its
 * scheduler, and the tests then call it, or tick(), while manual clocks stand in for time. A check
 * that finds the bundle missing starts a grace, and a removal may run through the Uninstaller only
 * after 300 seconds of it. The bundle coming back, a blocked removal or a check that can't tell
 * clears the grace. Removals are read from the recorded commands, the log and the files left in
 * the temporary root, so the watch, the enforcer and the uninstaller in a test must belong
 * together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RemovalFixture.hpp"
#include "zorv/helper/SelfCleanupWatch.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Paths as the installation sees them. at() puts them under the temporary root before a test
// touches the disk, while log lines and the launchd file carry them unprefixed.
constexpr const char* bundle = "/Applications/Zorv.app";
constexpr const char* launchdFile = "/Library/LaunchDaemons/app.zorv.lockdownd.plist";

class SelfCleanupWatchTest : public RemovalFixture {
 protected:
  // The base fixture leaves only the word "plist" in the launchd file, from which no bundle path
  // can be read. It is replaced here by a real property list, and the bundle folder is made, so
  // that each test begins with a watch that can start and a bundle that is present.
  void SetUp() override {
    RemovalFixture::SetUp();
    writeLaunchdFile(
        PropertyList::Dictionary{{"Label", "app.zorv.lockdownd"}, {"ZorvAppBundlePath", bundle}});
    fs::create_directories(at(std::string(bundle) + "/Contents"));
    watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "/usr/bin/zorvd");
  }
  // The watch is built over *enforcer and *uninstaller, which the base TearDown destroys, so it
  // has to go first.
  void TearDown() override {
    watch.reset();
    RemovalFixture::TearDown();
  }

  void writeLaunchdFile(const PropertyList& plist) { write(launchdFile, plist.binary()); }

  // Nothing runs on its own: the scheduler only notes the interval and keeps the handler. fire()
  // therefore needs an earlier start() whose watchdog was not switched off, since `timer` is empty
  // until then.
  void start() {
    watch->start([this](std::chrono::seconds interval, std::function<void()> handler) {
      intervals.push_back(interval);
      timer = std::move(handler);
    });
  }
  // The timer firing `times` times, 30 seconds apart.
  void fire(int times = 1) {
    for (int i = 0; i < times; ++i) {
      clocks.advance(30);
      timer();
    }
  }
  void deleteBundle() { fs::remove_all(at(bundle)); }
  // Counts attempts, not successes: a removal that fails at the hosts file has already run its
  // sudo command and is counted too.
  int removals() const { return static_cast<int>(commandsOf("/usr/bin/sudo").size()); }
  // Both halves are needed: the launchctl command that takes the daemon's job out of the system,
  // and exactly one call of the unload callback given to the Uninstaller. A second callback would
  // make this false as well.
  bool unloaded() const {
    for (const auto& c : commandsOf("/bin/launchctl"))
      if (c.arguments == std::vector<std::string>{"bootout", "system/app.zorv.lockdownd"})
        return unloadRequests == 1;
    return false;
  }
  std::vector<std::string> linesWith(std::string_view part) const {
    std::vector<std::string> found;
    for (const auto& line : log.lines())
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }

  // Tests that replace the enforcer or the uninstaller must build a new watch too, because this
  // one refers to the objects it was given.
  std::unique_ptr<SelfCleanupWatch> watch;
  std::vector<std::chrono::seconds> intervals;
  std::function<void()> timer;
};

TEST_F(SelfCleanupWatchTest, WithoutTheOneAcceptedBundlePathTheWatchdogStaysOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Each case rewrites or removes the whole launchd file while the bundle folder stays in place,
  // so only what the file says decides. The path must match exactly: one trailing slash is enough
  // to switch the watchdog off.
  const Case cases[] = {
      {"no launchd file", [this] { fs::remove(at(launchdFile)); }},
      {"not a property list", [this] { write(launchdFile, "\x01\x02 junk"); }},
      {"not a dictionary", [this] { writeLaunchdFile(PropertyList::Array{bundle}); }},
      {"no key",
       [this] {
         writeLaunchdFile(PropertyList::Dictionary{{"Label", "x"}});
       }},
      {"not a text",
       [this] {
         writeLaunchdFile(PropertyList::Dictionary{{"ZorvAppBundlePath", 7}});
       }},
      {"another place",
       [this] {
         writeLaunchdFile(
             PropertyList::Dictionary{{"ZorvAppBundlePath", "/Applications/Other.app"}});
       }},
      {"a trailing slash",
       [this] {
         writeLaunchdFile(
             PropertyList::Dictionary{{"ZorvAppBundlePath", "/Applications/Zorv.app/"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    log.clear();
    intervals.clear();
    // A new watch for each case, made after the file is arranged, so nothing learnt from the
    // previous file carries over.
    watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "/usr/bin/zorvd");
    start();
    EXPECT_THAT(log.lines(),
                ElementsAre("Zorv self-cleanup: couldn't determine this daemon's app bundle path "
                            "from argv[0] (/usr/bin/zorvd); self-cleanup watchdog disabled"));
    EXPECT_THAT(intervals, IsEmpty());
    EXPECT_FALSE(watch->running());
  }
  log.clear();
  SelfCleanupWatch(*enforcer, *uninstaller, std::nullopt).start({});
  EXPECT_THAT(log.lines(), ElementsAre("Zorv self-cleanup: couldn't determine this daemon's app "
                                       "bundle path from argv[0] (<none>); self-cleanup "
                                       "watchdog disabled"));
}

TEST_F(SelfCleanupWatchTest, StartsOneTimerOnce) {
  start();
  start();
  EXPECT_THAT(intervals, ElementsAre(std::chrono::seconds(30)));
  EXPECT_THAT(log.lines(),
              ElementsAre("Zorv self-cleanup: watchdog started, watching /Applications/Zorv.app"));
  // Ten firings make 300 seconds, as long as the whole grace, which must count for nothing while
  // the bundle is there.
  fire(10);
  EXPECT_EQ(removals(), 0);  // the bundle is there
  EXPECT_EQ(watch->firstMissingAt(), std::nullopt);
}

TEST_F(SelfCleanupWatchTest, RemovesOnlyOnceTheBundleHasBeenGoneForTheWholeGrace) {
  // The whole Linux installation is there: the filter's copy, the units, the logs, the
  // agent's unit with its enable link, the autostart entry, both manifests, the settings.
  for (const auto* paths : {&plan.rootPaths, &plan.userPaths})
    for (const auto& path : *paths) ASSERT_TRUE(exists(path)) << path;
  ASSERT_TRUE(fs::is_symlink(at(home + std::string(LinuxInstallation::agentUnitLink))));
  start();
  deleteBundle();
  watch->tick();
  // The grace runs from the check that first saw the bundle missing, not from the moment it was
  // deleted, and it is measured on the continuous clock.
  const double graceStart = clocks.continuous();
  EXPECT_EQ(watch->firstMissingAt(), graceStart);
  EXPECT_TRUE(
      log.contains("Zorv self-cleanup: bundle missing at /Applications/Zorv.app; grace started"));

  // One second short of the grace: 299 of 300 seconds have passed, so nothing may be removed yet.
  clocks.advance(299);
  watch->tick();
  EXPECT_EQ(removals(), 0);
  EXPECT_TRUE(watch->running());

  // The machine sleeps through part of it: sleep counts.
  clocks.sleep(1);
  watch->tick();
  EXPECT_EQ(removals(), 1);
  EXPECT_FALSE(watch->running());
  EXPECT_EQ(commandsOf("/bin/ps").size(), 1u);  // the sweep
  EXPECT_TRUE(unloaded());
  for (const auto& path : plan.userPaths) EXPECT_FALSE(exists(path)) << path;
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
  // The filter was stopped and both jobs left the boot before their files went.
  std::vector<std::vector<std::string>> jobs;
  // Only commands on the system domain are compared; launchctl calls for any other target are left
  // out. The order matters: the daemon's own bootout comes last, after the filter has been stopped
  // and both jobs disabled.
  for (const auto& c : commandsOf("/bin/launchctl"))
    if (c.arguments[1].starts_with("system/")) jobs.push_back(c.arguments);
  EXPECT_THAT(jobs,
              ElementsAre(std::vector<std::string>{"bootout", "system/app.zorv.lockdown.filter"},
                          std::vector<std::string>{"disable", "system/app.zorv.lockdownd"},
                          std::vector<std::string>{"disable", "system/app.zorv.lockdown.filter"},
                          std::vector<std::string>{"bootout", "system/app.zorv.lockdownd"}));

  // A stopped timer that still fires does nothing.
  commands.clear();
  timer();
  EXPECT_THAT(commands.commands(), IsEmpty());
}

// The installation's test runs the daemon with a grace of seconds: the bundle is looked
// at every second, and the removal comes once it has been gone that long.
TEST_F(SelfCleanupWatchTest, AShortenedGraceIsLookedAtEverySecondAndRemovesAfterIt) {
  // A grace of 3 seconds gives checks every second instead of every 30. Missing at 0, the bundle
  // is still within the grace at 2 and is acted on at 3.
  watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "/usr/bin/zorvd",
                                             SelfCleanupWatch::timing(std::chrono::seconds(3)));
  start();
  EXPECT_THAT(intervals, ElementsAre(std::chrono::seconds(1)));
  EXPECT_TRUE(log.contains("Zorv self-cleanup: shortened grace of 3 s, checked every 1 s"));
  deleteBundle();
  watch->tick();
  clocks.advance(2);
  watch->tick();
  EXPECT_EQ(removals(), 0);
  clocks.advance(1);
  watch->tick();
  EXPECT_EQ(removals(), 1);
  EXPECT_TRUE(unloaded());
}

TEST_F(SelfCleanupWatchTest, ABundleThatComesBackRestartsTheWholeGrace) {
  start();
  deleteBundle();
  watch->tick();
  // With the clock starting at 5000, the first grace would end at 5300. The bundle is seen again
  // at 5200, which clears it; the next check finds it missing at 5210, so the removal is due at
  // 5510 and not at 5509.
  clocks.advance(200);
  fs::create_directories(at(bundle));
  watch->tick();
  EXPECT_EQ(watch->firstMissingAt(), std::nullopt);

  deleteBundle();
  clocks.advance(10);
  watch->tick();
  EXPECT_EQ(watch->firstMissingAt(), clocks.continuous());
  clocks.advance(299);
  watch->tick();
  EXPECT_EQ(removals(), 0);
  clocks.advance(1);
  watch->tick();
  EXPECT_EQ(removals(), 1);
}

TEST_F(SelfCleanupWatchTest, WhatCannotBeToldClearsTheGraceAndIsLoggedOncePerStreak) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  // Three ways to be unsure: the parent folder is gone, the parent is a file so that the lookup
  // fails with errno 20 (not a directory), or the bundle is missing but the clock reads NaN and no
  // grace can be measured.
  const Case cases[] = {
      {"volume unmounted", [this] { fs::remove_all(at("/Applications")); },
       "Zorv self-cleanup: parent directory of /Applications/Zorv.app is missing (unmounted "
       "volume?); treating as can't-tell, not deleted (grace cleared)"},
      {"bundle cannot be examined",
       [this] {
         fs::remove_all(at("/Applications"));
         write("/Applications", "a file where the folder was");
       },
       "Zorv self-cleanup: couldn't stat /Applications/Zorv.app (errno 20) \u2014 permissions, or "
       "a failing/stale volume; treating as can't-tell, not deleted (grace cleared)"},
      {"clock without a reading",
       [this] { clocks.reboot(0, std::numeric_limits<double>::quiet_NaN(), "boot-a"); },
       "Zorv self-cleanup: the continuous clock gave no usable reading; treating as "
       "can't-tell, not deleted (grace cleared)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("/Applications"));
    fs::create_directories(at("/Applications"));
    // The clock case leaves a NaN reading behind, so every case begins by setting a usable one,
    // along with an empty /Applications.
    clocks.reboot(0, 5000, "boot-a");
    watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "zorvd");
    start();
    watch->tick();  // missing: the grace starts
    ASSERT_TRUE(watch->firstMissingAt());
    log.clear();

    c.arrange();
    // Three checks 300 seconds apart cover 900 seconds, three times the grace. A start time kept
    // by mistake would lead to a removal here, and a line logged at every check would show up
    // three times.
    for (int i = 0; i < 3; ++i) {
      clocks.advance(300);
      watch->tick();
    }
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
    EXPECT_EQ(watch->firstMissingAt(), std::nullopt);
    EXPECT_EQ(removals(), 0);

    // A decidable check ends the streak; the next undecidable one is logged again.
    fs::remove_all(at("/Applications"));
    fs::create_directories(at("/Applications"));
    clocks.reboot(0, 9000, "boot-a");
    watch->tick();
    c.arrange();
    watch->tick();
    EXPECT_EQ(linesWith("treating as can't-tell").size(), 2u);
  }
}

TEST_F(SelfCleanupWatchTest, ALockdownOrAnUnreadableRecordHoldsTheGraceOff) {
  // The session ends 600 seconds from now. Two firings use up 60 of them, and each logs the
  // refusal anew, unlike the can't-tell lines, which come once per streak.
  storeSession(600);
  start();
  deleteBundle();
  fire(2);
  EXPECT_EQ(watch->firstMissingAt(), std::nullopt);
  EXPECT_THAT(linesWith("removal blocked"),
              ElementsAre("Zorv self-cleanup: bundle missing but removal blocked: zorv can't be "
                          "uninstalled while a lockdown is running.",
                          "Zorv self-cleanup: bundle missing but removal blocked: zorv can't be "
                          "uninstalled while a lockdown is running."));

  // The lockdown ends: the grace starts at the next check, removal 300 seconds later.
  clocks.advance(600);
  fire();
  ASSERT_TRUE(watch->firstMissingAt());
  fire(9);
  EXPECT_EQ(removals(), 0);
  fire();
  EXPECT_EQ(removals(), 1);
}

TEST_F(SelfCleanupWatchTest, AnUnreadableRecordNeverLetsTheGraceRun) {
  breakRecord();
  // breakRecord() has replaced the enforcer and the uninstaller, so the watch from SetUp refers to
  // objects that are gone and a new one is needed.
  watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "zorvd");
  start();
  deleteBundle();
  // Twenty firings are 600 seconds, twice the grace, and still no start time is set: a record that
  // can't be read blocks as firmly as a running lockdown.
  fire(20);
  EXPECT_EQ(watch->firstMissingAt(), std::nullopt);
  EXPECT_EQ(removals(), 0);
  EXPECT_TRUE(
      log.contains("Zorv self-cleanup: bundle missing but removal blocked: zorv can't "
                   "verify lockdown status right now, so uninstall is blocked."));
}

TEST_F(SelfCleanupWatchTest, AFailingRemovalIsRetriedAndBacksOffAfterThreeFailures) {
  // The hosts file cannot be read, so the block is never confirmed down.
  fs::remove_all(at("/etc/hosts"));
  fs::create_directories(at("/etc/hosts/x"));
  start();
  deleteBundle();
  fire();    // grace starts
  fire(10);  // 300 seconds later: first attempt
  EXPECT_EQ(removals(), 1);
  EXPECT_TRUE(log.contains("Zorv self-cleanup: removal failed, will retry: " +
                           std::string(Uninstaller::hostsStillBlockedText)));
  // The grace is already over, so each 30-second firing tries again. The third failure in a row
  // switches to the slow period, and the next attempt comes 600 seconds later, at the twentieth
  // firing.
  fire(2);
  EXPECT_EQ(removals(), 3);
  EXPECT_TRUE(watch->isBackedOff());
  EXPECT_EQ(watch->consecutiveFailures(), 3);

  fire(19);  // the slow period: nothing for 600 seconds
  EXPECT_EQ(removals(), 3);
  fire();
  EXPECT_EQ(removals(), 4);

  // The bundle comes back: the normal period and a fresh count.
  fs::create_directories(at(bundle));
  // Twenty firings span one whole slow period, so a check that sees the bundle again falls within
  // them even while the watch is backed off.
  fire(20);
  EXPECT_FALSE(watch->isBackedOff());
  EXPECT_EQ(watch->consecutiveFailures(), 0);
  EXPECT_EQ(watch->firstMissingAt(), std::nullopt);
  deleteBundle();
  fire();
  EXPECT_EQ(watch->firstMissingAt(), clocks.continuous());  // checked at the next firing
  EXPECT_TRUE(watch->running());
}

// A removal that stopped short with the sites still blocked leaves the daemon running and
// installed: it is the only thing that can lift the block later.
TEST_F(SelfCleanupWatchTest, AFailedRemovalNeverEndsTheDaemon) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a marker the strip leaves",
       [this] {
         // The original text ends with a newline, so the added space puts the marker second on its
         // line instead of first. It survives the strip, and the removal must then report the
         // sites as still blocked.
         write("/etc/hosts", std::string(originalHosts) + " " + std::string(Hosts::beginMarker) +
                                 "\n0.0.0.0 example.com\n");
       }},
      {"an unreadable hosts file",
       [this] {
         fs::remove_all(at("/etc/hosts"));
         fs::create_directories(at("/etc/hosts/x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "/usr/bin/zorvd");
    start();
    deleteBundle();
    // The counts below are for this case alone, so the commands of the case before are dropped.
    commands.clear();
    fire();    // grace starts
    fire(10);  // the removal, which fails

    EXPECT_EQ(removals(), 1);
    EXPECT_TRUE(log.contains("Zorv self-cleanup: removal failed, will retry: " +
                             std::string(Uninstaller::hostsStillBlockedText)));
    EXPECT_EQ(unloadRequests, 0);
    // The target is the second argument of both "bootout" and "disable", so this rules out either
    // one for the daemon's job.
    for (const auto& command : commandsOf("/bin/launchctl"))
      EXPECT_NE(command.arguments[1], "system/app.zorv.lockdownd");
    EXPECT_TRUE(commandsOf("/bin/ps").empty());  // no sweep either
    EXPECT_TRUE(watch->running());
    for (const auto& path : plan.rootPaths) EXPECT_TRUE(exists(path)) << path;
    // Puts the bundle back, so that the next case starts its watch with the bundle present and
    // goes through a grace of its own.
    fs::create_directories(at(std::string(bundle) + "/Contents"));
  }
}

// With nobody at the console the self-cleanup still finishes, and takes the files of the
// users the installation recorded.
TEST_F(SelfCleanupWatchTest, WithNobodyAtTheConsoleTheRecordedUsersFilesGoToo) {
  users.set(std::nullopt);
  write(std::string(LinuxInstallation::installedUsers), "501\n");
  Uninstaller::Dependencies dependencies{&users, &processes, nullptr, [this] { ++unloadRequests; },
                                         ::getpid()};
  // Only the recorded 501 has an account. Its home is the one `plan` was made for, so the user
  // paths checked at the end are this user's.
  dependencies.accountById = [](std::uint32_t uid) -> std::optional<PasswordEntry> {
    if (uid != 501) return std::nullopt;
    return PasswordEntry{501, 20, home, "alice"};
  };
  uninstaller = std::make_unique<Uninstaller>(*enforcer, std::move(dependencies));
  // The uninstaller was just replaced, and the watch must use the new one with its account lookup.
  watch = std::make_unique<SelfCleanupWatch>(*enforcer, *uninstaller, "/usr/bin/zorvd");
  start();
  deleteBundle();
  fire();
  fire(10);

  EXPECT_TRUE(unloaded());
  EXPECT_FALSE(watch->running());
  for (const auto& path : plan.userPaths) EXPECT_FALSE(exists(path)) << path;
  for (const auto& path : plan.rootPaths) EXPECT_FALSE(exists(path)) << path;
}

}  // namespace
}  // namespace zorv::testing
