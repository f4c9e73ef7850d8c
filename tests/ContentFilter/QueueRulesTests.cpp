/*
 * Checks how the filter's rules are loaded, recognised and unloaded without touching the machine's
 * own tables. FakeTables plays both tools: it holds each chain as a list of rule texts, records
 * the lines run and answers from a scripted failure or from those lists. A typical test brings the
 * tables into some state by hand or with a first load, calls load or unload through runner(), then
 * looks at the outcome, the recorded lines and what is left in the tables. The last tests run real
 * scripts from temporary directories through SystemRuleRunner and are skipped unless the process
 * is root.
 */
#include "zorv/contentfilter/QueueRules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "support/EarlierRules.hpp"

namespace zorv {
namespace {

using Result = BoundedCommand::Result;
constexpr std::uint16_t queue = 7366;
// The end that the plain jump and the TCP-only one, "-p tcp -j ZORV_FILTER", have in common, so
// that one comparison finds both.
const std::string jump = "-j ZORV_FILTER";

// The tables of iptables-legacy and ip6tables-legacy as far as our lines reach, answering
// with the tool's own words. Lines can be made to fail, and every line run is kept.
class FakeTables {
 public:
  // Holds refused and failed lines too, and those from runByHand, so a test that cares only about
  // a later call clears it or notes its size first.
  std::vector<std::string> ran;
  std::map<std::string, Result> failures;  // by the whole line
  std::set<std::string> missingTools;

  // The returned function points back at this object, so the object must outlive it and stay where
  // it is.
  QueueRules::Runner runner() {
    return [this](const std::vector<std::string>& words) { return run(words); };
  }

  // Every rule of OUTPUT that jumps into our chain, in whatever form.
  int jumps(const std::string& tool) {
    // Compares only the end of each rule, so a jump limited to TCP counts like one without a
    // condition. The length is checked first because the subtraction would wrap round for a rule
    // shorter than the jump.
    const auto& rules = table(tool)["OUTPUT"];
    return static_cast<int>(std::count_if(rules.begin(), rules.end(), [](const std::string& rule) {
      return rule.size() >= jump.size() &&
             rule.compare(rule.size() - jump.size(), jump.size(), jump) == 0;
    }));
  }
  bool hasChain(const std::string& tool) { return table(tool).count(QueueRules::chain) > 0; }
  std::size_t chainRules(const std::string& tool) {
    // Asks hasChain first because looking a missing chain up with [] would create it, and later
    // checks would then find a chain that no line had made.
    return hasChain(tool) ? table(tool)[QueueRules::chain].size() : 0;
  }
  bool nothingOfOurs() {
    // Looks at both families whatever the test loaded. For jumps it searches OUTPUT alone, so a
    // rule a test has put into INPUT does not count here.
    for (const std::string tool : {"iptables-legacy", "ip6tables-legacy"})
      if (jumps(tool) > 0 || hasChain(tool)) return false;
    return true;
  }
  // Runs lines as a shell would run a printed script, failures and all.
  void runByHand(const std::vector<std::string>& lines) {
    // Answers are dropped, so a line that fails leaves the tables as they were and the next one
    // still runs. A mistyped line in a test's setup therefore goes unnoticed here.
    for (const auto& line : lines) (void)run(QueueRules::words(line));
  }

 private:
  using Table = std::map<std::string, std::vector<std::string>>;
  // By tool, then by chain. A rule is kept as the text after the operation and the chain name, in
  // the order the chain would try it.
  std::map<std::string, Table> tables_;

  Table& table(const std::string& tool) {
    auto& t = tables_[tool];
    // Looking them up creates them empty, so the two built-in chains exist from the first use of a
    // tool, as they do on a machine with no rules. Our own chain appears only through -N.
    t["INPUT"], t["OUTPUT"];
    return t;
  }
  static int countOf(const std::vector<std::string>& rules, const std::string& rule) {
    return static_cast<int>(std::count(rules.begin(), rules.end(), rule));
  }
  // The words as a line again, those a shell would misread in double quotes, as the tool
  // prints them.
  static std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
      // The u32 tests hold such characters, as in "0x30>>0x18&0xc0=0xc0". Without the quotes put
      // back, a recorded line would differ from the one install gave, and neither comparisons with
      // it nor the failures map would match.
      const bool quoted = words[i].find_first_of("&>") != std::string::npos;
      text += (text.empty() ? "" : " ") + (quoted ? "\"" + words[i] + "\"" : words[i]);
    }
    return text;
  }

