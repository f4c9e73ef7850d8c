#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcWorkspace.hpp"
#include "zorv/platform/ProcessTable.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// An Info.plist whose dictionary holds `entries`, each a key and its value's XML.
std::string infoPlist(const std::map<std::string, std::string>& entries) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) text += "\t<key>" + key + "</key>\n\t" + value + "\n";
  return text + "</dict>\n</plist>\n";
}

std::string xmlText(const std::string& text) { return "<string>" + text + "</string>"; }

struct Child {
  pid_t pid = -1;
  int input = -1;   // the child's standard input
  int output = -1;  // its standard output
};

// Real children running copies of a small program from bundles in a temporary directory.
// Run as root, the children take a user id of their own and the workspace under test is
// that user's, so it sees these children and nothing else on the machine.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The children's user must reach their programs.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(markers_);
    if (::getuid() == 0) {
      ASSERT_EQ(::chown(markers_.c_str(), user_, user_), 0);
    }
  }

  void TearDown() override {
    for (const Child& child : children_) {
      if (::waitpid(child.pid, nullptr, WNOHANG) == 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
      }
      ::close(child.input);
      ::close(child.output);
    }
  }

  static uid_t throwawayUser() {
    return ::getuid() == 0 ? static_cast<uid_t>(60000 + ::getpid() % 5000) : ::getuid();
  }

  // Puts a copy of the child program at `relative`, a bundle's Info.plist beside it when
  // `plist` is given, and returns the copy's path.
  fs::path install(const std::string& relative, const std::optional<std::string>& plist = {}) {
    const fs::path program = dir_ / relative;
    fs::create_directories(program.parent_path());
    fs::copy_file(ZORV_WORKSPACE_CHILD, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (plist) {
      const fs::path contents = program.parent_path().parent_path();
      std::ofstream(contents / "Info.plist", std::ios::binary) << *plist;
    }
    return program;
  }

  fs::path installBundle(const std::string& bundle, const std::string& identifier,
                         const std::string& name) {
    return install(
        bundle + "/Contents/MacOS/app",
        infoPlist({{"CFBundleIdentifier", xmlText(identifier)}, {"CFBundleName", xmlText(name)}}));
  }

  // Starts `program` with `arguments` as `uid` (the children's user unless told) and waits
  // until it is set up.
  Child start(const fs::path& program, const std::vector<std::string>& arguments,
              std::optional<uid_t> uid = {}) {
    const uid_t as = uid.value_or(user_);
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return {};
    const bool switchUser = as != ::getuid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      if (switchUser && (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 ||
                         ::setresuid(as, as, as) != 0))
        ::_exit(120);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    ::close(input[0]);
    ::close(output[1]);
    const Child child{pid, input[1], output[0]};
    children_.push_back(child);
    EXPECT_TRUE(answered(child)) << program << " did not start";
    return child;
  }

  Child startWaiting(const fs::path& program) { return start(program, {"wait"}); }

  // The child's next byte, within ten seconds.
  static bool answered(const Child& child) {
    pollfd ready{child.output, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 10'000) == 1 && ::read(child.output, &byte, 1) == 1 && byte == 'r';
  }

  static void poke(const Child& child) {
    const char byte = 'g';
    ASSERT_EQ(::write(child.input, &byte, 1), 1);
  }

  static bool running(const Child& child) { return ::waitpid(child.pid, nullptr, WNOHANG) == 0; }

  // The child's wait status once it has ended and been reaped, within ten seconds.
  static std::optional<int> ended(const Child& child) {
    for (int i = 0; i < 10'000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
      if (done == child.pid) return status;
      if (done < 0) return std::nullopt;
      ::usleep(1000);
    }
    return std::nullopt;
  }

  static void stop(const Child& child) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }

  // The applications of `list` that are these children, in pid order.
  std::vector<RunningApplication> ours(const std::vector<RunningApplication>& list) const {
    std::vector<RunningApplication> found;
    for (const RunningApplication& application : list)
      if (std::any_of(children_.begin(), children_.end(),
                      [&](const Child& child) { return child.pid == application.pid; }))
        found.push_back(application);
    return found;
  }

  std::vector<pid_t> pidsOf(const std::vector<RunningApplication>& list) const {
    std::vector<pid_t> pids;
    for (const RunningApplication& application : ours(list)) pids.push_back(application.pid);
    return pids;
  }

  testing::TemporaryDirectory temporary_;
  const fs::path dir_ = temporary_.path();
  const fs::path markers_ = dir_ / "markers";
  const uid_t user_ = throwawayUser();
  std::vector<Child> children_;
  ProcProcessTable processes_;
  ApplicationBundles bundles_;
  ProcWorkspace workspace_{processes_, bundles_, user_};
};

