// The real daemon program driven by the real client program, each test in a root of its
// own: what a person at the machine does, judged by the files, processes and replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "DaemonProcess.hpp"
#include "DaemonTestRoot.hpp"
#include "HandMadePropertyLists.hpp"
#include "NobodysClients.hpp"
#include "zorv/blocking/BoundedCommand.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/blocking/Hosts.hpp"
#include "zorv/platform/XpcListener.hpp"
#include "zorv/platform/XpcWire.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::eventually;
using Texts = std::vector<std::string>;

constexpr uid_t nobodyUid = 65534;
constexpr const char* runningText = "A session is already running. It has to finish first.";
constexpr const char* rangeText =
    "Choose 2–12 blocks, a lock length of 1–90 minutes, and a break of 1–30 minutes.";

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A frame's length prefix for `length` bytes, whatever the cap.
std::string header(std::size_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return bytes;
}

double wallNow() { return SystemClocks().wall().secondsSince1970(); }

// How a child program ended.
struct Outcome {
  pid_t pid = -1;
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

class DaemonEndToEndTest : public testing::DaemonTestRoot {
 protected:
  void SetUp() override {
    DaemonTestRoot::SetUp();
    prepareForADaemonProcess();
  }

  void TearDown() override {
    for (const pid_t child : children_) {
      if (::waitpid(child, nullptr, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
    daemon.reset();
    DaemonTestRoot::TearDown();
  }

  // Starts the daemon over the root and waits until it answers.
  void startDaemon() {
    daemon = std::make_unique<DaemonProcess>(dir, dir / "io/daemon.log");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(eventually([&] { return zorvctl({"status"}).status == 0; })) << daemon->logText();
  }

  // Spawns `argv` with its output kept; the pid is known before it ends.
  pid_t spawn(const Texts& words, const fs::path& out, const fs::path& err) {
    Texts copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    testing::ChildEnvironment environment;
    const int failed =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  // Reaps `pid`, which then is no longer the test's to end.
  int waitFor(pid_t pid) {
    std::erase(children_, pid);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  Outcome run(const Texts& words) {
    const fs::path out = dir / "io/out", err = dir / "io/err";
    Outcome outcome;
    outcome.pid = spawn(words, out, err);
    if (outcome.pid < 0) return outcome;
    outcome.status = waitFor(outcome.pid);
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
  }

  // The client program at `program` (the built one unless told), aimed at the root.
  Outcome zorvctl(const Texts& args, const std::string& program = ZORV_ZORVCTL) {
    Texts words = {program, "--root", dir.string()};
    words.insert(words.end(), args.begin(), args.end());
    return run(words);
  }

  nlohmann::json status(const std::string& form = "") {
    const auto outcome = zorvctl(form.empty() ? Texts{"status"} : Texts{"status", form});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return nlohmann::json::parse(outcome.out);
  }

  // The names the hosts stanza blocks, each once.
  std::set<std::string> blockedNames() const {
    std::set<std::string> names;
    std::istringstream lines(hosts());
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
      if (line == Hosts::beginMarker) inside = true;
      if (line == Hosts::endMarker) inside = false;
      if (!inside || line.starts_with("#")) continue;
      std::istringstream words(line);
      std::string address, name;
      if (words >> address >> name) names.insert(name);
    }
    return names;
  }

  // The hosts file with the stanza cut out, line by line.
  std::string hostsWithoutStanza() const {
    std::string kept;
    std::istringstream lines(hosts());
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
      if (line == Hosts::beginMarker) inside = true;
      if (!inside) kept += line + "\n";
      if (line == Hosts::endMarker) inside = false;
    }
    return kept;
  }

  fs::path realPolicyPath() const {
    return dir / fs::path(HelperConstants::filterPolicyFile()).relative_path();
  }

  // No session is stored: the copies are gone and the journal, if any, is a tombstone.
  bool recordGone() const {
    if (fs::exists(statePath("lockdown.json")) || fs::exists(statePath("lockdown.json.mirror")))
      return false;
    if (!fs::exists(statePath("lockdown.json.commit"))) return true;
    return !parseJson(readFile(statePath("lockdown.json.commit"))).contains("state");
  }
  bool recordStored() const {
    return fs::exists(statePath("lockdown.json.commit")) && !recordGone();
  }

  std::string daemonLog() const { return daemon->logText(); }

  // Every entry of the root but its folders and the test's own output, by relative path.
  std::set<std::string> filesInTheRoot() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (!entry.is_directory() || entry.is_symlink()) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (!name.starts_with("io/")) files.insert(name);
      }
    return files;
  }

  static void writeInfoPlist(const fs::path& bundle, const std::string& identifier) {
    fs::create_directories(bundle / "Contents");
    PropertyList::Dictionary info;
    info["CFBundleIdentifier"] = identifier;
    writeFile(bundle / "Contents/Info.plist", PropertyList(info).binary());
  }

  // A copy of `program` at `destination`, executable by its owner only.
  static void copyProgram(const fs::path& program, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    fs::copy_file(program, destination);
    fs::permissions(destination, fs::perms::owner_all);
  }

  std::unique_ptr<DaemonProcess> daemon;
  std::vector<pid_t> children_;
};

TEST_F(DaemonEndToEndTest, ALockdownFromTheClientIsUpBeforeTheReplyAndLiftedOnTime) {
  startDaemon();
  const double before = wallNow();
  const auto started = zorvctl({"start", "3", "example.com", "news.example.org"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err, "");

  // Everything below is already in place when the reply arrives.
  const auto names = blockedNames();
  for (const char* site :
       {"example.com", "www.example.com", "news.example.org", "www.news.example.org"})
    EXPECT_TRUE(names.contains(site)) << site << "\n" << hosts();
  for (const auto resolver : DoH::hosts)
    EXPECT_TRUE(names.contains(std::string(resolver))) << resolver;
  EXPECT_EQ(hostsWithoutStanza(), originalHosts);
  EXPECT_EQ(readFile(statePath("hosts.backup")), originalHosts);
  EXPECT_EQ(modeOf(dir / "etc/hosts"), 0644u);
  for (const char* record : {"lockdown.json", "lockdown.json.commit", "lockdown.json.mirror"})
    EXPECT_EQ(modeOf(statePath(record)), 0600u) << record;
  ASSERT_TRUE(fs::exists(realPolicyPath()));
  EXPECT_TRUE(FilterPolicy::decode(readFile(realPolicyPath())).enforcing);
  EXPECT_EQ(modeOf(realPolicyPath()), 0644u);

  const auto live = status("--anchor");
  EXPECT_EQ(live["active"], true);
  const double endsAt = live["endsAt"];
  EXPECT_NEAR(endsAt - live["startedAt"].get<double>(), 3.0, 0.01);
  EXPECT_GE(live["startedAt"].get<double>(), before - 0.5);
  EXPECT_EQ(live["hasAnchor"], true);
  const auto domains = live["domains"].get<Texts>();
  EXPECT_EQ(std::set<std::string>(domains.begin(), domains.end()),
            (std::set<std::string>{"example.com", "www.example.com", "news.example.org",
                                   "www.news.example.org"}));

  // Never before the end, and within two seconds of it: the stanza gone, the rest of the
  // file byte for byte as it was.
  double liftedAt = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (hosts() != originalHosts) return false;
        liftedAt = wallNow();
        return true;
      },
      8s))
      << hosts() << daemonLog();
  EXPECT_GE(liftedAt, endsAt - 0.05);
  EXPECT_LE(liftedAt, endsAt + 2.0);
  EXPECT_TRUE(eventually([&] { return recordGone(); }, 2s));
  EXPECT_FALSE(FilterPolicy::decode(readFile(realPolicyPath())).enforcing);
  EXPECT_EQ(status()["active"], false);
}