  // A rule as the tool prints it back: `--syn` spelled out, `-m tcp` before TCP options
  // and `-m udp` before UDP's.
  static std::string printed(std::string rule) {
    // Done before the next step, which looks for --tcp-flags and so has to see the spelled-out
    // form.
    if (const auto syn = rule.find("--syn"); syn != std::string::npos)
      rule.replace(syn, 5, "--tcp-flags FIN,SYN,RST,ACK SYN");
    // The insertion goes after the six characters of "-p tcp". So "-p tcp ! --tcp-flags RST RST
    // ..." becomes "-p tcp -m tcp ! --tcp-flags RST RST ...", while a rule that already starts
    // with "-p tcp -m tcp " keeps its single match.
    if (rule.find("--tcp-flags") != std::string::npos && rule.rfind("-p tcp ", 0) == 0 &&
        rule.rfind("-p tcp -m tcp ", 0) != 0)
      rule.insert(6, " -m tcp");
    if (rule.find("--dport") != std::string::npos && rule.rfind("-p udp ", 0) == 0)
      rule.insert(6, " -m udp");
    return rule;
  }

  // Carries out one command on the tables. The line is recorded first; then a missing tool, a
  // scripted failure and the tables themselves are asked in that order. A scripted failure thus
  // returns before anything changes, and it answers again each time the same line is run.
  Result run(const std::vector<std::string>& words) {
    const std::string line = join(words, 0);
    ran.push_back(line);
    if (missingTools.count(words.at(0))) return {-1, words[0] + " is not installed", false};
    if (const auto failure = failures.find(line); failure != failures.end()) return failure->second;
    const std::string name = words.at(0) == "iptables-legacy" ? "iptables" : "ip6tables";
    // The answer for a chain that does not exist and also for deleting a rule that is not there,
    // so a caller cannot tell the two apart by it.
    const Result noSuchChain{1, name + ": No chain/target/match by that name.\n", false};
    Table& t = table(words.at(0));
    const std::string& op = words.at(2);
    const std::string& chain = words.at(3);
    const bool exists = t.count(chain) > 0;
    if (op == "-S") {
      if (!exists) return noSuchChain;
      // A listing opens with -N for our own chain and with the policy line -P for a built-in one;
      // the rules follow in the printed form, which can differ from the form they were added in.
      std::string listing =
          chain == QueueRules::chain ? "-N " + chain + "\n" : "-P " + chain + " ACCEPT\n";
      for (const auto& rule : t[chain]) listing += "-A " + chain + " " + printed(rule) + "\n";
      return {0, listing, false};
    }
    // Handled before the check for a missing chain below, since this is the one change that needs
    // the chain to be absent.
    if (op == "-N") {
      if (exists) return {1, name + ": Chain already exists.\n", false};
      t[chain];
      return {0, "", false};
    }
    if (!exists) return noSuchChain;
    // In "iptables-legacy -w -I OUTPUT 1 -j ZORV_FILTER" the position takes up word 4 and the rule
    // starts at word 5; for -A and -D the rule starts at word 4.
    const std::size_t rest = op == "-I" ? 5 : 4;
    const std::string rule = join(words, rest);
    // This comes before the rule lists are searched, so even deleting a jump gets status 2 while
    // our chain does not exist. Once the chain is there, deleting an absent jump gets status 1
    // instead. Removal has to accept both as already gone.
    if (rule.find("-j ZORV_FILTER") != std::string::npos && !t.count(QueueRules::chain))
      return {2,
              name +
                  " v1.8.9 (legacy): Couldn't load target `ZORV_FILTER':No such file or "
                  "directory\n\nTry `" +
                  name + " -h' for more information.\n",
              false};
    auto& rules = t[chain];
    if (op == "-A") rules.push_back(rule);
    if (op == "-I") rules.insert(rules.begin(), rule);
    if (op == "-D") {
      // The text must match exactly as it was added, and one delete takes away only the first
      // match. Two equal jumps need two deletes, which is why removal has to repeat them.
      const auto found = std::find(rules.begin(), rules.end(), rule);
      if (found == rules.end()) return noSuchChain;
      rules.erase(found);
    }
    if (op == "-F") rules.clear();
    // Refuses while a rule in any chain of this tool still jumps here, so the jumps must be
    // deleted before the chain.
    if (op == "-X") {
      for (const auto& [other, itsRules] : t)
        if (countOf(itsRules, "-p tcp -j " + chain) > 0 || countOf(itsRules, "-j " + chain) > 0)
          return {1, name + ": Too many links.\n", false};
      t.erase(chain);
    }
    return {0, "", false};
  }
};

