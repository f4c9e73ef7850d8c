#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "zorv/helper/AppReaper.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/storage/PropertyList.hpp"

extern char** environ;

namespace zorv {
namespace {

namespace fs = std::filesystem;
using platform::ApplicationBundles;
using platform::ProcessTable;
using platform::ProcProcessTable;
using platform::RootPrefix;

const std::vector<std::string> slackBlocked = {"slack.com"};

// Real children running copies of /bin/sleep from a temporary directory; the reapers
// under test are confined to that directory, so only these children can ever be hit.
class AppReaperTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const pid_t child : children_) {
      if (::waitpid(child, nullptr, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
  }

  void writeInfoPlist(const std::string& bundle, const std::string& identifier, bool binary) {
    fs::create_directories(dir_ / bundle / "Contents");
    std::string bytes;
    if (binary) {
      PropertyList::Dictionary info;
      info["CFBundleIdentifier"] = identifier;
      bytes = PropertyList(info).binary();
    } else {
      bytes =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "\t<key>CFBundleIdentifier</key>\n\t<string>" +
          identifier + "</string>\n</dict>\n</plist>\n";
    }
    std::ofstream(dir_ / bundle / "Contents" / "Info.plist", std::ios::binary) << bytes;
  }

  // Starts a copy of /bin/sleep at `relative`, as `user` when given, and waits until the
  // process runs it.
  pid_t start(const std::string& relative, std::optional<uid_t> user = {},
              fs::perms mode = fs::perms(0755)) {
    const fs::path program = dir_ / relative;
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, mode);
    std::string path = program.string();
    char seconds[] = "60";
    char* argv[] = {path.data(), seconds, nullptr};
    pid_t pid = -1;
    if (!user) {
      if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    } else {
      pid = ::fork();
      if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
            ::setresuid(*user, *user, *user) != 0)
          ::_exit(120);
        ::execv(argv[0], argv);
        ::_exit(121);
      }
      if (pid < 0) return -1;
    }
    children_.push_back(pid);
    for (int i = 0; i < 10000 && table_.executablePath(pid) != path; ++i) ::usleep(1000);
    EXPECT_EQ(table_.executablePath(pid), path);
    return pid;
  }

  static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // Waits for the kill to land and reaps the child; false if it never dies.
  static bool killedBySigkill(pid_t pid) {
    for (int i = 0; i < 5000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (done < 0) return false;
      ::usleep(1000);
    }
    return false;
  }

  testing::TemporaryDirectory temporary_;
  const fs::path dir_ = temporary_.path();
  std::vector<pid_t> children_;
  ProcProcessTable table_;
  ManualClocks clocks_{Date::fromSecondsSince1970(800'000'000), 5000, "boot"};
  ApplicationBundles bundles_;
};

TEST_F(AppReaperTest, KillsABlockedApplicationAfterTheGraceAndSparesEverythingElse) {
  writeInfoPlist("root/Foo.app", "com.tinyspeck.slackmacgap", true);
  writeInfoPlist("root/Browser.app", "com.google.Chrome", false);
  writeInfoPlist("outside/Foo.app", "com.tinyspeck.slackmacgap", false);
  const pid_t blocked = start("root/Foo.app/Contents/MacOS/foo");
  const pid_t linuxBuild = start("root/usr/lib/slack/slack");
  const pid_t safelisted = start("root/Browser.app/Contents/MacOS/browser");
  const pid_t bare = start("root/bin/sleep");
  // Blocked, but outside the installation's root.
  const pid_t outsideRoot = start("outside/Foo.app/Contents/MacOS/foo");

  AppReaper reaper(table_, clocks_, RootPrefix(dir_ / "root"), bundles_);
  reaper.reap(slackBlocked);
  const std::map<std::int32_t, double> seen = {{blocked, 5000}, {linuxBuild, 5000}};
  EXPECT_EQ(reaper.firstSeen(), seen);

  clocks_.advance(1.9);
  reaper.reap(slackBlocked);
  EXPECT_TRUE(running(blocked));
  EXPECT_TRUE(running(linuxBuild));
  EXPECT_EQ(reaper.firstSeen(), seen);

  clocks_.advance(0.1);
  reaper.reap(slackBlocked);
  EXPECT_TRUE(killedBySigkill(blocked));
  EXPECT_TRUE(killedBySigkill(linuxBuild));
  for (const pid_t survivor : {safelisted, bare, outsideRoot}) EXPECT_TRUE(running(survivor));

  // The dead drop out of the table on the next round.
  clocks_.advance(1);
  reaper.reap(slackBlocked);
  EXPECT_TRUE(reaper.firstSeen().empty());
  for (const pid_t survivor : {safelisted, bare, outsideRoot}) EXPECT_TRUE(running(survivor));
}