TEST_F(DaemonEndToEndTest, UntrustedCopiesOfTheClientAreRefusedAndChangeNothing) {
  startDaemon();
  const fs::path client = fs::canonical(ZORV_ZORVCTL);
  struct Case {
    const char* what;
    fs::path program;
  };
  // A copy of the very same client, put where the daemon must not trust it.
  const std::vector<Case> cases = {
      {"outside any bundle", dir / "tools/zorvctl"},
      {"in a bundle of another identifier", dir / "Other.app/Contents/MacOS/zorvctl"},
      {"in a bundle anyone may write to", dir / "Open.app/Contents/MacOS/zorvctl"},
  };
  for (const auto& c : cases) copyProgram(client, c.program);
  writeInfoPlist(dir / "Other.app", "com.example.other");
  writeInfoPlist(dir / "Open.app", "app.zorv.lockdown");
  fs::permissions(dir / "Open.app", fs::perms::all);

  // Refusals of one user are written at most once a second, the rest counted: each copy,
  // refused again and again, is named within a few seconds.
  const auto named = [&](pid_t pid) {
    const std::string line =
        "Zorv helper: rejected untrusted XPC client pid=" + std::to_string(pid);
    const std::string log = daemonLog();
    return log.find(line + "\n") != std::string::npos || log.find(line + " (") != std::string::npos;
  };
  for (const auto& c : cases) {
    bool seen = false;
    for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
      const auto outcome = zorvctl({"start", "60", "example.com"}, c.program);
      EXPECT_EQ(outcome.status, 2) << c.what << ": " << outcome.err;
      EXPECT_EQ(outcome.out, "") << c.what;
      EXPECT_NE(
          outcome.err.find("the daemon admits only clients inside an installed application "
                           "bundle that the daemon's own user owns and nobody else can write"),
          std::string::npos)
          << c.what << ": " << outcome.err;
      seen = eventually([&] { return named(outcome.pid); }, 100ms);
    }
    EXPECT_TRUE(seen) << c.what << "\n" << daemonLog();
    EXPECT_FALSE(recordStored()) << c.what;
    EXPECT_EQ(hosts(), originalHosts) << c.what;
  }

  // The same copy in a bundle of the right identifier that only its owner may change is
  // admitted: the refusals came from where the copies lay, not from the copying.
  copyProgram(client, dir / "Trusted.app/Contents/MacOS/zorvctl");
  writeInfoPlist(dir / "Trusted.app", "app.zorv.lockdown");
  const auto admitted = zorvctl({"start", "60", "example.com"},
                                (dir / "Trusted.app/Contents/MacOS/zorvctl").string());
  EXPECT_EQ(admitted.status, 0) << admitted.err << daemonLog();
  EXPECT_EQ(daemonLog().find("pid=" + std::to_string(admitted.pid) + "\n"), std::string::npos);
  EXPECT_TRUE(recordStored());
}

TEST_F(DaemonEndToEndTest, ARunningLockdownOnlyWidens) {
  startDaemon();
  ASSERT_EQ(zorvctl({"start", "60", "first.example"}).status, 0);
  const double firstEnd = status()["endsAt"];

  // A shorter second start joins the sites and keeps the end.
  const auto shorter = zorvctl({"start", "5", "second.example"});
  EXPECT_EQ(shorter.status, 0) << shorter.err;
  auto now = status();
  EXPECT_EQ(now["endsAt"].get<double>(), firstEnd);
  EXPECT_EQ(now["domains"].get<Texts>(),
            (Texts{"first.example", "second.example", "www.first.example", "www.second.example"}));
  EXPECT_TRUE(blockedNames().contains("www.second.example"));

  // A longer one moves the end later.
  ASSERT_EQ(zorvctl({"start", "90", "first.example"}).status, 0);
  const double longerEnd = status()["endsAt"];
  EXPECT_GE(longerEnd, firstEnd + 25);

  const auto added = zorvctl({"add", "third.example"});
  EXPECT_EQ(added.status, 0) << added.err;
  now = status();
  EXPECT_EQ(now["endsAt"].get<double>(), longerEnd);
  EXPECT_EQ(now["domains"].size(), 6u);
  EXPECT_TRUE(blockedNames().contains("third.example"));
  EXPECT_TRUE(blockedNames().contains("www.third.example"));

  // What a running lockdown refuses, with the text the person sees; nothing changes.
  struct Refusal {
    Texts args;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {{"pomodoro", "4", "other.example"}, runningText},
      {{"pomodoro", "--focus", "50", "--break", "10", "4", "other.example"}, runningText},
      {{"add", "not a site"}, "No valid sites."},
      {{"start", "600", "not a site"}, "No valid domains."},
  };
  const std::string hostsBefore = hosts();
  const auto baseline = status("--anchor");
  for (const auto& refusal : refusals) {
    const auto outcome = zorvctl(refusal.args);
    EXPECT_EQ(outcome.status, 1) << refusal.args[0];
    EXPECT_EQ(outcome.err, refusal.text + "\n");
    EXPECT_EQ(status("--anchor"), baseline) << refusal.args[0];
  }
  const auto after = status("--timing");
  EXPECT_EQ(after["endsAt"].get<double>(), longerEnd);
  EXPECT_EQ(after["domains"], now["domains"]);
  EXPECT_EQ(after["pomodoroCycles"], 0);
  EXPECT_EQ(hosts(), hostsBefore);
}