// IPv4 first, then IPv6.
const QueueRules::Families both{true, true};

std::vector<std::string> linesOfTool(const std::vector<std::string>& lines,
                                     const std::string& tool) {
  std::vector<std::string> kept;
  // The space after the name makes it match as a whole word at the start of the line. Order is
  // kept, so the last line kept from install is that tool's jump.
  for (const auto& line : lines)
    if (line.rfind(tool + " ", 0) == 0) kept.push_back(line);
  return kept;
}

void expectLoaded(FakeTables& tables, const char* when) {
  for (const std::string tool : {"iptables-legacy", "ip6tables-legacy"}) {
    // The number of rules follows from install: half of its lines belong to each tool, and two of
    // those, -N and the -I into OUTPUT, add no rule to the chain. With 40 lines that is 40 / 2 - 2
    // = 18.
    EXPECT_EQ(tables.jumps(tool), 1) << when << ": " << tool;
    EXPECT_EQ(tables.chainRules(tool), QueueRules::install(queue).size() / 2 - 2)
        << when << ": " << tool;
  }
}

// Whatever is not a listing counts as a change, whether it succeeded or not.
bool changesRules(const std::string& line) { return line.find(" -w -S ") == std::string::npos; }

TEST(QueueRulesLoad, RunsEveryInstallLineInOrderAfterClearingWhatWasThere) {
  FakeTables tables;
  ASSERT_EQ(QueueRules::load(queue, tables.runner(), both), QueueRules::Outcome{});
  const auto install = QueueRules::install(queue);
  std::vector<std::string> changes;
  std::copy_if(tables.ran.begin(), tables.ran.end(), std::back_inserter(changes), changesRules);
  ASSERT_GE(changes.size(), install.size());
  // Install must be the very end of the changes: a removal or any other change after it would
  // shift this window and fail the comparison.
  const std::vector<std::string> last(changes.end() - static_cast<long>(install.size()),
                                      changes.end());
  EXPECT_EQ(last, install);
  // Before them only removals ran, each once on a clean machine.
  const std::vector<std::string> first(changes.begin(),
                                       changes.end() - static_cast<long>(install.size()));
  std::vector<std::string> removals;
  // One family is cleared completely before the next: first the jumps in their earlier forms, then
  // what remove() lists. A clean machine answers each delete with "already gone" at once, so no
  // line is repeated.
  for (const std::string tool : {"iptables-legacy", "ip6tables-legacy"}) {
    for (const auto& line : linesOfTool(QueueRules::earlierJumpRemovals(), tool))
      removals.push_back(line);
    for (const auto& line : linesOfTool(QueueRules::remove(), tool)) removals.push_back(line);
  }
  EXPECT_EQ(first, removals);
  // And every look came before any change.
  const auto firstChange = std::find_if(tables.ran.begin(), tables.ran.end(), changesRules);
  EXPECT_TRUE(std::none_of(firstChange, tables.ran.end(),
                           [](const std::string& line) { return !changesRules(line); }));
  expectLoaded(tables, "on a clean machine");
}

// Taken away and put back, rules can lose the kernel's tracking of connections: a load
// over rules that are already ours changes nothing, but anything else is put right.
TEST(QueueRulesLoad, LeavesRulesThatAreAlreadyOursAlone) {
  FakeTables tables;
  ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok);
  tables.ran.clear();
  ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok);
  std::vector<std::string> looks;
  for (const std::string tool : {"iptables-legacy", "ip6tables-legacy"})
    for (const auto& line : QueueRules::listings(tool)) looks.push_back(line);
  // Compares the whole record, so neither a change nor an additional look gets through.
  EXPECT_EQ(tables.ran, looks);
  expectLoaded(tables, "after a second load");
}

