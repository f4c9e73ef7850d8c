/*
 * Runs the daemon binary over a temporary root and judges it from outside, by the hosts file, the
 * state files, the published policy, the log and how the process ends. The lockdown tests write a
 * session file first, start the daemon on it through DaemonProcess, then poll until the expected
 * files appear. Restarts are played by killing one process and starting another over the same
 * root, with a new boot id where a reboot is meant. The last two tests pass their own arguments
 * and expect the program to refuse and exit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DaemonProcess.hpp"
#include "DaemonTestRoot.hpp"
#include "ReachableProgram.hpp"
#include "zorv/blocking/BoundedCommand.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace zorv {
namespace {

using testing::DaemonProcess;
using testing::eventually;

// Yields 0 for a missing file, since `info` starts zeroed, so the mode checks fail instead of
// reading garbage. The mask drops the file type: 0100644 becomes 0644.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Real daemons over a temporary root, judged by the files they leave.
class DaemonProcessTest : public testing::DaemonTestRoot {
 protected:
  void SetUp() override {
    DaemonTestRoot::SetUp();
    std::filesystem::create_directories(dir / "proc/sys/kernel/random");
    setBootId("boot-1");
    std::filesystem::create_directories(statePath(""));
  }

  void setBootId(const std::string& id) {
    writeFile(dir / "proc/sys/kernel/random/boot_id", id + "\n");
  }

  // A session as a client start would store it, on the machine's real clocks.
  LockdownState storeSession(double seconds, const std::vector<std::string>& domains,
                             const std::string& bootId) {
    // The fixture's manual clocks live in the test's process and mean nothing to the daemon, so
    // the session is dated by the real ones. Each clock is read once, so that end, start and
    // anchor agree: for 2.5 seconds, endsAt is startedAt plus 2.5.
    const SystemClocks real;
    const Date wall = real.wall();
    const double continuous = real.continuous();
    LockdownState state{
        .endsAt = wall + seconds,
        .domains = domains,
        .startedAt = wall,
        .anchor = ExpiryAnchor{wall, continuous},
        .checkpoint = ExpiryCheckpoint(0, continuous, seconds, 0, 0, bootId),
    };
    writeFile(statePath("lockdown.json"), LockdownState::encoder().encode(state));
    ::chmod(statePath("lockdown.json").c_str(), 0600);
    return state;
  }

  // Reads the session back from the commit file first, then from the plain one. The two differ in
  // form: the commit wraps the session in "state" and has its dates as seconds since 1970. A file
  // that is missing, empty or fails to parse is passed over, so a poll may call this while the
  // daemon is writing.
  std::optional<LockdownState> storedSession() {
    for (const char* name : {"lockdown.json.commit", "lockdown.json"}) {
      try {
        const auto text = readFile(statePath(name));
        if (text.empty()) continue;
        const auto json = parseJson(text);
        if (std::string(name).ends_with(".commit")) {
          // A readable commit without a state settles it: there is no session, even if
          // lockdown.json still holds one.
          if (!json.contains("state")) return std::nullopt;
          return LockdownState::fromJson(json["state"], DateEncoding::secondsSince1970);
        }
        return LockdownState::decoder().decode(text);
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }

  std::filesystem::path daemonLog() const { return dir / "daemon.log"; }
  // The leading "/" has to go, because joining an absolute path to `dir` would discard `dir`. The
  // fixture's policyPath() does not fit here: it assumes the home /var/root given to the
  // in-process enforcer.
  std::filesystem::path realPolicyPath() const {
    // The daemon publishes under its own user's home, moved into the root.
    return dir / std::filesystem::path(HelperConstants::filterPolicyFile()).relative_path();
  }
};

TEST_F(DaemonProcessTest, ALockdownHoldsItsBlockAndEndsOnTime) {
  storeSession(2.5, {"example.com", "www.example.com"}, "boot-1");
  DaemonProcess daemon(dir, daemonLog());
  ASSERT_TRUE(daemon.start());

  // The checks from here to the policy's mode describe a running lockdown, so they have to be made
  // within the session's 2.5 seconds.
  ASSERT_TRUE(eventually([&] { return hostsBlocked(); })) << daemon.logText();
  EXPECT_EQ(readFile(statePath("hosts.backup")), originalHosts);
  EXPECT_EQ(modeOf(dir / "etc/hosts"), 0644u);
  EXPECT_EQ(modeOf(statePath("lockdown.json.commit")), 0600u);
  EXPECT_EQ(modeOf(statePath("lockdown.json.mirror")), 0600u);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(realPolicyPath()); }));
  EXPECT_TRUE(FilterPolicy::decode(readFile(realPolicyPath())).enforcing);
  EXPECT_EQ(modeOf(realPolicyPath()), 0644u);

  // Within two seconds of the end: the stanza gone, the rest of the file as it was.
  ASSERT_TRUE(eventually([&] { return hosts() == originalHosts; }, std::chrono::seconds(5)))
      << hosts() << daemon.logText();
  EXPECT_TRUE(eventually([&] { return !storedSession(); }));
  EXPECT_FALSE(FilterPolicy::decode(readFile(realPolicyPath())).enforcing);
}

TEST_F(DaemonProcessTest, AKilledDaemonRestartsIntoTheSameLockdown) {
  // Sixty seconds is far longer than the test needs, so the block cannot end by itself and hide a
  // restart that dropped it.
  const auto stored = storeSession(60, {"example.com", "www.example.com"}, "boot-1");
  {
    DaemonProcess daemon(dir, daemonLog());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(eventually([&] { return hostsBlocked(); }));
    // SIGKILL cannot be caught, so the daemon gets no chance to tidy up. The call also reaps the
    // process, so the old daemon is gone before the next one starts.
    daemon.kill(SIGKILL);
  }
  EXPECT_TRUE(hostsBlocked());  // nothing takes the block down while the daemon is gone
  DaemonProcess again(dir, daemonLog());
  ASSERT_TRUE(again.start());
  // Polling would prove nothing here: the block is already in the hosts file and the condition
  // would hold before the new daemon had done anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let a tick run
  EXPECT_TRUE(hostsBlocked());
  const auto after = storedSession();
  ASSERT_TRUE(after);
  // With the boot id unchanged the end must be exactly the stored one, not merely close to it.
  EXPECT_EQ(after->endsAt, stored.endsAt);
  EXPECT_EQ(after->domains, stored.domains);
}

TEST_F(DaemonProcessTest, ARestartReanchorsTheLockdownAndAddsTheDowntime) {
  const auto stored = storeSession(60, {"example.com", "www.example.com"}, "boot-1");
  {
    DaemonProcess daemon(dir, daemonLog());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(eventually([&] { return hostsBlocked(); }));
    daemon.kill(SIGKILL);
  }
  const auto before = storedSession();
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the machine is "off"
  // Changed while no daemon runs, so the next one finds a session stored under another boot id and
  // takes it for a reboot.
  setBootId("boot-2");
  DaemonProcess again(dir, daemonLog());
  ASSERT_TRUE(again.start());
  // The hosts file stayed blocked throughout, so the log line is what shows that the new daemon
  // has dealt with the session.
  ASSERT_TRUE(eventually([&] {
    return again.logText().find(
               "Zorv helper: re-anchored lockdown after reboot to what is LEFT of the "
               "commitment; expiry cannot be shortened by wall-clock changes") != std::string::npos;
  })) << again.logText();
  const auto after = storedSession();
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->checkpoint);
  EXPECT_EQ(after->checkpoint->bootId, "boot-2");
  // What was left is carried over from the restart: the end moves by about the downtime.
  EXPECT_GE(after->endsAt - stored.endsAt, 1.0);
  // The pause alone was 1.2 seconds, which the lower limit of 1.0 allows for; the upper one leaves
  // room for a slow start.
  EXPECT_LT(after->endsAt - stored.endsAt, 30.0);
  EXPECT_TRUE(hostsBlocked());
}

TEST_F(DaemonProcessTest, BadOptionsAreRefused) {
  // A root that does not exist, an unknown option and an option without its value. They are
  // spawned by hand because DaemonProcess always passes a complete --root.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", (dir / "missing").string()},
        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--root"}}) {
    pid_t pid = 0;
    std::vector<std::string> words = {ZORV_DAEMON_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into `words`, which must not change or go away before the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                            testing::ChildEnvironment().get()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked first because an exit status means something only if the process was not ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

// "/" by any other name is still the machine: without root the daemon does not start.
TEST_F(DaemonProcessTest, TheMachineNamedAsARootStillNeedsRoot) {
  // Others need search permission on the directory, or an unprivileged user could not follow the
  // "machine" link inside it.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  std::filesystem::create_directory_symlink("/", dir / "machine");
  const BoundedCommand::Identity nobody{65534, 65534, {65534}};
  const testing::ReachableProgram daemon(ZORV_DAEMON_BINARY);
  const std::string why = daemon.unreachableBy(nobody.uid, nobody.gid);
  // Matters only when the tests run as root, since otherwise the daemon is started as the test's
  // own user.
  if (::geteuid() == 0 && !why.empty())
    GTEST_SKIP() << "nobody could not start the daemon: " << why;
  const std::string refusal =
      "ZorvLockdownHelper must run as root (or with --root DIR for an installation inside DIR)\n";
  for (const std::string& root :
       {std::string("/"), std::string("//"), std::string("/tmp/.."), (dir / "machine").string()}) {
    SCOPED_TRACE(root);
    const std::vector<std::string> args{"--root", root};
    // Root has to be given up for the refusal to show; a test that is already unprivileged runs
    // the program directly.
    const auto result = ::geteuid() == 0
                            ? BoundedCommand::runAs(nobody, daemon.string(), args, 10, true, 65536)
                            : BoundedCommand::run(daemon.string(), args, 10, true, 65536);
    EXPECT_EQ(result, (BoundedCommand::Result{1, refusal, false}));
  }
}

}  // namespace
}  // namespace zorv