TEST_F(DaemonEndToEndTest, PomodoroTimingsOutsideTheRangesAreRefused) {
  startDaemon();
  const std::vector<Texts> outOfRange = {
      {"--focus", "25", "--break", "5", "1"}, {"--focus", "25", "--break", "5", "13"},
      {"--focus", "0", "--break", "5", "4"},  {"--focus", "91", "--break", "5", "4"},
      {"--focus", "25", "--break", "0", "4"}, {"--focus", "25", "--break", "31", "4"},
  };
  for (const auto& timing : outOfRange) {
    Texts args = {"pomodoro"};
    args.insert(args.end(), timing.begin(), timing.end());
    args.push_back("focus.example");
    const auto outcome = zorvctl(args);
    EXPECT_EQ(outcome.status, 1) << args[2] << " " << args[4] << " " << args[5];
    EXPECT_EQ(outcome.err, std::string(rangeText) + "\n");
    EXPECT_FALSE(recordStored());
    EXPECT_EQ(hosts(), originalHosts);
  }

  // The edges of the ranges are accepted; a timing other than 25/5 shows only in the
  // reply that can carry it.
  const auto accepted =
      zorvctl({"pomodoro", "--focus", "90", "--break", "1", "2", "focus.example"});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  const auto timing = status("--timing");
  EXPECT_EQ(timing["active"], true);
  EXPECT_EQ(timing["pomodoroCycles"], 2);
  EXPECT_EQ(timing["focusMinutes"], 90);
  EXPECT_EQ(timing["breakMinutes"], 1);
  EXPECT_EQ(timing["enforcing"], true);
  EXPECT_EQ(status("--plan")["pomodoroCycles"], 0);
  EXPECT_TRUE(blockedNames().contains("www.focus.example"));
  EXPECT_NE(daemonLog().find("Zorv helper: Pomodoro started — 2 × 90 with 1-minute breaks; the "
                             "daemon owns every boundary"),
            std::string::npos)
      << daemonLog();
}