TEST(QueueRulesLoad, PutsRightOnlyTheFamilyWhoseRulesAreNotExactlyOurs) {
  const auto install = QueueRules::install(queue);
  struct Case {
    const char* name;
    std::vector<std::string> after;  // run by hand after a load
    std::string tool;                // whose rules are put right
  };
  // The lines are matched as text by the fake. The one that deletes a rule must therefore spell it
  // exactly as install does, or the tables stay whole and nothing would be put right.
  const std::vector<Case> cases = {
      {"a second jump", {"iptables-legacy -w -A OUTPUT -p tcp -j ZORV_FILTER"}, "iptables-legacy"},
      {"our jump no longer first",
       {"ip6tables-legacy -w -I OUTPUT 1 -p tcp -j ACCEPT"},
       "ip6tables-legacy"},
      {"a rule missing",
       {"iptables-legacy -w -D ZORV_FILTER -m mark --mark 0x4000000/0x4000000 -j RETURN"},
       "iptables-legacy"},
      {"a rule of someone else's in our chain",
       {"ip6tables-legacy -w -A ZORV_FILTER -p tcp -j ACCEPT"},
       "ip6tables-legacy"},
      {"the jump gone", {"iptables-legacy -w -D OUTPUT -j ZORV_FILTER"}, "iptables-legacy"},
      {"IPv6 gone entirely",
       {"ip6tables-legacy -w -D OUTPUT -j ZORV_FILTER", "ip6tables-legacy -w -F ZORV_FILTER",
        "ip6tables-legacy -w -X ZORV_FILTER"},
       "ip6tables-legacy"},
  };
  for (const auto& c : cases) {
    FakeTables tables;
    ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok) << c.name;
    tables.runByHand(c.after);
    tables.ran.clear();
    ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok) << c.name;
    for (const auto& line : tables.ran) {
      // Looks at the other family are expected, since load has to read both to know which one
      // differs; only changes are held to the one tool.
      if (!changesRules(line)) continue;
      EXPECT_EQ(line.rfind(c.tool + " ", 0), 0u)
          << c.name << ": the other family changed: " << line;
    }
    // The last install line of a tool is its jump into OUTPUT. Finding it shows that the family
    // was installed to the end and not just cleared.
    EXPECT_NE(std::find(tables.ran.begin(), tables.ran.end(), linesOfTool(install, c.tool).back()),
              tables.ran.end())
        << c.name << ": not put right";
    expectLoaded(tables, c.name);
  }
}

