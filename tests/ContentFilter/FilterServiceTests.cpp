// The filter as its service runs it, inside a network namespace of the test's own: the
// rules it loads and removes itself, counted by iptables, and a filter killed outright
// that the restart loop brings back, still stopping a blocked name. Nothing leaves the
// namespace, and it is removed at the end.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "NotifySocket.hpp"
#include "support/EarlierRules.hpp"
#include "support/FilterInNamespace.hpp"
#include "zorv/contentfilter/QueueRules.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::curlTimedOut;
using test::Result;
using test::run;
const std::string queue = "7367";
const char* const tools[] = {"iptables-legacy", "ip6tables-legacy"};

int occurrences(const std::string& text, const std::string& part) {
  return Child::occurrences(text, part);
}

class FilterService : public test::NamespaceTest {
 protected:
  FilterService()
      : NamespaceTest("zorv-filter-service-",
                      {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl"}, false) {}

  Result filterMode(const std::string& mode) {
    return run(ns->exec({ZORV_CONTENT_FILTER, mode, "--queue", queue}));
  }
  std::string rulesOf(const char* tool) { return run(ns->exec({tool, "-w", "-S"})).output; }
  // The jumps into our chain, and whether the chain is there, for one tool.
  std::pair<int, bool> ours(const char* tool) {
    const std::string rules = rulesOf(tool);
    return {occurrences(rules, "-A OUTPUT -j ZORV_FILTER") +
                occurrences(rules, "-A OUTPUT -p tcp -j ZORV_FILTER"),
            rules.find("-N ZORV_FILTER") != std::string::npos};
  }
  void expectLoaded(const char* when) {
    for (const char* tool : tools) {
      EXPECT_EQ(ours(tool), std::pair(1, true)) << when << ": " << tool << "\n" << rulesOf(tool);
      EXPECT_NE(rulesOf(tool).find("--queue-num " + queue), std::string::npos) << when;
    }
  }
  // The packets that went through our jump in OUTPUT: a count that survives only while
  // the rule stays in place.
  long jumpPackets(const char* tool) {
    const std::string rules = run(ns->exec({tool, "-w", "-S", "OUTPUT", "-v"})).output;
    std::smatch match;
    static const std::regex jump("-A OUTPUT -c ([0-9]+) [0-9]+ -j ZORV_FILTER");
    return std::regex_search(rules, match, jump) ? std::stol(match[1]) : -1;
  }
  // A few outbound TCP packets in the namespace: a SYN to a closed port and its reset.
  void someTraffic() {
    for (const char* address : {"127.0.0.1", "[::1]"})
      (void)run(
          ns->exec({"curl", "-sS", "--max-time", "2", std::string("http://") + address + ":9/"}));
  }
  void expectNoneOfOurs(const char* when) {
    for (const char* tool : tools)
      EXPECT_EQ(ours(tool), std::pair(0, false)) << when << ": " << tool << "\n" << rulesOf(tool);
  }

  // A lockdown of "blocked.example" published in the test's root, and the local web server.
  void serveALockdown() {
    testing::writeText(test::policyFileUnder(dir.path()),
                       test::lockdownPolicy(SystemClocks(), {"blocked.example"}));
    startWebServer(server);
  }
  Result curl(const std::string& name) {
    return run(ns->exec({"curl", "-sS", "-k", "--max-time", "10", "--resolve",
                         name + ":443:127.0.0.1", "https://" + name + "/"}));
  }
  // The blocked name is reset at once, another gets its page, and the rules are ours.
  void expectFiltered(const char* when) {
    const Result blocked = curl("blocked.example");
    EXPECT_NE(blocked.status, 0) << when;
    EXPECT_NE(blocked.status, curlTimedOut) << when;
    EXPECT_EQ(curl("fine.example").output, "ok\n") << when;
    expectLoaded(when);
  }
  // The process id of the filter the loop started last.
  static pid_t lastStarted(const Child& loop) {
    static const std::regex started("filter-restart-loop: started ([0-9]+)");
    const std::string& errors = loop.errors();
    pid_t filter = -1;
    for (std::sregex_iterator it(errors.begin(), errors.end(), started), end; it != end; ++it)
      filter = static_cast<pid_t>(std::stol((*it)[1]));
    return filter;
  }
  static std::string programOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  }

  std::unique_ptr<Child> server;
};

TEST_F(FilterService, LoadRulesLeavesOneJumpHoweverOftenItRunsAndRemoveRulesLeavesNone) {
  ASSERT_EQ(filterMode("--load-rules").status, 0);
  expectLoaded("after a load");
  someTraffic();
  const long counted[] = {jumpPackets(tools[0]), jumpPackets(tools[1])};
  ASSERT_EQ(filterMode("--load-rules").status, 0);
  expectLoaded("after a second load");
  // Rules already ours stay as they were: not taken away and added again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(counted[i], 0) << tools[i];
    EXPECT_EQ(jumpPackets(tools[i]), counted[i]) << tools[i] << " after a second load";
  }
  // The printed rules, run by hand on top, pile up a second jump; a load clears it.
  const Result printed = filterMode("--print-rules");
  testing::writeText(dir / "rules.sh", printed.output);
  (void)run(ns->exec({"sh", (dir / "rules.sh").string()}));
  EXPECT_EQ(ours("iptables-legacy").first, 2);
  ASSERT_EQ(filterMode("--load-rules").status, 0);
  expectLoaded("after a load over hand-loaded rules");