TEST_F(DaemonEndToEndTest, UninstallIsRefusedDuringALockdownAndCompletesAfterIt) {
  const Texts installed = {"Library/PrivilegedHelperTools/app.zorv.lockdownd",
                           "Library/LaunchDaemons/app.zorv.lockdownd.plist"};
  const auto filesBefore = filesInTheRoot();
  for (const auto& path : installed) {
    fs::create_directories((dir / path).parent_path());
    writeFile(dir / path, "installed\n");
  }
  startDaemon();
  ASSERT_EQ(zorvctl({"start", "2", "example.com"}).status, 0);

  const auto refused = zorvctl({"uninstall"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      nlohmann::json::parse(refused.out),
      (nlohmann::json{{"blocked", true},
                      {"enforcementStillActive", false},
                      {"message", "zorv can't be uninstalled while a lockdown is running."}}));
  for (const auto& path : installed) EXPECT_TRUE(fs::exists(dir / path)) << path;
  EXPECT_TRUE(fs::exists(statePath("")));
  EXPECT_TRUE(blockedNames().contains("example.com"));
  EXPECT_EQ(status()["active"], true);

  ASSERT_TRUE(eventually([&] { return hosts() == originalHosts; }, 6s)) << daemonLog();
  const auto removed = zorvctl({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.out << daemonLog();
  EXPECT_EQ(nlohmann::json::parse(removed.out),
            (nlohmann::json{
                {"blocked", false}, {"enforcementStillActive", false}, {"message", nullptr}}));
  for (const auto& path : installed) EXPECT_FALSE(fs::exists(dir / path)) << path;
  EXPECT_FALSE(fs::exists(statePath("")));
  EXPECT_EQ(hosts(), originalHosts);
  // The daemon's own container, with the policy it published, goes with the daemon.
  EXPECT_FALSE(fs::exists(realPolicyPath().parent_path()));

  // The last step unloads the daemon shortly after the reply.
  EXPECT_EQ(daemon->waitForExit(5s), std::optional<int>(0)) << daemonLog();
  EXPECT_EQ(zorvctl({"status"}).status, 2);
  EXPECT_FALSE(fs::exists(dir / fs::path(platform::helperSocketPath).relative_path()));
  // Of all the daemon wrote, only folders are left; the hosts file is as it was.
  EXPECT_EQ(filesInTheRoot(), filesBefore);
}

// Removing the installation is root's decision: any other user who reaches the socket is
// refused and nothing goes; the daemon's own user, root's stand-in under a throwaway root,
// still removes it.
TEST_F(DaemonEndToEndTest, AnUninstallFromAnotherUserIsRefusedAndRemovesNothing) {
  if (::geteuid() == nobodyUid) GTEST_SKIP() << "the daemon's user must not be nobody";
  if (::geteuid() != 0) GTEST_SKIP() << "running the client as nobody needs root";
  const BoundedCommand::Identity nobody{nobodyUid, nobodyUid, {nobodyUid}};
  const auto asNobody = [&](const Texts& args) {
    Texts words = {"--root", dir.string()};
    words.insert(words.end(), args.begin(), args.end());
    return BoundedCommand::runAs(nobody, ZORV_ZORVCTL, words, 10, false, 65536);
  };
  if (BoundedCommand::runAs(nobody, ZORV_ZORVCTL, {"--help"}, 10, false, 65536).status != 0)
    GTEST_SKIP() << "nobody cannot reach " << ZORV_ZORVCTL;
  const Texts installed = {"Library/PrivilegedHelperTools/app.zorv.lockdownd",
                           "Library/LaunchDaemons/app.zorv.lockdownd.plist"};
  for (const auto& path : installed) {
    fs::create_directories((dir / path).parent_path());
    writeFile(dir / path, "installed\n");
  }
  // The socket's folders are open to every user; the root's own folder is the test's.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  startDaemon();
  ASSERT_EQ(asNobody({"status"}).status, 0) << "nobody's client is not admitted";

  const auto refused = asNobody({"uninstall"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(nlohmann::json::parse(refused.output),
            (nlohmann::json{{"blocked", true},
                            {"enforcementStillActive", false},
                            {"message", "Only root can uninstall zorv."}}));
  for (const auto& path : installed) EXPECT_TRUE(fs::exists(dir / path)) << path;
  EXPECT_EQ(daemon->waitForExit(1s), std::nullopt) << "the daemon ended";
  EXPECT_EQ(zorvctl({"status"}).status, 0);

  const auto removed = zorvctl({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.out << daemonLog();
  for (const auto& path : installed) EXPECT_FALSE(fs::exists(dir / path)) << path;
  EXPECT_EQ(daemon->waitForExit(5s), std::optional<int>(0)) << daemonLog();
}

TEST_F(DaemonEndToEndTest, ABlockedApplicationIsKilledSoonAfterTheStart) {
  const fs::path slack = dir / "Apps/Slack.app/Contents/MacOS/slack";
  copyProgram("/bin/sleep", slack);
  writeInfoPlist(dir / "Apps/Slack.app", "com.tinyspeck.slackmacgap");
  const fs::path bare = dir / "bin/sleep";
  copyProgram("/bin/sleep", bare);
  startDaemon();
  const pid_t app = spawn({slack.string(), "60"}, "/dev/null", "/dev/null");
  const pid_t tool = spawn({bare.string(), "60"}, "/dev/null", "/dev/null");
  ASSERT_GT(app, 0);
  ASSERT_GT(tool, 0);

  // Timed from before the call: the daemon may see the application while the reply is
  // still on its way, and the grace runs from that sight.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(zorvctl({"start", "60", "slack.com"}).status, 0);
  int appStatus = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app, &appStatus, WNOHANG) == app; }, 6s));
  std::erase(children_, app);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  // Seen on the first tick (at most a second after the start), killed two ticks later once
  // it has been seen for the 2-second grace: about three seconds after the start. The
  // upper bound leaves a loaded two-core machine under the sanitizers a tick to spare.
  EXPECT_GE(tookMs, 1900);
  EXPECT_LE(tookMs, 4500);
  EXPECT_TRUE(WIFSIGNALED(appStatus) && WTERMSIG(appStatus) == SIGKILL);
  // A tool outside any bundle is left alone through more ticks.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(::waitpid(tool, nullptr, WNOHANG), 0);
}

TEST_F(DaemonEndToEndTest, BadFramesAreClosedWithoutAReplyAndTheDaemonServesOn) {
  using platform::frame;
  startDaemon();
  const std::string socket = (dir / "var/run/app.zorv.lockdownd.sock").string();
  const auto writeCase = [&](const std::string& name, const std::string& bytes) {
    const fs::path path = dir / "io" / name;
    writeFile(path, bytes);
    return path.string();
  };

  // Half a request, left hanging: it must neither hold the others up nor stay open past
  // its deadline.
  const std::string request = frame(R"({"selector":"statusWithReply:","arguments":[]})");
  const pid_t staller =
      spawn({ZORV_FRAME_CLIENT, socket, "stall", writeCase("stall", request.substr(0, 9))},
            dir / "io/stall.out", dir / "io/stall.err");
  ASSERT_GT(staller, 0);

  const std::string oversized = "{\"selector\":\"addDomains:reply:\",\"arguments\":[[\"" +
                                std::string(platform::maxFrameBytes, 'a') + ".com\"]]}";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a truncated header", std::string("\x05\x00", 2)},
      {"a truncated body", request.substr(0, request.size() - 3)},
      {"an oversized frame", header(oversized.size()) + oversized},
      {"a length above the cap", header(platform::maxFrameBytes + 1) + std::string(64, 'x')},
      {"malformed JSON", frame(R"({"selector":"statusWithReply:",)")},
      {"not an object", frame(R"(["statusWithReply:",[]])")},
      {"an unknown selector", frame(R"({"selector":"terminateWithReply:","arguments":[]})")},
      {"a real for the seconds",
       frame(R"({"selector":"startLockdownWithDomains:durationSeconds:reply:",)"
             R"("arguments":[["example.com"],60.5]})")},
      {"a text for the sites",
       frame(R"({"selector":"startLockdownWithDomains:durationSeconds:reply:",)"
             R"("arguments":["example.com",60]})")},
      {"arguments swapped",
       frame(R"({"selector":"startLockdownWithDomains:durationSeconds:reply:",)"
             R"("arguments":[60,["example.com"]]})")},
      {"a number among the sites",
       frame(R"({"selector":"addDomains:reply:","arguments":[["example.com",7]]})")},
      {"an argument missing", frame(R"({"selector":"uninstallWithReply:","arguments":[1]})")},
  };
  for (const auto& [what, bytes] : cases) {
    const auto outcome = run({ZORV_FRAME_CLIENT, socket, "send", writeCase("case", bytes)});
    EXPECT_EQ(outcome.status, 0) << what << ": " << outcome.out;
    EXPECT_EQ(outcome.out, "") << what;
    EXPECT_EQ(zorvctl({"status"}).status, 0) << what << ": the daemon stopped serving";
  }
  EXPECT_FALSE(recordStored());
  EXPECT_EQ(hosts(), originalHosts);

  // A short request is given a short time: about a second, well within the 5-second limit.
  EXPECT_EQ(waitFor(staller), 0) << readFile(dir / "io/stall.out");
  const auto stalledMs = std::stol(readFile(dir / "io/stall.out"));
  EXPECT_GE(stalledMs, 900);
  EXPECT_LE(stalledMs, 4500);

  // A well-formed frame from the same client is answered: the refusals were the frames'.
  const auto good = run({ZORV_FRAME_CLIENT, socket, "parallel", "1"});
  EXPECT_EQ(good.status, 0) << good.out;
}

// The resident size of a running process, in kB (VmRSS of /proc/PID/status); 0 unread.
std::size_t residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// An addDomains body of nothing but empty names, spaces making it exactly `bytes` long: the
// client's own form, or the same call in a spelling only the parser reads.
std::string emptyNamesBody(std::size_t bytes, bool clientsForm) {
  const std::string selector = R"("selector":"addDomains:reply:")";
  const std::string head =
      clientsForm ? R"({"arguments":[[)" : "{" + selector + R"(,"arguments":[[)";
  const std::string tail = clientsForm ? "]]," + selector + "}" : "]]}";
  std::string body = head + "\"\"";
  body.reserve(bytes);
  while (body.size() + 3 + tail.size() <= bytes) body += ",\"\"";
  body.append(bytes - body.size() - tail.size(), ' ');
  return body + tail;
}

// One frame of millions of empty names costs hundreds of bytes of heap for every three bytes
// it has; it is refused as it is counted, holds the daemon's queue for a moment, and leaves
// the daemon's resident size where it was.
TEST_F(DaemonEndToEndTest, AFrameOfMillionsOfEmptyNamesIsRefusedAtOnceAndLeavesNoMemoryBehind) {
  startDaemon();
  const std::string socket = (dir / "var/run/app.zorv.lockdownd.sock").string();
  ASSERT_EQ(zorvctl({"start", "600", "example.com"}).status, 0);
  const std::size_t rest = residentKilobytes(daemon->pid());
  ASSERT_GT(rest, 0u);
  for (const bool clientsForm : {true, false}) {
    SCOPED_TRACE(clientsForm ? "the client's form" : "the parser's spelling");
    const fs::path file = dir / "io/empty-names";
    writeFile(file, platform::frame(emptyNamesBody(platform::maxFrameBytes, clientsForm)));
    // Kept open on the client's side, so that only the daemon's close ends it: the time
    // until then covers the daemon's reading, refusing and closing.
    const auto refused = run({ZORV_FRAME_CLIENT, socket, "stall", file.string()});
    EXPECT_EQ(refused.status, 0) << "a reply came, of " << refused.out.size() << " bytes";
    // What came back, if anything, then the milliseconds until the close.
    const auto digits = refused.out.find_last_not_of("0123456789\n");
    const std::string closedAfter =
        refused.out.substr(digits == std::string::npos ? 0 : digits + 1);
    ASSERT_FALSE(closedAfter.empty()) << "the connection was not closed";
    // A few tens of milliseconds here; the allowance is for a loaded machine. Before, the
    // daemon spent seconds on the names.
    EXPECT_LT(std::stol(closedAfter), 1500) << "ms until the daemon closed the connection";

    // The queue is free again at once.
    const auto asked = std::chrono::steady_clock::now();
    const auto answered = run({ZORV_FRAME_CLIENT, socket, "parallel", "1"});
    const auto statusMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - asked)
                              .count();
    EXPECT_EQ(answered.status, 0) << answered.out;
    EXPECT_LT(statusMs, 1000);

#ifndef ZORV_SANITIZED
    // The sanitizers' allocator holds what is freed in quarantine; glibc's gives it back.
    EXPECT_TRUE(eventually([&] { return residentKilobytes(daemon->pid()) <= 2 * rest; }, 5s))
        << residentKilobytes(daemon->pid()) << " kB resident, " << rest << " kB at rest";
#endif
  }
  const auto json = status();
  EXPECT_EQ(json["domains"], (nlohmann::json{"example.com", "www.example.com"}));
}

// One user's clients, each connected before any sends its request: as many as one user's
// share of the places are all answered; past it, its oldest waiting ones give way to its
// newer ones, and the daemon serves on.
TEST_F(DaemonEndToEndTest, AsManyClientsAtOnceAsOneUsersShareAllGetTheirReplies) {
  startDaemon();
  ASSERT_EQ(zorvctl({"start", "60", "example.com"}).status, 0);
  const std::string socket = (dir / "var/run/app.zorv.lockdownd.sock").string();
  const platform::XpcListenerOptions defaults;
  const std::string share = std::to_string(defaults.maxConnections / 4);
  const auto outcome = run({ZORV_FRAME_CLIENT, socket, "parallel", share});
  EXPECT_EQ(outcome.status, 0) << daemonLog();
  EXPECT_EQ(outcome.out, share + "\n");
  const auto more = run({ZORV_FRAME_CLIENT, socket, "parallel", "200"});
  ASSERT_FALSE(more.out.empty());
  EXPECT_GE(std::stoul(more.out), defaults.maxConnections / 4);
  EXPECT_EQ(zorvctl({"status"}).status, 0);
}

// ---------------------------------------------------------------- one user against the rest

// The daemon as nobody sees it: a root every user may enter, and nobody's copies of the
// raw-frame client, one the daemon trusts and one it refuses.
class DaemonAgainstNobodyTest : public DaemonEndToEndTest {
 protected:
  void SetUp() override {
    DaemonEndToEndTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "acting as nobody needs root";
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    clients = std::make_unique<testing::NobodysFrameClients>(ZORV_FRAME_CLIENT);
  }

  pid_t spawnAsNobody(const Texts& words, const fs::path& out, rlim_t descriptors = 1024) {
    const pid_t pid = testing::spawnAsNobody(words, out, descriptors);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  int runAsNobody(const Texts& words, const fs::path& out) {
    const pid_t pid = spawnAsNobody(words, out);
    return pid < 0 ? -1 : waitFor(pid);
  }

  std::string socket() const { return (dir / "var/run/app.zorv.lockdownd.sock").string(); }

  std::unique_ptr<testing::NobodysFrameClients> clients;
};

// The milliseconds a call took, and whether it was answered with a live session.
struct TimedCall {
  double ms = 0;
  bool answered = false;
};

double percentile(std::vector<TimedCall> calls, double fraction) {
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(calls.size() - 1));
  return calls[at].ms;
}

// Nobody holds three thousand slow connections, each announcing a 1,000-byte request and
// sending one byte of it, renewed as the daemon closes them. Root's calls, and the agent's
// status call on its 5-second deadline (whose answers renew its 10-second lease), are
// answered all the same, and each says the lockdown is on.
TEST_F(DaemonAgainstNobodyTest, ThousandsOfSlowConnectionsOfOneUserHoldNoOneElsesCalls) {
  startDaemon();
  ASSERT_EQ(zorvctl({"start", "600", "example.com"}).status, 0);
  const auto statusCall = [&](const std::string& form) {
    const auto began = std::chrono::steady_clock::now();
    const auto outcome = zorvctl(form.empty() ? Texts{"status"} : Texts{"status", form});
    TimedCall call;
    call.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    call.answered = outcome.status == 0 && outcome.out.find("\"active\":true") != std::string::npos;
    return call;
  };
  std::vector<TimedCall> quiet;
  for (int i = 0; i < 20; ++i) quiet.push_back(statusCall(""));

  const fs::path report = dir / "io/attack.out";
  const pid_t attacker =
      spawnAsNobody({clients->trusted.string(), socket(), "hold", "3000"}, report, 3000 + 64);
  ASSERT_GT(attacker, 0);
  ASSERT_TRUE(eventually([&] { return readFile(report).starts_with("holding 3000\n"); }, 30s))
      << readFile(report);

  // A hundred calls as root; every tenth is the agent's richest status call.
  std::vector<TimedCall> root, agent;
  for (int i = 0; i < 100; ++i) {
    auto& calls = i % 10 == 9 ? agent : root;
    calls.push_back(statusCall(i % 10 == 9 ? "--timing" : ""));
    ASSERT_TRUE(calls.back().answered) << "call " << i << " after " << calls.back().ms << " ms";
    // The agent gives up after 5 seconds; past that, its lease would soon lapse.
    ASSERT_LT(calls.back().ms, 5000) << "call " << i;
  }
  const std::string attack = readFile(report);
  ASSERT_EQ(::waitpid(attacker, nullptr, WNOHANG), 0) << "the attacker stopped: " << attack;
  ::kill(attacker, SIGKILL);
  waitFor(attacker);

  std::vector<TimedCall> all = root;
  all.insert(all.end(), agent.begin(), agent.end());
  // How many connections nobody had to open again shows that the attack went on all along.
  const auto last = attack.rfind("opened ");
  std::cout << "[ figures  ] status calls p50 " << percentile(quiet, 0.5) << " ms, p99 "
            << percentile(quiet, 0.99) << " ms alone; p50 " << percentile(all, 0.5) << " ms, p99 "
            << percentile(all, 0.99) << " ms, slowest " << percentile(all, 1.0)
            << " ms beside 3,000 slow connections of nobody's ("
            << (last == std::string::npos
                    ? std::string("?")
                    : attack.substr(last + 7, attack.find('\n', last) - last - 7))
            << " connections opened in all)\n";
}

// Connecting and closing in a loop, with a program the daemon refuses, writes a handful of
// lines however long it goes on, and the lines count every refusal.
TEST_F(DaemonAgainstNobodyTest, RefusedConnectsInALoopWriteAHandfulOfLinesThatCountThemAll) {
  startDaemon();
  const fs::path out = dir / "io/knock.out";
  ASSERT_EQ(runAsNobody({clients->untrusted.string(), socket(), "knock", "3000"}, out), 0)
      << readFile(out);
  std::size_t knocks = 3000;
  const std::string refusal = "Zorv helper: rejected untrusted XPC client pid=";
  std::size_t lines = 0, counted = 0;
  const auto tally = [&] {
    lines = counted = 0;
    std::istringstream log(daemonLog());
    for (std::string line; std::getline(log, line);) {
      if (!line.starts_with(refusal)) continue;
      ++lines;
      const auto open = line.find(" (");
      if (open != std::string::npos) counted += std::stoul(line.substr(open + 2));
    }
    return lines + counted == knocks;
  };
  // The refusals left out are counted by the next line written, once its wait is over; the
  // knock that comes then accounts for all before it.
  ASSERT_TRUE(eventually(
      [&] {
        if (runAsNobody({clients->untrusted.string(), socket(), "knock", "1"}, out) != 0)
          return false;
        ++knocks;
        return tally();
      },
      30s))
      << lines << " lines counting " << counted << " of " << knocks << "\n"
      << daemonLog().substr(0, 4000);
  EXPECT_LE(lines, 6u);
  EXPECT_GT(counted, 0u);
  EXPECT_NE(daemonLog().find(" more like it from uid 65534 since the last such line)"),
            std::string::npos);
  EXPECT_EQ(zorvctl({"status"}).status, 0);
}

// ---------------------------------------------------------------- the hosts file as kept

constexpr uid_t nobodyUser = 65534;
constexpr gid_t admGroup = 4;
using testing::Ownership;
using testing::ownershipOf;
using testing::setOwnership;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

const Ownership systemHosts{nobodyUser, admGroup, 0640};

TEST_F(DaemonEndToEndTest, ALinkedHostsFileIsBlockedThroughTheLinkAndKeepsItsOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "a hosts file of nobody:adm needs root to make";
  const fs::path real = dir / "etc/network/hosts";
  fs::create_directories(real.parent_path());
  fs::rename(dir / "etc/hosts", real);
  fs::create_symlink("network/hosts", dir / "etc/hosts");
  setOwnership(real, systemHosts);
  startDaemon();

  const auto started = zorvctl({"start", "2", "example.com"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(fs::is_symlink(dir / "etc/hosts"));
  EXPECT_EQ(fs::read_symlink(dir / "etc/hosts"), "network/hosts");
  EXPECT_TRUE(blockedNames().contains("www.example.com")) << hosts();
  EXPECT_EQ(ownershipOf(real), systemHosts);
  EXPECT_EQ(readFile(statePath("hosts.backup")), originalHosts);
  EXPECT_EQ(ownershipOf(statePath("hosts.backup")), systemHosts);

  ASSERT_TRUE(eventually([&] { return readFile(real) == originalHosts; }, 6s)) << daemonLog();
  EXPECT_TRUE(eventually([&] { return recordGone(); }, 2s));
  EXPECT_TRUE(fs::is_symlink(dir / "etc/hosts"));
  EXPECT_EQ(ownershipOf(real), systemHosts);
}

// The daemon and its clients in a mount namespace of their own, in which a file of the
// test is bind-mounted over the root's /etc/hosts, as a container has it. The machine's
// mounts, and its own /etc/hosts, are never touched.
class DaemonInMountNamespaceTest : public DaemonEndToEndTest {
 protected:
  void SetUp() override {
    DaemonEndToEndTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and a bind mount need root";
    mounted = dir / "mounted-hosts";
    writeFile(mounted, originalHosts);
    setOwnership(mounted, systemHosts);
  }

  // Forks `words` with its output to `log`; `enter` runs in the child first and says
  // whether it may go on (only system calls: the child of a fork).
  pid_t forkProgram(const Texts& words, const fs::path& log, const std::function<bool()>& enter) {
    Texts copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
      if (pid > 0) children_.push_back(pid);
      return pid;
    }
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || !enter()) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  void startDaemonInNamespace() {
    const fs::path target = dir / "etc/hosts";
    daemonPid =
        forkProgram({ZORV_DAEMON_BINARY, "--root", dir.string()}, dir / "io/daemon.log", [&] {
          return ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 testing::bindMount(mounted, target);
        });
    ASSERT_GT(daemonPid, 0);
    ASSERT_TRUE(eventually([&] { return inside({"status"}).status == 0; })) << namespaceLog();
  }

  // zorvctl in the daemon's mount namespace.
  Outcome inside(const Texts& args) {
    const std::string ns = "/proc/" + std::to_string(daemonPid) + "/ns/mnt";
    Texts words = {ZORV_ZORVCTL, "--root", dir.string()};
    words.insert(words.end(), args.begin(), args.end());
    const fs::path out = dir / "io/inside";
    fs::remove(out);
    Outcome outcome;
    outcome.pid = forkProgram(words, out, [&] {
      const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 && ::setns(fd, CLONE_NEWNS) == 0;
    });
    if (outcome.pid < 0) return outcome;
    outcome.status = waitFor(outcome.pid);
    outcome.err = outcome.out = readFile(out);
    return outcome;
  }

  std::string namespaceLog() const { return readFile(dir / "io/daemon.log"); }

  fs::path mounted;
  pid_t daemonPid = -1;
};

TEST_F(DaemonInMountNamespaceTest, ABindMountedHostsFileIsBlockedAtOnceAndRestoredByteForByte) {
  startDaemonInNamespace();
  const auto before = std::chrono::steady_clock::now();
  const auto started = inside({"start", "3", "example.com"});
  ASSERT_EQ(started.status, 0) << started.out << namespaceLog();
  EXPECT_EQ(started.out, "");
  ASSERT_TRUE(eventually(
      [&] { return readFile(mounted).find("0.0.0.0 www.example.com\n") != std::string::npos; },
      2s));
  // The start call itself puts the block up; the bound only allows for a slow machine.
  EXPECT_LE(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(ownershipOf(mounted), systemHosts);
  EXPECT_EQ(readFile(statePath("hosts.backup")), originalHosts);
  // The file under the mount, which only the machine's namespace sees, was never written.
  EXPECT_EQ(hosts(), originalHosts);

  ASSERT_TRUE(eventually([&] { return readFile(mounted) == originalHosts; }, 8s)) << namespaceLog();
  EXPECT_TRUE(eventually([&] { return recordGone(); }, 2s)) << namespaceLog();
  EXPECT_EQ(ownershipOf(mounted), systemHosts);
  EXPECT_EQ(inside({"status"}).status, 0);
  const std::string log = namespaceLog();
  EXPECT_EQ(occurrences(log, " is a mount point, so it is rewritten in place instead of replaced"),
            1u)
      << log;
  EXPECT_EQ(log.find("could not"), std::string::npos) << log;
  EXPECT_EQ(log.find("cleanup failed"), std::string::npos) << log;
}

// ---------------------------------------------------------------- temporaries left behind

TEST_F(DaemonEndToEndTest, NoTemporaryIsLeftAfterARestartThatFollowsKillsMidWrite) {
  const std::vector<fs::path> folders = {statePath(""), dir / "etc",
                                         realPolicyPath().parent_path()};
  for (const auto& folder : folders) fs::create_directories(folder);
  ::chmod(statePath("").c_str(), 0700);
  // Kill the daemon again and again while clients make it write.
  unsigned seed = 13;
  for (int round = 0; round < 25; ++round) {
    daemon = std::make_unique<DaemonProcess>(dir, dir / "io/daemon.log");
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(eventually([&] { return zorvctl({"status"}).status == 0; })) << daemon->logText();
    std::vector<pid_t> clients;
    for (int i = 0; i < 3; ++i)
      clients.push_back(spawn({ZORV_ZORVCTL, "--root", dir.string(), "start", "600",
                               "site" + std::to_string(round * 3 + i) + ".example"},
                              "/dev/null", "/dev/null"));
    std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % 20000));
    daemon->kill(SIGKILL);
    for (const pid_t client : clients) waitFor(client);
  }
  std::size_t left = 0;
  const double longAgo = wallNow() - 120;
  for (const auto& folder : folders) {
    if (!fs::exists(folder)) continue;
    // Kills land mid-write only by chance: one more of the kind they leave, in each folder.
    writeFile(folder / AtomicRecordFile::temporaryName(), hosts());
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.path().filename().string().starts_with(".zorv-")) continue;
      ++left;
      // As if the daemon had been down for two minutes.
      testing::setModified(entry.path(), longAgo);
    }
  }
  // Two that are not the daemon's to remove, as old as the rest.
  const fs::path theirs = statePath(".zorv-2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const fs::path linked = dir / "etc/.zorv-3A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  writeFile(linked, "0.0.0.0 example.com\n");
  fs::create_hard_link(linked, dir / "etc/hosts.saved");
  std::vector<fs::path> kept = {linked};
  if (::geteuid() == 0) {
    writeFile(theirs, "nobody's\n");
    setOwnership(theirs, {nobodyUser, nobodyUser, 0600});
    kept.push_back(theirs);
  }
  for (const auto& file : kept) testing::setModified(file, longAgo);

  const bool stored = recordStored();
  startDaemon();
  std::vector<std::string> remaining;
  for (const auto& folder : folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path();
      if (name.filename().string().starts_with(".zorv-") &&
          std::find(kept.begin(), kept.end(), name) == kept.end())
        remaining.push_back(name.string());
    }
  }
  EXPECT_TRUE(remaining.empty()) << remaining.front() << " of " << left << " left by the kills";
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  // A lockdown that a client got in before a kill is still on.
  EXPECT_EQ(status()["active"], stored);
  std::cout << "[ figures  ] " << left - 3 << " temporaries left by 25 kills mid-write\n";
}

