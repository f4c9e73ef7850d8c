// The blocker controller with its clocks and main queue moved by hand. The daemon is either
// a scripted set of calls the test ends one by one (for the decisions) or a stand-in on a
// real socket (for the status ladder against current, old and slow daemons).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "support/FakeWorkspace.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ModelBrowserDriver.hpp"
#include "support/ReactorThread.hpp"
#include "support/RecordingSyncPoll.hpp"
#include "support/ScriptedDaemonCalls.hpp"
#include "support/ScriptedHelperDaemon.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/BlockerController.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/BrowserWatcher.hpp"
#include "zorv/blocker/DaemonCalls.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/platform/SerialQueue.hpp"

namespace zorv {
namespace {

using platform::XpcCallStatus;
using testing::FakeWorkspace;
using testing::ManualMainQueue;
using testing::ScriptedHelperDaemon;
using Texts = std::vector<std::string>;

// Each test hands the controller a status, moves the manual clocks and then reads what reached the
// workspace, the block page, the sync poll and the watcher. Rig wires all of these up the same way
// for both kinds of daemon, so a test differs only in how its status arrives. Scripted calls are
// found and ended by the selectors below, and a call must be pending before it can be answered.
// Tests on a socket must also run the posted queue until the reply has come in from another
// thread.
constexpr std::string_view timing = "statusWithTimingWithReply:";
constexpr std::string_view plan = "statusWithPlanWithReply:";
constexpr std::string_view plain = "statusWithReply:";
constexpr std::string_view anchorCall = "statusWithAnchorWithReply:";

// The two clocks start far apart, so a deadline computed from the wrong one is off by more than a
// billion seconds and cannot pass by chance.
constexpr double wallAtStart = 1'800'000'000;
constexpr double continuousAtStart = 1000;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// One call of the controller's updateWatcher callback. Rig fills it by position, so the fields
// must keep the order of the callback's parameters.
struct WatcherUpdate {
  bool session = false;
  bool enforcing = false;
  Texts domains;
  std::string identity;
  double validFor = 0;
};

// Tests that launch the application more than once pass a different pid each time, so that each
// launch counts as a new process.
platform::RunningApplication slack(pid_t pid = 4242) {
  return FakeWorkspace::app("Slack", "com.tinyspeck.slackmacgap", pid);
}

// The controller and everything it drives, recorded. The daemon is the scripted one unless
// a socket is given.
struct Rig {
  // The clocks come first because the queue and the block page are built on them. Members are
  // destroyed in reverse order, so the controller goes before everything it points to, and the
  // socket's calls go before the reactor whose context they use.
  ManualClocks clocks{Date::fromSecondsSince1970(wallAtStart), continuousAtStart, "boot"};
  ManualMainQueue queue{clocks};
  FakeWorkspace workspace;
  testing::RecordingSyncPoll syncPoll;
  BlockPageServer blockPage{BlockPageServer::Environment{.clocks = &clocks}};
  std::vector<WatcherUpdate> watcher;
  Texts overlays;
  int automationRefreshes = 0;
  testing::ScriptedDaemonCalls daemon;
  // Drives the socket's calls, when there is one.
  std::optional<testing::ReactorThread> reactor;
  // Null when the daemon is scripted; the destructor tells by it whether there are socket calls to
  // wait for.
  std::unique_ptr<XpcDaemonCalls> xpc;
  std::unique_ptr<BlockerController> controller;

  // The controller is built in the constructor's body, when every member that environment() points
  // to already exists.
  Rig() { controller = std::make_unique<BlockerController>(environment(daemon)); }
  explicit Rig(const std::filesystem::path& socket)
      : reactor(std::in_place),
        xpc(std::make_unique<XpcDaemonCalls>(platform::XpcConnection(socket), queue,
                                             reactor->context())) {
    controller = std::make_unique<BlockerController>(environment(*xpc));
  }
  ~Rig() {
    // The controller goes first, so a reply that arrives during the wait below has no controller
    // left to act on.
    controller.reset();
    // Calls still out finish on the reactor's thread; wait for them so none outlives the test.
    if (xpc) queue.runPostedUntil([&] { return xpc->inFlightForTesting() == 0; });
  }

  // The result holds pointers to this Rig's members and callbacks that capture `this`, so it is
  // valid only while the Rig lives at the same address. A test may change a callback in it before
  // building a controller of its own, as the browser watcher test does.
  BlockerController::Environment environment(DaemonCalls& calls) {
    return {.clocks = &clocks,
            .mainQueue = &queue,
            .daemon = &calls,
            .workspace = &workspace,
            .syncPoll = &syncPoll,
            .blockPage = &blockPage,
            .updateWatcher =
                [this](bool session, bool enforcing, const Texts& domains,
                       const std::string& identity, double validFor) {
                  // validFor is a length in seconds counted from the call, not a point on either
                  // clock.
                  watcher.push_back({session, enforcing, domains, identity, validFor});
                },
            .showOverlay = [this](std::string_view name) { overlays.emplace_back(name); },
            .refreshAutomationStatus = [this] { ++automationRefreshes; }};
  }

  BlockerController& c() { return *controller; }
  double wall() const { return clocks.wall().secondsSince1970(); }
  // `until` lies on the continuous clock, so a change of the wall clock alone does not alter this
  // result.
  double leaseLeft() const {
    return controller->effectLeaseForTesting().until - clocks.continuous();
  }

  // A live, enforcing session of `domains` that ends `endsIn` seconds from now.
  StatusWithTimingReply live(double endsIn, Texts domains = {"slack.com"}) const {
    // Both times are fixed from the wall clock at the moment of the call, and together they make
    // up the session's signature. A test that must send the very same session again should keep
    // the returned status.
    StatusWithTimingReply s;
    s.active = true;
    s.endsAt = wall() + endsIn;
    s.startedAt = wall() - 60;
    s.domains = std::move(domains);
    s.enforcing = true;
    return s;
  }
  // One cycle against a daemon known to answer the timing method, answered with `status`.
  void answerTiming(const StatusWithTimingReply& status) {
    // Saying that the timing method is there skips the probe, so the refresh below goes straight
    // to the status call. The call before it must have ended or timed out, because a refresh
    // starts no second status call while one holds the slot.
    controller->setTimingSupportedForTesting(true);
    controller->refresh();
    // An ASSERT leaves only this helper, not the test that called it; the failure is recorded and
    // the test runs on.
    ASSERT_TRUE(daemon.reply(timing, status));
  }
};

// ---- The lease ----

TEST(BlockerControllerLease,
     TerminationsStopWithinTenSecondsOfTheLastAnswerAndTheIdleStateFollows) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  // start() runs a cycle at once, so the first status call is already pending when the reply below
  // is given.
  rig.c().start();
  EXPECT_EQ(rig.syncPoll.starts, 1);
  const auto status = rig.live(3600);
  ASSERT_TRUE(rig.daemon.reply(timing, status));  // and never again
  EXPECT_EQ(rig.blockPage.liveState(),
            (BridgeState{true, status.endsAt, status.startedAt, {"slack.com"}}));