std::string swappedLines(const std::string& text, std::size_t a, std::size_t b) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // at() throws for a line that is not there, so a listing shorter than expected fails the test
  // instead of being swapped out of bounds.
  std::swap(lines.at(a), lines.at(b));
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// What the tool lists is read as it prints it; anything else reinstalls, which is safe.
TEST(QueueRulesListing, ReadsOurRulesAsTheToolPrintsThemAndNothingElse) {
  FakeTables tables;
  ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok);
  const auto listing = [&](const std::string& line) {
    return tables.runner()(QueueRules::words(line)).output;
  };
  const std::string chain = listing("iptables-legacy -w -S ZORV_FILTER");
  const std::string output = listing("iptables-legacy -w -S OUTPUT");
  ASSERT_NE(chain.find("-m tcp --tcp-flags FIN,SYN,RST,ACK SYN"), std::string::npos) << chain;
  EXPECT_TRUE(QueueRules::areExactlyOurs(queue, "iptables-legacy", chain, output));
  // Our rules in the form we add them read the same.
  std::string asAdded;
  // Cutting 19 characters removes "iptables-legacy -w " and leaves "-N ..." or "-A ...", the form
  // of a listing. The -I line is left out because it belongs to OUTPUT, not to our chain.
  for (const auto& line : linesOfTool(QueueRules::install(queue), "iptables-legacy"))
    if (line.find(" -I ") == std::string::npos) asAdded += line.substr(19) + "\n";
  EXPECT_TRUE(QueueRules::areExactlyOurs(queue, "iptables-legacy", asAdded, output)) << asAdded;

  // Has its own policy line, so the case that uses it takes only the part of the real listing from
  // its first "-A " on. The result has one policy line, then the other rule, then our jump in
  // second place.
  const std::string other = "-P OUTPUT ACCEPT\n-A OUTPUT -d 10.0.0.0/8 -j ACCEPT\n";
  FakeTables earlier;
  earlier.runByHand(test::rulesQueueingEverySyn(queue));
  const std::string queueingEverySyn =
      earlier.runner()(QueueRules::words("iptables-legacy -w -S ZORV_FILTER")).output;
  struct Case {
    const char* name;
    std::string chain, output;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"other rules after ours", chain, output + "-A OUTPUT -d 10.0.0.0/8 -j ACCEPT\n", true},
      {"other rules before ours", chain, other + output.substr(output.find("-A ")), false},
      {"a goto into our chain too", chain, output + "-A OUTPUT -g ZORV_FILTER\n", false},
      {"the chain listing cut short", chain.substr(0, chain.size() - 1), output, false},
      {"the output listing cut short", chain, output.substr(0, output.size() - 1), false},
      {"empty listings", "", "", false},
      {"a warning among the rules", "# Warning: iptables-legacy tables present\n" + chain, output,
       false},
      {"a rule with another option", chain + "-A ZORV_FILTER -p tcp -j RETURN\n", output, false},
      {"the same rules in another order", swappedLines(chain, 2, 3), output, false},
      {"no jump", chain, "-P OUTPUT ACCEPT\n", false},
      {"the chain of the build that queued every SYN", queueingEverySyn, output, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QueueRules::areExactlyOurs(queue, "iptables-legacy", c.chain, c.output), c.ours)
        << c.name << "\n"
        << c.chain << c.output;
  // The queue number is part of the rules, so the same listings must not pass for a filter that
  // reads another queue.
  EXPECT_FALSE(QueueRules::areExactlyOurs(9, "iptables-legacy", chain, output)) << "another queue";
}

TEST(QueueRulesLoad, ALookThatFailsOrSaysSomethingElseReinstalls) {
  struct Case {
    const char* name;
    Result answer;
  };
  std::vector<Case> cases = {
      {"a look that timed out", Result{-1, "", true}},
      {"a tool that cannot start", Result{-1, "", false}},
      {"a look that failed", Result{4, "iptables: Resource temporarily unavailable.\n", false}},
      {"an answer in an unknown form", Result{0, "Chain ZORV_FILTER (1 references)\n", false}},
  };
  // Our rules, but as long as the runner's limit: more may have been cut off.
  FakeTables loaded;
  ASSERT_TRUE(QueueRules::load(queue, loaded.runner(), both).ok);
  std::string full = loaded.runner()(QueueRules::words("iptables-legacy -w -S ZORV_FILTER")).output;
  // Padding with newlines changes only the length: the rules stay as they were and the text still
  // ends in a newline.
  full.resize(SystemRuleRunner::outputLimit, '\n');
  cases.push_back({"a listing as long as the output limit", Result{0, full, false}});
  for (const auto& c : cases) {
    FakeTables tables;
    ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok) << c.name;
    // Stays in force during the second load, so the look fails however often it is made. Load must
    // therefore be able to replace the rules without ever having read them.
    tables.failures["iptables-legacy -w -S ZORV_FILTER"] = c.answer;
    tables.ran.clear();
    ASSERT_TRUE(QueueRules::load(queue, tables.runner(), both).ok) << c.name;
    // The first install line creates the IPv4 chain, so it is found only if that family was
    // installed again.
    EXPECT_NE(std::find(tables.ran.begin(), tables.ran.end(), QueueRules::install(queue).front()),
              tables.ran.end())
        << c.name;
    expectLoaded(tables, c.name);
  }
}