  EXPECT_EQ(filterMode("--remove-rules").status, 0);
  expectNoneOfOurs("after a removal");
  EXPECT_EQ(filterMode("--remove-rules").status, 0) << "nothing left to remove is fine";
}

// The rules of earlier builds are not ours: a load takes them away and leaves exactly ours.
TEST_F(FilterService, ALoadReplacesTheRulesOfAnEarlierBuild) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string gone;  // what no rule may hold afterwards
  };
  std::vector<Case> cases = {
      {"a jump with TCP only", {}, "-p tcp -j ZORV_FILTER"},
      {"every SYN sent to the queue", test::rulesQueueingEverySyn(std::stoi(queue)),
       "-m conntrack --ctstate NEW --ctdir ORIGINAL -j NFQUEUE"},
  };
  for (const char* tool : tools) {
    const std::string t = tool;
    cases[0].lines.insert(cases[0].lines.end(),
                          {t + " -w -N ZORV_FILTER", t + " -w -A ZORV_FILTER -p tcp -j RETURN",
                           t + " -w -I OUTPUT 1 -p tcp -j ZORV_FILTER"});
  }
  for (const auto& c : cases) {
    for (const std::string& line : c.lines) {
      auto words = QueueRules::words(line);
      ASSERT_EQ(run(ns->exec(words)).status, 0) << c.name << ": " << line;
    }
    ASSERT_EQ(filterMode("--load-rules").status, 0) << c.name;
    expectLoaded(c.name);
    for (const char* tool : tools)
      EXPECT_EQ(rulesOf(tool).find(c.gone), std::string::npos) << c.name << ": " << tool;
    EXPECT_EQ(filterMode("--remove-rules").status, 0) << c.name;
    expectNoneOfOurs(c.name);
  }
}

TEST_F(FilterService, ALoadThatFailsSaysWhyAndLeavesNothing) {
  // Another program's rule jumps into our chain: the old chain cannot be taken away.
  ASSERT_EQ(run(ns->exec({"iptables-legacy", "-w", "-N", "ZORV_FILTER"})).status, 0);
  ASSERT_EQ(run(ns->exec({"iptables-legacy", "-w", "-A", "INPUT", "-j", "ZORV_FILTER"})).status, 0);
  Child load(ns->exec({ZORV_CONTENT_FILTER, "--load-rules", "--queue", queue}), true);
  EXPECT_EQ(load.wait(), 1);
  load.waitFor("\n", 1, true);
  EXPECT_NE(load.errors().find("Zorv filter: cannot load the packet rules: "), std::string::npos)
      << load.errors();
  EXPECT_NE(load.errors().find("Too many links"), std::string::npos) << load.errors();
  EXPECT_EQ(ours("iptables-legacy").first, 0);
  Child removal(ns->exec({ZORV_CONTENT_FILTER, "--remove-rules"}), true);
  EXPECT_EQ(removal.wait(), 1) << "our chain is still there";
  ASSERT_EQ(run(ns->exec({"iptables-legacy", "-w", "-D", "INPUT", "-j", "ZORV_FILTER"})).status, 0);
  EXPECT_EQ(filterMode("--remove-rules").status, 0);
  expectNoneOfOurs("after the other rule went");
}

