/*
 * Runs the zorvctl command line in process against a listener on a socket under a temporary root,
 * and checks the exit status and both output streams. A command goes from run through the socket
 * to the listener, whose handler passes it to dispatchHelperCall with a recording protocol. A test
 * sets that protocol's reply fields before a run and reads its list of calls afterwards. The
 * protocol lives as long as the test, so replies set and calls recorded by one run are still there
 * for the next, and the order of steps matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FakeHelperProtocol.hpp"
#include "SocketTestSupport.hpp"
#include "Zorvctl.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/platform/XpcListener.hpp"

namespace zorv::zorvctl {
namespace {

using testing::TemporaryRoot;

// Accepts whatever process id it is asked about, so the listener's client check never turns the
// test process away. The refusal test gets its closed connection from protocol_.replies instead.
class AdmitAll final : public platform::ClientCheck {
 public:
  bool admits(pid_t) const override { return true; }
};

// zorvctl against a daemon stand-in in a temporary root: a listener over a recording
// protocol.
class ZorvctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket path comes from the same root that run passes with --root, which is how the two
    // ends meet. The handler captures this, so it works on the fixture's own protocol_.
    listener_ = std::make_unique<platform::XpcListener>(
        platform::XpcListener::socketPath(platform::RootPrefix(root_.path())),
        [this](const platform::XpcCall& call) {
          return platform::dispatchHelperCall(protocol_, call);
        },
        check_, log_);
    listener_->start();
  }

  // What one command leaves behind: its exit status and the full text of each stream.
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(std::vector<std::string> args) {
    // The root goes in front of the caller's words, so {"status"} becomes {"--root", the path,
    // "status"}. A test that needs another root, or a broken --root, has to call zorvctl::run
    // itself.
    args.insert(args.begin(), {"--root", root_.path().string()});
    std::ostringstream out, err;
    const int status = zorvctl::run(args, out, err, std::chrono::seconds(10));
    return {status, out.str(), err.str()};
  }

  std::string file(const std::string& name, const std::string& content) {
    const auto path = root_.path() / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before its path is handed to a command.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  TemporaryRoot root_;
  AdmitAll check_;
  platform::RecordingLog log_;
  zorv::testing::FakeHelperProtocol protocol_;
  // Declared last and so destroyed first: the listener goes away before the protocol, log and
  // check that it was given or that its handler uses.
  std::unique_ptr<platform::XpcListener> listener_;
};

TEST_F(ZorvctlTest, EachCommandMakesItsCall) {
  const std::string session = file("session.json", "{\"sessionId\":\"x\"}");
  // Each row pairs the words typed with the call the protocol should record. The order differs
  // between the two: "start 30 a.com b.org" puts the minutes first, the call puts them last. A
  // timing option left out takes its default, so "--break 0 1 a.com" gives one cycle of 25 and 0,
  // and the zero is sent on. Session files are sent by content, not by path, and exchange without
  // a file sends nil.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"start", "30", "a.com", "b.org"}, "startLockdown([a.com b.org],30)"},
      {{"add", "c.net"}, "addDomains([c.net])"},
      {{"pomodoro", "4", "a.com"}, "startPomodoro([a.com],4)"},
      {{"pomodoro", "--focus", "50", "--break", "10", "3", "a.com"},
       "startPomodoroWithTiming([a.com],3,50,10)"},
      {{"pomodoro", "--break", "0", "1", "a.com"}, "startPomodoroWithTiming([a.com],1,25,0)"},
      {{"adopt", session}, "adoptSyncSession({\"sessionId\":\"x\"})"},
      {{"exchange", "phone", session}, "exchangeSyncSession({\"sessionId\":\"x\"},phone)"},
      {{"exchange", "phone"}, "exchangeSyncSession(nil,phone)"},
      {{"snapshot", "mac"}, "syncSnapshot(mac)"},
      {{"status"}, "status()"},
      {{"status", "--anchor"}, "statusWithAnchor()"},
      {{"status", "--plan"}, "statusWithPlan()"},
      {{"status", "--timing"}, "statusWithTiming()"},
      {{"uninstall"}, "uninstall()"},
  };
  for (const auto& [args, call] : cases) {
    const auto outcome = run(args);
    EXPECT_EQ(outcome.status, exitSuccess) << call << ": " << outcome.err;
    // An assertion that ends the test, because back() on an empty list is undefined.
    ASSERT_FALSE(protocol_.calls().empty());
    EXPECT_EQ(protocol_.calls().back(), call);
  }
  // The last call alone would not reveal a command that called twice; the total does.
  EXPECT_EQ(protocol_.calls().size(), cases.size());
}

// The status is written straight from the reply, without the JSON library's document:
// byte for byte what that library writes for the same object, whatever the texts and
// numbers hold.
TEST_F(ZorvctlTest, TheStatusIsPrintedAsTheJsonLibraryWritesIt) {
  // The reply fields that vary from case to case; the rest keep the values of a fresh reply.
  struct Case {
    std::vector<std::string> domains;
    double endsAt, startedAt, anchorContinuousStart, elapsed;
    std::int64_t cycles;
  };
  // The rows go from an empty reply through ordinary values to the extremes: text that needs
  // escaping or is not ASCII, negative zero, the smallest and largest positive doubles, the lowest
  // 64-bit integer, and a list of 500 domains.
  const std::vector<Case> cases = {
      {{}, 0.0, 0.0, 0.0, 0.0, 0},
      {{"a.com", "www.a.com"}, 1765869030.5, 1765865430.123456789, 5000.25, 3599.999, 4},
      {{"Gerät – “ok” ×", "quote\"back\\slash", "ctl\x01\x1f\x7f", "tab\tline\nend\b\f\r"},
       -0.0,
       1e-7,
       5e-324,
       1.7976931348623157e308,
       -3},
      {std::vector<std::string>(500, "site.example"), 1e21, 123456789012345.0, 0.1, 2.5,
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    // Starts from a fresh reply, so nothing set for the previous case leaks into this one.
    protocol_.statusReply = {};
    protocol_.statusReply.active = true;
    protocol_.statusReply.domains = c.domains;
    protocol_.statusReply.endsAt = c.endsAt;
    protocol_.statusReply.startedAt = c.startedAt;
    protocol_.statusReply.hasAnchor = true;
    protocol_.statusReply.anchorWallStart = c.startedAt;
    protocol_.statusReply.anchorContinuousStart = c.anchorContinuousStart;
    protocol_.statusReply.pomodoroCycles = c.cycles;
    protocol_.statusReply.elapsed = c.elapsed;
    const auto& reply = protocol_.statusReply;
    // The number of keys each form prints. The forms are cumulative: --anchor adds three keys to
    // the plain four, --plan three more, --timing the last two, so the comparisons below add each
    // group in turn.
    for (const std::size_t fields :
         {std::size_t{4}, std::size_t{7}, std::size_t{10}, std::size_t{12}}) {
      const char* form = fields == 4    ? ""
                         : fields == 7  ? "--anchor"
                         : fields == 10 ? "--plan"
                                        : "--timing";
      // The ordered type keeps keys in the order they are inserted. The library's default object
      // sorts them, and the byte comparison would then fail.
      nlohmann::ordered_json json = nlohmann::ordered_json::object();
      json["active"] = reply.active;
      json["endsAt"] = reply.endsAt;
      json["startedAt"] = reply.startedAt;
      json["domains"] = reply.domains;
      if (fields > 4) {
        json["hasAnchor"] = reply.hasAnchor;
        json["anchorWallStart"] = reply.anchorWallStart;
        json["anchorContinuousStart"] = reply.anchorContinuousStart;
      }
      if (fields > 7) {
        json["pomodoroCycles"] = reply.pomodoroCycles;
        json["elapsed"] = reply.elapsed;
        json["enforcing"] = reply.enforcing;
      }
      if (fields > 10) {
        json["focusMinutes"] = reply.focusMinutes;
        json["breakMinutes"] = reply.breakMinutes;
      }
      // The plain form passes no second word at all, since an empty string would still count as an
      // argument.
      const auto outcome = run(fields == 4 ? std::vector<std::string>{"status"}
                                           : std::vector<std::string>{"status", form});
      EXPECT_EQ(outcome.status, exitSuccess) << outcome.err;
      EXPECT_EQ(outcome.out, json.dump() + "\n") << form;
    }
  }
}

TEST_F(ZorvctlTest, RepliesArePrintedAsJsonAndErrorsGoToStandardError) {
  // Nothing has been set yet, so this shows the defaults of a fresh reply, and that a whole double
  // is printed with its ".0".
  auto outcome = run({"status", "--timing"});
  EXPECT_EQ(outcome.out,
            "{\"active\":false,\"endsAt\":0.0,\"startedAt\":0.0,\"domains\":[],\"hasAnchor\":false,"
            "\"anchorWallStart\":0.0,\"anchorContinuousStart\":0.0,\"pomodoroCycles\":0,"
            "\"elapsed\":0.0,\"enforcing\":false,\"focusMinutes\":25,\"breakMinutes\":5}\n");
  protocol_.statusReply.active = true;
  protocol_.statusReply.domains = {"a.com"};
  protocol_.statusReply.endsAt = 1765869030.5;
  EXPECT_EQ(
      run({"status"}).out,
      "{\"active\":true,\"endsAt\":1765869030.5,\"startedAt\":0.0,\"domains\":[\"a.com\"]}\n");

  // With no snapshot set, the command still succeeds in printing valid JSON, the word null.
  EXPECT_EQ(run({"snapshot", "mac"}).out, "null\n");
  protocol_.snapshot = "{\"sessionId\":\"s\"}";
  EXPECT_EQ(run({"snapshot", "mac"}).out, "{\"sessionId\":\"s\"}\n");
  // The snapshot set above is still in place, yet standard output must stay empty: an error leaves
  // only its text, on standard error.
  protocol_.snapshotError = "The snapshot could not be made.";
  outcome = run({"exchange", "mac"});
  EXPECT_EQ(outcome.status, exitDaemonError);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "The snapshot could not be made.\n");

  protocol_.errorText =
      "Choose 2–12 blocks, a lock length of 1–90 minutes, and a break of 1–30 minutes.";
  // The 91 is over the 90 minutes the message names, but zorvctl sends it on and prints the
  // daemon's text unchanged.
  outcome = run({"pomodoro", "--focus", "91", "--break", "5", "4", "a.com"});
  EXPECT_EQ(outcome.status, exitDaemonError);
  EXPECT_EQ(outcome.err, *protocol_.errorText + "\n");

  EXPECT_EQ(run({"uninstall"}).out,
            "{\"blocked\":false,\"enforcementStillActive\":false,\"message\":null}\n");
  // A blocked uninstall is an ordinary reply, so its JSON still goes to standard output; only the
  // exit status tells a script that it did not go through.
  protocol_.uninstallReply = {true, false, "A lockdown is running."};
  outcome = run({"uninstall"});
  EXPECT_EQ(outcome.status, exitDaemonError);
  EXPECT_EQ(outcome.out,
            "{\"blocked\":true,\"enforcementStillActive\":false,\"message\":\"A lockdown is "
            "running.\"}\n");
}

TEST_F(ZorvctlTest, UsageErrorsExitTwoWithoutCallingTheDaemon) {
  // Besides missing and surplus words, the rows cover numbers that are not whole numbers ("30s"),
  // one too large for 64 bits, an option without its value, two status forms at once, a session
  // path that is missing or is a directory, and a byte that UTF-8 never contains.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"start"},
      {"start", "30"},
      {"start", "thirty", "a.com"},
      {"start", "30s", "a.com"},
      {"start", "99999999999999999999", "a.com"},
      {"add"},
      {"pomodoro", "4"},
      {"pomodoro", "--focus", "50", "a.com"},
      {"pomodoro", "--focus"},
      {"status", "--bogus"},
      {"status", "--plan", "--timing"},
      {"snapshot"},
      {"exchange"},
      {"exchange", "phone", (root_.path() / "missing.json").string()},
      {"exchange", "phone", root_.path().string()},
      {"adopt"},
      {"uninstall", "now"},
      {"add", "\xff.com"},
  };
  for (const auto& args : cases) {
    const auto outcome = run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(outcome.status, exitNoAnswerOrUsage) << joined;
    EXPECT_NE(outcome.err.find("zorvctl: "), std::string::npos) << joined;
  }
  // A site longer than any call can use is refused here, in words, not by the daemon's
  // silent close.
  const auto overlong = run({"add", std::string(platform::maxSiteTextBytes + 1, 'a') + ".com"});
  EXPECT_EQ(overlong.status, exitNoAnswerOrUsage);
  EXPECT_NE(overlong.err.find("zorvctl: cannot send this request: the daemon takes no request"),
            std::string::npos)
      << overlong.err;
  // Checked once after all the runs, since the list of calls would keep a trace of any that got
  // through.
  EXPECT_TRUE(protocol_.calls().empty());
  std::ostringstream out, err;
  // Called directly, because the fixture's run would put a complete --root pair in front and hide
  // the missing value.
  EXPECT_EQ(zorvctl::run({"--root"}, out, err), exitNoAnswerOrUsage);
}

TEST_F(ZorvctlTest, NoDaemonOrARefusalExitsTwo) {
  // A second root in which no listener was started, so there is nothing to connect to.
  TemporaryRoot empty;
  std::ostringstream out, err;
  EXPECT_EQ(zorvctl::run({"--root", empty.path().string(), "status"}, out, err),
            exitNoAnswerOrUsage);
  EXPECT_NE(err.str().find("no connection"), std::string::npos);

  protocol_.replies = false;  // the daemon closes without a reply
  const auto outcome = run({"add", "a.com"});
  EXPECT_EQ(outcome.status, exitNoAnswerOrUsage);
  // Compared whole, so the hint must follow the message on a line of its own.
  EXPECT_EQ(outcome.err,
            std::string("zorvctl: the daemon closed the connection without a reply\n") +
                zorvctl::refusedClientHint + "\n");
}

}  // namespace
}  // namespace zorv::zorvctl