TEST_F(WorkspaceTest, LaunchesAreReportedOnceAndOnlyOnceAndTheFirstLookOnlySetsTheBaseline) {
  const fs::path program = installBundle("Notes.app", "com.example.notes", "Notes");
  const Child before = startWaiting(program);
  EXPECT_TRUE(workspace_.launchedSinceLastLook().empty()) << "the first look reports nothing";
  EXPECT_TRUE(pidsOf(workspace_.launchedSinceLastLook()).empty()) << "already there before";

  const Child launched = startWaiting(program);
  const auto launches = ours(workspace_.launchedSinceLastLook());
  const RunningApplication expected{launched.pid, program.string(), "com.example.notes", "Notes"};
  EXPECT_EQ(launches, std::vector<RunningApplication>{expected});
  EXPECT_TRUE(pidsOf(workspace_.launchedSinceLastLook()).empty()) << "reported again";

  // An application that comes and goes between two looks was never seen to run.
  const Child brief = startWaiting(program);
  stop(brief);
  stop(launched);
  EXPECT_TRUE(pidsOf(workspace_.launchedSinceLastLook()).empty());
  EXPECT_EQ(pidsOf(workspace_.runningApplications()), std::vector<pid_t>{before.pid});

  // The list in between refreshes what is known, but does not swallow the launch.
  const Child later = startWaiting(program);
  EXPECT_EQ(pidsOf(workspace_.runningApplications()), (std::vector<pid_t>{before.pid, later.pid}));
  EXPECT_EQ(pidsOf(workspace_.launchedSinceLastLook()), std::vector<pid_t>{later.pid});
  EXPECT_TRUE(pidsOf(workspace_.launchedSinceLastLook()).empty());
}

TEST_F(WorkspaceTest, AProcessThatRunsAnotherExecutableIsLaunchedAnew) {
  const fs::path launcher = install("bin/launcher");
  const fs::path real = installBundle("Chat.app", "com.example.chat", "Chat");
  const Child child = start(launcher, {"exec", real.string(), "wait"});
  ASSERT_TRUE(workspace_.launchedSinceLastLook().empty());
  const auto first = ours(workspace_.runningApplications());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (RunningApplication{child.pid, launcher.string(), std::nullopt, "launcher"}));

  poke(child);
  ASSERT_TRUE(answered(child));
  const auto launches = ours(workspace_.launchedSinceLastLook());
  EXPECT_EQ(
      launches,
      (std::vector<RunningApplication>{{child.pid, real.string(), "com.example.chat", "Chat"}}));
  EXPECT_TRUE(pidsOf(workspace_.launchedSinceLastLook()).empty());
}

TEST_F(WorkspaceTest, TheMainApplicationIsRunningOnlyWhileItRuns) {
  const fs::path program = installBundle("Zorv.app", "app.zorv.lockdown", "Zorv");
  EXPECT_FALSE(workspace_.isRunning("app.zorv.lockdown"));
  const Child app = startWaiting(program);
  EXPECT_TRUE(workspace_.isRunning("app.zorv.lockdown"));
  EXPECT_FALSE(workspace_.isRunning("app.zorv.lockdown.blocker"));
  EXPECT_FALSE(workspace_.isRunning("app.zorv"));
  stop(app);
  EXPECT_FALSE(workspace_.isRunning("app.zorv.lockdown"));
}