// After the filter died its service brings it back at once, and the rules stay so that
// connections stay tracked across the gap; after a requested stop, or when nothing says
// how it ended, they go.
TEST_F(FilterService, RemoveRulesKeepsThemAfterADeathOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool keepAfterFailure;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"killed", {"SERVICE_RESULT=signal", "EXIT_CODE=killed", "EXIT_STATUS=KILL"}, true, true},
      // A watchdog ends a stuck filter with SIGABRT, and systemd says why.
      {"ended by its watchdog",
       {"SERVICE_RESULT=watchdog", "EXIT_CODE=dumped", "EXIT_STATUS=ABRT"},
       true,
       true},
      {"exited with an error", {"SERVICE_RESULT=exit-code"}, true, true},
      {"dumped core", {"SERVICE_RESULT=core-dump"}, true, true},
      {"stopped on request",
       {"SERVICE_RESULT=success", "EXIT_CODE=exited", "EXIT_STATUS=0"},
       true,
       false},
      {"no result given", {}, true, false},
      {"an empty result", {"SERVICE_RESULT="}, true, false},
      {"killed, but without the option", {"SERVICE_RESULT=signal"}, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(filterMode("--load-rules").status, 0) << c.name;
    std::vector<std::string> command{"env",       "-u", "SERVICE_RESULT", "-u",
                                     "EXIT_CODE", "-u", "EXIT_STATUS"};
    command.insert(command.end(), c.environment.begin(), c.environment.end());
    command.insert(command.end(), {ZORV_CONTENT_FILTER, "--remove-rules"});
    if (c.keepAfterFailure) command.push_back("--keep-after-failure");
    Child removal(ns->exec(command), true);
    EXPECT_EQ(removal.wait(), 0) << c.name;
    if (c.kept) {
      expectLoaded(c.name);
      removal.waitFor("\n", 1, true);
      EXPECT_NE(removal.errors().find("Zorv filter: the packet rules stay"), std::string::npos)
          << c.name << ": " << removal.errors();
    } else {
      expectNoneOfOurs(c.name);
    }
  }
  EXPECT_EQ(run(ns->exec({ZORV_CONTENT_FILTER, "--load-rules", "--keep-after-failure"})).status, 2)
      << "the option belongs to the removal alone";
  ASSERT_EQ(filterMode("--remove-rules").status, 0);
}

// A filter killed with SIGKILL runs no clean-up of its own; the loop the unit describes
// leaves the rules in place (they are ours: the load changes nothing) and starts a new
// filter that stops the blocked name.
TEST_F(FilterService, AFilterKilledOutrightIsBackAndStoppingBlockedNames) {
  serveALockdown();
  auto loop = std::make_unique<Child>(ns->exec({"sh", ZORV_FILTER_RESTART_LOOP, ZORV_CONTENT_FILTER,
                                                "--root", dir.path().string(), "--queue", queue}),
                                      true);
  ASSERT_TRUE(loop->waitFor("listening on packet queue " + queue, 10, true)) << loop->errors();
  expectFiltered("the first filter");

  for (int kill = 1; kill <= 2; ++kill) {
    const pid_t filter = lastStarted(*loop);
    ASSERT_GT(filter, 0) << loop->errors();
    const long counted = jumpPackets(tools[0]);
    ASSERT_GT(counted, 0);
    ASSERT_EQ(::kill(filter, SIGKILL), 0);
    ASSERT_TRUE(loop->waitFor("listening on packet queue " + queue, 10, true, kill + 1))
        << loop->errors();
    EXPECT_GE(jumpPackets(tools[0]), counted) << "the rules were taken away across the restart";
    expectFiltered(kill == 1 ? "after the first kill" : "after the second kill");
  }

  // Stopped, the loop takes the rules away.
  ::kill(loop->pid(), SIGTERM);
  EXPECT_EQ(loop->wait(), 0);
  expectNoneOfOurs("after the loop stopped");
}

