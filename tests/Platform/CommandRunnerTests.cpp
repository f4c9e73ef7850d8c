/*
 * Checks how SystemCommandRunner maps macOS command lines to their Linux counterparts and how it
 * puts them into words. The fixture gives the runner a callback in place of starting a process; it
 * stores each invocation and answers status 0 with "ran", so a test compares what run() returns
 * with what reached the callback. Stub scripts and absent paths in a temporary directory decide
 * which tools count as present. The last test covers RecordingCommandRunner, which stores commands
 * and answers from a script.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TemporaryDirectory.hpp"
#include "zorv/platform/CommandRunner.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

class SystemCommandRunnerTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the script is written and closed before the permissions change.
  // A newly created file has no execute bit, which owner_all adds.
  std::string installTool(const std::string& name) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // The callback captures the fixture, so the runner must not outlive the test. Its "ran" output
  // serves as a marker: a result with "ran" went through the callback, one with an empty output
  // was answered by the runner itself.
  SystemCommandRunner runner(SystemCommandRunner::Tools tools) {
    return SystemCommandRunner(std::move(tools), [this](const CommandInvocation& c) {
      executed_.push_back(c);
      return BoundedCommand::Result{0, "ran", false};
    });
  }

  // The timeout 2.0 and the output limit 65536 are the values the DNS test looks for again on the
  // rewritten command.
  static CommandInvocation command(std::string program, std::vector<std::string> arguments) {
    return CommandInvocation{std::move(program), std::move(arguments), 2.0, false, 65536};
  }

  testing::TemporaryDirectory temporary_;
  // Initialised from temporary_, so it has to stay declared after it.
  const fs::path dir_ = temporary_.path();
  std::vector<CommandInvocation> executed_;
};

TEST_F(SystemCommandRunnerTest, DnsFlushesMapToTheInstalledResolverCaches) {
  auto r = runner({installTool("resolvectl"), installTool("nscd")});

  EXPECT_EQ(r.run(command("/usr/bin/dscacheutil", {"-flushcache"})).status, 0);
  EXPECT_EQ(r.run(command("/usr/bin/killall", {"-HUP", "mDNSResponder"})).status, 0);

  // An assertion that ends the test, since the lines below index both entries.
  ASSERT_EQ(executed_.size(), 2u);
  EXPECT_EQ(executed_[0].program, (dir_ / "resolvectl").string());
  EXPECT_EQ(executed_[0].arguments, std::vector<std::string>{"flush-caches"});
  EXPECT_EQ(executed_[1].program, (dir_ / "nscd").string());
  EXPECT_EQ(executed_[1].arguments, std::vector<std::string>{"--invalidate=hosts"});
  // The caller's limits carry over to the tool that really runs.
  EXPECT_EQ(executed_[0].timeout, 2.0);
  EXPECT_EQ(executed_[0].outputLimit, 65536u);
}

TEST_F(SystemCommandRunnerTest, AMissingCacheToolCountsAsNotStartedAndRunsNothing) {
  // Both paths lie in the temporary directory and are never created, so a resolvectl or nscd
  // installed on the host cannot change the outcome.
  auto r = runner({(dir_ / "absent-resolvectl").string(), (dir_ / "absent-nscd").string()});
  EXPECT_EQ(r.run(command("/usr/bin/dscacheutil", {"-flushcache"})).status, -1);
  EXPECT_EQ(r.run(command("/usr/bin/killall", {"-HUP", "mDNSResponder"})).status, -1);
  // The callback would have answered 0, so the -1 above comes from the runner, which gave up
  // before handing anything over.
  EXPECT_TRUE(executed_.empty());
}

TEST_F(SystemCommandRunnerTest, PacketFilterCommandsSucceedEmptyWithoutRunning) {
  auto r = runner({});
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-a", "zorv.lockdown", "-F", "rules"},
                                             {"-a", "com.apple/250.ZorvLockdown", "-s", "rules"},
                                             {"-X", "12345"}}) {
    const auto result = r.run(command("/sbin/pfctl", args));
    EXPECT_EQ(result.status, 0);
    // Had the command been passed on, the callback's "ran" would stand here.
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(result.timedOut);
  }
  EXPECT_TRUE(executed_.empty());
}

TEST_F(SystemCommandRunnerTest, OtherCommandsRunAsTheyAre) {
  auto r = runner({});
  // Near misses of the mapped lines are not rewritten either.
  const std::vector<CommandInvocation> passed = {
      command("/bin/echo", {"hello"}),
      command("/usr/bin/killall", {"-HUP", "somethingElse"}),
      command("/usr/bin/dscacheutil", {"-q", "host"}),
  };
  for (const auto& c : passed) EXPECT_EQ(r.run(c).output, "ran");
  // Compares whole invocations in order, so a changed argument or limit would fail as much as a
  // changed program.
  EXPECT_EQ(executed_, passed);
}

TEST_F(SystemCommandRunnerTest, InsideARootNoCommandReachesTheMachine) {
  // Every tool there, and a service manager that seems to run: only the prefix says no.
  SystemCommandRunner::Tools tools{installTool("resolvectl"), installTool("nscd"),
                                   installTool("systemctl"), dir_};
  // Built by hand because the fixture's runner() passes no root prefix.
  SystemCommandRunner confined(
      tools,
      [this](const CommandInvocation& c) {
        executed_.push_back(c);
        return BoundedCommand::Result{0, "ran", false};
      },
      RootPrefix(dir_));
  // The same status that a missing tool gives, with no output and no timeout, so a caller sees a
  // command that never started.
  const BoundedCommand::Result notStarted{-1, "", false};
  for (const auto& c : {command("/usr/bin/dscacheutil", {"-flushcache"}),
                        command("/usr/bin/killall", {"-HUP", "mDNSResponder"}),
                        command("/bin/echo", {"hello"}), command("/bin/ps", {"-ax"}),
                        command(tools.systemctl, {"stop", "app.zorv.lockdownd.service"})})
    EXPECT_EQ(confined.run(c), notStarted) << c.program;
  // The daemon's own job inside a root is the daemon itself, which then ends.
  EXPECT_EQ(confined.run(command("/bin/launchctl", {"bootout", "system/app.zorv.lockdownd"})),
            (BoundedCommand::Result{0, "", false}));
  // Covers the bootout above too: its status 0 was the runner's own answer, not the callback's.
  EXPECT_TRUE(executed_.empty());
}

// A log line built from the description names what really ran: where systemd runs, the
// systemctl command line the runner executed; elsewhere the work it did instead. Never the
// macOS tool, which does not exist here.
TEST_F(SystemCommandRunnerTest, TheDescriptionNamesWhatRunsInTheMacOSToolsPlace) {
  struct Case {
    std::vector<std::string> launchctl;
    // Needed only without systemd, where there is no command line to compare with. With systemd
    // the expected text is built from what was executed.
    std::string withoutSystemd;
  };
  const Case cases[] = {
      {{"bootout", "gui/0/app.zorv.lockdown.blocker"}, "ending the agent's processes"},
      {{"bootout", "system/app.zorv.lockdown.filter"}, "ending the filter's processes"},
      {{"bootout", "system/app.zorv.lockdownd"}, "nothing (the daemon ends itself)"},
      {{"disable", "system/app.zorv.lockdownd"}, "nothing (no systemd starts it at boot)"},
  };
  // The existence of systemdRuntimeDir is what switches the runner: dir_ exists, "absent" does
  // not. Each of the four jobs is tried both ways.
  for (const bool systemd : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((systemd ? "systemd: " : "no systemd: ") + c.launchctl[0] + " " +
                   c.launchctl[1]);
      SystemCommandRunner::Tools tools;
      tools.systemdRuntimeDir = systemd ? dir_ : dir_ / "absent";
      // Without systemd the runner does the work itself. A process directory and a filter copy
      // that do not exist leave it nothing to find on the host, and the zero wait keeps the round
      // short.
      tools.proc = dir_ / "no-proc";
      tools.filterCopy = dir_ / "no-filter";
      tools.filterStopWait = std::chrono::milliseconds(0);
      auto r = runner(tools);
      // The fixture's list lasts through all eight rounds, so it is emptied for the size check
      // below to count this round alone.
      executed_.clear();
      const auto invocation = command("/bin/launchctl", c.launchctl);

      // Asked for before the run, so the text has to predict the command rather than report it.
      const std::string description = r.describe(invocation);
      (void)r.run(invocation);

      EXPECT_EQ(description.find("launchctl"), std::string::npos) << description;
      if (systemd) {
        ASSERT_EQ(executed_.size(), 1u);
        std::string ran = executed_[0].program;
        // Joined with single blanks: a program P with the arguments a and b gives "P a b", the
        // form describe() must return.
        for (const auto& argument : executed_[0].arguments) ran += " " + argument;
        EXPECT_EQ(description, ran);
      } else {
        EXPECT_EQ(description, c.withoutSystemd);
      }
    }
  }
  auto r = runner({});
  // The sudo wrapper and its options are dropped and only the program after the "--" is named. The
  // path to be removed stays out of the text.
  EXPECT_EQ(r.describe(command("/usr/bin/sudo",
                               {"-n", "-u", "#501", "--", "/bin/rm", "-rf", "--", "/home/a/x"})),
            "/bin/rm with the user's own rights");
  EXPECT_EQ(r.describe(command("/sbin/pfctl", {"-a", "x", "-F", "rules"})),
            "nothing (Linux has no pf)");
}

// The uninstall's lines keep the words "launchctl bootout of the user agent exited N" with
// only the tool swapped: the command that stops the job here, without its target.
TEST_F(SystemCommandRunnerTest, AStopIsNamedByTheCommandThatStopsTheJobHere) {
  struct Case {
    std::string target;
    bool systemd;
    std::string name;
  };
  const Case cases[] = {
      {"gui/0/app.zorv.lockdown.blocker", true, "systemctl --user stop"},
      {"gui/0/app.zorv.lockdown.blocker", false, "kill"},
      {"system/app.zorv.lockdown.filter", true, "systemctl stop"},
      {"system/app.zorv.lockdown.filter", false, "kill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.systemd ? " with systemd" : " without systemd"));
    SystemCommandRunner::Tools tools;
    // commandName() is asked and nothing is run, so the other tool settings can keep their
    // defaults.
    tools.systemdRuntimeDir = c.systemd ? dir_ : dir_ / "absent";
    // A gui/ target belongs to a user's service manager and gets "--user"; a system/ target does
    // not. Without systemd both are stopped by "kill".
    EXPECT_EQ(runner(tools).commandName(command("/bin/launchctl", {"bootout", c.target})), c.name);
  }
  // A runner that maps nothing names the command as it was asked for.
  RecordingCommandRunner recorder;
  // The name is the last part of the program path and the first argument: "/bin/launchctl" with
  // "bootout" and a target gives "launchctl bootout".
  EXPECT_EQ(recorder.commandName(command("/bin/launchctl", {"bootout", "gui/501/x"})),
            "launchctl bootout");
}

TEST(RecordingCommandRunnerTest, RecordsInOrderAndAnswersFromItsScript) {
  RecordingCommandRunner recorder;
  // The two invocations differ in all five fields, so the comparison at the end would notice
  // swapped or mixed-up entries.
  const CommandInvocation a{"/sbin/pfctl", {"-a", "x", "-F", "rules"}, 2.0, false, 10};
  const CommandInvocation b{"/usr/bin/true", {}, 1.0, true, 5};
  // No responder is set yet, so this is the recorder's default answer.
  EXPECT_EQ(recorder.run(a).status, 0);
  recorder.setResponder([](const CommandInvocation& c) {
    // Chosen by program: b matches and gets 3, where a would get 0.
    return BoundedCommand::Result{c.program == "/usr/bin/true" ? 3 : 0, "out", false};
  });
  EXPECT_EQ(recorder.run(b).status, 3);
  EXPECT_EQ(recorder.commands(), (std::vector<CommandInvocation>{a, b}));
  recorder.clear();
  EXPECT_TRUE(recorder.commands().empty());
}

}  // namespace
}  // namespace zorv::platform