TEST_F(WorkspaceTest, TerminateAsksTheApplicationToQuit) {
  const fs::path program = installBundle("Editor.app", "com.example.editor", "Editor");
  const fs::path marker = markers_ / "editor";
  const Child child = start(program, {"trap", marker.string()});
  const auto listed = ours(workspace_.runningApplications());
  ASSERT_EQ(listed.size(), 1u);

  EXPECT_TRUE(workspace_.terminate(listed[0]));
  const auto status = ended(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "it quit by itself";
  std::ifstream written(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "terminated");

  // Gone and reaped: nothing is left to signal.
  EXPECT_FALSE(workspace_.terminate(listed[0]));
  EXPECT_FALSE(workspace_.forceTerminate(listed[0]));
}

TEST_F(WorkspaceTest, ForceTerminateEndsAnApplicationThatIgnoresTheRequest) {
  const fs::path program = installBundle("Stubborn.app", "com.example.stubborn", "Stubborn");
  const Child child = start(program, {"ignore"});
  const auto listed = ours(workspace_.runningApplications());
  ASSERT_EQ(listed.size(), 1u);

  EXPECT_TRUE(workspace_.terminate(listed[0])) << "delivered, though ignored";
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(workspace_.forceTerminate(listed[0]));
  const auto status = ended(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(WorkspaceTest, AnApplicationIsSignalledOnlyWhileItRunsTheExecutableItWasListedWith) {
  const fs::path program = installBundle("Notes.app", "com.example.notes", "Notes");
  const Child child = start(program, {"ignore"});
  const auto listed = ours(workspace_.runningApplications());
  ASSERT_EQ(listed.size(), 1u);

  RunningApplication other = listed[0];
  other.executable = (dir_ / "Other.app/Contents/MacOS/app").string();
  EXPECT_FALSE(workspace_.forceTerminate(other));
  EXPECT_FALSE(workspace_.forceTerminate({0, program.string(), std::nullopt, "app"}));
  EXPECT_FALSE(workspace_.forceTerminate({-1, program.string(), std::nullopt, "app"}));
  EXPECT_TRUE(running(child));
}

TEST_F(WorkspaceTest, AnotherUsersProcessIsNeverListedNorSignalled) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
  const fs::path program = installBundle("Notes.app", "com.example.notes", "Notes");
  const Child theirs = start(program, {"ignore"}, nobody);
  const Child mine = start(program, {"ignore"});
  ASSERT_TRUE(workspace_.launchedSinceLastLook().empty());
  EXPECT_EQ(pidsOf(workspace_.runningApplications()), std::vector<pid_t>{mine.pid});

  // Even handed the other user's pid and executable, a root agent does not hit it.
  const RunningApplication forged{theirs.pid, program.string(), "com.example.notes", "Notes"};
  EXPECT_FALSE(workspace_.terminate(forged));
  EXPECT_FALSE(workspace_.forceTerminate(forged));
  EXPECT_TRUE(running(theirs));

  const Child another = start(program, {"ignore"}, nobody);
  EXPECT_EQ(pidsOf(workspace_.launchedSinceLastLook()), std::vector<pid_t>{});
  EXPECT_TRUE(running(another));
}

TEST_F(WorkspaceTest, AProcessThatBecameAnotherUsersSinceTheLookIsNotSignalled) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to change a process's user";
  // Root's own workspace, and a child of root's that gives itself to nobody after the look.
  ProcWorkspace roots(processes_, bundles_, 0);
  const fs::path program = installBundle("Notes.app", "com.example.notes", "Notes");
  const Child child = start(program, {"become", std::to_string(nobody)}, 0);
  const auto listed = ours(roots.runningApplications());
  ASSERT_EQ(listed.size(), 1u);

  poke(child);
  ASSERT_TRUE(answered(child)) << "the child did not change its user";
  EXPECT_FALSE(roots.terminate(listed[0]));
  EXPECT_FALSE(roots.forceTerminate(listed[0]));
  EXPECT_TRUE(running(child));
}

// What a bundle's Info.plist is, and the name and identifier the application gets.
struct NameCase {
  const char* name;
  // Where the program runs, below the test's directory.
  std::string executable;
  // The Info.plist's text at "<bundle>/Contents/Info.plist", when there is one.
  std::optional<std::string> plist;
  std::optional<std::string> identifier;
  std::string localizedName;
};

class WorkspaceNameTest : public WorkspaceTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WorkspaceNameTest, TheApplicationIsNamedByItsBundleElseByItsExecutable) {
  const NameCase& c = GetParam();
  const fs::path program = install(c.executable, c.plist);
  startWaiting(program);
  const auto listed = ours(workspace_.runningApplications());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].executable, program.string());
  EXPECT_EQ(listed[0].bundleIdentifier, c.identifier);
  EXPECT_EQ(listed[0].localizedName, c.localizedName);
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