#ifdef ZORV_SANITIZED
// Under the sanitizers the reaper's read of the megabyte below takes most of a tick, and a
// status call that comes in meanwhile waits for the tick on the queue; a daemon that had
// stopped would not answer at all.
constexpr auto fastAnswer = std::chrono::seconds(3);
#else
constexpr auto fastAnswer = std::chrono::seconds(1);
#endif

// A megabyte of nested lists as a bundle's Info.plist, naming a blocked application, once
// ran the daemon's stack out on the reaper's first look and again after every restart.
TEST_F(DaemonEndToEndTest, ADeepInfoPlistNeitherStopsTheDaemonNorPassesForAnApplication) {
  const fs::path evil = dir / "home/ann/Evil.app/Contents/MacOS/evil";
  copyProgram("/bin/sleep", evil);
  writeFile(dir / "home/ann/Evil.app/Contents/Info.plist",
            testing::deepBinaryPropertyList(1 << 20, "com.tinyspeck.slackmacgap"));
  // Beside it a real one, whose death shows the reaper went on past the deep one.
  const fs::path slack = dir / "Apps/Slack.app/Contents/MacOS/slack";
  copyProgram("/bin/sleep", slack);
  writeInfoPlist(dir / "Apps/Slack.app", "com.tinyspeck.slackmacgap");
  startDaemon();
  ASSERT_EQ(zorvctl({"start", "60", "slack.com"}).status, 0);
  const pid_t planted = spawn({evil.string(), "60"}, "/dev/null", "/dev/null");
  const pid_t app = spawn({slack.string(), "60"}, "/dev/null", "/dev/null");
  ASSERT_GT(planted, 0);
  ASSERT_GT(app, 0);

  // Through the first look and the grace after it, the daemon answers every time and fast.
  std::chrono::steady_clock::duration slowest{};
  int appStatus = 0;
  bool appKilled = false;
  for (const auto until = std::chrono::steady_clock::now() + 4500ms;
       std::chrono::steady_clock::now() < until;) {
    const auto asked = std::chrono::steady_clock::now();
    const auto outcome = zorvctl({"status"});
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ASSERT_EQ(outcome.status, 0) << outcome.err << daemonLog();
    appKilled = appKilled || ::waitpid(app, &appStatus, WNOHANG) == app;
  }
  if (appKilled) std::erase(children_, app);
  EXPECT_LT(slowest, fastAnswer);
  EXPECT_TRUE(appKilled) << daemonLog();
  EXPECT_EQ(::waitpid(planted, nullptr, WNOHANG), 0) << "judged as an application";
  EXPECT_FALSE(daemon->waitForExit(20ms)) << daemonLog();
}