  rig.workspace.launch(slack(1));
  // Launch looks come every 0.25 s and the termination follows the overlay by 0.2 s, so 0.45 s is
  // enough and 0.5 s leaves a margin.
  rig.queue.advance(0.5);
  EXPECT_EQ(rig.workspace.actions, Texts{"terminate Slack"});

  rig.queue.advance(9.0);  // 9.5 s after the answer
  rig.workspace.launch(slack(2));
  rig.queue.advance(0.48);  // seen at 9.75 s, terminated at 9.95 s
  EXPECT_EQ(rig.workspace.actions, (Texts{"terminate Slack", "terminate Slack"}));
  EXPECT_TRUE(rig.blockPage.liveState().active);

  rig.queue.advance(0.05);  // the cycle at 10 s finds the lease run out
  // The daemon never said that the session ended; the block page goes idle only because no answer
  // renewed the lease.
  EXPECT_EQ(rig.blockPage.liveState(), BridgeState::idle());
  EXPECT_FALSE(rig.c().enforcingForTesting());
  // The watcher is told two things apart: a session still runs as far as anyone knows, but nothing
  // may be enforced. The idle state carries an empty identity and is itself good for ten seconds.
  const auto& lapse = rig.watcher.back();
  EXPECT_TRUE(lapse.session);  // the daemon last said a session runs
  EXPECT_FALSE(lapse.enforcing);
  EXPECT_EQ(lapse.identity, "");
  EXPECT_EQ(lapse.validFor, 10.0);

  rig.workspace.launch(slack(3));
  // The four seconds take in the cycles at 12 s and 14 s, so a sweep that still enforced would
  // have caught the application even if the launch looks had stopped.
  rig.queue.advance(4.0);
  EXPECT_EQ(rig.workspace.actions.size(), 2u);
  EXPECT_EQ(rig.overlays.size(), 2u);
}

// `elapsed` is the time in seconds since the pomodoro plan began, and `expected` is the lease in
// seconds. With zero cycles there is no plan, and only the end and the ten seconds count.
struct ValidityCase {
  const char* name;
  double endsIn;
  std::int64_t cycles;
  double elapsed;
  std::int64_t focusMinutes;
  double expected;
};

class BlockerControllerValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(BlockerControllerValidity, TheLeaseRunsForTheShortestOfEndPhaseAndTenSeconds) {
  const auto& c = GetParam();
  Rig rig;
  auto status = rig.live(c.endsIn);
  status.pomodoroCycles = c.cycles;
  status.elapsed = c.elapsed;
  status.focusMinutes = c.focusMinutes;
  rig.answerTiming(status);
  // The lease kept by the controller and the length sent to the watcher must agree, or one of the
  // two would go on enforcing after the other had stopped.
  EXPECT_DOUBLE_EQ(rig.leaseLeft(), c.expected);
  EXPECT_DOUBLE_EQ(rig.watcher.back().validFor, c.expected);
  // The lease is marked active even in the cases where its length is 0, so `active` alone does not
  // say that it still holds; `until` has to be compared with the clock as well.
  EXPECT_TRUE(rig.c().effectLeaseForTesting().active);
}

// A focus block of 25 minutes is 1500 s, so 1499 s elapsed leaves 1 s. With one cycle, 1600 s is
// past the last block, and the end 3 s away decides. Zero minutes is raised to one, which gives 60
// - 55 = 5 s; 500 minutes is cut to ninety, which gives 5400 - 5395 = 5 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerValidity,
    ::testing::Values(
        ValidityCase{"an end an hour away gives the full 10 s", 3600, 0, 0, 25, 10},
        ValidityCase{"an end 3 s away gives 3 s", 3, 0, 0, 25, 3},
        ValidityCase{"an end already past gives none", -5, 0, 0, 25, 0},
        ValidityCase{"an end that is not a number gives none", nan, 0, 0, 25, 0},
        ValidityCase{"an end at infinity gives no more than 10 s", infinity, 0, 0, 25, 10},
        ValidityCase{"a focus block with 1 s left gives 1 s", 3600, 2, 1499, 25, 1},
        ValidityCase{"an elapsed time that is not a number falls back on the end", 3600, 2, nan, 25,
                     10},
        ValidityCase{"a plan past its last block falls back on the end", 3, 1, 1600, 25, 3},
        ValidityCase{"focus minutes below range count as one minute", 3600, 2, 55, 0, 5},
        ValidityCase{"focus minutes above range count as ninety", 3600, 2, 5395, 500, 5}),
    CaseNames::byName);

// `change` spoils one part of a live status that ends in an hour, so without it the lease would be
// the full ten seconds.
struct OddValueCase {
  const char* name;
  std::function<void(StatusWithTimingReply&)> change;
  double expected;
};

class BlockerControllerOddValues : public ::testing::TestWithParam<OddValueCase> {};