// A reinstall renames a new program over the filter's and sends SIGHUP (its unit's
// reload): the same process runs the new file, the loop that restarts it after an end sees
// none, and at every look, 10 ms apart, the rules are in place.
TEST_F(FilterService, AReloadRunsTheNewProgramInTheSameProcessAndTheRulesNeverGo) {
  serveALockdown();
  const fs::path installed = dir / "installed/filter";
  const auto install = [&] {
    fs::create_directories(installed.parent_path());
    const fs::path staged = installed.parent_path() / ".staged";
    fs::copy_file(ZORV_CONTENT_FILTER, staged, fs::copy_options::overwrite_existing);
    fs::permissions(staged, fs::perms(0755));
    fs::rename(staged, installed);
  };
  install();
  Child loop(ns->exec({"sh", ZORV_FILTER_RESTART_LOOP, installed.string(), "--root",
                       dir.path().string(), "--queue", queue}),
             true);
  ASSERT_TRUE(loop.waitFor("listening on packet queue " + queue, 10, true)) << loop.errors();
  expectFiltered("before the reload");
  const pid_t filter = lastStarted(loop);
  ASSERT_GT(filter, 0) << loop.errors();

  std::atomic<bool> sampling{true};
  std::atomic<int> looks{0}, missing{0};
  std::thread sampler([&] {
    while (sampling) {
      const Result listed = run(ns->exec({"iptables-legacy", "-w", "-S", "OUTPUT"}));
      if (listed.output.find("-j ZORV_FILTER") == std::string::npos) ++missing;
      ++looks;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  install();
  EXPECT_EQ(programOf(filter), installed.string() + " (deleted)");
  // Only root may ask: another user's SIGHUP is refused, and the filter runs on untouched.
  EXPECT_NE(run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "kill", "-HUP",
                 std::to_string(filter)})
                .status,
            0);
  // A writer still holding the new file (a copy not yet closed, inherited by a process
  // forked meanwhile) keeps it from running for a moment; the reload waits it out.
  const int writer = ::open(installed.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::kill(filter, SIGHUP), 0);
  const bool reloading = loop.waitFor("afresh; its packet rules stay", 30, true, 1);
  ::close(writer);
  ASSERT_TRUE(reloading) << loop.errors();
  const bool relistened = loop.waitFor("listening on packet queue " + queue, 30, true, 2);
  // A few looks more, past the moment the new program took the queue.
  for (const int seen = looks; looks < seen + 3;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sampling = false;
  sampler.join();
  ASSERT_TRUE(relistened) << loop.errors();

  EXPECT_EQ(missing, 0) << "of " << looks << " looks, the rules were missing in " << missing;
  EXPECT_EQ(programOf(filter), installed.string()) << "not the same process on the new program";
  EXPECT_EQ(Child::occurrences(loop.errors(), "filter-restart-loop: started"), 1) << loop.errors();
  EXPECT_NE(loop.errors().find("Zorv filter: reloading"), std::string::npos) << loop.errors();
  expectFiltered("after the reload");

  ::kill(loop.pid(), SIGTERM);
  EXPECT_EQ(loop.wait(), 0);
  expectNoneOfOurs("after the loop stopped");
}

// The filter as systemd runs it (Type=notify, a watchdog), heard on a notify socket of the
// test's own: ready once bound to its queue, alive from its packet loop with no packet
// coming, silent while stopped, alive again after; a reload says so and is ready again.
TEST_F(FilterService, ReadyOnceBoundThenAliveFromItsLoopUntilStoppedAndAgainAfter) {
  constexpr auto watchdog = std::chrono::milliseconds(600);
  constexpr auto patience = std::chrono::seconds(30);
  ASSERT_EQ(filterMode("--load-rules").status, 0);
  testing::NotifySocket notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  Child filter(ns->exec({"env", "NOTIFY_SOCKET=" + notify.path().string(),
                         "WATCHDOG_USEC=" + std::to_string(watchdog / std::chrono::microseconds(1)),
                         ZORV_CONTENT_FILTER, "--root", dir.path().string(), "--queue", queue}),
               true);

  const auto ready = notify.awaitLine("READY=1", patience);
  ASSERT_TRUE(ready) << filter.errors();
  EXPECT_EQ(ready->sender, filter.pid()) << "only the main process may speak for the unit";
  // The namespace's bound queues, one a line, the queue's number first.
  const std::string bound = run(ns->exec({"cat", "/proc/net/netfilter/nfnetlink_queue"})).output;
  EXPECT_TRUE(std::regex_search(bound, std::regex("(^|\n) *" + queue + " ")))
      << "ready before it was bound to its queue:\n"
      << bound;

  for (int ping = 0; ping < 3; ++ping) {
    const auto alive = notify.awaitLine("WATCHDOG=1", patience);
    ASSERT_TRUE(alive) << "ping " << ping;
    EXPECT_EQ(alive->sender, filter.pid());
  }

  ASSERT_EQ(::kill(filter.pid(), SIGSTOP), 0);
  const auto stopBy = std::chrono::steady_clock::now() + patience;
  while (!testing::isStopped(filter.pid()) && std::chrono::steady_clock::now() < stopBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(testing::isStopped(filter.pid()));
  notify.drain();
  EXPECT_FALSE(notify.awaitLine("WATCHDOG=1", 3 * watchdog))
      << "a stopped filter said it was alive";
  ASSERT_EQ(::kill(filter.pid(), SIGCONT), 0);
  EXPECT_TRUE(notify.awaitLine("WATCHDOG=1", patience)) << "no ping after it went on";

  ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
  EXPECT_TRUE(notify.awaitLine("RELOADING=1", patience)) << filter.errors();
  const auto again = notify.awaitLine("READY=1", patience);
  ASSERT_TRUE(again) << filter.errors();
  EXPECT_EQ(again->sender, filter.pid());
  EXPECT_TRUE(notify.awaitLine("WATCHDOG=1", patience));

  ::kill(filter.pid(), SIGTERM);
  EXPECT_EQ(filter.wait(), 0);
  ASSERT_EQ(filterMode("--remove-rules").status, 0);
}

}  // namespace
}  // namespace zorv