TEST_F(DaemonEndToEndTest, AClientWithADeepInfoPlistIsRefusedAndTheDaemonServesOn) {
  startDaemon();
  const fs::path program = dir / "Deep.app/Contents/MacOS/zorvctl";
  copyProgram(fs::canonical(ZORV_ZORVCTL), program);
  writeFile(dir / "Deep.app/Contents/Info.plist",
            testing::deepBinaryPropertyList(1 << 20, "app.zorv.lockdown"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto outcome = zorvctl({"start", "60", "example.com"}, program.string());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(zorvctl({"status"}).status, 0) << daemonLog();
  }
  EXPECT_FALSE(recordStored());
  EXPECT_EQ(hosts(), originalHosts);
}

#ifdef ZORV_SANITIZED
// Under the sanitizers the ten megabytes of a session of longest names take minutes to go
// through; that run keeps the count at the bound with shorter names, and the normal run
// shows that the longest fit their frames.
constexpr std::size_t siteNameLength = 64;
#else
constexpr std::size_t siteNameLength = SessionBound::maxNameLength;
#endif

// `count` distinct sites from `first` on, each of the longest length a site name may have.
Texts longestSites(std::size_t count, std::size_t first = 0) {
  Texts names;
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string tail = "-" + std::to_string(i) + ".example";
    names.push_back(std::string(siteNameLength - tail.size(), 'a') + tail);
  }
  return names;
}