// The wire carries no NaN or infinity, but nothing here may count on it.
TEST_P(BlockerControllerOddValues, ValuesThatAreNoTimeNeverLengthenTheLease) {
  Rig rig;
  auto status = rig.live(3600);
  GetParam().change(status);
  rig.answerTiming(status);
  EXPECT_DOUBLE_EQ(rig.leaseLeft(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerOddValues,
    ::testing::Values(
        OddValueCase{"a start that is not a number", [](auto& s) { s.startedAt = nan; }, 10},
        OddValueCase{"an end at minus infinity", [](auto& s) { s.endsAt = -infinity; }, 0},
        OddValueCase{"an anchor whose wall start is not a number",
                     [](auto& s) {
                       s.hasAnchor = true;
                       // The published end is worked out from the anchor, and the lease runs to
                       // the published end. A wall start that is not a number therefore gives a
                       // lease of 0, although the daemon's own end is an hour away.
                       s.anchorWallStart = nan;
                     },
                     0},
        OddValueCase{"an anchor whose continuous start is infinite",
                     [](auto& s) {
                       s.hasAnchor = true;
                       // The wall start is a sound value, the present moment, so that only the
                       // continuous start is odd in this case.
                       s.anchorWallStart = s.endsAt - 3600;
                       s.anchorContinuousStart = infinity;  // read as a restart since
                     },
                     10},
        OddValueCase{"an elapsed time that is infinite",
                     [](auto& s) {
                       s.pomodoroCycles = 2;
                       // No phase can be read from an infinite elapsed time, so the end an hour
                       // away decides and the ten-second cap applies.
                       s.elapsed = infinity;
                     },
                     10},
        OddValueCase{"the largest cycle count",
                     [](auto& s) {
                       // Multiplying this count by the length of a block would overflow a signed
                       // 64-bit integer. The elapsed time lies in the first block, so the right
                       // answer is still 1500 - 1499 = 1 s.
                       s.pomodoroCycles = std::numeric_limits<std::int64_t>::max();
                       s.elapsed = 1499;
                     },
                     1}),
    CaseNames::byName);

TEST(BlockerControllerLease,
     AnEndThreeSecondsAwayLeavesAnApplicationLaunchedFourSecondsLaterAlone) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  rig.c().start();
  ASSERT_TRUE(rig.daemon.reply(timing, rig.live(3)));
  rig.queue.advance(2.5);
  // The look at 2.75 s sees this launch and the termination falls at 2.95 s, just inside the lease
  // of 3 s.
  rig.workspace.launch(slack(1));
  rig.queue.advance(0.5);
  EXPECT_EQ(rig.workspace.actions, Texts{"terminate Slack"});
  rig.queue.advance(1.0);  // 4 s after the answer, no newer status
  rig.workspace.launch(slack(2));
  rig.queue.advance(1.0);
  // The second launch gets neither an overlay nor a termination, even though the session's end was
  // never confirmed by a newer status.
  EXPECT_EQ(rig.workspace.actions, Texts{"terminate Slack"});
  EXPECT_EQ(rig.overlays, Texts{"Slack"});
}

TEST(BlockerControllerLease, APomodoroBreakStopsEnforcementAndShowsTheEndAsInactive) {
  Rig rig;
  rig.workspace.running = {slack()};
  auto status = rig.live(3000);
  status.pomodoroCycles = 2;
  // With blocks of 25 minutes and breaks of 5, the first block ends at 1500 s and the break lasts
  // until 1800 s.
  status.elapsed = 1600;  // in the break after the first block
  status.enforcing = false;
  rig.answerTiming(status);

  // A break is not the idle state: the end stays visible, while the start and the domains are left
  // out so that nothing reads as blocked.
  EXPECT_EQ(rig.blockPage.liveState(), (BridgeState{false, status.endsAt, 0, {}}));
  EXPECT_EQ(rig.blockPage.livePlan(),
            (BlockPageServer::Plan{2, 1600, rig.clocks.continuous(), PomodoroTiming::standard}));
  EXPECT_FALSE(rig.c().effectLeaseForTesting().active);
  // The session flag stays true through the break, so the watcher can tell a pause from the end of
  // the session.
  EXPECT_TRUE(rig.watcher.back().session);
  EXPECT_FALSE(rig.watcher.back().enforcing);
  EXPECT_EQ(rig.automationRefreshes, 1);
  // The application is in the running list, so this sweep does find it; only the missing
  // enforcement keeps it from being covered and terminated.
  rig.c().sweep();
  rig.queue.advance(1);
  EXPECT_TRUE(rig.workspace.actions.empty());
  EXPECT_TRUE(rig.overlays.empty());
}

// The identity is the session signature, a bar and the domains joined by commas. The generation
// moves when that subject changes and stays when a status merely renews the lease, so work begun
// under the old subject can be told from work under the new one.
TEST(BlockerControllerLease, TheSameStatusKeepsTheGenerationAndAnyChangeOfSubjectMovesIt) {
  Rig rig;
  const auto status = rig.live(3600);
  rig.answerTiming(status);
  const auto first = rig.c().effectLeaseForTesting();
  EXPECT_EQ(
      first.identity,
      BlockerController::sessionSignature(wallAtStart + 3600, wallAtStart - 60) + "|slack.com");
  rig.queue.advance(1);
  rig.answerTiming(status);  // a second later
  EXPECT_EQ(rig.c().effectLeaseForTesting().generation, first.generation);
  // A repeated status does not add to the old lease; it starts a fresh ten seconds from the moment
  // of the answer.
  EXPECT_EQ(rig.c().effectLeaseForTesting().until, rig.clocks.continuous() + 10);
  auto wider = status;
  wider.domains.push_back("discord.com");
  rig.answerTiming(wider);
  EXPECT_EQ(rig.c().effectLeaseForTesting().generation, first.generation + 1);
  EXPECT_EQ(rig.c().effectLeaseForTesting().identity,
            BlockerController::sessionSignature(wallAtStart + 3600, wallAtStart - 60) +
                "|slack.com,discord.com");
}

// Signatures are compared as text, so equal times must give equal text. A whole number keeps its
// \".0\", as in 500 becoming 500.0.
TEST(BlockerControllerLease, TheSessionSignatureIsBothTimesInTheirShortestForm) {
  EXPECT_EQ(BlockerController::sessionSignature(500, 250.5), "500.0|250.5");
  EXPECT_EQ(BlockerController::sessionSignature(0, 0), "0.0|0.0");
}

// ---- Terminating ----

struct MeanwhileCase {
  const char* name;
  double endsIn;
  // What happens within the 0.2 s between the overlay and the termination, given the
  // status that showed the overlay.
  std::function<void(Rig&, StatusWithTimingReply)> meanwhile;
  bool terminated;
};

class BlockerControllerDelay : public ::testing::TestWithParam<MeanwhileCase> {};

TEST_P(BlockerControllerDelay, AStatusWithinTheDelayCanCallTheTerminationOff) {
  const auto& c = GetParam();
  Rig rig;
  // start() is not called here, so no launch looks or cycles run; the sweep that comes with the
  // first enforcing status is what finds the application.
  rig.workspace.running = {slack()};
  const auto first = rig.live(c.endsIn);
  rig.answerTiming(first);  // sweeps: the overlay is up
  EXPECT_EQ(rig.overlays, Texts{"Slack"});
  rig.queue.advance(0.1);
  // Gone from the list, so a status applied now does not queue a termination of its own.
  rig.workspace.running.clear();
  c.meanwhile(rig, first);
  // This brings the time since the overlay to 0.3 s, past the 0.2 s at which the termination was
  // due.
  rig.queue.advance(0.2);
  EXPECT_EQ(rig.workspace.actions, c.terminated ? Texts{"terminate Slack"} : Texts{});
}

// A repeated status leaves the pending termination alone, since regular answers arriving every two
// seconds must not keep putting it off. In the last case no status comes at all: the lease ends at
// 0.15 s and the termination is due at 0.2 s, so the lease has to be checked again at that moment.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerDelay,
    ::testing::Values(
        MeanwhileCase{"nothing", 3600, [](Rig&, StatusWithTimingReply) {}, true},
        MeanwhileCase{"the same status again", 3600,
                      [](Rig& rig, StatusWithTimingReply s) { rig.answerTiming(s); }, true},
        MeanwhileCase{
            "the session ended", 3600,
            [](Rig& rig, StatusWithTimingReply) { rig.answerTiming(StatusWithTimingReply{}); },
            false},
        MeanwhileCase{"a site more", 3600,
                      [](Rig& rig, StatusWithTimingReply s) {
                        // The application's site is still blocked here, yet the termination is
                        // called off because it belongs to the narrower list of domains. A sweep
                        // under the new status would have to start afresh, and the cleared running
                        // list keeps it from doing so.
                        s.domains.push_back("discord.com");
                        rig.answerTiming(s);
                      },
                      false},
        MeanwhileCase{"a break began", 3600,
                      [](Rig& rig, StatusWithTimingReply s) {
                        s.enforcing = false;
                        rig.answerTiming(s);
                      },
                      false},
        MeanwhileCase{"the lease ran out", 0.15, [](Rig&, StatusWithTimingReply) {}, false}),
    CaseNames::byName);

