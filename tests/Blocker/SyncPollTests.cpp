/*
 * Checks how SyncPoll carries a block session between the account server and the daemon, and how
 * often it does so. A tick starts a thread that GETs the server's session, hands it to the daemon
 * over the main queue, and POSTs the daemon's snapshot back when the server does not hold it. The
 * fixture moves clocks and queue by hand, so a sync gets past the daemon only when the test drains
 * the queue and answers the call, which finishSync does. A test has to apply a status and sign in
 * before ticking, or no sync starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaseNames.hpp"
#include "FakeHelperProtocol.hpp"
#include "HttpsTestServer.hpp"
#include "TemporaryDirectory.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ReactorThread.hpp"
#include "zorv/blocker/DaemonCalls.hpp"
#include "zorv/blocker/SyncPoll.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/install/WebAPIContract.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/platform/HttpTransport.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/XpcConnection.hpp"
#include "zorv/platform/XpcListener.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using platform::WireBytes;
using platform::WireValues;
using platform::XpcCallResult;
using platform::XpcCallStatus;
using testing::HttpsTestServer;
using testing::ManualMainQueue;
using testing::ReceivedRequest;
using testing::TemporaryDirectory;
using testing::TestCertificates;
using Status = MacSyncPlan::LocalStatus;

// A fixed instant, also given to the manual clocks, with sessions ending about an hour later. The
// longest test moves the clocks by 62 s, so no session runs out while a test is running.
const Date start = Date::fromSecondsSince1970(1'800'000'000);
const Date end = start + 3600;

// Start, origin and the unset field are the same for every session made here, so two sessions
// differ just in the id, domains, end or schedule that a case names.
SyncSession session(const std::string& id, const std::vector<std::string>& domains, Date endsAt,
                    std::optional<SyncSchedule> schedule = std::nullopt) {
  return SyncSession(id, start, endsAt, domains, "phone", std::nullopt, schedule);
}

// Builds the answer from the status code on; the test server puts "HTTP/1.1 " before it. For
// example, answer(200, "{}") gives "200 X", Content-Length: 2, Connection: close, an empty line
// and then the two bytes.
std::string answer(int status, const std::string& body) {
  return std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A reply that did arrive, unlike a timeout or a missing connection. Its values can still be an
// error or have the wrong shape, which the poll has to judge for itself.
XpcCallResult replied(WireValues values) { return {XpcCallStatus::replied, std::move(values)}; }
// The daemon's reply is a pair: the snapshot's bytes or null, then an error text or null. With no
// live session both are null, which is a proper answer and not a failure.
XpcCallResult snapshotReply(const std::optional<SyncSession>& snapshot) {
  if (!snapshot) return replied({nullptr, nullptr});
  return replied({WireBytes{snapshot->encode()}, nullptr});
}

// The daemon as the poll reaches it, answered by the test on its own thread (which is the
// main queue's), so that every reply, failure and timeout comes exactly when the test says.
class FakeDaemonCalls final : public DaemonCalls {
 public:
  // One accepted call, kept whole so that a test can check what was asked and invoke `done` later,
  // twice or not at all. A call whose `done` is not invoked plays a daemon that hangs.
  struct Call {
    std::string selector;
    WireValues arguments;
    std::chrono::milliseconds timeout;
    Done done;
  };

  bool call(std::string_view selector, WireValues arguments, std::chrono::milliseconds timeout,
            Done done) override {
    // Counted before the refusal, since a refused call leaves nothing in `calls` and a test could
    // not otherwise tell that it was made. Neither member is locked, so this has to run on the
    // thread that drains the queue.
    ++attempts;
    if (!accepts) return false;
    calls.push_back({std::string(selector), std::move(arguments), timeout, std::move(done)});
    return true;
  }

  // False plays a daemon client that turns the call down at once: `done` is dropped and will not
  // be invoked.
  bool accepts = true;
  int attempts = 0;
  std::vector<Call> calls;
};

// Passes requests on to a real transport and says when the last holder lets it go, which
// for a poll that is gone is its sync thread.
class ReleasedTransport final : public HttpTransport {
 public:
  ReleasedTransport(std::shared_ptr<HttpTransport> inner, std::promise<void> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  // Runs when the last shared_ptr goes. The thread that drops it is still alive at this point, so
  // the promise tells that the transport was let go, not that the thread has ended.
  ~ReleasedTransport() override { released_.set_value(); }
  HttpResponse send(const HttpRequest& request) override { return inner_->send(request); }

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::promise<void> released_;
};

// The threads this process runs now.
std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  // Linux lists one entry for each live thread of the process in this folder, so counting the
  // entries counts the threads, including those that libraries started.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A loopback port that nothing listens on.
int closedPort() {
  // The port stays 0 in the zeroed address, which makes bind pick a free one. getsockname then
  // tells which it was, and closing the socket leaves that port without a listener, so a
  // connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("bind");
  ::close(fd);
  // The socket API holds ports in network byte order, while the caller writes this one into a URL
  // as a plain number.
  return ntohs(address.sin_port);
}

// The poll with a real account server on loopback (HTTPS, a CA made for the test), the
// user's defaults in a temporary folder, the clocks and the main queue moved by hand and
// the daemon answered by the test.
class SyncPollTest : public ::testing::Test {
 protected:
  SyncPollTest() {
    // libcurl takes its proxy from these variables, and one set on the machine running the tests
    // would draw the loopback requests away from the test server. Upper-case HTTP_PROXY is not in
    // the list because libcurl does not read it.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    // The base address is shared by the whole process and not held by the poll, so each test sets
    // it to its own server, and the destructor resets it for the tests that follow.
    ZorvAPIHost::setBase(server.url("/api/"));
  }
  ~SyncPollTest() override { ZorvAPIHost::resetBase(); }

  // Both lambdas read the fixture's flags when the poll calls them, so a test can change
  // defaultsOpen or applicationRunning after the poll is built. The environment holds plain
  // pointers into the fixture, so the poll must be gone before those members are. Without an
  // argument it uses the fixture's own transport.
  std::unique_ptr<SyncPoll> makePoll(std::shared_ptr<HttpTransport> through = nullptr) {
    return std::make_unique<SyncPoll>(SyncPoll::Environment{
        .clocks = &clocks,
        .mainQueue = &queue,
        .daemon = &daemon,
        .transport = through ? through : transport,
        .defaults = [this]() -> UserDefaults* { return defaultsOpen ? &defaults : nullptr; },
        .mainApplicationRunning = [this] { return applicationRunning; }});
  }

  // Being signed in means no more than having a token that is not empty under this key; see the
  // Skips cases.
  void signIn(const std::string& token = "secret-token") {
    defaults.setString(MainApplicationContract::bearerTokenKey, token);
  }
  // The status is what allows ticks to work at all, even with `active` false. Besides that,
  // `active` matters for the pace: with the application open it slows the poll from every second
  // to every 15.
  void applyStatus(bool active) {
    poll->setLastKnownStatus({.active = active,
                              .endsAtEpoch = end.secondsSince1970(),
                              .startedAtEpoch = start.secondsSince1970(),
                              .domains = {"a.com"},
                              .syncEligible = true});
  }
  // Takes the lock that the server's handler takes, as the answer can be replaced while the server
  // is running. It holds for every later request that is not a POST.
  void serverAnswers(std::string raw) {
    std::lock_guard lock(mutex);
    getAnswer = std::move(raw);
  }

  // Lets the running sync reach the daemon, gives it `reply` and waits for the sync's end.
  void finishSync(XpcCallResult reply) {
    // Waits for a call beyond those already answered rather than for any call, so a second sync in
    // the same test is not mistaken for the first. With one call answered before, it waits until
    // there are two.
    const std::size_t before = answered;
    ASSERT_TRUE(queue.runPostedUntil([&] { return daemon.calls.size() > before; }));
    // Moved up before `done` runs, so the next finishSync starts from here. A test that answers a
    // call by hand has to set `answered` itself.
    answered = daemon.calls.size();
    daemon.calls.back().done(std::move(reply));
    // The sync goes on after the daemon's reply, with a possible POST, so the queue is drained
    // until the poll says it is over. Requests counted after this are complete.
    ASSERT_TRUE(queue.runPostedUntil([&] { return !poll->inFlight(); }));
  }

  // Returns copies in the order received, so the result stays valid while the server takes more
  // requests.
  std::vector<ReceivedRequest> requests(const std::string& method) const {
    std::vector<ReceivedRequest> found;
    for (auto& request : server.received())
      if (request.method == method) found.push_back(request);
    return found;
  }

  // Members are built in this order and destroyed in reverse, and several depend on earlier ones:
  // the certificate file needs the folder, the server needs the authority, the mutex and the
  // answer, and the poll needs nearly everything. Keep the poll last, so that it goes first.
  TemporaryDirectory temp;
  TestCertificates::Pair authority = TestCertificates::authority("Zorv Sync Test CA");
  // Written in the initializer because the transport below is given this path when it is built.
  // Trusting this file is what lets it accept the test server's certificate.
  std::filesystem::path caFile = [this] {
    TestCertificates::writePem(authority, temp / "ca.pem");
    return temp / "ca.pem";
  }();
  std::mutex mutex;
  // By default the server has no session, so a live one on the Mac would be posted.
  std::string getAnswer = answer(404, "{}");
  HttpsTestServer server{TestCertificates::loopbackServer(authority),
                         [this](const ReceivedRequest& request) -> std::optional<std::string> {
                           // A POST succeeds whatever getAnswer says, so a test of posting can let
                           // the GET fail on its own.
                           if (request.method == "POST") return answer(200, "{}");
                           std::lock_guard lock(mutex);
                           return getAnswer;
                         }};
  std::shared_ptr<HttpTransport> transport = std::make_shared<platform::CurlHttpTransport>(
      platform::CurlHttpTransport::Options{.caFile = caFile});
  ManualClocks clocks{start, 1000, "boot-1"};
  ManualMainQueue queue{clocks};
  FakeDaemonCalls daemon;
  // How many entries of daemon.calls have had their reply, kept for finishSync.
  std::size_t answered = 0;
  StoreUserDefaults defaults{temp / "defaults",
                             std::string(MainApplicationContract::userDefaultsSuite), clocks};
  bool defaultsOpen = true;
  bool applicationRunning = false;
  std::unique_ptr<SyncPoll> poll = makePoll();
};

// --- Whether the server already holds the Mac's session ---------------------------------

struct CoversCase {
  // `remote` is the server's copy and `local` the Mac's. The order matters: a domain more on the
  // server is covered, a domain more on the Mac is not.
  const char* name;
  SyncSession remote;
  SyncSession local;
  bool covered;
};

class Covers : public ::testing::TestWithParam<CoversCase> {};

// The cases together need the same id, every domain of the Mac's, the same schedule and an end at
// most a second earlier than the Mac's. Ends of end - 0.5 and end - 1 against `end` pass, while
// `end` against end + 2 does not. A later end on the server passes too.
TEST_P(Covers, OnlyASessionHoldingAllOfTheMacsIsLeftUnposted) {
  EXPECT_EQ(SyncPoll::covers(GetParam().remote, GetParam().local), GetParam().covered);
}

// Shared by both sides of a case where the schedules must be equal. The case against it changes
// just the last number, from 5 to 10.
const SyncSchedule fourCycles(1, 4, 25, 5);

INSTANTIATE_TEST_SUITE_P(
    SyncPoll, Covers,
    ::testing::Values(
        CoversCase{"the server with a domain more and half a second earlier holds it",
                   session("S", {"a.com", "b.com"}, end - 0.5), session("S", {"a.com"}, end), true},
        CoversCase{"the Mac with a domain more is not held", session("S", {"a.com"}, end),
                   session("S", {"a.com", "b.com"}, end), false},
        CoversCase{"the same session ending 2 s later on the Mac is not held",
                   session("S", {"a.com"}, end), session("S", {"a.com"}, end + 2), false},
        CoversCase{"an end exactly a second earlier still holds it",
                   session("S", {"a.com"}, end - 1), session("S", {"a.com"}, end), true},
        CoversCase{"another session is not held", session("T", {"a.com"}, end),
                   session("S", {"a.com"}, end), false},
        CoversCase{"a schedule only on the Mac is not held", session("S", {"a.com"}, end),
                   session("S", {"a.com"}, end, fourCycles), false},
        CoversCase{"another schedule is not held",
                   session("S", {"a.com"}, end, SyncSchedule(1, 4, 25, 10)),
                   session("S", {"a.com"}, end, fourCycles), false},
        CoversCase{"the same schedule and a later end hold it",
                   session("S", {"a.com"}, end + 60, fourCycles),
                   session("S", {"a.com"}, end, fourCycles), true}),
    CaseNames::byName);

// --- Pacing ------------------------------------------------------------------------------

TEST(SyncPollInterval, FollowsTheApplicationAndTheSession) {
  // With the application closed the session makes no difference. Each value lies a quarter of a
  // second under a whole number of one-second ticks, so 29.75 is reached at the 30th tick and not
  // pushed to the 31st by a tick that comes slightly early.
  const Status idle{.syncEligible = true};
  Status running = idle;
  running.active = true;
  EXPECT_EQ(SyncPoll::interval(false, std::nullopt), 29.75);
  EXPECT_EQ(SyncPoll::interval(false, running), 29.75);
  EXPECT_EQ(SyncPoll::interval(true, std::nullopt), 0.75);
  EXPECT_EQ(SyncPoll::interval(true, idle), 0.75);
  EXPECT_EQ(SyncPoll::interval(true, running), 14.75);
}

// A case runs for `seconds` ticks, ending soon after the last expected sync, so that an extra sync
// just behind it would show.
struct SpacingCase {
  const char* name;
  bool applicationRunning;
  bool sessionActive;
  int seconds;
  std::vector<double> syncsAt;  // seconds after start()
};

class Spacing : public SyncPollTest, public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(Spacing, TheOneSecondTimerSyncsAtTheIntervalsPace) {
  // Each sync is finished within the second it began, because a sync still in flight would be
  // counted again at the next tick and would hold back the one that is due. The times compare
  // exactly, as whole seconds have exact values in a double.
  const SpacingCase& c = GetParam();
  signIn();
  applicationRunning = c.applicationRunning;
  applyStatus(c.sessionActive);
  const double t0 = clocks.uptime();
  poll->start();
  std::vector<double> syncsAt;
  for (int second = 0; second < c.seconds; ++second) {
    queue.advance(1.0);
    if (!poll->inFlight()) continue;
    syncsAt.push_back(clocks.uptime() - t0);
    finishSync(snapshotReply(std::nullopt));
  }
  EXPECT_EQ(syncsAt, c.syncsAt);
  // One GET for each sync: none went out unseen between the ticks.
  EXPECT_EQ(requests("GET").size(), c.syncsAt.size());
}

// The first tick, a second after start(), syncs at once; from there the interval counts. Closed,
// the tick at 30 is 29 s after the first and too early for 29.75, and the tick at 31 is 30 s after
// it and due. Open with a session, 14.75 gives 1, 16, 31 and 46 in the same way.
INSTANTIATE_TEST_SUITE_P(
    SyncPoll, Spacing,
    ::testing::Values(
        SpacingCase{"the application closed syncs every 30 s", false, false, 62, {1, 31, 61}},
        SpacingCase{"the application closed and a session running every 30 s too",
                    false,
                    true,
                    62,
                    {1, 31, 61}},
        SpacingCase{
            "the application open with no session every second", true, false, 5, {1, 2, 3, 4, 5}},
        SpacingCase{
            "the application open with a session every 15 s", true, true, 47, {1, 16, 31, 46}}),
    CaseNames::byName);

TEST_F(SyncPollTest, ASessionStartingSlowsTheOpenApplicationsPollTo15Seconds) {
  signIn();
  applicationRunning = true;
  applyStatus(false);
  poll->start();
  std::vector<double> syncsAt;
  for (int second = 1; second <= 20; ++second) {
    queue.advance(1.0);
    // Applied after the tick at 3 has already begun its sync, so that sync still counts. The next
    // one is judged by the new interval: 3 + 14.75 is 17.75, which the tick at 18 is the first to
    // reach.
    if (second == 3) applyStatus(true);
    if (!poll->inFlight()) continue;
    syncsAt.push_back(second);
    finishSync(snapshotReply(std::nullopt));
  }
  EXPECT_EQ(syncsAt, (std::vector<double>{1, 2, 3, 18}));
}

TEST_F(SyncPollTest, ASkippedTickStillTakesTheStampAndTheControllersTickLeavesItAlone) {
  applyStatus(false);
  poll->start();
  queue.advance(1.0);  // signed out: skipped, stamped
  EXPECT_FALSE(poll->inFlight());
  EXPECT_EQ(poll->lastScheduledPoll(), clocks.uptime());
  // The skipped tick counted as a poll, so signing in does not bring the next one forward: 9 s
  // later the timer still waits for the rest of the 29.75 s.
  const double stamped = clocks.uptime();
  signIn();
  queue.advance(9.0);
  EXPECT_FALSE(poll->inFlight());

  // An announcement from the controller syncs at once and does not move the schedule.
  poll->syncTick();
  EXPECT_TRUE(poll->inFlight());
  finishSync(snapshotReply(std::nullopt));
  EXPECT_EQ(poll->lastScheduledPoll(), stamped);

  queue.advance(20.0);  // 29 s after the stamp
  EXPECT_FALSE(poll->inFlight());
  queue.advance(1.0);
  EXPECT_TRUE(poll->inFlight());
  finishSync(snapshotReply(std::nullopt));
  // One from the announcement and one from the timer, and none from the tick that was skipped
  // while signed out.
  EXPECT_EQ(requests("GET").size(), 2u);
}

TEST_F(SyncPollTest, StartingTwiceKeepsOneTimer) {
  poll->start();
  poll->start();
  // pending() counts what waits in the queue. A second timer would show as 2 here, and again after
  // the first firing, when the timer has put itself back.
  EXPECT_EQ(queue.pending(), 1u);
  queue.advance(1.0);
  EXPECT_EQ(queue.pending(), 1u);
}

// --- When a tick does nothing ------------------------------------------------------------

struct SkipCase {
  // Each case takes away one thing a sync needs and leaves the others in place, so the skip can be
  // put down to that one.
  const char* name;
  bool statusApplied;
  bool defaultsOpen;
  std::optional<std::string> token;
};

class Skips : public SyncPollTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(Skips, NoRequestIsMadeAndNoDaemonCall) {
  const SkipCase& c = GetParam();
  if (c.statusApplied) applyStatus(true);
  if (c.token) signIn(*c.token);
  defaultsOpen = c.defaultsOpen;
  poll->syncTick();
  EXPECT_FALSE(poll->inFlight());
  // Runs whatever the tick may have posted, so that the empty lists below do not just mean the
  // work was still waiting.
  queue.runPosted();
  EXPECT_TRUE(daemon.calls.empty());
  EXPECT_TRUE(server.received().empty());
  // Nothing was made in the defaults either.
  EXPECT_EQ(defaults.string(MainApplicationContract::deviceIdentifierKey), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    SyncPoll, Skips,
    ::testing::Values(SkipCase{"before any status was applied", false, true, "secret-token"},
                      SkipCase{"when the defaults cannot be opened", true, false, "secret-token"},
                      SkipCase{"when signed out", true, true, std::nullopt},
                      SkipCase{"when the token is empty", true, true, ""}),
    CaseNames::byName);

TEST_F(SyncPollTest, AnAnnouncementWhileASyncRunsStartsNoSecondOne) {
  signIn();
  applyStatus(true);
  poll->syncTick();
  ASSERT_TRUE(poll->inFlight());
  // The sync now stands at the daemon with its GET already made, so the second tick surely meets a
  // running sync.
  ASSERT_TRUE(queue.runPostedUntil([&] { return !daemon.calls.empty(); }));
  applyStatus(false);
  poll->syncTick();  // the controller's immediate announcement
  queue.runPosted();
  EXPECT_EQ(daemon.calls.size(), 1u);
  daemon.calls.back().done(snapshotReply(std::nullopt));
  ASSERT_TRUE(queue.runPostedUntil([&] { return !poll->inFlight(); }));
  EXPECT_EQ(requests("GET").size(), 1u);
  // Once it is over, the next tick syncs again.
  poll->syncTick();
  EXPECT_TRUE(poll->inFlight());
  // The first call was answered by hand above, which finishSync does not know. Left at 0, it would
  // take that old call for the new one and answer it a second time.
  answered = 1;
  finishSync(snapshotReply(std::nullopt));
  EXPECT_EQ(requests("GET").size(), 2u);
}

// --- The server's session ----------------------------------------------------------------

const SyncSession serverSession = session("S", {"a.com", "b.com"}, end);

struct FetchCase {
  const char* name;
  std::string raw;       // the server's answer after "HTTP/1.1 "
  bool found;            // the daemon is handed the server's session
  bool refused = false;  // nothing listens at the server's address
  std::string token = "secret-token";
};

class Fetch : public SyncPollTest, public ::testing::WithParamInterface<FetchCase> {};

// The daemon is called even when the fetch finds nothing, with null in place of the session.
// Failing to reach the server therefore does not end the sync.
TEST_P(Fetch, OnlyA200WithAValidSessionReachesTheDaemon) {
  const FetchCase& c = GetParam();
  // Has to come before the tick, which reads the base address. The fixture's destructor puts it
  // back.
  if (c.refused) ZorvAPIHost::setBase("https://127.0.0.1:" + std::to_string(closedPort()) + "/");
  serverAnswers(c.raw);
  signIn(c.token);
  applyStatus(false);
  poll->syncTick();
  ASSERT_TRUE(poll->inFlight());
  finishSync(snapshotReply(std::nullopt));

  ASSERT_EQ(daemon.calls.size(), 1u);
  const WireValues& arguments = daemon.calls[0].arguments;
  ASSERT_EQ(arguments.size(), 2u);
  if (c.found)
    EXPECT_EQ(arguments[0], platform::WireValue(WireBytes{serverSession.encode()}));
  else
    EXPECT_EQ(arguments[0], platform::WireValue(nullptr));
  // The daemon reports no live session, so there is nothing to post, whatever the server answered.
  EXPECT_TRUE(requests("POST").empty());
}

// Brackets that match, such as "[[[]]]" for 3. A parser that goes one call deeper for each bracket
// without a limit could run out of stack on a large depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Most refused answers carry a session that would be taken in a plain 200, so the status, the size
// or the token has to be the cause. The body over the cap is padded with spaces, which JSON allows
// at the end, so nothing but its length speaks against it.
INSTANTIATE_TEST_SUITE_P(
    SyncPoll, Fetch,
    ::testing::Values(
        FetchCase{"a 200 with a valid session", answer(200, serverSession.encode()), true},
        FetchCase{"a 200 whose schedule has 5 cycles",
                  answer(200, session("S", {"a.com"}, end, SyncSchedule(1, 5, 25, 5)).encode()),
                  false},
        FetchCase{"a 200 that is not JSON", answer(200, "<html>"), false},
        FetchCase{"a 200 nested a hundred thousand deep", answer(200, nested(100'000)), false},
        FetchCase{"a 404 with a valid session", answer(404, serverSession.encode()), false},
        FetchCase{"a redirect with a valid session", answer(302, serverSession.encode()), false},
        FetchCase{
            "a body over the cap",
            answer(200, serverSession.encode() + std::string(HttpTransport::maxBodyBytes, ' ')),
            false},
        FetchCase{"a server that closes without an answer", "", false},
        FetchCase{"a server that is not there", "", false, true},
        FetchCase{"a token with a line break, which is never sent",
                  answer(200, serverSession.encode()), false, false, "secret\r\nX-Injected: 1"}),
    CaseNames::byName);

TEST_F(SyncPollTest, FetchAsksForTheSessionWithTheBearerToken) {
  serverAnswers(answer(200, serverSession.encode()));
  // fetch does its work on the calling thread and needs neither the queue nor the daemon, so the
  // test can call it directly.
  EXPECT_EQ(poll->fetch("secret-token"), serverSession);
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].target, "/api/v2/session");
  EXPECT_EQ(gets[0].headers.find("authorization")->second, "Bearer secret-token");
  EXPECT_EQ(gets[0].body, "");
}

TEST_F(SyncPollTest, ATokenWithALineBreakReachesNoServer) {
  signIn("secret\r\nX-Injected: 1");
  applyStatus(true);
  poll->syncTick();
  // The daemon reports a live session that the server does not hold, which would normally be
  // posted. That makes the empty list below say something about the POST as well as the GET.
  finishSync(snapshotReply(session("M", {"a.com"}, end)));
  // Neither the fetch nor the post went out with a header of the token's making.
  EXPECT_TRUE(server.received().empty());
}

// --- What goes back to the server --------------------------------------------------------

struct PostCase {
  // `remote` is what the server answers, with 404 when there is none, and `posted` is the body
  // expected back, or nothing when no POST may be made.
  const char* name;
  std::optional<SyncSession> remote;
  XpcCallResult daemonReply;
  std::optional<SyncSession> posted;
};

class Post : public SyncPollTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(Post, TheLiveSessionIsPostedUnlessTheServerHoldsIt) {
  const PostCase& c = GetParam();
  serverAnswers(c.remote ? answer(200, c.remote->encode()) : answer(404, ""));
  signIn();
  applyStatus(true);
  poll->syncTick();
  finishSync(c.daemonReply);

  // finishSync has waited for the sync's end, so an empty list means that the poll decided against
  // posting and not that the request was still on its way.
  const auto posts = requests("POST");
  if (!c.posted) {
    EXPECT_TRUE(posts.empty());
    return;
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/api/v2/session");
  EXPECT_EQ(posts[0].headers.find("authorization")->second, "Bearer secret-token");
  EXPECT_EQ(posts[0].headers.find("content-type")->second, "application/json");
  // Compared as a decoded session, so the order or spacing of the JSON does not matter.
  EXPECT_EQ(SyncSession::decode(posts[0].body), *c.posted);
}

// The same id as serverSession with one domain fewer, so the server's session covers this one and
// not the other way round.
const SyncSession macSession = session("S", {"a.com"}, end);

// The first three cases follow the rule that Covers checks. In the later ones the server has
// nothing, so a usable snapshot would be posted; where none is, the cause is the daemon's reply.
// An error text outweighs a snapshot that came with it.
INSTANTIATE_TEST_SUITE_P(
    SyncPoll, Post,
    ::testing::Values(
        PostCase{"not when the server has a domain more and ends half a second earlier",
                 session("S", {"a.com", "b.com"}, end - 0.5), snapshotReply(macSession),
                 std::nullopt},
        PostCase{"when the Mac has a domain more", macSession,
                 snapshotReply(session("S", {"a.com", "b.com"}, end)),
                 session("S", {"a.com", "b.com"}, end)},
        PostCase{"when the Mac's end is 2 s later", macSession,
                 snapshotReply(session("S", {"a.com"}, end + 2)), session("S", {"a.com"}, end + 2)},
        PostCase{"when the server has no session", std::nullopt, snapshotReply(macSession),
                 macSession},
        PostCase{"not when no session is live", std::nullopt, snapshotReply(std::nullopt),
                 std::nullopt},
        PostCase{"not when the daemon answers with an error beside a snapshot", std::nullopt,
                 replied({WireBytes{macSession.encode()}, std::string("Storage is unreadable.")}),
                 std::nullopt},
        PostCase{"not when the daemon cannot be reached", std::nullopt,
                 XpcCallResult{XpcCallStatus::noConnection, {}}, std::nullopt},
        PostCase{"not when the snapshot is nested a million deep", std::nullopt,
                 replied({WireBytes{std::string(1'000'000, '[') + std::string(1'000'000, ']')},
                          nullptr}),
                 std::nullopt}),
    CaseNames::byName);

// --- The exchange with the daemon --------------------------------------------------------

// The exchange runs on a thread of its own, as in a sync, while the test runs the queue.
class ExchangeTest : public SyncPollTest {
 protected:
  // exchangeWithHelper blocks until the reply or the timeout, and both arrive through the queue,
  // so calling it on the test's thread would wait forever. A future from std::async also waits for
  // its task when destroyed, so each test must answer the call or let it time out.
  std::future<std::optional<SyncSession>> exchange(std::optional<SyncSession> incoming) {
    auto result = std::async(std::launch::async, [this, incoming] {
      return poll->exchangeWithHelper(incoming, "ORIGIN-1");
    });
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the future.
    EXPECT_TRUE(queue.runPostedUntil([&] { return !daemon.calls.empty(); }));
    return result;
  }
};

TEST_F(ExchangeTest, HandsTheServersSessionToTheDaemonAndReturnsItsSnapshot) {
  auto result = exchange(serverSession);
  ASSERT_EQ(daemon.calls.size(), 1u);
  EXPECT_EQ(daemon.calls[0].selector, "exchangeSyncSessionWithData:origin:reply:");
  EXPECT_EQ(daemon.calls[0].arguments,
            (WireValues{WireBytes{serverSession.encode()}, std::string("ORIGIN-1")}));
  // The daemon client is given the same limit that the poll's own timer keeps; the test of a
  // silent daemon below moves the clock by that much.
  EXPECT_EQ(daemon.calls[0].timeout, 15s);
  daemon.calls[0].done(snapshotReply(macSession));
  EXPECT_EQ(result.get(), macSession);
}

TEST_F(ExchangeTest, WithNothingIncomingTheDataIsNil) {
  auto result = exchange(std::nullopt);
  EXPECT_EQ(daemon.calls[0].arguments, (WireValues{nullptr, std::string("ORIGIN-1")}));
  daemon.calls[0].done(snapshotReply(std::nullopt));
  EXPECT_EQ(result.get(), std::nullopt);
}

struct ReplyCase {
  const char* name;
  // Every reply here has to come out as no snapshot, whether it is a proper "none", a failure of
  // the call or data that cannot be used.
  XpcCallResult reply;
};

class ExchangeReplies : public ExchangeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ExchangeReplies, GiveNoSnapshot) {
  auto result = exchange(serverSession);
  daemon.calls[0].done(GetParam().reply);
  EXPECT_EQ(result.get(), std::nullopt);
}

// A reply of another shape has one value where two are expected, so it has to be turned down
// before the second is looked at.
INSTANTIATE_TEST_SUITE_P(
    SyncPoll, ExchangeReplies,
    ::testing::Values(
        ReplyCase{"no live session", snapshotReply(std::nullopt)},
        ReplyCase{"an error text beside a snapshot",
                  replied({WireBytes{macSession.encode()}, std::string("Could not read.")})},
        ReplyCase{"a snapshot that is not a session", replied({WireBytes{"{\"x\":1}"}, nullptr})},
        ReplyCase{
            "a snapshot whose schedule has 5 cycles",
            replied({WireBytes{session("S", {"a.com"}, end, SyncSchedule(1, 5, 25, 5)).encode()},
                     nullptr})},
        ReplyCase{"a timeout of the call", XpcCallResult{XpcCallStatus::timedOut, {}}},
        ReplyCase{"no daemon", XpcCallResult{XpcCallStatus::noConnection, {}}},
        ReplyCase{"a reply of another shape", replied({std::string("x")})}),
    CaseNames::byName);

TEST_F(ExchangeTest, ADaemonThatNeverAnswersGivesNothingAfter15SecondsAndALateReplyIsDropped) {
  auto result = exchange(serverSession);
  // 14.5 s is still inside the limit, and the short real wait shows that the thread has not
  // returned. The next half second makes 15 and fires the timer, with no word from the daemon.
  queue.advance(14.5);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  queue.advance(0.5);
  EXPECT_EQ(result.get(), std::nullopt);
  // The reply that comes after the timeout finds the gate closed.
  daemon.calls[0].done(snapshotReply(macSession));
  queue.runPosted();
}

TEST_F(ExchangeTest, AReplyBeforeTheTimeoutIsTheOnlyResult) {
  auto result = exchange(serverSession);
  daemon.calls[0].done(snapshotReply(macSession));
  queue.advance(15.0);  // the timer fires into a gate already used
  EXPECT_EQ(result.get(), macSession);
}

TEST_F(ExchangeTest, ACallTheDaemonClientRefusesGivesNothingAtOnce) {
  // The exchange helper is not used here, since it waits for an entry in `calls` and a refused
  // call leaves none. The clock is not moved either, so the result cannot come from the timeout.
  daemon.accepts = false;
  auto result =
      std::async(std::launch::async, [this] { return poll->exchangeWithHelper(macSession, "O"); });
  ASSERT_TRUE(queue.runPostedUntil([&] { return daemon.attempts == 1; }));
  EXPECT_EQ(result.get(), std::nullopt);
}

TEST(SyncReplyGate, HandsOnTheFirstResultOnlyWhicheverThreadBringsIt) {
  std::atomic<int> replies = 0;
  // Written without a lock: the gate replies once, so one thread writes it, and the joins below
  // make that write visible to the test.
  std::optional<ByteBuffer> taken;
  SyncReplyGate gate([&](std::optional<ByteBuffer> snapshot) {
    ++replies;
    taken = std::move(snapshot);
  });
  std::vector<std::thread> racers;
  std::atomic<bool> go = false;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      gate.finish(ByteBuffer(1, static_cast<char>('0' + i)));
    });
  go = true;
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(replies, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  // A result brought after the race is dropped as well, even one that says there is no snapshot.
  gate.finish(std::nullopt);
  EXPECT_EQ(replies, 1);
}

TEST(SyncReplyGate, AReplyMayFinishItsOwnGate) {
  int replies = 0;
  // Declared before it is filled because the reply refers to it. The inner finish must find the
  // gate already used, or the reply would call itself without end.
  std::unique_ptr<SyncReplyGate> gate;
  gate = std::make_unique<SyncReplyGate>([&](std::optional<ByteBuffer>) {
    ++replies;
    gate->finish(std::nullopt);  // would deadlock if the lock were held while replying
  });
  gate->finish(ByteBuffer("x"));
  EXPECT_EQ(replies, 1);
}

// --- The daemon's real socket ------------------------------------------------------------

class AdmitAll final : public platform::ClientCheck {
 public:
  // The connecting process is the test itself, so no caller has to be told from another here.
  bool admits(pid_t) const override { return true; }
};

// The daemon side as a listener on a socket of the test's own, serving a fake protocol.
class OverTheSocket : public SyncPollTest {
 protected:
  // The base fixture has already built a poll on the fake daemon, which is replaced by one that
  // uses the real client. The listener is started first, so the socket is there before any sync.
  OverTheSocket() {
    listener.start();
    poll.reset();
    poll = std::make_unique<SyncPoll>(
        SyncPoll::Environment{.clocks = &clocks,
                              .mainQueue = &queue,
                              .daemon = &socketCalls,
                              .transport = transport,
                              .defaults = [this]() -> UserDefaults* { return &defaults; },
                              .mainApplicationRunning = [] { return false; }});
  }
  // These members are destroyed before the base fixture's, which hold the poll. Without the reset
  // the poll would outlive socketCalls, to which it keeps a plain pointer.
  ~OverTheSocket() override {
    poll.reset();
    listener.stop();
  }

  // finishSync does not fit here, as it answers calls of the fake daemon. The listener answers by
  // itself, so the queue is just drained until the sync is over.
  void sync() {
    signIn();
    applyStatus(true);
    poll->syncTick();
    ASSERT_TRUE(queue.runPostedUntil([&] { return !poll->inFlight(); }));
  }

  // Listener and client both work out the socket's path from this folder, which is how they meet
  // and why it is declared first. The listener also refers to the helper, the check and the log,
  // so those come before it.
  TemporaryDirectory root;
  testing::FakeHelperProtocol helper;
  AdmitAll check;
  platform::RecordingLog log;
  platform::XpcListener listener{
      platform::XpcListener::socketPath(platform::RootPrefix(root.path())),
      [this](const platform::XpcCall& call) { return platform::dispatchHelperCall(helper, call); },
      check, log};
  testing::ReactorThread reactor;
  XpcDaemonCalls socketCalls{platform::XpcConnection(platform::RootPrefix(root.path())), queue,
                             reactor.context()};
};

TEST_F(OverTheSocket, TheDaemonsSnapshotIsPostedWhenTheServerHasNone) {
  helper.snapshot = macSession.encode();
  sync();
  // Read after the sync, which made and stored the identifier. The daemon must have been given the
  // same one as its origin.
  const std::string origin = *defaults.string(MainApplicationContract::deviceIdentifierKey);
  EXPECT_EQ(helper.calls(), (std::vector<std::string>{"exchangeSyncSession(nil," + origin + ")"}));
  const auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(SyncSession::decode(posts[0].body), macSession);
}

TEST_F(OverTheSocket, TheServersSessionGoesToTheDaemonAndAnErrorTextPostsNothing) {
  serverAnswers(answer(200, serverSession.encode()));
  helper.snapshot = macSession.encode();
  helper.snapshotError = "The session could not be read.";
  sync();
  const auto calls = helper.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Just the start is compared, because the origin that follows the session is a fresh identifier.
  EXPECT_THAT(calls[0], ::testing::StartsWith("exchangeSyncSession(" + serverSession.encode()));
  EXPECT_TRUE(requests("POST").empty());
}

// --- The installation's identifier -------------------------------------------------------

TEST_F(SyncPollTest, TheFirstSyncStoresTheDeviceIdentifierAndLaterOnesReuseIt) {
  signIn();
  applyStatus(false);
  poll->syncTick();
  finishSync(snapshotReply(std::nullopt));
  // Read back from the defaults, so this checks what was stored and not merely what was sent.
  const auto stored = defaults.string(MainApplicationContract::deviceIdentifierKey);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(Uuid::isCanonical(*stored));
  EXPECT_EQ(*stored, Unicode::uppercased(*stored));
  EXPECT_EQ(daemon.calls[0].arguments[1], platform::WireValue(*stored));

  poll->syncTick();
  finishSync(snapshotReply(std::nullopt));
  // The second sync has to find the stored identifier. A fresh one for each sync would make one
  // Mac look like many origins.
  EXPECT_EQ(daemon.calls[1].arguments[1], platform::WireValue(*stored));
  // Another program of the user opening the same suite sees the same identifier.
  StoreUserDefaults other(temp / "defaults",
                          std::string(MainApplicationContract::userDefaultsSuite));
  EXPECT_EQ(SyncPoll::deviceId(other), *stored);
}

struct StoredIdCase {
  const char* name;
  // A property list and not a string, so that a value of the wrong type can be stored too.
  std::optional<PropertyList> stored;
  bool kept;
};

class StoredId : public SyncPollTest, public ::testing::WithParamInterface<StoredIdCase> {};

TEST_P(StoredId, IsKeptOnlyWhenTheDaemonWouldTakeItAsAnOrigin) {
  const auto key = MainApplicationContract::deviceIdentifierKey;
  // modify writes the value as it is, past any check of type or length. With nothing to store the
  // key stays absent.
  if (GetParam().stored)
    defaults.modify(key, [&](const std::optional<PropertyList>&) { return GetParam().stored; });
  const std::string id = SyncPoll::deviceId(defaults);
  if (GetParam().kept) {
    EXPECT_EQ(PropertyList(id), *GetParam().stored);
  } else {
    EXPECT_TRUE(Uuid::isCanonical(id));
    EXPECT_EQ(defaults.string(key), id);
  }
  // A second call gives the same identifier, so a replacement was stored and is not made anew each
  // time.
  EXPECT_EQ(SyncPoll::deviceId(defaults), id);
}

// The text need not be a UUID: from 1 to 100 characters it is kept as found. 100 and 101 sit on
// either side of the limit.
INSTANTIATE_TEST_SUITE_P(
    SyncPoll, StoredId,
    ::testing::Values(
        StoredIdCase{"none is made", std::nullopt, false},
        StoredIdCase{"a UUID of the main application is kept",
                     PropertyList("0F8E6C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B"), true},
        StoredIdCase{"any other short text is kept", PropertyList("my-mac"), true},
        StoredIdCase{"100 characters are kept", PropertyList(std::string(100, 'x')), true},
        StoredIdCase{"101 characters are replaced", PropertyList(std::string(101, 'x')), false},
        StoredIdCase{"an empty text is replaced", PropertyList(""), false},
        StoredIdCase{"a number is replaced", PropertyList(42), false}),
    CaseNames::byName);

TEST_F(SyncPollTest, AnIdentifierThatCannotBeStoredIsStillUsedAndStoringIsTriedAgain) {
  // A regular file where the defaults' folder must be: no write can succeed.
  { std::ofstream(temp / "blocked") << "x"; }
  StoreUserDefaults unwritable(temp / "blocked", "suite", clocks);
  // The caller gets a usable identifier although the key stays absent. The second call is not
  // compared with the first, since with nothing stored it has to make one again.
  const std::string first = SyncPoll::deviceId(unwritable);
  EXPECT_TRUE(Uuid::isCanonical(first));
  EXPECT_EQ(unwritable.string(MainApplicationContract::deviceIdentifierKey), std::nullopt);
  EXPECT_TRUE(Uuid::isCanonical(SyncPoll::deviceId(unwritable)));
}

// --- Going away --------------------------------------------------------------------------

TEST_F(SyncPollTest, APollDestroyedMidSyncReturnsAtOnceAndItsThreadEndsWithoutPosting) {
  // The transport is wrapped so that the test learns when its last holder lets go. Once the poll
  // is destroyed, that is the sync's thread, which the test cannot join.
  std::promise<void> released;
  auto threadDone = released.get_future();
  poll = makePoll(std::make_shared<ReleasedTransport>(transport, std::move(released)));
  signIn();
  applyStatus(true);
  // Taken before the tick, so the sync's thread is not in it and the count can come back to this
  // number once that thread has ended.
  const std::size_t threadsBefore = threadsOfThisProcess();
  poll->syncTick();
  ASSERT_TRUE(queue.runPostedUntil([&] { return !daemon.calls.empty(); }));
  poll.reset();  // the daemon has not answered: the thread waits for it
  // Real time, as a real thread has to end. The manual clock has not moved, so it was the poll's
  // going and not the 15 s timeout that released the thread.
  ASSERT_EQ(threadDone.wait_for(10s), std::future_status::ready);
  // Gone, not only done with the transport: the leak check at the program's exit must not
  // find the thread's TLS library state half torn down.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threadsOfThisProcess() > threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // At most, not exactly, because other threads of the process may have ended in the meantime.
  EXPECT_LE(threadsOfThisProcess(), threadsBefore);
  // What the daemon and the timeout bring later finds nothing to hand on.
  daemon.calls[0].done(snapshotReply(macSession));
  // Reaches the exchange's 15 s limit, so a timer still waiting in the queue fires now, with its
  // poll already destroyed.
  queue.advance(15.0);
  queue.runPosted();
  EXPECT_TRUE(requests("POST").empty());
}

}  // namespace
}  // namespace zorv
