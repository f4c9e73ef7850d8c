// The filter as its service runs it, inside a network namespace of the test's own: the
// rules it loads and removes itself, counted by iptables, and a filter killed outright
// that the restart loop brings back, still stopping a blocked name. Nothing leaves the
// namespace, and it is removed at the end.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "support/NetworkNamespace.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/QueueRules.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::Namespace;
using test::onPath;
using test::Result;
using test::run;

constexpr int curlTimedOut = 28;
const std::string queue = "7367";
const char* const tools[] = {"iptables-legacy", "ip6tables-legacy"};

int occurrences(const std::string& text, const std::string& part) {
  return Child::occurrences(text, part);
}

class FilterService : public ::testing::Test {
 protected:
  std::unique_ptr<Namespace> ns;
  testing::TemporaryDirectory dir;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    for (const char* tool : {"ip", "iptables-legacy", "ip6tables-legacy", "curl", "openssl"})
      if (!onPath(tool)) GTEST_SKIP() << "needs " << tool;
    ns = std::make_unique<Namespace>("zorv-filter-service-" + std::to_string(::getpid()));
    if (!ns->created()) GTEST_SKIP() << "cannot create a network namespace here";
  }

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

// An earlier build sent only TCP into the chain: a load takes its jump away and leaves
// exactly ours.
TEST_F(FilterService, ALoadReplacesTheRulesOfAnEarlierBuild) {
  for (const char* tool : tools) {
    const std::string t = tool;
    for (const std::string& line :
         {t + " -w -N ZORV_FILTER", t + " -w -A ZORV_FILTER -p tcp -j RETURN",
          t + " -w -I OUTPUT 1 -p tcp -j ZORV_FILTER"}) {
      auto words = QueueRules::words(line);
      ASSERT_EQ(run(ns->exec(words)).status, 0) << line;
    }
  }
  ASSERT_EQ(filterMode("--load-rules").status, 0);
  expectLoaded("over an earlier build's rules");
  for (const char* tool : tools)
    EXPECT_EQ(rulesOf(tool).find("-p tcp -j ZORV_FILTER"), std::string::npos) << tool;
  EXPECT_EQ(filterMode("--remove-rules").status, 0);
  expectNoneOfOurs("after a removal");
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
      {"killed", {"SERVICE_RESULT=signal"}, true, true},
      {"exited with an error", {"SERVICE_RESULT=exit-code"}, true, true},
      {"dumped core", {"SERVICE_RESULT=core-dump"}, true, true},
      {"stopped on request", {"SERVICE_RESULT=success"}, true, false},
      {"no result given", {}, true, false},
      {"an empty result", {"SERVICE_RESULT="}, true, false},
      {"killed, but without the option", {"SERVICE_RESULT=signal"}, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(filterMode("--load-rules").status, 0) << c.name;
    std::vector<std::string> command{"env", "-u", "SERVICE_RESULT"};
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
  const platform::RootPrefix root(dir.path());
  const SystemClocks clocks;
  const fs::path policyFile = root.resolve(std::string_view(
      HelperConstants::phaseNoteDir(processHomeDirectory()) + "/filter-policy.json"));
  fs::create_directories(policyFile.parent_path());
  LockdownState state;
  const Date now = clocks.wall();
  state.endsAt = now + 3600;
  state.startedAt = now;
  state.anchor = ExpiryAnchor{now, clocks.continuous()};
  state.domains = {"blocked.example"};
  testing::writeText(policyFile, FilterPolicy{state, true, clocks.bootId(), 0}.encoded());

  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_EQ(
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=zorv-test"})
          .status,
      0);
  Child server(ns->exec({ZORV_TEST_WEB, cert, key, "443", "80"}));
  ASSERT_TRUE(server.waitFor("ready", 10)) << "the local web server did not start";
  const auto curl = [&](const std::string& name) {
    return run(ns->exec({"curl", "-sS", "-k", "--max-time", "10", "--resolve",
                         name + ":443:127.0.0.1", "https://" + name + "/"}));
  };
  const auto expectFiltered = [&](const char* when) {
    const Result blocked = curl("blocked.example");
    EXPECT_NE(blocked.status, 0) << when;
    EXPECT_NE(blocked.status, curlTimedOut) << when;
    EXPECT_EQ(curl("fine.example").output, "ok\n") << when;
    expectLoaded(when);
  };

  auto loop = std::make_unique<Child>(ns->exec({"sh", ZORV_FILTER_RESTART_LOOP, ZORV_CONTENT_FILTER,
                                                "--root", dir.path().string(), "--queue", queue}),
                                      true);
  ASSERT_TRUE(loop->waitFor("listening on packet queue " + queue, 10, true)) << loop->errors();
  expectFiltered("the first filter");

  const std::regex started("filter-restart-loop: started ([0-9]+)");
  for (int kill = 1; kill <= 2; ++kill) {
    std::smatch match;
    const std::string errors = loop->errors();
    std::string::const_iterator from = errors.begin();
    pid_t filter = -1;
    while (std::regex_search(from, errors.end(), match, started)) {
      filter = static_cast<pid_t>(std::stol(match[1]));
      from = match[0].second;
    }
    ASSERT_GT(filter, 0) << errors;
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

}  // namespace
}  // namespace zorv