// `terminateDelivers` is whether the fake workspace reports the polite request as delivered;
// `overlays` and `actions` are the complete records expected afterwards, in order.
struct EnforceCase {
  const char* name;
  platform::RunningApplication application;
  bool terminateDelivers;
  Texts overlays;
  Texts actions;
};

class BlockerControllerEnforce : public ::testing::TestWithParam<EnforceCase> {};

TEST_P(BlockerControllerEnforce, ABlockedApplicationIsCoveredThenTerminated) {
  const auto& c = GetParam();
  Rig rig;
  rig.workspace.terminateDelivers = c.terminateDelivers;
  // Nothing is running when this status is applied, so its sweep leaves no records and all that
  // follows comes from the direct call of enforce().
  rig.answerTiming(rig.live(3600, {"slack.com", "spotify.com"}));
  rig.c().enforce(c.application);
  rig.queue.advance(0.3);
  EXPECT_EQ(rig.overlays, c.overlays);
  EXPECT_EQ(rig.workspace.actions, c.actions);
}

// The bundle identifier decides what is blocked, so a matching name without one is not enough. The
// name serves only for display, and an empty name falls back on the identifier in the overlay,
// while the recorded action shows the empty name as it is. A forced request follows only when the
// polite one was refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerEnforce,
    ::testing::Values(
        EnforceCase{"a delivered request is enough", slack(), true, {"Slack"}, {"terminate Slack"}},
        EnforceCase{"a refused request is followed by a forced one",
                    slack(),
                    false,
                    {"Slack"},
                    {"terminate Slack", "forceTerminate Slack"}},
        EnforceCase{"a nameless application is shown by its bundle identifier",
                    FakeWorkspace::app("", "com.spotify.client"),
                    true,
                    {"com.spotify.client"},
                    {"terminate "}},
        EnforceCase{"an application without a bundle identifier is left alone",
                    FakeWorkspace::app("slack", std::nullopt),
                    true,
                    {},
                    {}},
        EnforceCase{"an application of no blocked site is left alone",
                    FakeWorkspace::app("Discord", "com.hnc.Discord"),
                    true,
                    {},
                    {}}),
    CaseNames::byName);

TEST(BlockerControllerEnforce, TheProcessListIsReadForLaunchesOnlyWhileEnforcing) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  rig.c().start();
  rig.queue.advance(10);
  EXPECT_EQ(rig.workspace.looks, 0);
  // The call from the start lost its slot at 5 s, and the cycle at 6 s sent another. Only the
  // reply to that later one is applied, hence replyLatest.
  ASSERT_TRUE(rig.daemon.replyLatest(timing, rig.live(3600)));
  rig.queue.advance(1);
  // The baseline the enforcing status takes, then four a second.
  EXPECT_EQ(rig.workspace.looks, 5);
}

// The launch looks start from the enforcing status's sweep, so an application started
// just after it, before the timer's first look, is that look's to stop, not the next
// sweep's two seconds later.
TEST(BlockerControllerEnforce, AnApplicationStartedBeforeTheFirstLaunchLookIsStoppedByIt) {
  // The three moments cover the gap between the baseline and the first look at 0.25 s: right after
  // the baseline, in the middle, and just before the look.
  for (const double startedAfter : {0.0, 0.1, 0.24}) {
    SCOPED_TRACE(startedAfter);
    Rig rig;
    rig.c().setTimingSupportedForTesting(true);
    rig.c().start();
    rig.queue.advance(10.1);  // the launch looks rest, mid-way between two of their turns
    ASSERT_TRUE(rig.daemon.replyLatest(timing, rig.live(3600)));
    rig.queue.advance(0.001);  // the answer is handled on the main queue
    ASSERT_TRUE(rig.c().enforcingForTesting());
    rig.queue.advance(startedAfter);
    rig.workspace.launch(slack());
    // Whatever the start, the check falls about 0.46 s after the answer: 0.25 s to the first look,
    // 0.2 s until the termination and a small margin. Waiting longer would let the sweep two
    // seconds later hide a missed launch.
    rig.queue.advance(0.25 - startedAfter + BlockerController::terminationDelay + 0.01);
    EXPECT_EQ(rig.workspace.actions, Texts{"terminate Slack"});
  }
}

TEST(BlockerControllerEnforce, AHugeDomainListIsCutToTheDaemonsBound) {
  Rig rig;
  Texts domains(BlockerController::maxDomains + 10000, "example.org");
  // The cut keeps the front of the list, so the application's site must stand there to be still
  // blocked afterwards. The remaining entries are all alike and are counted one by one, not
  // merged.
  domains[0] = "slack.com";
  rig.workspace.running = {slack()};
  rig.answerTiming(rig.live(3600, domains));
  EXPECT_EQ(rig.c().domainsForTesting().size(), BlockerController::maxDomains);
  // The cut is made before the domains are handed on, so the sync poll and the block page get the
  // same bounded list as the controller keeps.
  EXPECT_EQ(rig.syncPoll.statuses.back().domains.size(), BlockerController::maxDomains);
  EXPECT_EQ(rig.blockPage.liveState().domains.size(), BlockerController::maxDomains);
  rig.queue.advance(0.3);
  EXPECT_EQ(rig.workspace.actions, Texts{"terminate Slack"});
}

// ---- What is published ----

struct EndCase {
  const char* name;
  bool anchored;
  double wallShift;     // the wall clock set by this much between two statuses
  double endMovedBy;    // the daemon's end in the second status, later by this much
  double shownMovedBy;  // how far the published end moves
};

class BlockerControllerPublishedEnd : public ::testing::TestWithParam<EndCase> {};

// With an anchor, the session's length is the daemon's end minus the anchor's wall start, and the
// time gone is read from the continuous clock. Here 600 s less 100 s leaves 500 s, which are added
// to the present wall clock to give the published end.
TEST_P(BlockerControllerPublishedEnd, ThePublishedEndHoldsStillUnlessTheSessionChanges) {
  const auto& c = GetParam();
  Rig rig;
  // Started 100 s ago for 600 s: 500 s left on the continuous clock.
  auto status = rig.live(500);
  status.hasAnchor = c.anchored;
  status.anchorWallStart = rig.wall() - 100;
  status.anchorContinuousStart = rig.clocks.continuous() - 100;
  rig.answerTiming(status);
  const double first = rig.blockPage.liveState().endsAtEpoch;
  EXPECT_EQ(first, status.endsAt);

  // Only the wall clock is set; the continuous clock stands still, so the time left is 500 s
  // before and after.
  rig.clocks.setWall(rig.clocks.wall() + c.wallShift);
  status.endsAt += c.endMovedBy;
  rig.answerTiming(status);
  EXPECT_EQ(rig.blockPage.liveState().endsAtEpoch, first + c.shownMovedBy);
}

