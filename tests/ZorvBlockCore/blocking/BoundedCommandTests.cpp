#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "BoundedCommandPrinting.hpp"
#include "Leftovers.hpp"
#include "zorv/blocking/BoundedCommand.hpp"

namespace zorv {
namespace {

using ::testing::UnorderedElementsAre;
using Result = BoundedCommand::Result;

const std::string child = ZORV_TEST_CHILD;
constexpr std::size_t limit = 65536;

// An uptime that stands still, or leaps once after its first read: a deadline counted on
// it passes when it says so, whatever the real time.
class LeapingClocks final : public Clocks {
 public:
  explicit LeapingClocks(double leap) : leap_(leap) {}
  Date wall() const override { return Date::fromSecondsSince1970(0); }
  double continuous() const override { return 0; }
  double uptime() const override { return reads_++ == 0 ? 0 : leap_; }
  std::optional<std::string> bootId() const override { return std::nullopt; }

 private:
  double leap_;
  mutable std::atomic<int> reads_ = 0;
};

class BoundedCommandTest : public ::testing::Test {
 protected:
  // Whatever the path, no child of this process is left behind, running or as a zombie.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  static Result run(const std::vector<std::string>& script, double timeout = 10,
                    bool includingErrors = false, std::size_t outputLimit = limit) {
    return BoundedCommand::run(child, script, timeout, includingErrors, outputLimit);
  }
};

TEST_F(BoundedCommandTest, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> script;
    Result expected;
  };
  const Case cases[] = {
      {{}, {0, "", false}},
      {{"out", "hello\n"}, {0, "hello\n", false}},
      {{"out", "partial", "exit", "3"}, {3, "partial", false}},
      {{"exit", "255"}, {255, "", false}},
      {{"kill-self", "9"}, {9, "", false}},
      {{"kill-self", "15"}, {15, "", false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.script), c.expected) << ::testing::PrintToString(c.script);
}

TEST_F(BoundedCommandTest, AProgramThatCannotStartGivesMinusOne) {
  const Result notStarted{-1, "", false};
  EXPECT_EQ(BoundedCommand::run("/nonexistent/zorv-no-such-tool", {}, 2, true, limit), notStarted);
  EXPECT_EQ(BoundedCommand::run(std::filesystem::temp_directory_path(), {}, 2, true, limit),
            notStarted);
  EXPECT_EQ(BoundedCommand::run("", {}, 2, true, limit), notStarted);
  // No search path: a bare name is a file in the working directory, and there is none.
  EXPECT_EQ(BoundedCommand::run("sh", {"-c", "exit 0"}, 2, true, limit), notStarted);
}

TEST_F(BoundedCommandTest, ArgumentsReachTheProgramAsTheyAre) {
  const std::vector<std::string> words{"two words", "$(id)", "`id`",  "'quoted'", "a;b|c&&d",
                                       "*",         "",      "$HOME", "-x",       "\\n"};
  std::vector<std::string> script{"args"};
  script.insert(script.end(), words.begin(), words.end());
  std::string expected;
  for (const auto& word : words) expected += word + "\n";
  EXPECT_EQ(run(script), (Result{0, expected, false}));

  // A word with a NUL would arrive cut short, so the command does not run at all.
  using namespace std::string_literals;
  EXPECT_EQ(run({"args", "keep\0-rf"s}), (Result{-1, "", false}));
  EXPECT_EQ(BoundedCommand::run(child + "\0ignored"s, {}, 2, true, limit), (Result{-1, "", false}));
}

TEST_F(BoundedCommandTest, StandardErrorIsKeptOnlyWhenAskedFor) {
  const std::vector<std::string> script{"out", "A", "err", "B", "out", "C"};
  EXPECT_EQ(run(script, 10, true), (Result{0, "ABC", false}));
  EXPECT_EQ(run(script, 10, false), (Result{0, "AC", false}));
}

TEST_F(BoundedCommandTest, OutputIsCutAtTheLimitWithoutStallingTheChild) {
  // A megabyte is sixteen pipes full: unless the loop keeps reading past the limit the
  // child blocks on its writes and runs into the deadline.
  const auto result = run({"bytes", "1048576", "out", "done"}, 30);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.output, std::string(limit, 'x'));

  EXPECT_EQ(run({"bytes", "10"}, 10, false, 4), (Result{0, "xxxx", false}));
  EXPECT_EQ(run({"bytes", "10"}, 10, false, 0), (Result{0, "", false}));
}