TEST(QueueRulesLoad, LeavesExactlyOneJumpWhateverAnEarlierRunLeft) {
  struct Case {
    const char* name;
    std::function<void(FakeTables&)> before;
  };
  const std::vector<Case> cases = {
      {"a load whose filter was killed",
       [](FakeTables& t) { ASSERT_TRUE(QueueRules::load(queue, t.runner(), both).ok); }},
      {"the printed rules run twice by hand",
       [](FakeTables& t) {
         // The second run finds the chain already there, so -N fails, but its rules are added
         // again and a second jump goes in. That leaves 36 rules and two jumps, which load must
         // bring back to 18 and one.
         t.runByHand(QueueRules::install(queue));
         t.runByHand(QueueRules::install(queue));
       }},
      {"a chain created and nothing else",
       [](FakeTables& t) { t.runByHand({"iptables-legacy -w -N ZORV_FILTER"}); }},
      {"the rules of another queue", [](FakeTables& t) { t.runByHand(QueueRules::install(9)); }},
      // An earlier build jumped into the chain with TCP only.
      {"an earlier build's rules",
       [](FakeTables& t) {
         // The jump here carries "-p tcp", so deleting only the plain form would leave it behind,
         // and the chain could not be deleted while it is there.
         for (const std::string tool : {"iptables-legacy", "ip6tables-legacy"})
           t.runByHand(
               {tool + " -w -N ZORV_FILTER",
                tool + " -w -A ZORV_FILTER -p tcp -m mark --mark 0x4000000/0x4000000 -j RETURN",
                tool + " -w -I OUTPUT 1 -p tcp -j ZORV_FILTER"});
       }},
      {"the rules of the build that queued every SYN",
       [](FakeTables& t) { t.runByHand(test::rulesQueueingEverySyn(queue)); }},
  };
  for (const auto& c : cases) {
    FakeTables tables;
    c.before(tables);
    EXPECT_TRUE(QueueRules::load(queue, tables.runner(), both).ok) << c.name;
    expectLoaded(tables, c.name);
    // Unloading after each case shows that nothing from the earlier state was merely hidden behind
    // the new rules.
    EXPECT_TRUE(QueueRules::unload(tables.runner(), both).ok) << c.name;
    EXPECT_TRUE(tables.nothingOfOurs()) << c.name;
  }
}

TEST(QueueRulesLoad, AFailingInstallLineIsNamedAndNothingOfOursStays) {
  const auto install = QueueRules::install(queue);
  // Index of the first ip6tables line. With 40 lines it is 20, so v6 - 1 = 19 is the IPv4 jump and
  // 39 the IPv6 one.
  const std::size_t v6 = install.size() / 2;
  const Result refused{2, "iptables: Invalid argument. Run `dmesg' for more information.\n", false};
  struct Case {
    const char* name;
    std::size_t line;
    Result result;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the IPv4 chain", 0, refused, "exited with status 2: iptables: Invalid argument."},
      {"an IPv4 rule", 2, refused, "exited with status 2: iptables: Invalid argument."},
      {"the IPv4 jump", v6 - 1, refused, "exited with status 2"},
      {"the IPv6 chain", v6, refused, "exited with status 2"},
      {"the IPv6 jump", install.size() - 1, refused, "exited with status 2"},
      {"a rule that hangs", 4, Result{-1, "", true}, "did not finish in time"},
      {"a tool that cannot start", v6 + 1, Result{-1, "", false}, "could not be started"},
  };
  for (const auto& c : cases) {
    FakeTables tables;
    tables.failures[install.at(c.line)] = c.result;
    const auto outcome = QueueRules::load(queue, tables.runner(), both);
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_NE(outcome.error.find("`" + install[c.line] + "` " + c.said), std::string::npos)
        << c.name << ": " << outcome.error;
    // The tool's answer ends in a newline, which must not reach the message: the error has to stay
    // on one line.
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << c.name;
    // Holds for both families. When an IPv6 line fails, the IPv4 rules already in place have to be
    // taken away again too.
    EXPECT_TRUE(tables.nothingOfOurs()) << c.name;
    // No install line after the failing one was tried.
    const auto failed = std::find(tables.ran.begin(), tables.ran.end(), install[c.line]);
    for (auto later = failed + 1; later != tables.ran.end(); ++later)
      EXPECT_NE(later->find(" -w -A "), 0u) << c.name << ": " << *later;
    // Loading stops at the failing line, for the other family as well: after a failed IPv4 line no
    // ip6tables install line may run.
    for (std::size_t i = c.line + 1; i < install.size(); ++i)
      EXPECT_EQ(std::count(tables.ran.begin(), tables.ran.end(), install[i]), 0) << c.name;
  }
}