const std::string identified = xmlText("com.example.notes");

INSTANTIATE_TEST_SUITE_P(
    Bundles, WorkspaceNameTest,
    ::testing::Values(
        NameCase{
            "a bundle's name", "Notes.app/Contents/MacOS/notes",
            infoPlist({{"CFBundleIdentifier", identified}, {"CFBundleName", xmlText("My Notes")}}),
            "com.example.notes", "My Notes"},
        NameCase{"a bundle without a name", "Notes.app/Contents/MacOS/notes",
                 infoPlist({{"CFBundleIdentifier", identified}}), "com.example.notes", "notes"},
        NameCase{"a name that is a number", "Notes.app/Contents/MacOS/notes",
                 infoPlist({{"CFBundleIdentifier", identified},
                            {"CFBundleName", "<integer>7</integer>"}}),
                 "com.example.notes", "notes"},
        NameCase{"a name that is a list", "Notes.app/Contents/MacOS/notes",
                 infoPlist({{"CFBundleIdentifier", identified},
                            {"CFBundleName", "<array><string>Notes</string></array>"}}),
                 "com.example.notes", "notes"},
        NameCase{"an empty name", "Notes.app/Contents/MacOS/notes",
                 infoPlist({{"CFBundleIdentifier", identified}, {"CFBundleName", xmlText("")}}),
                 "com.example.notes", "notes"},
        NameCase{"a bundle without an identifier is not opened for its name",
                 "Notes.app/Contents/MacOS/notes",
                 infoPlist({{"CFBundleName", xmlText("My Notes")}}), std::nullopt, "notes"},
        NameCase{"a long name cut at a character boundary", "Notes.app/Contents/MacOS/notes",
                 infoPlist({{"CFBundleIdentifier", identified},
                            {"CFBundleName", xmlText("x" + repeated("\xc3\xa9", 3000))}}),
                 "com.example.notes", "x" + repeated("\xc3\xa9", 2047)},
        NameCase{"a program outside any bundle", "bin/tool", std::nullopt, std::nullopt, "tool"},
        NameCase{"a known Linux build", "usr/lib/slack/slack", std::nullopt,
                 "com.tinyspeck.slackmacgap", "slack"}),
    CaseNames::byName);

struct CutCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string cut;
};

class TruncatedNameTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(TruncatedNameTest, CutsAtACharacterBoundary) {
  EXPECT_EQ(truncatedName(GetParam().text, GetParam().limit), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, TruncatedNameTest,
    ::testing::Values(CutCase{"within the limit", "abc", 3, "abc"},
                      CutCase{"plain text", "abcdef", 4, "abcd"},
                      CutCase{"a cut before a two-byte character", "abc\xc3\xa9", 4, "abc"},
                      CutCase{"a cut inside a four-byte character",
                              "a\xf0\x9f\x98\x80"
                              "b",
                              4, "a"},
                      CutCase{"a cut after a whole character", "\xc3\xa9\xc3\xa9", 2, "\xc3\xa9"},
                      CutCase{"bytes that are no UTF-8", std::string(10, '\x80'), 4,
                              std::string(1, '\x80')}),
    CaseNames::byName);

// What stands at a bundle's Info.plist path instead of a plain property list. The bundle
// holds a Linux build's layout, so the application has an identifier whatever the file,
// and its name is looked for in that file.
enum class Planted { fifo, hugeFile, directory, linkToFifo, linkToHugeFile, linkToDevice };

struct PlantedCase {
  const char* name;
  Planted planted;
};

class WorkspacePlantedInfoPlistTest : public WorkspaceTest,
                                      public ::testing::WithParamInterface<PlantedCase> {
 protected:
  void plant(const fs::path& at, Planted planted) {
    const auto huge = [](const fs::path& path) {
      std::ofstream(path) << infoPlist({{"CFBundleName", xmlText("Planted")}});
      fs::resize_file(path, 64 * maximumInfoPlistBytes);
    };
    switch (planted) {
      case Planted::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        return;
      case Planted::hugeFile:
        huge(at);
        return;
      case Planted::directory:
        fs::create_directory(at);
        return;
      case Planted::linkToFifo:
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
        fs::create_symlink(dir_ / "fifo", at);
        return;
      case Planted::linkToHugeFile:
        huge(dir_ / "huge");
        fs::create_symlink(dir_ / "huge", at);
        return;
      case Planted::linkToDevice:
        fs::create_symlink("/dev/zero", at);
        return;
    }
  }
};

TEST_P(WorkspacePlantedInfoPlistTest, NeitherHangsTheLookNorNamesTheApplication) {
  const fs::path program = install("Evil.app/Contents/usr/lib/slack/slack");
  plant(dir_ / "Evil.app/Contents/Info.plist", GetParam().planted);
  startWaiting(program);
  const auto listed = ours(workspace_.runningApplications());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bundleIdentifier, "com.tinyspeck.slackmacgap");
  EXPECT_EQ(listed[0].localizedName, "slack");
}