TEST_F(AppReaperTest, ABreakForgetsTheGraceSoTheNextFocusBlockStartsItAfresh) {
  writeInfoPlist("Foo.app", "com.tinyspeck.slackmacgap", false);
  const pid_t app = start("Foo.app/Contents/MacOS/foo");
  AppReaper reaper(table_, clocks_, RootPrefix(dir_), bundles_);

  reaper.reap(slackBlocked);
  clocks_.advance(1.5);
  // The break: nothing is killed however long it lasts, and the table empties.
  reaper.reap({});
  EXPECT_TRUE(reaper.firstSeen().empty());
  clocks_.advance(60);
  reaper.reap({});
  EXPECT_TRUE(running(app));

  // Focus again: a full grace from now, not from the first sighting.
  reaper.reap(slackBlocked);
  EXPECT_EQ(reaper.firstSeen(), (std::map<std::int32_t, double>{{app, 5061.5}}));
  clocks_.advance(1.9);
  reaper.reap(slackBlocked);
  EXPECT_TRUE(running(app));
  clocks_.advance(0.1);
  reaper.reap(slackBlocked);
  EXPECT_TRUE(killedBySigkill(app));
}

TEST_F(AppReaperTest, SitesWithoutAnApplicationKillNothing) {
  writeInfoPlist("Foo.app", "com.tinyspeck.slackmacgap", true);
  const pid_t app = start("Foo.app/Contents/MacOS/foo");
  AppReaper reaper(table_, clocks_, RootPrefix(dir_), bundles_);

  reaper.reap(slackBlocked);
  ASSERT_EQ(reaper.firstSeen().size(), 1u);
  // Slack's own site is no longer blocked: its grace is gone with it.
  reaper.reap({"reddit.com", "slack.com.evil.example"});
  EXPECT_TRUE(reaper.firstSeen().empty());
  clocks_.advance(10);
  reaper.reap({"reddit.com"});
  EXPECT_TRUE(running(app));
}

// Root reads each bundle's Info.plist for the process running from it, and the kill or
// the spare tells the process's user what that file holds: a user's bundle that points at
// something only root may read must be judged as though it had no Info.plist.
TEST_F(AppReaperTest, ABundleIsJudgedOnlyByWhatItsProcesssUserCouldRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as nobody";
  const struct passwd* account = ::getpwnam("nobody");
  ASSERT_NE(account, nullptr);
  const uid_t nobody = account->pw_uid;
  // Its programs must be within the user's reach.
  fs::permissions(dir_, fs::perms(0755));
  writeInfoPlist("secret/Slack.app", "com.tinyspeck.slackmacgap", true);
  fs::permissions(dir_ / "secret/Slack.app/Contents/Info.plist", fs::perms(0600));
  fs::permissions(dir_ / "secret", fs::perms(0700));
  const fs::path rootOnlyContents = dir_ / "secret/Slack.app/Contents";
  const fs::path rootOnlyPlist = rootOnlyContents / "Info.plist";
  const auto give = [](const fs::path& path, uid_t owner) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  };

  writeInfoPlist("Own.app", "com.tinyspeck.slackmacgap", false);
  give(dir_ / "Own.app/Contents/Info.plist", nobody);
  fs::create_directories(dir_ / "Linked.app/Contents");
  fs::create_symlink(rootOnlyPlist, dir_ / "Linked.app/Contents/Info.plist");
  give(dir_ / "Linked.app/Contents/Info.plist", nobody);
  fs::create_directories(dir_ / "Contents.app");
  fs::create_directory_symlink(rootOnlyContents, dir_ / "Contents.app/Contents");
  give(dir_ / "Contents.app/Contents", nobody);
  writeInfoPlist("Third.app", "com.tinyspeck.slackmacgap", false);
  give(dir_ / "Third.app/Contents/Info.plist", nobody - 1);
  // Root's, for root alone: what a hard link to a root-only file would be.
  writeInfoPlist("Hard.app", "com.tinyspeck.slackmacgap", true);
  fs::permissions(dir_ / "Hard.app/Contents/Info.plist", fs::perms(0600));

  const pid_t own = start("Own.app/Contents/MacOS/own", nobody);
  const pid_t linked = start("Linked.app/Contents/MacOS/linked", nobody);
  // An executable outside the linked Contents, which nobody could not enter.
  const pid_t contents = start("Contents.app/bin/contents", nobody);
  const pid_t third = start("Third.app/Contents/MacOS/third", nobody);
  const pid_t hard = start("Hard.app/Contents/MacOS/hard", nobody);
  // Root's own process may have root's file.
  const pid_t roots = start("Hard.app/Contents/MacOS/roots");
  // A set-user-id program run by nobody holds nobody's ids and root's: judged as neither,
  // so a file only nobody may read decides nothing for it.
  writeInfoPlist("SetUid.app", "com.tinyspeck.slackmacgap", false);
  fs::permissions(dir_ / "SetUid.app/Contents/Info.plist", fs::perms(0600));
  give(dir_ / "SetUid.app/Contents/Info.plist", nobody);
  // Only where the temporary folder's file system honours the set-user-id bit (a tmpfs
  // mounted nosuid, as in many containers, does not).
  struct statvfs volume {};
  const bool setUserIdHonoured =
      ::statvfs(dir_.c_str(), &volume) == 0 && (volume.f_flag & ST_NOSUID) == 0;
  const pid_t setUserId = setUserIdHonoured ? start("SetUid.app/Contents/MacOS/setuid", nobody,
                                                    fs::perms(0755) | fs::perms::set_uid)
                                            : -1;
  // The same bundle's file decides for a program that runs as nobody alone.
  const pid_t plain = start("SetUid.app/Contents/MacOS/plain", nobody);

  AppReaper reaper(table_, clocks_, RootPrefix(dir_), bundles_);
  reaper.reap(slackBlocked);
  clocks_.advance(2);
  reaper.reap(slackBlocked);
  EXPECT_TRUE(killedBySigkill(own));
  EXPECT_TRUE(killedBySigkill(roots));
  EXPECT_TRUE(running(linked)) << "killed by the content of a file only root may read";
  EXPECT_TRUE(running(contents)) << "killed through a linked Contents";
  EXPECT_TRUE(running(third)) << "killed by a third user's Info.plist";
  EXPECT_TRUE(running(hard)) << "killed by root's file that only root may read";
  if (setUserIdHonoured)
    EXPECT_TRUE(running(setUserId)) << "a set-user-id process killed by its real user's file";
  else
    std::cout << "the temporary folder is mounted nosuid: no set-user-id process was tried\n";
  EXPECT_TRUE(killedBySigkill(plain));
}