TEST_F(BoundedCommandTest, OutputIsRepairedUtf8) {
  struct Case {
    std::string written;
    std::size_t outputLimit;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xC3\xA9", limit, "a\xC3\xA9"},                       // é whole
      {"a\xC3\xA9", 2, "a" + fffd},                            // é cut after its first byte
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC" + fffd},  // € cut after two bytes
      {"x\xFFy", limit, "x" + fffd + "y"},                     // a byte that is never UTF-8
      {"\xED\xA0\x80", limit, fffd + fffd + fffd},             // an encoded surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(run({"out", c.written}, 10, false, c.outputLimit), (Result{0, c.expected, false}))
        << ::testing::PrintToString(c.written) << " cut at " << c.outputLimit;
}

TEST_F(BoundedCommandTest, ADeadlineEndsTheChildAndKeepsWhatItWrote) {
  const auto begin = std::chrono::steady_clock::now();
  const auto result = run({"out", "before", "sleep", "30", "out", "after"}, 1);
  EXPECT_EQ(result, (Result{-1, "before", true}));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(BoundedCommandTest, AChildThatIgnoresTerminationIsKilled) {
  const auto begin = std::chrono::steady_clock::now();
  const auto result = run({"ignore-term", "out", "stubborn", "sleep", "30"}, 1);
  EXPECT_EQ(result, (Result{-1, "stubborn", true}));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(BoundedCommandTest, NoTimeAtAllStillEndsInAShortWindow) {
  for (const double timeout : {0.0, -5.0, std::nan("")}) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"sleep", "30"}, timeout), (Result{-1, "", true})) << timeout;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << timeout;
  }
}

