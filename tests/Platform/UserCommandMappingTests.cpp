/*
 * Gives SystemCommandRunner sudo, launchctl and ps lines and checks what becomes of them: a
 * systemctl line, signals to processes found by their executable, a removal with another user's
 * rights, a listing, or a refusal. Each fixture test has its own temporary root, and recorder()
 * notes in `executed` what would have been started, so an empty list means that the runner did the
 * work itself or did nothing. The status tells outcomes apart: 0 for done, 3 for a job with
 * nothing to stop, -1 for a line refused. Where real processes are needed, SleepingChild and
 * StandInChild start them from copies placed inside or outside the root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "BoundedCommandPrinting.hpp"
#include "zorv/platform/CommandRunner.hpp"

extern char** environ;

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Result = BoundedCommand::Result;

constexpr uid_t nobodyUid = 65534;

// The last three values are the same for every line built here. The tests repeat them in the
// systemctl lines they expect, which shows that a translated command keeps the caller's settings.
CommandInvocation command(std::string program, std::vector<std::string> arguments) {
  return CommandInvocation{std::move(program), std::move(arguments), 2.0, false, 65536};
}

// mkdtemp writes the chosen name over the X's in place, hence the mutable string, and makes the
// directory for its owner alone, hence the wider permissions afterwards.
fs::path makeTemporaryDirectory() {
  std::string pattern = (fs::temp_directory_path() / "zorv-mapping-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  // Others must reach into it: some tests run commands as "nobody".
  fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return pattern;
}

// A copy of sleep under a chosen name, started as a child of this test.
class SleepingChild {
 public:
  // The program is copied and not linked, because /proc/<pid>/exe names the file a link leads to
  // and the runner would then not see the chosen path. A failed spawn leaves the pid at -1.
  SleepingChild(const fs::path& executable) : executable_(executable) {
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
    fs::permissions(executable,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string program = executable.string();
    std::string seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Until exec is done, /proc shows this test's own executable.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::error_code ignored;
      // A failed read gives an empty path, which does not match, so the loop tries again, for 500
      // times 2 ms or about a second. The comparison is by spelling: `executable` must be an
      // absolute path without links in it.
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ignored) == executable) break;
      ::usleep(2000);
    }
  }
  ~SleepingChild() {
    // Once the child has been collected its pid may belong to another process, so it must not be
    // signalled any more.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, waiting up to two seconds; 0 while it still runs.
  int endedBy() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      // A child can be collected only once. After that waitpid fails, and a second call would wait
      // out its two seconds and return 0.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // An end by ordinary exit gives -1, so it cannot pass for a signal or for a child still
        // running.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(10000);
    }
    return 0;
  }
  bool running() {
    int status = 0;
    // Looking also collects a child that has ended, and its status is dropped here: ask endedBy()
    // first where the signal matters.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 private:
  fs::path executable_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Holds what each test shares with its runners: the temporary root, an optional second directory
// outside it, and the commands recorded so far. Recorders point back at the fixture, so a runner
// must not outlive the test.
class UserCommandMappingTest : public ::testing::Test {
 protected:
  void SetUp() override { root = makeTemporaryDirectory(); }
  // The test's local children are destroyed, and so killed, before this runs. Errors are ignored
  // because a failed clean-up says nothing about the runner.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (!outside.empty()) fs::remove_all(outside, ignored);
  }

  SystemCommandRunner prefixed() {
    return SystemCommandRunner(SystemCommandRunner::Tools{}, recorder(), RootPrefix(root));
  }
  SystemCommandRunner::Executor recorder() {
    // Starts nothing and reports success, so a status other than 0 from a runner with this
    // executor is the runner's own.
    return [this](const CommandInvocation& c) {
      executed.push_back(c);
      return Result{0, {}, false};
    };
  }
  // Missing parent directories stay the test user's; only the file changes owner. That matters
  // because the right to delete a file comes from its directory.
  static void touch(const fs::path& path, uid_t owner) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
  static std::vector<std::string> removeLine(const std::string& user,
                                             const std::vector<std::string>& paths) {
    // The first -- ends sudo's options and the second ends rm's, so that a path beginning with a
    // dash is not read as an option.
    std::vector<std::string> line{"-n", "-u", user, "--", "/bin/rm", "-rf", "--"};
    line.insert(line.end(), paths.begin(), paths.end());
    return line;
  }

  fs::path root;
  fs::path outside;
  std::vector<CommandInvocation> executed;
};

TEST_F(UserCommandMappingTest, UserFilesAreRemovedWithOnlyThatUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "running rm as another user needs root";
  // The user's own directory, holding the user's file, a file root left there and a
  // directory of root's with a file in it; and a file of root's elsewhere.
  const fs::path mine = root / "home/nobody";
  fs::create_directories(mine);
  // Deleting needs write access to the directory, not to the file. Owning this one lets nobody
  // remove even left-by-root, while roots-dir and etc stay root's and protect what is in them.
  ASSERT_EQ(::chown(mine.c_str(), nobodyUid, nobodyUid), 0);
  touch(mine / "own", nobodyUid);
  touch(mine / "left-by-root", 0);
  fs::create_directories(mine / "roots-dir");
  touch(mine / "roots-dir/locked", 0);
  touch(root / "etc/precious", 0);

  auto runner = prefixed();
  const Result result = runner.run(command(
      "/usr/bin/sudo",
      removeLine("#65534", {(mine / "own").string(), (mine / "left-by-root").string(),
                            (mine / "roots-dir").string(), (root / "etc/precious").string()})));

  EXPECT_NE(result.status, -1);  // rm ran, and failed for what it may not delete
  EXPECT_NE(result.status, 0);
  EXPECT_FALSE(fs::exists(mine / "own"));
  EXPECT_FALSE(fs::exists(mine / "left-by-root"));  // the user's directory: the user's to clear
  EXPECT_TRUE(fs::exists(mine / "roots-dir/locked"));
  EXPECT_TRUE(fs::exists(root / "etc/precious"));
  EXPECT_TRUE(executed.empty());  // never through sudo itself
}

// Each line differs from an acceptable removal in one respect, and must be refused before anything
// runs. Both victims are looked at after every case, so the trace names the line that deleted one.
TEST_F(UserCommandMappingTest, OnlyTheOneRemovalLineRunsAndNeverWithRootsRights) {
  const fs::path victim = root / "victim";
  touch(victim, ::geteuid());
  outside = makeTemporaryDirectory();
  touch(outside / "victim", ::geteuid());
  fs::create_directory_symlink(outside, root / "out");
  const std::string inside = victim.string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // 4294967295 is the largest 32-bit value, the same as uid_t -1, which calls such as setresuid
  // take to mean "leave this id alone". The climbing path reads <root>/victim/../../<other>, which
  // comes to <other> beside the root, while root/out/victim looks inside and leads outside through
  // the link. The last two lines have eight arguments, as many as a removal of one path; the path
  // given twice makes up for the missing -n, so the count alone cannot refuse them.
  const Case cases[] = {
      {"as root", removeLine("#0", {inside})},
      {"a user by name", removeLine("nobody", {inside})},
      {"a user id that is not a number", removeLine("#12a", {inside})},
      {"the no-user id", removeLine("#4294967295", {inside})},
      {"no path", removeLine("#65534", {})},
      {"a relative path", removeLine("#65534", {"victim"})},
      {"a path outside the root", removeLine("#65534", {(outside / "victim").string()})},
      {"a path climbing out",
       removeLine("#65534", {inside + "/../../" + outside.filename().string()})},
      {"a path through a linked directory", removeLine("#65534", {(root / "out/victim").string()})},
      {"another program", {"-n", "-u", "#65534", "--", "/bin/sh", "-c", "--", inside}},
      {"a password prompt allowed", {"-u", "#65534", "--", "/bin/rm", "-rf", "--", inside, inside}},
  };
  auto runner = prefixed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner.run(command("/usr/bin/sudo", c.arguments)), (Result{-1, "", false}));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(outside / "victim"));
  }
  EXPECT_TRUE(executed.empty());
}

TEST_F(UserCommandMappingTest, WhereSystemdRunsJobsAreStoppedThroughIt) {
  SystemCommandRunner::Tools tools;
  // An existing directory here is what makes the runner take systemd as running.
  tools.systemdRuntimeDir = root;  // stands for /run/systemd/system
  SystemCommandRunner runner(tools, recorder());

  EXPECT_EQ(
      runner.run(command("/bin/launchctl", {"bootout", "gui/0/app.zorv.lockdown.blocker"})).status,
      0);
  EXPECT_EQ(runner.run(command("/bin/launchctl", {"bootout", "system/app.zorv.lockdownd"})).status,
            0);
  ASSERT_EQ(executed.size(), 2u);
  // The uid in gui/0 comes out as a user name in --machine=root@, and the job's label gains
  // .service. Uid 0 is used because its name can be relied on.
  EXPECT_EQ(
      executed[0],
      (CommandInvocation{"/usr/bin/systemctl",
                         {"--user", "--machine=root@", "stop", "app.zorv.lockdown.blocker.service"},
                         2.0,
                         false,
                         65536}));
  EXPECT_EQ(executed[1].arguments,
            (std::vector<std::string>{"--no-block", "stop", "app.zorv.lockdownd.service"}));

  // Inside a root prefix the machine's service manager is never asked.
  executed.clear();
  // The tools still say that systemd runs, so the prefix alone makes the difference.
  SystemCommandRunner confined(tools, recorder(), RootPrefix(root));
  EXPECT_EQ(
      confined.run(command("/bin/launchctl", {"bootout", "system/app.zorv.lockdownd"})).status, 0);
  EXPECT_EQ(confined.run(command("/bin/launchctl", {"bootout", "gui/0/app.zorv.lockdown.blocker"}))
                .status,
            3);
  EXPECT_TRUE(executed.empty());
}

TEST_F(UserCommandMappingTest, SystemJobsMapToSystemdWhereItRunsAndToLittleElsewhere) {
  using Arguments = std::vector<std::string>;
  struct Case {
    Arguments launchctl;
    // What systemctl is asked where systemd runs; absent when nothing runs.
    std::optional<Arguments> systemctl;
    // The status without systemd, where nothing runs either (no filter is running).
    int statusWithout;
  };
  // The daemon's own stop is the only one with --no-block, and without systemd it still reports 0,
  // where other jobs give 3 for nothing to stop. A disable reports 0 either way.
  const Case cases[] = {
      {{"bootout", "system/app.zorv.lockdownd"},
       Arguments{"--no-block", "stop", "app.zorv.lockdownd.service"},
       0},
      // Anyone else's stop is waited for, so its clean-up has run when the caller goes on.
      {{"bootout", "system/app.zorv.lockdown.filter"},
       Arguments{"stop", "app.zorv.lockdown.filter.service"},
       3},
      {{"bootout", "system/app.zorv.other"}, Arguments{"stop", "app.zorv.other.service"}, 3},
      {{"disable", "system/app.zorv.lockdownd"},
       Arguments{"disable", "app.zorv.lockdownd.service"},
       0},
      {{"disable", "system/app.zorv.lockdown.filter"},
       Arguments{"disable", "app.zorv.lockdown.filter.service"},
       0},
  };
  SystemCommandRunner::Tools withSystemd;
  withSystemd.systemdRuntimeDir = root;
  SystemCommandRunner::Tools without;
  without.systemdRuntimeDir = root / "absent";
  // No process of the machine is looked at, and no filter copy is installed.
  without.proc = root / "empty-proc";
  fs::create_directories(without.proc);
  without.filterCopy = root / "absent-filter";
  SystemCommandRunner systemd(withSystemd, recorder());
  SystemCommandRunner plain(without, recorder());
  // Given systemd's directory and a prefix, this one must behave like `plain`: the loop holds both
  // to the same status.
  SystemCommandRunner confined(withSystemd, recorder(), RootPrefix(root));

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.launchctl));
    executed.clear();
    EXPECT_EQ(systemd.run(command("/bin/launchctl", c.launchctl)).status, 0);
    // Every row has a systemctl line, so one command is expected and the optional is read without
    // a test. A row without one would need its own branch.
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0],
              (CommandInvocation{"/usr/bin/systemctl", *c.systemctl, 2.0, false, 65536}));

    executed.clear();
    EXPECT_EQ(plain.run(command("/bin/launchctl", c.launchctl)).status, c.statusWithout);
    EXPECT_EQ(confined.run(command("/bin/launchctl", c.launchctl)).status, c.statusWithout);
    EXPECT_TRUE(executed.empty());
  }
}

// Systemd counts as running here, so a line let through would show up in the recorder. Labels
// become part of a unit name, hence the refusal of an empty one, a space, a semicolon, a climbing
// path and anything that reads as an option. Disabling is taken for system jobs only, and -1 keeps
// a refusal apart from the 3 of a job not running.
TEST_F(UserCommandMappingTest, MalformedLaunchctlLinesRunNothing) {
  SystemCommandRunner::Tools tools;
  tools.systemdRuntimeDir = root;
  SystemCommandRunner runner(tools, recorder());
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"bootout"},
                                             {"kickstart", "system/app.zorv.lockdownd"},
                                             {"bootout", "gui/abc/app.zorv.lockdown.blocker"},
                                             {"bootout", "gui/501/"},
                                             {"bootout", "gui/501/--now"},
                                             {"bootout", "gui/501/a b"},
                                             {"bootout", "system/"},
                                             {"bootout", "system/x;y"},
                                             {"bootout", "user/501/app.zorv.lockdown.blocker"},
                                             {"bootout", "system/app.zorv.lockdownd", "extra"},
                                             {"disable"},
                                             {"disable", "system/"},
                                             {"disable", "system/--now"},
                                             {"disable", "system/a/../b"},
                                             {"disable", "gui/501/app.zorv.lockdown.blocker"},
                                             {"disable", "app.zorv.lockdownd"},
                                             {"enable", "system/app.zorv.lockdownd"}}) {
    EXPECT_EQ(runner.run(command("/bin/launchctl", arguments)).status, -1)
        << ::testing::PrintToString(arguments);
  }
  EXPECT_TRUE(executed.empty());
}

TEST_F(UserCommandMappingTest, WithoutSystemdTheUsersAgentIsStoppedByItsProcesses) {
  // Three things decide whether a process is the agent: its file name, its place under the root
  // and the user it runs as. `foreign` fails the second, `other` the first, and the request for
  // uid + 1 the third.
  SleepingChild agent(
      root / "Applications/Zorv.app/Contents/Library/ZorvBlocker.app/Contents/MacOS/ZorvBlocker");
  outside = makeTemporaryDirectory();
  SleepingChild foreign(outside / "ZorvBlocker");  // another installation's agent
  SleepingChild other(root / "bin/NotTheAgent");
  ASSERT_GT(agent.pid(), 0);
  auto runner = prefixed();
  const std::string me = std::to_string(::getuid());

  // Another user's agent is not this user's job.
  EXPECT_EQ(runner
                .run(command("/bin/launchctl", {"bootout", "gui/" + std::to_string(::getuid() + 1) +
                                                               "/app.zorv.lockdown.blocker"}))
                .status,
            3);
  EXPECT_TRUE(agent.running());

  EXPECT_EQ(
      runner.run(command("/bin/launchctl", {"bootout", "gui/" + me + "/app.zorv.lockdown.blocker"}))
          .status,
      0);
  // This also collects the agent, so the next bootout finds no process of that name left under the
  // root.
  EXPECT_EQ(agent.endedBy(), SIGTERM);
  EXPECT_TRUE(foreign.running());
  EXPECT_TRUE(other.running());
  // Nothing left to stop: as for a job that is not loaded.
  EXPECT_EQ(
      runner.run(command("/bin/launchctl", {"bootout", "gui/" + me + "/app.zorv.lockdown.blocker"}))
          .status,
      3);
  EXPECT_TRUE(executed.empty());
}

// A copy of the workspace tests' stand-in under a chosen name, started in a given mode;
// ready once it has said so on its standard output.
class StandInChild {
 public:
  StandInChild(const fs::path& executable, std::vector<std::string> arguments) {
    fs::create_directories(executable.parent_path());
    fs::copy_file(ZORV_WORKSPACE_CHILD, executable, fs::copy_options::overwrite_existing);
    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into `words`, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipe[0]);
    if (::posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // The parent has closed its own writing end by now, so a child that dies before it is ready
    // gives end of file instead of a read that never returns. The pid then becomes -1, which the
    // tests check before going on.
    char byte = 0;
    if (pid_ > 0 && ::read(pipe[0], &byte, 1) != 1) pid_ = -1;
    ::close(pipe[0]);
  }
  ~StandInChild() {
    // SIGKILL is needed here, since a child may have been started in the mode that does not end
    // when told to.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // How it ended, if it has ended by now: without waiting.
  std::optional<int> endedWith() {
    int status = 0;
    // The status is handed out once: a child still running and one already collected both give
    // nothing.
    if (reaped_ || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(UserCommandMappingTest, WithoutSystemdTheFilterIsStoppedByItsProcessesInsideTheRoot) {
  // It takes a moment to end, as a filter taking its rules away would.
  StandInChild filter(root / "Library/PrivilegedHelperTools/app.zorv.lockdown.filter",
                      {"linger", "150"});
  // A copy whose file is gone still runs, and still counts.
  SleepingChild unlinked(root / "Volumes/Old/app.zorv.lockdown.filter");
  outside = makeTemporaryDirectory();
  SleepingChild foreign(outside / "app.zorv.lockdown.filter");  // another installation's
  // Shares the installed filter's folder and most of its name, so a match on the beginning of the
  // name would stop the daemon too.
  SleepingChild other(root / "Library/PrivilegedHelperTools/app.zorv.lockdownd");
  ASSERT_GT(filter.pid(), 0);
  ASSERT_GT(unlinked.pid(), 0);
  // From here /proc gives the path of the running copy with " (deleted)" after it, and the runner
  // must still recognise it.
  fs::remove_all(root / "Volumes");
  auto runner = prefixed();
  const CommandInvocation stop =
      command("/bin/launchctl", {"bootout", "system/app.zorv.lockdown.filter"});

  EXPECT_EQ(runner.run(stop).status, 0);
  // The stop waits for the filter to end: it has by the time the call returns.
  const auto ended = filter.endedWith();
  ASSERT_TRUE(ended);
  // An exit with status 0 shows that the filter finished by itself after the signal and was not
  // killed.
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
  EXPECT_EQ(unlinked.endedBy(), SIGTERM);
  EXPECT_TRUE(foreign.running());
  EXPECT_TRUE(other.running());
  // Nothing left to stop; and a filter's rules inside a root are never the machine's.
  EXPECT_EQ(runner.run(stop).status, 3);
  EXPECT_TRUE(executed.empty());
}

TEST_F(UserCommandMappingTest, AFilterThatWillNotEndIsWaitedForOnlySoLong) {
  StandInChild stubborn(root / "Library/PrivilegedHelperTools/app.zorv.lockdown.filter",
                        {"ignore"});
  ASSERT_GT(stubborn.pid(), 0);
  SystemCommandRunner::Tools tools;
  tools.filterStopWait = std::chrono::milliseconds(50);
  SystemCommandRunner runner(tools, recorder(), RootPrefix(root));

  // The call comes back (it was told to stop, so the job counts as stopped), and the
  // filter is left as it is.
  EXPECT_EQ(
      runner.run(command("/bin/launchctl", {"bootout", "system/app.zorv.lockdown.filter"})).status,
      0);
  EXPECT_FALSE(stubborn.endedWith());
}

TEST_F(UserCommandMappingTest, OnTheMachineAStoppedFilterTakesItsRulesAwayThroughItsOwnCopyOnly) {
  // No prefix is given to the runners here, so they act as on the machine itself; every path they
  // could touch is turned into the temporary root instead.
  SystemCommandRunner::Tools tools;
  tools.systemdRuntimeDir = root / "absent";
  tools.proc = root / "empty-proc";  // no running filter, and no process of the machine touched
  fs::create_directories(tools.proc);
  tools.filterCopy = root / "PrivilegedHelperTools/app.zorv.lockdown.filter";
  const fs::path folder = tools.filterCopy.parent_path();
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The executor reads this at each call, so changing it later changes what the rule removal
  // reports.
  int rulesStatus = 0;
  SystemCommandRunner runner(tools, [&](const CommandInvocation& c) {
    executed.push_back(c);
    return Result{rulesStatus, {}, false};
  });
  const CommandInvocation stop =
      command("/bin/launchctl", {"bootout", "system/app.zorv.lockdown.filter"});
  const auto install = [&](fs::perms perms) {
    // Removed first, so that a link left under this name is replaced and not written through.
    fs::remove(tools.filterCopy);
    std::ofstream(tools.filterCopy) << "#!/bin/sh\n";
    fs::permissions(tools.filterCopy, perms);
  };
  // Mode 0711: others may run the copy, but only its owner may write it.
  const auto ownOnly = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;

  // No copy installed: nothing to run, nothing was running.
  EXPECT_EQ(runner.run(stop).status, 3);
  EXPECT_TRUE(executed.empty());

  install(ownOnly);
  // The removal itself succeeds with 0, yet the answer stays 3, because no filter was running.
  EXPECT_EQ(runner.run(stop).status, 3);
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0],
            (CommandInvocation{tools.filterCopy.string(), {"--remove-rules"}, 2.0, false, 65536}));

  // Under systemd too: a death just before the stop left the rules for a restart that
  // the stop cancelled.
  {
    SystemCommandRunner::Tools underSystemd = tools;
    underSystemd.systemdRuntimeDir = root;
    SystemCommandRunner managed(underSystemd, [&](const CommandInvocation& c) {
      executed.push_back(c);
      return Result{0, {}, false};
    });
    executed.clear();
    EXPECT_EQ(managed.run(stop).status, 0);
    // The stop comes first and the removal second, and the status is 0 because systemd took the
    // stop.
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_EQ(executed[0].arguments,
              (std::vector<std::string>{"stop", "app.zorv.lockdown.filter.service"}));
    EXPECT_EQ(executed[1].program, tools.filterCopy.string());
    EXPECT_EQ(executed[1].arguments, std::vector<std::string>{"--remove-rules"});
    executed.clear();
  }
  executed.clear();
  EXPECT_EQ(runner.run(stop).status, 3);
  ASSERT_EQ(executed.size(), 1u);
  // A failing removal is what the caller hears of.
  rulesStatus = 4;
  // The removal's 4 takes the place of the 3 that an idle filter would give.
  EXPECT_EQ(runner.run(stop).status, 4);

  // A copy someone else could have written never runs with the daemon's rights.
  struct Untrusted {
    const char* name;
    std::function<void()> arrange;
  };
  // The cases run in this order on the same folder: the second makes it writable for others and
  // the third takes that back first, so that the link is then the only thing wrong. The first
  // gives the copy mode 0731.
  const Untrusted untrusted[] = {
      {"group-writable copy", [&] { install(ownOnly | fs::perms::group_write); }},
      {"world-writable folder",
       [&] {
         install(ownOnly);
         fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
       }},
      {"a link to a copy",
       [&] {
         fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
         install(ownOnly);
         fs::rename(tools.filterCopy, folder / "real");
         fs::create_symlink(folder / "real", tools.filterCopy);
       }},
  };
  for (const auto& u : untrusted) {
    SCOPED_TRACE(u.name);
    u.arrange();
    executed.clear();
    // The executor would still answer 4, so -1 can only be the runner's own refusal.
    EXPECT_EQ(runner.run(stop).status, -1);
    EXPECT_TRUE(executed.empty());
  }
}

TEST_F(UserCommandMappingTest, TheProcessListingGivesPathsInsideTheRootEvenOnceUnlinked) {
  const fs::path helper = root / "Applications/Zorv.app/Contents/MacOS/ZorvLockdownHelper";
  SleepingChild copy(helper);
  ASSERT_GT(copy.pid(), 0);
  auto runner = prefixed();
  // One line for each process: the pid, a space and the whole path, not just the file name.
  // Comparing the full output also shows that nothing outside the root is listed.
  const std::string expected = std::to_string(copy.pid()) + " " + helper.string() + "\n";

  const Result listing = runner.run(command("/bin/ps", {"-axo", "pid=,comm="}));
  EXPECT_EQ(listing, (Result{0, expected, false}));  // this test's own process lies outside

  fs::remove_all(root / "Applications");
  EXPECT_EQ(runner.run(command("/bin/ps", {"-axo", "pid=,comm="})).output, expected);

  // Any other listing would be the machine's: inside a root it does not run.
  EXPECT_EQ(runner.run(command("/bin/ps", {"-ax"})), (Result{-1, "", false}));
  EXPECT_TRUE(executed.empty());
}

TEST(MachineProcessListingTest, ListsThisProcessByItsExecutable) {
  // No prefix and no recorder: this one looks at the machine's real processes.
  SystemCommandRunner runner;
  const Result listing = runner.run(command("/bin/ps", {"-axo", "pid=,comm="}));
  EXPECT_EQ(listing.status, 0);
  std::error_code ignored;
  const std::string self = fs::read_symlink("/proc/self/exe", ignored).string();
  // The added newline lets the first line match like the others, and starting the search at a line
  // break keeps pid 123 from being found inside 4123.
  EXPECT_THAT("\n" + listing.output,
              HasSubstr("\n" + std::to_string(::getpid()) + " " + self + "\n"));
  EXPECT_THAT(listing.output, Not(HasSubstr("(deleted)")));
}

}  // namespace
}  // namespace zorv::platform