// A process list with entries /proc never yields, and kills that are recorded, not sent.
class ScriptedProcessTable final : public ProcessTable {
 public:
  std::vector<pid_t> pids;
  std::map<pid_t, std::string> paths;
  bool killSucceeds = false;
  std::vector<std::tuple<pid_t, int, std::string>> signals;

  std::vector<pid_t> allPIDs() const override { return pids; }
  std::optional<std::string> executablePath(pid_t pid) const override {
    const auto found = paths.find(pid);
    if (found == paths.end()) return std::nullopt;
    return found->second;
  }
  bool signal(pid_t pid, int signal, const std::string& expectedExecutable) override {
    signals.emplace_back(pid, signal, expectedExecutable);
    return killSucceeds;
  }
};

// Every executable belongs to Slack.
class EverythingIsSlack final : public ApplicationBundles {
 public:
  std::optional<std::string> bundleIdentifier(const std::string&, uid_t) const override {
    return "com.tinyspeck.slackmacgap";
  }
};

TEST(AppReaperScriptedTest, SkipsOddIdentifiersItselfAndUnreadablePathsAndRetriesFailedKills) {
  ScriptedProcessTable table;
  const pid_t self = ::getpid();
  const std::string app = "/Applications/Slack.app/Contents/MacOS/Slack";
  table.pids = {-4, 0, self, 4242, 4343, 4444};
  table.paths = {{-4, app}, {0, app}, {self, app}, {4242, app}, {4444, ""}};
  ManualClocks clocks(Date::fromSecondsSince1970(0), 100, std::nullopt);
  EverythingIsSlack bundles;
  AppReaper reaper(table, clocks, RootPrefix(), bundles);

  reaper.reap(slackBlocked);
  EXPECT_TRUE(table.signals.empty());
  EXPECT_EQ(reaper.firstSeen(), (std::map<std::int32_t, double>{{4242, 100}}));

  clocks.advance(2);
  reaper.reap(slackBlocked);
  using Signal = std::tuple<pid_t, int, std::string>;
  // The kill is pinned to the executable the scan saw.
  EXPECT_EQ(table.signals, (std::vector<Signal>{{4242, SIGKILL, app}}));

  // The kill failed and the process is still there: tried again on the next round.
  clocks.advance(1);
  reaper.reap(slackBlocked);
  EXPECT_EQ(table.signals, (std::vector<Signal>{{4242, SIGKILL, app}, {4242, SIGKILL, app}}));
}

}  // namespace
}  // namespace zorv