TEST_F(BoundedCommandTest, TheDeadlineIsCountedOnTheClocksItIsGiven) {
  struct Case {
    const char* name;
    double leap, timeout;
    std::vector<std::string> script;
    Result expected;
  };
  const Case cases[] = {
      {"uptime leaps past a long deadline", 7200, 600, {"sleep", "30"}, {-1, "", true}},
      {"uptime stands still past a short one",
       0,
       0.05,
       {"sleep", "0.3", "out", "done"},
       {0, "done", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LeapingClocks clocks(c.leap);
    EXPECT_EQ(BoundedCommand::run(child, c.script, c.timeout, false, limit, clocks), c.expected);
  }
}

TEST_F(BoundedCommandTest, AnEndlessTimeoutStillRunsTheChildToItsEnd) {
  for (const double timeout : {double(INFINITY), 1e300, 1e9})
    EXPECT_EQ(run({"out", "done"}, timeout), (Result{0, "done", false})) << timeout;
}

// A process in a frozen cgroup (v1 freezer) cannot act on SIGKILL until it is thawed,
// just like one in uninterruptible sleep.
class FrozenChild {
 public:
  static constexpr const char* freezer = "/sys/fs/cgroup/freezer";

  // Why no child can be frozen here, in words; empty when one can. A container may show the
  // freezer but mount it read-only, which stops the test as surely as its absence.
  static std::string unavailable() {
    if (::geteuid() != 0) return "freezing a child needs root";
    if (!std::filesystem::exists(std::string(freezer) + "/cgroup.procs"))
      return "needs the cgroup v1 freezer, which this machine does not have";
    if (::access(freezer, W_OK) != 0)
      return std::string("the cgroup v1 freezer cannot be written here: ") + std::strerror(errno);
    return {};
  }
  static constexpr const char* prefix = "zorv-test-";

  // A test program killed part-way leaves its group frozen with the child in it: the
  // groups of creators that are gone are thawed, emptied and removed first.
  FrozenChild() : group_(std::string(freezer) + "/" + prefix + testing::creatorTag()) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(freezer, error), end; !error && entry != end;
         entry.increment(error))
      names.push_back(entry->path().filename().string());
    for (const std::string& name : testing::leftoversOfEndedCreators(names, prefix))
      removeGroup(std::filesystem::path(freezer) / name);
    std::filesystem::create_directories(group_);
  }
  ~FrozenChild() { removeGroup(group_); }

  // A shell that joins the group and then sleeps, as one pid.
  std::vector<std::string> script() const {
    return {"-c", "echo $$ > '" + (group_ / "cgroup.procs").string() + "' && exec sleep 100"};
  }
  // Freezes the group once the child has joined it; the child's pid.
  pid_t freezeWhenJoined() {
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
      std::ifstream(group_ / "tasks") >> pid;
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    write("freezer.state", "FROZEN");
    for (int i = 0; i < 500 && state() != "FROZEN"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
  }
  void thaw() { write("freezer.state", "THAWED"); }
  std::string state() const {
    std::string text;
    std::ifstream(group_ / "freezer.state") >> text;
    return text;
  }

 private:
  void write(const char* file, const char* text) const { std::ofstream(group_ / file) << text; }
  // Thawed, every process in it killed, then removed once the last has left.
  static void removeGroup(const std::filesystem::path& group) {
    std::ofstream(group / "freezer.state") << "THAWED";
    std::error_code ignored;
    for (int i = 0; i < 200 && !std::filesystem::remove(group, ignored); ++i) {
      std::ifstream procs(group / "cgroup.procs");
      for (pid_t pid = 0; procs >> pid;)
        if (pid > 1) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::filesystem::path group_;
};

TEST_F(BoundedCommandTest, AChildThatCannotDieDoesNotHoldTheCallerAndIsReapedLater) {
  if (const std::string why = FrozenChild::unavailable(); !why.empty()) GTEST_SKIP() << why;
  FrozenChild frozen;
  std::atomic<bool> returned = false;
  Result result;
  std::thread caller([&] {
    result = BoundedCommand::run("/bin/sh", frozen.script(), 0.5, false, limit);
    returned = true;
  });
  const pid_t pid = frozen.freezeWhenJoined();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(frozen.state(), "FROZEN");

  // Deadline, termination grace and the wait after SIGKILL: about 1.6 s, never for ever.
  const auto begin = std::chrono::steady_clock::now();
  while (!returned && std::chrono::steady_clock::now() - begin < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(returned) << "the caller is still waiting for a child that cannot die";
  const bool stillThere = std::filesystem::exists("/proc/" + std::to_string(pid));
  frozen.thaw();
  caller.join();
  EXPECT_EQ(result, (Result{-1, "", true}));
  EXPECT_TRUE(stillThere);

  // Thawed, it dies of the pending SIGKILL and is reaped: no zombie stays.
  for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(BoundedCommandTest, TheChildGetsNoneOfOurDescriptors) {
  // A descriptor the caller forgot to mark close-on-exec stays with the caller.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const auto result = run({"fds"});
  ::close(leaky);
  EXPECT_EQ(result, (Result{0, "", false}));
}

// ---- Bounded lookups ----

// Lets lookups wait until the test opens it.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Waits up to ten seconds for a condition that a correct implementation reaches at once.
template <class Condition>
bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BoundedLookup, ReturnsTheDistinctValuesOfAllNames) {
  EXPECT_TRUE(BoundedLookup::resolve({}, 5, [](const std::string&) {
                return std::vector<std::string>{"never"};
              }).empty());

  const auto found = BoundedLookup::resolve({"a", "b", "c", "a"}, 10, [](const std::string& name) {
    if (name == "c") return std::vector<std::string>{};
    return std::vector<std::string>{"shared", "only-" + name};
  });
  EXPECT_THAT(found, UnorderedElementsAre("shared", "only-a", "only-b"));
}

TEST(BoundedLookup, AThrowingLookupFindsNothingAndSparesTheWorkers) {
  const auto lookup = [](const std::string& name) -> std::vector<std::string> {
    if (name == "bad") throw std::runtime_error("lookup failed");
    return {name + "-found"};
  };
  std::vector<std::string> names{"bad", "bad", "bad", "bad", "bad", "good"};
  EXPECT_THAT(BoundedLookup::resolve(names, 10, lookup), UnorderedElementsAre("good-found"));
  EXPECT_THAT(BoundedLookup::resolve({"again"}, 10, lookup), UnorderedElementsAre("again-found"));
}

TEST(BoundedLookup, RunsAtMostFourLookupsAtOnce) {
  auto gate = std::make_shared<Gate>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) names.push_back("n" + std::to_string(i));

  std::vector<std::string> found;
  std::thread caller([&] {
    found = BoundedLookup::resolve(names, 30, [=](const std::string& name) {
      const int now = ++*running;
      for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
      }
      gate->pass();
      --*running;
      return std::vector<std::string>{name};
    });
  });
  ASSERT_TRUE(eventually([&] { return *running == 4; })) << "only " << *running << " started";
  // Give a fifth worker, if there were one, the chance to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*running, 4);
  gate->open();
  caller.join();
  EXPECT_EQ(*most, 4);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            std::set<std::string>(names.begin(), names.end()));
}

TEST(BoundedLookup, TheDeadlineIsCountedOnTheClocksItIsGiven) {
  // Real time runs past the timeout while the given uptime stands still.
  const LeapingClocks stillUptime(0);
  const auto slow = [](const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::vector<std::string>{name};
  };
  EXPECT_THAT(BoundedLookup::resolve({"late"}, 0.02, slow, stillUptime),
              UnorderedElementsAre("late"));
}

TEST(BoundedLookup, ReturnsWhatArrivedByTheDeadlineAndCancelsTheRest) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  const auto lookup = [=](const std::string& name) {
    ++*started;
    if (name != "quick") gate->pass();
    ++*finished;
    return std::vector<std::string>{name};
  };

  // "quick" answers at once; the others hang until after the deadline.
  std::vector<std::string> names{"quick", "slow1", "slow2", "slow3", "slow4", "slow5", "slow6"};
  EXPECT_THAT(BoundedLookup::resolve(names, 0.5, lookup), UnorderedElementsAre("quick"));

  // With no time at all nothing can have arrived.
  EXPECT_TRUE(BoundedLookup::resolve({"slow7", "slow8"}, 0, lookup).empty());

  // The hanging lookups finish late, into calls that have returned; the queued ones never
  // run at all.
  gate->open();
  EXPECT_TRUE(eventually([&] { return *finished == *started; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(*started, 1 + 4);
  EXPECT_EQ(*finished, *started);

  // The workers are free again.
  EXPECT_THAT(BoundedLookup::resolve({"quick"}, 10, lookup), UnorderedElementsAre("quick"));
}

}  // namespace
}  // namespace zorv