// An anchored end that would move by up to 2 s stays as first published, while 3 s moves it. In
// the last case the session is 660 s long with 100 s gone, so 560 s remain; the wall clock has
// gained 1 s, and the end lands 61 s later because a changed session is not held to the old end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerPublishedEnd,
    ::testing::Values(EndCase{"without an anchor it is the daemons end", false, 3600, 0, 0},
                      EndCase{"without an anchor it follows the daemons end", false, 0, 60, 60},
                      EndCase{"jitter of 1.5 s leaves it", true, 1.5, 0, 0},
                      EndCase{"jitter of 2 s back leaves it", true, -2, 0, 0},
                      EndCase{"3 s moves it", true, 3, 0, 3},
                      EndCase{"a wall clock set an hour forward moves it an hour", true, 3600, 0,
                              3600},
                      EndCase{"a later end moves it with the session", true, 1, 60, 61}),
    CaseNames::byName);

TEST(BlockerControllerPublish, ASetForwardClockLeavesTheRemainingTimeTheBlockPageShows) {
  Rig rig;
  auto status = rig.live(500);
  status.hasAnchor = true;
  status.anchorWallStart = rig.wall() - 100;
  status.anchorContinuousStart = rig.clocks.continuous() - 100;
  rig.answerTiming(status);
  // The wall clock is now 3100 s past the daemon's end, so a lease measured to that end would be
  // 0.
  rig.clocks.setWall(rig.clocks.wall() + 3600);
  rig.answerTiming(status);  // the daemon's end has not moved
  EXPECT_EQ(rig.blockPage.liveState().endsAtEpoch - rig.wall(), 500);
  // The lease is measured to the published end, so the clock cannot shorten it either.
  EXPECT_EQ(rig.leaseLeft(), 10);
}

TEST(BlockerControllerPublish, TheSyncPollSeesTheDaemonsTimesAndIsAskedOnceForANewSession) {
  Rig rig;
  auto status = rig.live(500);
  status.hasAnchor = true;
  // The odd quarter second sets the two ends apart: 600.25 s less 100 s leaves 500.25 s, so the
  // published end is later than the daemon's by 0.25 s. The sync poll must get the daemon's value,
  // not the published one.
  status.anchorWallStart = rig.wall() - 100.25;
  status.anchorContinuousStart = rig.clocks.continuous() - 100;
  rig.answerTiming(status);
  rig.answerTiming(status);
  ASSERT_EQ(rig.syncPoll.statuses.size(), 2u);
  EXPECT_EQ(rig.syncPoll.statuses.back(),
            (MacSyncPlan::LocalStatus{true, status.endsAt, status.startedAt, {"slack.com"}, true}));
  // Two equal statuses are both passed on, but they describe one session and so ask for one tick.
  // The end of the session below asks for none.
  EXPECT_EQ(rig.syncPoll.ticks, 1);
  rig.answerTiming(StatusWithTimingReply{});
  EXPECT_EQ(rig.syncPoll.statuses.back(), (MacSyncPlan::LocalStatus{false, 0, 0, {}, true}));
  EXPECT_EQ(rig.syncPoll.ticks, 1);
}

// An empty ability means not yet known, false means the daemon was found without the method, and
// true means it answered.
struct AbilityCase {
  const char* name;
  bool sessionBefore;
  std::optional<bool> timingBefore, planBefore;
  std::optional<bool> timingAfter, planAfter;
};

class BlockerControllerAbilities : public ::testing::TestWithParam<AbilityCase> {};

TEST_P(BlockerControllerAbilities, TheEndOfASessionForgetsTheMethodsFoundMissing) {
  const auto& c = GetParam();
  Rig rig;
  rig.c().setTimingSupportedForTesting(c.timingBefore);
  rig.c().setPlanSupportedForTesting(c.planBefore);
  rig.c().apply(c.sessionBefore, wallAtStart + 60, wallAtStart, {"slack.com"}, true);
  // The abilities are forgotten on the step from active to inactive, so applying an idle status
  // after an idle one changes nothing.
  rig.c().apply(false, 0, 0, {}, false);
  EXPECT_EQ(rig.c().timingSupportedForTesting(), c.timingAfter);
  EXPECT_EQ(rig.c().planSupportedForTesting(), c.planAfter);
}

// Only a negative finding is dropped, so that a daemon replaced in the meantime can be probed
// again. A method that was found stays found, which saves a probe.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerAbilities,
    ::testing::Values(
        AbilityCase{"both missing become unknown", true, false, false, std::nullopt, std::nullopt},
        AbilityCase{"a found plan method stays", true, false, true, std::nullopt, true},
        AbilityCase{"a found timing method stays", true, true, false, true, std::nullopt},
        AbilityCase{"no session before changes nothing", false, false, false, false, false}),
    CaseNames::byName);

// ---- The status ladder, against scripted calls ----

TEST(BlockerControllerLadder, AFreshAgentProbesFirstAndAsksTheRichestMethodFound) {
  // Nothing is known about the daemon yet, so the first refresh has to probe. A probe does not
  // take the status slot, and its success leads to a status call without waiting for the next
  // cycle.
  Rig rig;
  rig.c().refresh();
  EXPECT_EQ(rig.daemon.pending(), Texts{std::string(timing)});  // the probe, and no status
  EXPECT_FALSE(rig.c().statusInFlightForTesting());
  ASSERT_TRUE(rig.daemon.reply(timing, {}));
  EXPECT_EQ(rig.c().timingSupportedForTesting(), true);
  EXPECT_EQ(rig.daemon.pending(), Texts{std::string(timing)});  // the status call, at once
  EXPECT_TRUE(rig.c().statusInFlightForTesting());
}

TEST(BlockerControllerLadder, TwoCyclesWhileACallIsOutStartNoSecondCall) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  rig.c().start();
  rig.queue.advance(4.5);  // the cycles at 2 s and 4 s
  // The call from the start is still the only one, because both later cycles found its slot taken.
  EXPECT_EQ(rig.daemon.calls().size(), 1u);
  rig.queue.advance(1.0);  // the slot is freed at 5 s; the cycle at 6 s asks again
  EXPECT_FALSE(rig.c().statusInFlightForTesting());
  rig.queue.advance(1.0);
  EXPECT_EQ(rig.daemon.calls().size(), 2u);
}

TEST(BlockerControllerLadder, ALateReplyCannotTakeTheSlotOfTheCallAfterIt) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  rig.c().refresh();
  rig.queue.advance(6);
  rig.c().refresh();  // the first call's slot was freed at 5 s: a second call
  ASSERT_EQ(rig.daemon.pending().size(), 2u);
  ASSERT_TRUE(rig.daemon.reply(timing, rig.live(3600)));  // the first one, late
  // The late reply carries a live session, but it neither applies it nor frees the slot, which by
  // now belongs to the second call.
  EXPECT_FALSE(rig.c().activeForTesting());
  EXPECT_TRUE(rig.c().statusInFlightForTesting());
  ASSERT_TRUE(rig.daemon.reply(timing, rig.live(3600)));
  EXPECT_TRUE(rig.c().activeForTesting());
  EXPECT_FALSE(rig.c().statusInFlightForTesting());
}