// A session at its bound, of names at their longest, started, added to and read through the
// daemon's socket: every request and reply fits in a frame, and one site more is refused.
TEST_F(DaemonEndToEndTest, ASessionAtItsBoundIsServedWholeAndOneSiteMoreIsRefused) {
  startDaemon();
  const std::string socket = (dir / "var/run/app.zorv.lockdownd.sock").string();
  // Too many sites for a command line: the requests go as raw frames.
  const auto call = [&](std::string_view selector, const platform::WireValues& arguments) {
    const auto* method = HelperProtocol::method(selector);
    writeFile(dir / "io/request", platform::frame(platform::encodeRequest({method, arguments})));
    const auto sent = run({ZORV_FRAME_CLIENT, socket, "send", (dir / "io/request").string()});
    EXPECT_GT(sent.out.size(), platform::frameHeaderBytes) << "no reply to " << selector;
    return platform::decodeReply(*method, std::string_view(sent.out).substr(4));
  };
  const auto start = "startLockdownWithDomains:durationSeconds:reply:";
  const auto add = "addDomains:reply:";
  const Texts sites = longestSites(SessionBound::maxSites);
  ASSERT_EQ(call(start, {sites, std::int64_t{600}}), platform::WireValues{nullptr});

  const auto json = status("--timing");
  EXPECT_EQ(json["active"], true);
  EXPECT_EQ(json["domains"].size(), 2 * SessionBound::maxSites);
  EXPECT_EQ(json["domains"][0], sites[0]);
  const auto snapshot = zorvctl({"snapshot", "mac"});
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;
  EXPECT_EQ(nlohmann::json::parse(snapshot.out)["domains"].size(), 2 * SessionBound::maxSites);
  const auto blocked = blockedNames();
  EXPECT_TRUE(std::all_of(sites.begin(), sites.end(), [&](const std::string& site) {
    return blocked.contains(site) && blocked.contains("www." + site);
  }));

  // The ledger may checkpoint meanwhile; what a refusal must leave alone is the session.
  const auto storedSession = [&] {
    const auto commit = nlohmann::json::parse(readFile(statePath("lockdown.json.commit")));
    return std::pair(commit["state"]["domains"], commit["state"]["endsAt"]);
  };
  const auto session = storedSession();
  const Texts onePast = longestSites(1, SessionBound::maxSites);
  EXPECT_EQ(call(start, {onePast, std::int64_t{600}}),
            platform::WireValues{std::string(Enforcer::tooManySitesText)});
  EXPECT_EQ(call(add, {onePast}), platform::WireValues{std::string(Enforcer::tooManySitesText)});
  EXPECT_EQ(storedSession(), session);
  EXPECT_FALSE(blockedNames().contains(onePast[0]));
}

// An older build knew no bound: what it stored past it is still read and enforced.
TEST_F(DaemonEndToEndTest, ARecordStoredPastTheBoundIsEnforcedInFull) {
  Texts sites;
  for (std::size_t i = 0; i < SessionBound::maxSites + 1000; ++i)
    sites.push_back("site-" + std::to_string(i) + ".example");
  const SystemClocks now;
  enforcer->ensureStateDir();
  enforcer->records().write(
      *DaemonSession::started(sites, 600, std::nullopt, now.wall(), now.continuous(), "boot-1"));
  startDaemon();
  ASSERT_TRUE(eventually([&] { return hostsBlocked(); })) << daemonLog();
  const auto names = blockedNames();
  EXPECT_TRUE(std::all_of(sites.begin(), sites.end(), [&](const std::string& site) {
    return names.contains(site) && names.contains("www." + site);
  }));
  EXPECT_EQ(status()["domains"].size(), 2 * sites.size());
  EXPECT_EQ(zorvctl({"add", "one-more.example"}).err,
            std::string(Enforcer::tooManySitesText) + "\n");
  EXPECT_FALSE(blockedNames().contains("one-more.example"));
}

}  // namespace
}  // namespace zorv