INSTANTIATE_TEST_SUITE_P(
    Planted, WorkspacePlantedInfoPlistTest,
    ::testing::Values(PlantedCase{"a FIFO", Planted::fifo},
                      PlantedCase{"a file past the size limit", Planted::hugeFile},
                      PlantedCase{"a directory", Planted::directory},
                      PlantedCase{"a link to a FIFO", Planted::linkToFifo},
                      PlantedCase{"a link to a file past the size limit", Planted::linkToHugeFile},
                      PlantedCase{"a link to a device", Planted::linkToDevice}),
    CaseNames::byName);

// A /proc tree of the test's own, for what the kernel will not show on demand: owners
// that differ in one id only, kernel threads, unreadable status files, many processes.
class FakeProcTree {
 public:
  fs::path root() const { return dir_ / "proc"; }

  void add(pid_t pid, const std::string& executable, const std::string& status) {
    const fs::path at = root() / std::to_string(pid);
    fs::create_directories(at);
    // A kernel thread has no executable to link to.
    if (!executable.empty()) fs::create_symlink(executable, at / "exe");
    std::ofstream(at / "status") << status;
  }

  void remove(pid_t pid) { fs::remove_all(root() / std::to_string(pid)); }

  // /proc/PID/stat as the kernel writes it, the start time its 22nd field.
  void setStartTime(pid_t pid, std::uint64_t ticks) {
    std::ofstream(root() / std::to_string(pid) / "stat")
        << pid << " (a (b) c) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " << ticks
        << " 1000 10 18446744073709551615\n";
  }

  // The pid taken by a new process: a new entry, made while the old one still exists so
  // that it cannot take the old one's inode, as the kernel makes one.
  void reuse(pid_t pid, const std::string& executable, const std::string& status,
             std::uint64_t startTime) {
    const fs::path at = root() / std::to_string(pid);
    const fs::path staged = root().parent_path() / "staged";
    fs::create_directories(staged);
    fs::create_symlink(executable, staged / "exe");
    std::ofstream(staged / "status") << status;
    fs::remove_all(at);
    fs::rename(staged, at);
    setStartTime(pid, startTime);
  }