// The result is passed to the pending call as it is. In the last two cases the call itself
// succeeds and it is the reading of the values that fails.
struct DroppedCase {
  const char* name;
  platform::XpcCallResult result;
};

class BlockerControllerDropped : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(BlockerControllerDropped, AFailedCallIsDroppedAndHoldsTheSlotUntilItsTimeout) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.end(timing, GetParam().result));
  EXPECT_FALSE(rig.c().activeForTesting());
  // A failed call must not be taken for an answer of \"no session\", so nothing is published at
  // all.
  EXPECT_TRUE(rig.syncPoll.statuses.empty());
  EXPECT_TRUE(rig.c().statusInFlightForTesting());
  // Since a failed call keeps its slot, a daemon that fails at once is not asked again on every
  // refresh, only after the five seconds are over.
  rig.c().refresh();
  EXPECT_EQ(rig.daemon.calls().size(), 1u);
  rig.queue.advance(5);
  EXPECT_FALSE(rig.c().statusInFlightForTesting());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerDropped,
    ::testing::Values(DroppedCase{"no daemon", {XpcCallStatus::noConnection, {}}},
                      DroppedCase{"the connection closed without a reply",
                                  {XpcCallStatus::closedWithoutReply, {}}},
                      DroppedCase{"no reply in time", {XpcCallStatus::timedOut, {}}},
                      DroppedCase{"a reply that is not the methods",
                                  {XpcCallStatus::invalidReply, {}}},
                      DroppedCase{"values of the wrong types",
                                  {XpcCallStatus::replied, {std::int64_t{1}, std::string("x")}}},
                      DroppedCase{"more values than a status has",
                                  {XpcCallStatus::replied, platform::WireValues(13, false)}}),
    CaseNames::byName);

// `timing` and `plan` are what is known when the call goes out and so decide which selector is
// asked; `meanwhile` changes that knowledge while the call is pending, as a finished probe would.
struct StaleCase {
  const char* name;
  std::optional<bool> timing, plan;
  std::string_view selector;
  std::function<void(BlockerController&)> meanwhile;
  bool applied;
};

class BlockerControllerStale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(BlockerControllerStale, AReplyOvertakenByAFoundMethodFreesTheSlotButIsNotApplied) {
  const auto& c = GetParam();
  Rig rig;
  rig.c().setTimingSupportedForTesting(c.timing);
  rig.c().setPlanSupportedForTesting(c.plan);
  rig.c().refresh();
  c.meanwhile(rig.c());
  ASSERT_TRUE(rig.daemon.reply(c.selector, rig.live(3600)));
  // Unlike a reply that comes after its timeout, an overtaken one still owns the slot and must
  // free it, or the better method could not be asked until the timeout.
  EXPECT_FALSE(rig.c().statusInFlightForTesting());
  EXPECT_EQ(rig.c().activeForTesting(), c.applied);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerStale,
    ::testing::Values(
        StaleCase{"a plan reply after the timing method was found", false, true, plan,
                  [](BlockerController& c) { c.setTimingSupportedForTesting(true); }, false},
        StaleCase{"a plan reply with nothing found meanwhile", false, true, plan,
                  [](BlockerController&) {}, true},
        StaleCase{"a plain reply after the plan method was found", false, std::nullopt, plain,
                  [](BlockerController& c) { c.setPlanSupportedForTesting(true); }, false},
        StaleCase{"a plain reply after the timing method was found", false, false, plain,
                  [](BlockerController& c) { c.setTimingSupportedForTesting(true); }, false},
        StaleCase{"a plain reply with nothing found meanwhile", false, false, plain,
                  [](BlockerController&) {}, true}),
    CaseNames::byName);

TEST(BlockerControllerLadder,
     ATimingDaemonFoundMissingIsProbedAgainAfterThirtySecondsWithoutASession) {
  Rig rig;
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.fail(timing));  // the probe: then at once a plain call and a plan probe
  EXPECT_EQ(rig.daemon.selectors(),
            (Texts{std::string(timing), std::string(plain), std::string(plan)}));
  ASSERT_TRUE(rig.daemon.fail(plan));
  // Exactly thirty seconds is not yet enough, so this refresh still asks for the plain status; the
  // one half a second later probes.
  rig.queue.advance(30);  // the plain call's slot is long free
  rig.c().refresh();
  EXPECT_EQ(rig.daemon.selectors().back(), plain);
  rig.queue.advance(0.5);
  rig.c().refresh();
  EXPECT_EQ(rig.daemon.selectors().back(), timing);
  // The old finding is cleared as soon as the new probe goes out. The plain call just sent still
  // holds its slot, which does not stop the probe.
  EXPECT_FALSE(rig.c().timingSupportedForTesting().has_value());
}

TEST(BlockerControllerLadder, ATimingDaemonFoundMissingIsNotProbedAgainWhileASessionRuns) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(false);
  rig.c().setPlanSupportedForTesting(true);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plan, rig.live(3600)));
  // Forty seconds is past the thirty after which a probe would be due, but the last status told of
  // a session, so the plan method is simply asked again.
  rig.queue.advance(40);
  rig.c().refresh();
  EXPECT_EQ(rig.daemon.selectors(), (Texts{std::string(plan), std::string(plan)}));
}

TEST(BlockerControllerLadder, AProbeThatGetsNoAnswerCountsAsMissingAfterFiveSeconds) {
  Rig rig;
  rig.daemon.starts = false;  // as when every call the agent may have out is out
  rig.c().refresh();
  // The controller keeps its own time for probes, so it does not depend on the call to report a
  // failure. The timing probe is given up at 5 s; the plan probe follows it and is given up at 10
  // s, inside the 10.1 s this test covers.
  rig.queue.advance(4.9);
  EXPECT_FALSE(rig.c().timingSupportedForTesting().has_value());
  rig.queue.advance(0.2);
  EXPECT_EQ(rig.c().timingSupportedForTesting(), false);
  rig.queue.advance(5);
  EXPECT_EQ(rig.c().planSupportedForTesting(), false);
  EXPECT_FALSE(rig.c().probesInFlightForTesting());
}

// One anchor probe per session signature, for daemons that report only the plain status.
TEST(BlockerControllerLadder, AnOldDaemonIsAskedForTheAnchorOncePerSession) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(false);
  rig.c().setPlanSupportedForTesting(false);
  auto status = rig.live(500);
  auto withAnchor = status;
  withAnchor.hasAnchor = true;
  withAnchor.anchorWallStart = rig.wall() - 100;
  withAnchor.anchorContinuousStart = rig.clocks.continuous() - 100;

  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, status));
  // The plain status carries no anchor, so a live session seen through it sets off a separate call
  // for one.
  EXPECT_EQ(rig.daemon.pending(), Texts{std::string(anchorCall)});
  // Until the anchor is known, the block page shows the daemon's end.
  EXPECT_EQ(rig.blockPage.liveState().endsAtEpoch, status.endsAt);
  ASSERT_TRUE(rig.daemon.reply(anchorCall, withAnchor));
  EXPECT_EQ(rig.c().anchorForTesting(),
            (ExpiryAnchor{Date::fromSecondsSince1970(withAnchor.anchorWallStart),
                          withAnchor.anchorContinuousStart}));

  rig.clocks.setWall(rig.clocks.wall() + 3600);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, status));
  EXPECT_TRUE(rig.daemon.pending().empty());  // the same signature: no second probe
  // From the anchor's wall start to the daemon's end are 600 s, and 100 s of them are gone on the
  // continuous clock. That leaves 500 s, although the wall clock is now far past the daemon's end.
  EXPECT_EQ(rig.blockPage.liveState().endsAtEpoch - rig.wall(), 500);

  status.endsAt += 60;  // the session was extended: a new signature
  rig.queue.advance(2);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, status));
  EXPECT_EQ(rig.daemon.pending(), Texts{std::string(anchorCall)});
  // The old anchor belongs to the old signature and is dropped at once, before the new probe has
  // answered.
  EXPECT_FALSE(rig.c().anchorForTesting().has_value());
}