TEST(QueueRulesLoad, InstallsNothingWhenTheOldRulesCannotBeTakenAway) {
  FakeTables tables;
  // The rules of another queue, to be replaced; but someone else's rule jumps into our
  // chain, so it cannot be deleted.
  tables.runByHand(QueueRules::install(9));
  tables.runByHand({"iptables-legacy -w -A INPUT -j ZORV_FILTER"});
  // The setup above has added rules itself, so only lines recorded from here on belong to the load
  // under test.
  const std::size_t before = tables.ran.size();
  const auto outcome = QueueRules::load(queue, tables.runner(), both);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("`iptables-legacy -w -X ZORV_FILTER` exited with status 1: "
                               "iptables: Too many links."),
            std::string::npos)
      << outcome.error;
  // Adding rules to a chain that could not be deleted would mix them with what is left there, so
  // no rule may be added for either family.
  for (std::size_t i = before; i < tables.ran.size(); ++i)
    EXPECT_EQ(tables.ran[i].find(" -w -A "), std::string::npos) << tables.ran[i];
}

TEST(QueueRulesLoad, LeavesOutIpv6WhenToldTo) {
  FakeTables tables;
  // Any ip6tables line would now fail, so the load can succeed only by leaving that tool alone.
  tables.missingTools.insert("ip6tables-legacy");
  ASSERT_TRUE(QueueRules::load(queue, tables.runner(), {true, false}).ok);
  EXPECT_EQ(tables.jumps("iptables-legacy"), 1);
  for (const auto& line : tables.ran) EXPECT_NE(line.rfind("ip6tables", 0), 0u) << line;
  EXPECT_TRUE(QueueRules::unload(tables.runner(), {true, false}).ok);
  EXPECT_TRUE(tables.nothingOfOurs());
}

TEST(QueueRulesUnload, AnswersForRulesAlreadyGoneAreFine) {
  const auto install = QueueRules::install(queue);
  struct Case {
    const char* name;
    std::vector<std::string> before;
  };
  // The cases bring out different answers. With nothing loaded, deleting the jump gets status 2
  // because its target is missing; with a chain but no jump, it gets status 1 because no rule
  // matches. Neither may be reported as a failure.
  const std::vector<Case> cases = {
      {"nothing loaded", {}},
      {"everything loaded", install},
      {"the chain without its jump", {"iptables-legacy -w -N ZORV_FILTER"}},
      {"IPv6 only", std::vector<std::string>(
                        install.begin() + static_cast<long>(install.size() / 2), install.end())},
  };
  for (const auto& c : cases) {
    FakeTables tables;
    tables.runByHand(c.before);
    const auto outcome = QueueRules::unload(tables.runner(), both);
    EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
    EXPECT_TRUE(tables.nothingOfOurs()) << c.name;
  }
}

TEST(QueueRulesUnload, ReportsWhatStaysAndStillRemovesTheRest) {
  FakeTables tables;
  tables.runByHand(QueueRules::install(queue));
  tables.runByHand({"iptables-legacy -w -A INPUT -j ZORV_FILTER"});
  const auto outcome = QueueRules::unload(tables.runner(), both);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("-X ZORV_FILTER` exited with status 1"), std::string::npos);
  // The rule in INPUT only keeps the chain itself from being deleted. The OUTPUT jump must be gone
  // all the same, so packets no longer reach our chain from there, and the failure in IPv4 must
  // not stop the removal for IPv6.
  EXPECT_EQ(tables.jumps("iptables-legacy"), 0);
  EXPECT_FALSE(tables.hasChain("ip6tables-legacy"));
  EXPECT_EQ(tables.jumps("ip6tables-legacy"), 0);
}