  // The pid's entry made again, with all it held: a new inode for the same files.
  void remake(pid_t pid) {
    const fs::path at = root() / std::to_string(pid);
    const fs::path staged = root().parent_path() / "staged";
    fs::copy(at, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(at);
    fs::rename(staged, at);
  }

  void relink(pid_t pid, const std::string& executable) {
    fs::remove(root() / std::to_string(pid) / "exe");
    fs::create_symlink(executable, root() / std::to_string(pid) / "exe");
  }

 private:
  testing::TemporaryDirectory dir_;
};

constexpr uid_t fakeUser = 1000;

std::string statusWithIds(const std::string& ids, const std::string& more = "") {
  return "Name:\tapp\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t1\n"
         "TracerPid:\t0\nUid:\t" +
         ids + "\nGid:\t1000\t1000\t1000\t1000\nFDSize:\t64\nGroups:\t1000\n" + more +
         "Kthread:\t0\nVmPeak:\t1000 kB\n";
}

struct OwnerCase {
  const char* name;
  std::string status;
  bool listed;
};

class WorkspaceOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(WorkspaceOwnerTest, OnlyAProcessWhollyTheUsersIsTheirs) {
  FakeProcTree proc;
  proc.add(100, "/opt/app/app", GetParam().status);
  ProcProcessTable processes(proc.root());
  ApplicationBundles bundles;
  ProcWorkspace workspace(processes, bundles, fakeUser);
  EXPECT_EQ(workspace.runningApplications().size(), GetParam().listed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, WorkspaceOwnerTest,
    ::testing::Values(
        OwnerCase{"all the user's ids", statusWithIds("1000\t1000\t1000\t1000"), true},
        OwnerCase{"another user's", statusWithIds("1001\t1001\t1001\t1001"), false},
        OwnerCase{"a set-user-id program the user runs", statusWithIds("1000\t0\t0\t0"), false},
        OwnerCase{"another effective id only", statusWithIds("1000\t1001\t1000\t1001"), false},
        OwnerCase{"another saved id only", statusWithIds("1000\t1000\t0\t1000"), false},
        OwnerCase{"started by another, now the user's", statusWithIds("0\t1000\t1000\t1000"),
                  false},
        OwnerCase{"the user's kernel thread",
                  "Name:\tkworker\nUid:\t1000\t1000\t1000\t1000\nKthread:\t1\n", false},
        OwnerCase{"ids missing", statusWithIds("1000\t1000"), false},
        OwnerCase{"an id that is not a number", statusWithIds("1000\tx\t1000\t1000"), false},
        OwnerCase{"an id past the largest", statusWithIds("1000\t4294967296000\t1000\t1000"),
                  false},
        OwnerCase{"no Uid line", "Name:\tapp\nGid:\t1000\t1000\t1000\t1000\n", false},
        OwnerCase{"an empty status", "", false},
        OwnerCase{
            "a Uid line past a long preamble",
            "Name:\tapp\nPadding:\t" + std::string(8192, 'x') + "\nUid:\t1000\t1000\t1000\t1000\n",
            false}),
    CaseNames::byName);

TEST(WorkspaceProcTreeTest, AStatusThatIsAFifoIsNotWaitedOn) {
  FakeProcTree proc;
  proc.add(100, "/opt/app/app", "");
  fs::remove(proc.root() / "100" / "status");
  ASSERT_EQ(::mkfifo((proc.root() / "100" / "status").c_str(), 0644), 0);
  ProcProcessTable processes(proc.root());
  ApplicationBundles bundles;
  ProcWorkspace workspace(processes, bundles, fakeUser);
  EXPECT_TRUE(workspace.runningApplications().empty());
}

// The table over a tree, counting the executable links it reads.
class CountingProcessTable final : public ProcessTable {
 public:
  explicit CountingProcessTable(const fs::path& proc) : table_(proc) {}
  std::vector<pid_t> allPIDs() const override { return table_.allPIDs(); }
  std::vector<ProcessEntry> entries() const override {
    ++listings;
    return table_.entries();
  }
  std::optional<std::uint64_t> startTime(pid_t pid) const override { return table_.startTime(pid); }
  std::optional<std::uint64_t> lastCreatedPid() const override { return table_.lastCreatedPid(); }
  std::optional<std::string> executablePath(pid_t pid) const override {
    ++executableReads;
    return table_.executablePath(pid);
  }
  bool signal(pid_t, int, const std::string&) override { return false; }
  std::optional<ProcessStatus> status(pid_t pid) const override { return table_.status(pid); }

  mutable std::size_t executableReads = 0;
  mutable std::size_t listings = 0;