struct AnchorAnswerCase {
  const char* name;
  std::function<void(testing::ScriptedDaemonCalls&, StatusWithTimingReply)> answer;
};

class BlockerControllerAnchorProbe : public ::testing::TestWithParam<AnchorAnswerCase> {};

TEST_P(BlockerControllerAnchorProbe, AnAnchorProbeWithoutAnAnchorIsNotRepeatedForTheSession) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(false);
  rig.c().setPlanSupportedForTesting(false);
  const auto status = rig.live(500);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, status));
  GetParam().answer(rig.daemon, status);
  // The wait goes past the five-second timeout of a probe, which the case without an answer needs
  // in order to finish.
  rig.queue.advance(5.1);
  EXPECT_FALSE(rig.c().anchorForTesting().has_value());
  // The signature is remembered whatever the outcome, and that is what keeps the second refresh
  // below from probing again.
  EXPECT_EQ(rig.c().anchorProbedSigForTesting(),
            BlockerController::sessionSignature(status.endsAt, status.startedAt));
  EXPECT_FALSE(rig.c().probesInFlightForTesting());
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, status));
  const auto selectors = rig.daemon.selectors();
  EXPECT_EQ(std::count(selectors.begin(), selectors.end(), anchorCall), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockerControllerAnchorProbe,
    ::testing::Values(
        AnchorAnswerCase{"a reply with no session",
                         [](testing::ScriptedDaemonCalls& d, StatusWithTimingReply s) {
                           s.active = false;
                           // The anchor flag is set although the reply names no session, so this
                           // case shows that the flag is not enough for an anchor to be taken.
                           s.hasAnchor = true;
                           s.anchorWallStart = 5;
                           ASSERT_TRUE(d.reply(anchorCall, s));
                         }},
        AnchorAnswerCase{"a reply without an anchor",
                         [](testing::ScriptedDaemonCalls& d, StatusWithTimingReply s) {
                           ASSERT_TRUE(d.reply(anchorCall, s));
                         }},
        AnchorAnswerCase{"an error",
                         [](testing::ScriptedDaemonCalls& d, StatusWithTimingReply) {
                           ASSERT_TRUE(d.fail(anchorCall));
                         }},
        AnchorAnswerCase{"no answer", [](testing::ScriptedDaemonCalls&, StatusWithTimingReply) {}}),
    CaseNames::byName);

TEST(BlockerControllerLadder, APlainReplyWithNoSessionForgetsTheAnchor) {
  Rig rig;
  rig.c().setTimingSupportedForTesting(true);
  auto status = rig.live(500);
  status.hasAnchor = true;
  // The continuous start keeps its default, since this test asks only whether an anchor is held
  // and not what it works out to.
  status.anchorWallStart = rig.wall() - 100;
  rig.answerTiming(status);
  ASSERT_TRUE(rig.c().anchorForTesting().has_value());
  rig.c().setTimingSupportedForTesting(false);
  rig.c().setPlanSupportedForTesting(false);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, {}));
  EXPECT_FALSE(rig.c().anchorForTesting().has_value());
  // The probed signature is forgotten together with the anchor, so a later session is asked for
  // its anchor even if it has the same signature.
  EXPECT_FALSE(rig.c().anchorProbedSigForTesting().has_value());
}

// One status goes through all three methods, and the method asked decides what is kept: the timing
// reply brings its own 50 and 10 minutes, the plan reply brings cycles with the standard minutes,
// and the plain reply leaves no cycles.
TEST(BlockerControllerLadder, APlanReplyUsesTheStandardTimingAndATimingReplyItsOwn) {
  Rig rig;
  auto status = rig.live(3600);
  status.pomodoroCycles = 3;
  status.focusMinutes = 50;
  status.breakMinutes = 10;
  rig.answerTiming(status);
  EXPECT_EQ(rig.c().pomodoroTimingForTesting(), PomodoroTiming(50, 10));
  EXPECT_EQ(rig.c().pomodoroCyclesForTesting(), 3);
  rig.c().setTimingSupportedForTesting(false);
  rig.c().setPlanSupportedForTesting(true);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plan, status));
  EXPECT_EQ(rig.c().pomodoroTimingForTesting(), PomodoroTiming::standard);
  rig.c().setPlanSupportedForTesting(false);
  rig.c().refresh();
  ASSERT_TRUE(rig.daemon.reply(plain, status));
  EXPECT_EQ(rig.c().pomodoroCyclesForTesting(), 0);
}

TEST(BlockerControllerLadder, RepliesThatComeAfterTheControllerIsGoneAreDropped) {
  auto rig = std::make_unique<Rig>();
  rig->c().setTimingSupportedForTesting(true);
  rig->c().refresh();
  // With the application running, a reply that was still applied would lead to a termination
  // within the ten seconds below.
  rig->workspace.running = {slack()};
  auto status = rig->live(3600);
  rig->controller.reset();
  // The call is still pending and its handler does run; the handler has to notice that its
  // controller is gone.
  EXPECT_TRUE(rig->daemon.reply(timing, status));
  rig->queue.advance(10);
  EXPECT_TRUE(rig->workspace.actions.empty());
}

// ---- The status ladder, against a daemon on a real socket ----

TEST(BlockerControllerDaemon, ACurrentDaemonIsProbedOnceAndThenAskedForTheTimingStatus) {
  // The daemon is declared before the Rig, so it outlives the Rig's destructor, which waits for
  // the calls still out.
  ScriptedHelperDaemon daemon;
  Rig rig(daemon.socket());
  rig.workspace.running = {slack()};
  auto status = rig.live(3600);
  status.pomodoroCycles = 2;
  status.focusMinutes = 40;
  daemon.setStatus(status);

  rig.c().start();
  // The replies come in on the reactor's thread and are posted to this queue. Running only posted
  // work leaves the manual clocks where they are, so the sums below stay exact.
  ASSERT_TRUE(rig.queue.runPostedUntil([&] { return rig.c().activeForTesting(); }));
  // The first call is the probe and the second the status call it leads to; both use the same
  // method, so they look alike here.
  EXPECT_EQ(daemon.calls(), (Texts{"statusWithTiming", "statusWithTiming"}));
  EXPECT_EQ(rig.c().pomodoroTimingForTesting(), PomodoroTiming(40, 5));
  rig.queue.advance(0.3);
  EXPECT_EQ(rig.workspace.actions, Texts{"terminate Slack"});

  rig.queue.advance(1.8);  // the cycle at 2 s
  // The cycle has sent its call, but the answer travels over a real socket, so the test waits for
  // the slot to be freed before it counts.
  ASSERT_TRUE(rig.queue.runPostedUntil([&] { return !rig.c().statusInFlightForTesting(); }));
  EXPECT_EQ(daemon.calls().size(), 3u);
  EXPECT_EQ(rig.leaseLeft(), 10);
}