TEST(QueueRulesUnload, ATimedOutRemovalIsAFailure) {
  FakeTables tables;
  tables.runByHand(QueueRules::install(queue));
  // Unlike an answer that the chain is gone, a timeout says nothing about whether the rules were
  // removed, so it has to be reported.
  tables.failures["ip6tables-legacy -w -F ZORV_FILTER"] = Result{-1, "", true};
  const auto outcome = QueueRules::unload(tables.runner(), both);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("`ip6tables-legacy -w -F ZORV_FILTER` did not finish in time"),
            std::string::npos)
      << outcome.error;
}

// A tool that says yes to every delete must not keep the removal going for ever.
TEST(QueueRulesUnload, EndsWhenEveryDeleteClaimsToHaveWorked) {
  int runs = 0;
  const QueueRules::Runner yes = [&](const std::vector<std::string>&) {
    ++runs;
    return Result{0, "", false};
  };
  const auto outcome = QueueRules::unload(yes, {true, false});
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("still finds a rule after 64 removals"), std::string::npos);
  // Allows two commands besides the repeated deletes. Only IPv4 is unloaded here, so the limit is
  // that of one family.
  EXPECT_LE(runs, QueueRules::maxJumpRemovals + 2);
}

// The runner takes the tool only from its own directories, and only a copy that root
// alone could have written.
class SystemRuleRunnerTest : public ::testing::Test {
 protected:
  testing::TemporaryDirectory dir;
  std::string first, second;

  void SetUp() override {
    // Files made by another user would not be owned by root, and the runner would rightly take
    // none of them. A skip in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the tools must be owned by root";
    first = (dir / "sbin").string(), second = (dir / "usr-sbin").string();
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
  }
  void tool(const std::string& directory, const std::string& name, mode_t mode) {
    const std::string path = directory + "/" + name;
    // The script prints its arguments and ends with a status other than 0 or 1, so a test can tell
    // that this script ran and that its status came through unchanged.
    testing::writeText(path, "#!/bin/sh\necho \"$@\"\nexit 3\n");
    // The mode is set explicitly after writing, because the mode of a newly created file depends
    // on the umask, and each case needs exactly its own bits.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

TEST_F(SystemRuleRunnerTest, TakesOnlyARootOnlyExecutableFromItsDirectories) {
  struct Case {
    const char* name;
    mode_t mode;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"an executable only root writes", 0755, true},
      {"one its group may write", 0775, false},
      {"one anyone may write", 0757, false},
      {"one that is not executable", 0644, false},
  };
  const SystemRuleRunner runner({first, second});
  for (const auto& c : cases) {
    // Writes the same path again with another mode while the runner stays the same, so toolPath
    // must look at the file on each call and not remember an earlier answer.
    tool(first, "tables", c.mode);
    EXPECT_EQ(runner.toolPath("tables"), c.taken ? std::optional(first + "/tables") : std::nullopt)
        << c.name;
  }
  // Directories normally have execute bits as well, so the mode alone is not enough: the path must
  // also be a file.
  std::filesystem::create_directories(first + "/a-directory");
  EXPECT_EQ(runner.toolPath("a-directory"), std::nullopt);
  EXPECT_EQ(runner.toolPath("../sbin/tables"), std::nullopt);
  // Present only in the second directory, which shows that the search goes on when the first has
  // no such tool.
  tool(second, "elsewhere", 0755);
  EXPECT_EQ(runner.toolPath("elsewhere"), second + "/elsewhere");
}

TEST_F(SystemRuleRunnerTest, RunsTheToolWithEachWordAsOneArgumentAndKeepsItsErrors) {
  tool(second, "tables", 0755);
  const SystemRuleRunner runner({first, second});
  // The two spaces must not produce an empty word, which the script would print as an additional
  // space. The ";rm" must arrive as part of its argument: no shell reads the line, so it separates
  // nothing.
  const auto result = runner(QueueRules::words("tables -w -N  ZORV_FILTER;rm"));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, "-w -N ZORV_FILTER;rm\n");
  const auto missing = runner({"absent-tool", "-S"});
  // The status -1 stands for a tool that never ran, which no exit status of a real run can be; the
  // text then names each directory that was searched.
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.output, "absent-tool is not installed in " + first + " or " + second);
}

}  // namespace
}  // namespace zorv