 private:
  ProcProcessTable table_;
};

std::vector<pid_t> pidsIn(const std::vector<RunningApplication>& applications) {
  std::vector<pid_t> pids;
  for (const auto& application : applications) pids.push_back(application.pid);
  return pids;
}

TEST(WorkspaceProcTreeTest, ALookExaminesOnlyNewProcessesAndThoseThatRunSomethingElse) {
  FakeProcTree proc;
  const std::string mine = statusWithIds("1000\t1000\t1000\t1000");
  for (pid_t pid = 100; pid < 400; ++pid) proc.add(pid, "/opt/app" + std::to_string(pid), mine);
  proc.add(2, "", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\nKthread:\t1\n");
  CountingProcessTable processes(proc.root());
  ApplicationBundles bundles;
  ProcWorkspace workspace(processes, bundles, fakeUser);

  EXPECT_TRUE(workspace.launchedSinceLastLook().empty());
  EXPECT_EQ(workspace.examinedForTesting(), 301u);
  EXPECT_TRUE(workspace.launchedSinceLastLook().empty());
  EXPECT_EQ(workspace.examinedForTesting(), 301u) << "nothing changed, nothing read";

  proc.add(500, "/opt/new", mine);
  proc.relink(150, "/opt/other");
  proc.remove(200);
  const auto launches = workspace.launchedSinceLastLook();
  EXPECT_EQ(workspace.examinedForTesting(), 303u);
  ASSERT_EQ(pidsIn(launches), (std::vector<pid_t>{150, 500}));
  EXPECT_EQ(launches[0].executable, "/opt/other");
  EXPECT_EQ(workspace.runningApplications().size(), 300u);

  // A pid that comes back is examined afresh: what was known of it went with it.
  proc.add(200, "/opt/app200", mine);
  EXPECT_EQ(pidsIn(workspace.launchedSinceLastLook()), std::vector<pid_t>{200});
  EXPECT_EQ(workspace.examinedForTesting(), 304u);

  // Past their first moments, the launch looks read each process's link once in a turn
  // of `rereadEvery` looks, the kernel thread's too, and no more.
  for (int i = 0; i < ProcWorkspace::youngLooks; ++i)
    EXPECT_TRUE(workspace.launchedSinceLastLook().empty());
  const std::size_t reads = processes.executableReads;
  for (std::uint64_t i = 0; i < ProcWorkspace::rereadEvery; ++i)
    EXPECT_TRUE(workspace.launchedSinceLastLook().empty());
  EXPECT_EQ(processes.executableReads - reads, 302u);

  // So a late exec waits for its pid's turn, and is reported by the launch look at it.
  proc.relink(160, "/opt/late");
  std::vector<RunningApplication> late;
  for (std::uint64_t i = 0; i < ProcWorkspace::rereadEvery && late.empty(); ++i)
    late = workspace.launchedSinceLastLook();
  ASSERT_EQ(pidsIn(late), std::vector<pid_t>{160});
  EXPECT_EQ(late[0].executable, "/opt/late");
  EXPECT_TRUE(workspace.launchedSinceLastLook().empty());
  // The full list reads only the links whose turn it is, far from all of them.
  const std::size_t before = processes.executableReads;
  EXPECT_EQ(workspace.runningApplications().size(), 301u);
  EXPECT_LT(processes.executableReads - before, 302u / 4);
}

TEST(ProcessLooksTest, ReadsEachLinkOncePerProcessAndAgainForAReusedPid) {
  FakeProcTree proc;
  const std::string mine = statusWithIds("1000\t1000\t1000\t1000");
  for (pid_t pid = 100; pid < 200; ++pid) {
    proc.add(pid, "/opt/app" + std::to_string(pid), mine);
    proc.setStartTime(pid, 5000 + static_cast<std::uint64_t>(pid));
  }
  CountingProcessTable processes(proc.root());
  ProcessLooks looks(processes, {.youngLooks = 2, .rereadEvery = 1000});

  (void)looks.look();
  EXPECT_EQ(processes.executableReads, 100u);
  for (int i = 0; i < 20; ++i) (void)looks.look();
  EXPECT_EQ(processes.executableReads, 300u) << "each link once, then at the 2 young looks";

  // A new process under a reused pid: a new entry and another start time.
  proc.reuse(150, "/opt/app150", mine, 9999);
  (void)looks.look();
  EXPECT_EQ(processes.executableReads, 301u);
  // The same process whose entry the kernel made again: its start time says so.
  proc.remake(120);
  (void)looks.look();
  EXPECT_EQ(processes.executableReads, 302u) << "the reused pid's young look, nothing for 120";

  // A process the looks cannot tell by its start time is taken for a new one.
  proc.remake(130);
  std::filesystem::remove(proc.root() / "130" / "stat");
  (void)looks.look();
  EXPECT_EQ(processes.executableReads, 304u) << "130 afresh, and the reused pid's last young look";
}

TEST(ProcessLooksTest, ALookYoungerThanAskedIsSharedAndTheSinceOfAProcessMarksWhatChanged) {
  FakeProcTree proc;
  proc.add(100, "/opt/a", statusWithIds("1000\t1000\t1000\t1000"));
  CountingProcessTable processes(proc.root());
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  ProcessLooks looks(processes, {.youngLooks = 1, .rereadEvery = 1000, .now = [&] { return now; }});

  const auto first = looks.look(std::chrono::milliseconds(300));
  now += std::chrono::milliseconds(200);
  EXPECT_EQ(looks.look(std::chrono::milliseconds(300)), first) << "the same snapshot";
  EXPECT_EQ(processes.listings, 1u);
  now += std::chrono::milliseconds(200);
  const auto second = looks.look(std::chrono::milliseconds(300));
  EXPECT_NE(second, first);
  EXPECT_EQ(processes.listings, 2u);
  ASSERT_EQ(second->processes.size(), 1u);
  EXPECT_EQ(second->processes[0].since, first->processes[0].since);

  proc.relink(100, "/opt/b");
  const auto third = looks.look();
  // Past its young look, the exec waits for the pid's turn; the since moves when it shows.
  ASSERT_TRUE(third->processes[0].executable);
  EXPECT_EQ(*third->processes[0].executable, "/opt/a");
  ProcessLooks young(processes, {.youngLooks = 3, .rereadEvery = 1000});
  (void)young.look();
  proc.relink(100, "/opt/c");
  const auto seen = young.look();
  ASSERT_TRUE(seen->processes[0].executable);
  EXPECT_EQ(*seen->processes[0].executable, "/opt/c");
  EXPECT_EQ(seen->processes[0].since, seen->look);
}

// At rest the sync poll asks once a second whether an application runs; while no process
// has started since the last look, that look answers, checked for processes that ended.
TEST(ProcessLooksTest, WhileNoProcessStartsTheLastLookAnswersAndAnEndedOneIsSeen) {
  FakeProcTree proc;
  const std::string mine = statusWithIds("1000\t1000\t1000\t1000");
  for (pid_t pid = 100; pid < 110; ++pid) proc.add(pid, "/usr/bin/sleep", mine);
  proc.add(120, "/usr/lib/slack/slack", mine);
  const auto lastPid = [&](int pid) {
    std::ofstream(proc.root() / "loadavg") << "0.50 0.40 0.30 1/150 " << pid << "\n";
  };
  lastPid(120);
  CountingProcessTable processes(proc.root());
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto looks = std::make_shared<ProcessLooks>(
      processes, ProcessLooks::Options{.youngLooks = 0, .now = [&] { return now; }});
  ApplicationBundles bundles;
  ProcWorkspace workspace(looks, bundles, fakeUser);
  const std::string slack = "com.tinyspeck.slackmacgap";

  EXPECT_TRUE(workspace.isRunning(slack));
  EXPECT_EQ(processes.listings, 1u);
  for (int second = 0; second < 5; ++second) {
    now += std::chrono::seconds(1);
    EXPECT_TRUE(workspace.isRunning(slack));
  }
  EXPECT_EQ(processes.listings, 1u) << "nothing started: no listing";

  // A process that starts gives the kernel's counter a new value, and the next ask lists.
  proc.add(130, "/usr/lib/slack/slack", mine);
  lastPid(130);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(workspace.isRunning(slack));
  EXPECT_EQ(processes.listings, 2u);

  // Both end without anything starting: their entries are gone, so the answer is listed.
  proc.remove(120);
  proc.remove(130);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(workspace.isRunning(slack));
  EXPECT_EQ(processes.listings, 3u);

  // Asked in turn of another identifier and again of this one, and then one starts.
  for (int second = 0; second < 3; ++second) {
    now += std::chrono::seconds(1);
    EXPECT_FALSE(workspace.isRunning("com.example.other"));
    EXPECT_FALSE(workspace.isRunning(slack));
  }
  proc.add(140, "/usr/lib/slack/slack", mine);
  lastPid(140);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(workspace.isRunning(slack));
  EXPECT_FALSE(workspace.isRunning("com.example.other"));
}

// The looks are shared by the main thread and the browser watcher's queue.
TEST(ProcessLooksTest, LooksFromSeveralThreadsAtOnceSeeOneConsistentList) {
  FakeProcTree proc;
  for (pid_t pid = 100; pid < 150; ++pid)
    proc.add(pid, "/opt/app" + std::to_string(pid), statusWithIds("1000\t1000\t1000\t1000"));
  ProcProcessTable processes(proc.root());
  ProcessLooks looks(processes);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto snapshot = looks.look(std::chrono::milliseconds(i % 2));
        if (snapshot->processes.size() != 50u) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zorv::platform