TEST(BlockerControllerDaemon, AnOldDaemonSettlesOnThePlainStatusEveryTwoSeconds) {
  ScriptedHelperDaemon daemon;
  daemon.knowsOnly({"status"});
  Rig rig(daemon.socket());
  daemon.setStatus(rig.live(3600));

  rig.c().start();
  // The timing probe fails at once; the plain call and the plan probe follow it, and the
  // live session then brings the anchor probe.
  ASSERT_TRUE(rig.queue.runPostedUntil([&] {
    return rig.c().activeForTesting() && rig.c().planSupportedForTesting().has_value() &&
           !rig.c().probesInFlightForTesting();
  }));
  EXPECT_EQ(rig.c().timingSupportedForTesting(), false);
  EXPECT_EQ(rig.c().planSupportedForTesting(), false);
  EXPECT_FALSE(rig.c().anchorForTesting().has_value());
  auto calls = daemon.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "statusWithTiming");
  // Only the first call has a fixed place. The calls after it may reach the daemon in another
  // order, so they are sorted before the comparison.
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls, (Texts{"statusWithTiming", "status", "statusWithAnchor", "statusWithPlan"}));
  EXPECT_EQ(rig.blockPage.liveState().endsAtEpoch, rig.live(3600).endsAt);

  for (int cycle = 1; cycle <= 3; ++cycle) {
    rig.queue.advance(2);
    ASSERT_TRUE(rig.queue.runPostedUntil([&] { return !rig.c().statusInFlightForTesting(); }));
    // Each cycle adds exactly one call. The anchor was already asked for under this signature, and
    // the running session holds back a new timing probe.
    EXPECT_EQ(daemon.calls().size(), 4u + cycle);
    EXPECT_EQ(daemon.calls().back(), "status");
    EXPECT_EQ(rig.leaseLeft(), 10);
  }
}

// `answeredAfter` is in seconds on the manual clock; the two cases lie on either side of the
// slot's five seconds.
struct LateCase {
  const char* name;
  double answeredAfter;
  bool applied;
};

class BlockerControllerLateDaemon : public ::testing::TestWithParam<LateCase> {};

TEST_P(BlockerControllerLateDaemon, AReplyAfterTheSlotsTimeoutIsDropped) {
  const auto& c = GetParam();
  ScriptedHelperDaemon daemon;
  daemon.answer("statusWithTiming", ScriptedHelperDaemon::Answer::whenReleased);
  Rig rig(daemon.socket());
  daemon.setStatus(rig.live(3600));
  rig.c().setTimingSupportedForTesting(true);

  rig.c().refresh();
  // The call must have reached the daemon before the clock moves, and it does so on another
  // thread, hence the wait.
  ASSERT_TRUE(daemon.waitUntilHeld(1));
  rig.queue.advance(c.answeredAfter);
  EXPECT_EQ(rig.c().statusInFlightForTesting(), c.answeredAfter < 5);
  daemon.release();
  ASSERT_TRUE(rig.queue.runPostedUntil([&] { return rig.xpc->inFlightForTesting() == 0; }));
  // The drop case checks that nothing happened, so any work the reply has left on the queue must
  // run first or the check would pass too early.
  rig.queue.runPosted();
  EXPECT_EQ(rig.c().activeForTesting(), c.applied);
  EXPECT_FALSE(rig.c().statusInFlightForTesting());
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockerControllerLateDaemon,
                         ::testing::Values(LateCase{"after 4 s it is applied", 4, true},
                                           LateCase{"after 6 s it is dropped", 6, false}),
                         CaseNames::byName);

// ---- With the real browser watcher ----

TEST(BlockerControllerWatcher, TheWatchersLeaseCarriesTheControllersIdentity) {
  Rig rig;
  testing::ModelBrowserDriver driver;
  driver.clocks = &rig.clocks;
  DriverScriptEngine engine{driver};
  platform::RecordingLog log;
  BrowserScripting scripting{engine, driver, log};
  zorv::testing::TemporaryDirectory home;
  AutomationStatusFile statusFile{home.path() / "Zorv", rig.clocks};
  WatchDiagnostic diagnostic{home.path() / "Zorv" / "watch-diagnostic.log", rig.clocks};
  BrowserWatcher watcher{
      {.scripting = &scripting,
       .statusFile = &statusFile,
       .diagnostic = &diagnostic,
       .clocks = &rig.clocks,
       .log = &log,
       .blockPageServing = [] { return true; },
       .pollTimer = [](platform::SerialQueue&, auto,
                       std::function<void()>) { return std::function<void()>([] {}); }}};
  // A controller gets its callbacks when it is built, so the test takes Rig's usual environment,
  // points updateWatcher at the real watcher and replaces the controller Rig had made.
  auto environment = rig.environment(rig.daemon);
  environment.updateWatcher = [&](bool session, bool enforcing, const Texts& domains,
                                  const std::string& identity, double validFor) {
    watcher.update(session, enforcing, domains, identity, validFor);
  };
  rig.controller = std::make_unique<BlockerController>(environment);

  rig.answerTiming(rig.live(3, {"slack.com", "discord.com"}));
  const auto lease = watcher.leaseForTesting();
  EXPECT_EQ(lease.identity, rig.c().effectLeaseForTesting().identity);
  EXPECT_TRUE(lease.active);
  EXPECT_EQ(lease.until, rig.clocks.continuous() + 3);

  rig.queue.advance(3);
  // start() was never called, so no cycle runs by itself and this refresh has to find the lapsed
  // lease.
  rig.c().refresh();  // the lease has run out
  const auto lapsed = watcher.leaseForTesting();
  // Once the lease has run out, the watcher holds a new one that is inactive, names no session or
  // site and is good for ten seconds more. Its generation is one higher, which sets it apart from
  // the lease before.
  EXPECT_EQ(lapsed.identity, "|");
  EXPECT_FALSE(lapsed.active);
  EXPECT_EQ(lapsed.until, rig.clocks.continuous() + 10);
  EXPECT_EQ(lapsed.generation, lease.generation + 1);
  // The queue is serial, so this empty job returns only after the work queued before it has run.
  // That work must not outlive the local objects the watcher uses.
  watcher.queueForTesting().sync([] {});
}

}  // namespace
}  // namespace zorv
