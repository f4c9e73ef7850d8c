// The browser watcher over the model browsers, with clocks the test moves and a poll timer
// it fires: each case is a sequence of steps and what the watcher must have logged and
// navigated by the end.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "support/ModelBrowserDriver.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/BrowserWatcher.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/SerialQueue.hpp"

namespace zorv {
namespace {

using testing::ModelBrowserDriver;
using Navigation = ModelBrowserDriver::Navigation;

// A poll timer that fires when the test says, on the watcher's queue as the real one does.
class ManualPoll {
 public:
  // The returned factory captures this, so the ManualPoll has to stay in place and outlive the
  // watcher it is handed to. Calling the factory records the queue, tick and interval and arms the
  // poll, but starts no real timer: a tick runs only through fire().
  BrowserWatcher::PollTimer timer() {
    return [this](platform::SerialQueue& queue, std::chrono::steady_clock::duration interval,
                  std::function<void()> tick) {
      queue_ = &queue;
      tick_ = std::move(tick);
      armed_ = true;
      interval_ = interval;
      // Stopping only clears the flag and leaves tick_ alone. The watcher can stop from within a
      // tick, as it does when the lease has run out, and destroying the function while it is
      // running would be undefined behaviour.
      return [this] { armed_ = false; };
    };
  }

  // Returns only after the tick has finished, so the next step sees all that the tick logged or
  // navigated. Before the watcher has asked for a timer there is no queue, and nothing happens.
  void fire() {
    if (queue_)
      queue_->sync([this] {
        // Tested on the queue and not before it, so a stop that was queued ahead of this tick has
        // already taken effect.
        if (armed_) tick_();
      });
  }
  // Asks through the queue as well, so configurations queued earlier have run before the answer is
  // taken. It is false when no timer was ever set up.
  bool armed() {
    return queue_ && queue_->sync([this] { return armed_; });
  }
  std::chrono::steady_clock::duration interval() const { return interval_; }

 private:
  // Borrowed from the watcher and null until the first timer is made.
  platform::SerialQueue* queue_ = nullptr;
  std::function<void()> tick_;
  bool armed_ = false;
  std::chrono::steady_clock::duration interval_{};
};

// 2026-12-16T09:29:24Z.
constexpr double startOfTest = 1797413364.0;

// Everything one case needs, wired together around a single pair of manual clocks. The order of
// the members matters: each is built from those above it, and the watcher comes last so that it is
// destroyed first, while the scripting, files, log and poll it points to still exist.
struct World {
  ManualClocks clocks{Date::fromSecondsSince1970(startOfTest), 5000.0, "boot"};
  ModelBrowserDriver driver;
  DriverScriptEngine engine{driver};
  platform::RecordingLog log;
  BrowserScripting scripting{engine, driver, log};
  testing::TemporaryDirectory home;
  AutomationStatusFile statusFile{home.path() / "Zorv", clocks};
  WatchDiagnostic diagnostic{home.path() / "Zorv" / "watch-diagnostic.log", clocks};
  // Atomic because the watcher's callback may read it on the queue while the test's thread sets
  // it.
  std::atomic<bool> serving{true};
  ManualPoll poll;
  BrowserWatcher watcher{{.scripting = &scripting,
                          .statusFile = &statusFile,
                          .diagnostic = &diagnostic,
                          .clocks = &clocks,
                          .log = &log,
                          .blockPageServing = [this] { return serving.load(); },
                          .pollTimer = poll.timer()}};

  // The driver shares the watcher's clocks, so a request that times out in the model also uses up
  // the lease.
  World() { driver.clocks = &clocks; }

  // Waits on an empty task. The queue is serial, so when this returns, all that was queued before
  // it has run.
  void settle() {
    watcher.queueForTesting().sync([] {});
  }

  // Reads the file anew at each call. If nothing has been written and the file does not exist, the
  // stream fails to open and the result is empty.
  std::vector<std::string> diagnosticLines() {
    std::ifstream file(diagnostic.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
};

using Step = std::function<void(World&)>;

// The update alone, its configuration left queued.
Step updateOnly(bool enforcing, std::vector<std::string> domains, std::string identity) {
  // The last argument is the lease in seconds: without another update, the watch ends at the first
  // tick 10 s or more later. The captures are copies because the step runs long after the call
  // that made it has returned.
  return [=](World& w) { w.watcher.update(true, enforcing, domains, identity, 10); };
}
// Waits for the configuration to be applied, so a following poll() works with these domains. A
// case that needs the update still pending uses updateOnly instead.
Step enforce(std::vector<std::string> domains, std::string identity = "session-1") {
  return [=](World& w) {
    updateOnly(true, domains, identity)(w);
    w.settle();
  };
}
// The identity is session-1 whichever session the case enforced, so after enforce({"x.com"}, "a")
// this stop comes in under another identity and is still expected to end the watch.
Step release() {
  return [](World& w) {
    updateOnly(false, {}, "session-1")(w);
    w.settle();
  };
}
Step poll() {
  return [](World& w) { w.poll.fire(); };
}
// Moves the clocks without firing a tick, so an expired lease goes unnoticed until the next
// poll().
Step wait(double seconds) {
  return [=](World& w) { w.clocks.advance(seconds); };
}
Step serverServing(bool serving) {
  return [=](World& w) { w.serving = serving; };
}
// Takes effect at the next tick. The plain write does not race with the poll, since a tick runs
// only inside fire(), while the test's thread waits for it.
Step permission(std::int32_t status) {
  return [=](World& w) { w.driver[SupportedBrowser::chromium].permission = status; };
}
// The updates all made while the queue is busy, so every lease is taken before any of the
// queued configurations runs.
Step queuedTogether(std::vector<Step> updates) {
  // Pass only steps that leave their work queued, such as updateOnly. One that settles, like
  // enforce, would wait for the queue while the queue waits for the promise below, and neither
  // would ever go on.
  return [=](World& w) {
    std::promise<void> release;
    // Holds the serial queue until the promise is fulfilled. The future is shared to make the
    // lambda copyable, which a plain future would prevent.
    w.watcher.queueForTesting().async([future = release.get_future().share()] { future.wait(); });
    for (const Step& update : updates) update(w);
    release.set_value();
    w.settle();
  };
}
Step expectPolling(bool polling) {
  return [=](World& w) { EXPECT_EQ(w.poll.armed(), polling); };
}
// In the cases that use this, each update moves the generation on by one. With enforce a, release,
// enforce b and release it stands at 4, and the two updates queued together take 5 and 6. When the
// configuration of 5 runs, the lease is already at 6.
Step expectGeneration(std::uint64_t generation) {
  return [=](World& w) { EXPECT_EQ(w.watcher.leaseForTesting().generation, generation); };
}
// Checks only the number so far, to show that nothing moved too early. The case's navigated list
// then settles which tabs moved and where to.
Step expectNavigations(std::size_t count) {
  return [=](World& w) { EXPECT_EQ(w.driver.navigations.size(), count); };
}

const std::string started = "Zorv browser watch: started";
const std::string stopped = "Zorv browser watch: stopped";
// Expected once per watch period however many polls list the tabs. The counts are part of the
// text, so cases with two or three tabs spell out their own line.
const std::string chromiumListed =
    "Zorv browser watch: Chromium listTabs via flat path, 1 rows, max window index 1";
const std::string chromiumDenied =
    "Zorv browser watch: Automation permission is denied for Chromium; the foreground app owns "
    "the consent request, so the agent is skipping it";
const std::string serverDown =
    "Zorv browser watch: block page server is not serving; leaving blocked tabs alone rather "
    "than navigating them to a dead port";

// The logged and navigated lists are compared whole and in order, so an extra line or a second
// redirect fails the case just as a missing one does.
struct WatchCase {
  std::string name;
  std::vector<std::string> chromiumTabs;  // one window
  std::vector<Step> steps;
  std::vector<std::string> logged;
  std::vector<Navigation> navigated;
  std::vector<std::string> diagnostic;  // checked when not empty
};

// Tabs count from 1 within window 1: for the tabs ok.org and x.com/a, the second one is tab 2. The
// domain is the host as the tab's address has it, so Mail.X.com keeps its capitals.
Navigation toBlockPage(std::int64_t tab, std::string_view domain) {
  return {SupportedBrowser::chromium, 1, tab, BlockPageServer::blockURL(domain)};
}

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, LogsAndRedirectsExactlyThis) {
  const WatchCase& c = GetParam();
  World world;
  // The outer braces make the whole list one window; the tabs keep their order, which gives them
  // their numbers.
  if (!c.chromiumTabs.empty()) world.driver[SupportedBrowser::chromium].windows = {c.chromiumTabs};
  for (const Step& step : c.steps) step(world);
  // A case may end on an update that is still queued, and its log lines have to be in before the
  // comparison.
  world.settle();
  EXPECT_EQ(world.log.lines(), c.logged);
  EXPECT_EQ(world.driver.navigations, c.navigated);
  if (!c.diagnostic.empty()) {
    EXPECT_EQ(world.diagnosticLines(), c.diagnostic);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrowserWatcher, Watch,
    ::testing::Values(
        WatchCase{"a ten second lease never renewed stops at the first tick after it",
                  {"https://other.org/"},
                  {enforce({"x.com"}), poll(), wait(9.5), poll(), expectPolling(true), wait(0.5),
                   poll(), expectPolling(false), poll()},
                  {started, chromiumListed, stopped},
                  {}},
        WatchCase{"an update queued for generation 5 does nothing once 6 has moved the lease on",
                  {"https://x.com/"},
                  {enforce({"x.com"}, "a"), release(), enforce({"x.com"}, "b"), release(),
                   queuedTogether({updateOnly(true, {"x.com"}, "c"), updateOnly(false, {}, "c")}),
                   expectGeneration(6), expectPolling(false)},
                  {started, stopped, started, stopped},
                  {}},
        WatchCase{
            "a stop queued for generation 5 does nothing once 6 has started a new lease, "
            "so the watch period goes on",
            {"https://x.com/"},
            {enforce({"x.com"}, "a"), release(), enforce({"x.com"}, "b"), enforce({"x.com"}, "c"),
             queuedTogether({updateOnly(false, {}, "c"), updateOnly(true, {"x.com"}, "d")}),
             expectGeneration(6), expectPolling(true)},
            {started, stopped, started},
            {}},
        WatchCase{"a stop overtaken by a stop on another lease still stops the watcher at once",
                  {"https://x.com/"},
                  {enforce({"x.com"}, "a"), poll(),
                   queuedTogether({updateOnly(false, {}, "a"), updateOnly(false, {}, "b")}),
                   expectGeneration(3), expectPolling(false), poll(), poll()},
                  {started, chromiumListed, stopped},
                  {}},
        WatchCase{"a stop asked again and again on one lease stops the watcher, as does one "
                  "asked again while the first still waits",
                  {"https://x.com/"},
                  {enforce({"x.com"}, "a"), release(), release(), release(), expectPolling(false),
                   enforce({"x.com"}, "b"),
                   queuedTogether({updateOnly(false, {}, "b"), updateOnly(false, {}, "b")}),
                   expectPolling(false), poll()},
                  {started, stopped, started, stopped},
                  {}},
        WatchCase{"a stop, a new lease and a stop again, all queued together, leave it stopped",
                  {"https://x.com/"},
                  {enforce({"x.com"}, "a"),
                   queuedTogether({updateOnly(false, {}, "a"), updateOnly(true, {"x.com"}, "b"),
                                   updateOnly(false, {}, "b")}),
                   expectPolling(false), poll()},
                  {started, stopped},
                  {}},
        WatchCase{"a tab on a blocked site is redirected on the second consecutive poll only",
                  {"https://ok.org/", "https://x.com/a"},
                  {enforce({"x.com"}), poll(), expectNavigations(0), poll()},
                  {started,
                   "Zorv browser watch: Chromium listTabs via flat path, 2 rows, max "
                   "window index 1"},
                  {toBlockPage(2, "x.com")}},
        WatchCase{"a tab on the block page is left alone also with localhost blocked",
                  {"http://127.0.0.1:17366/blocked?d=x%2Ecom", "http://LOCALHOST:17366/",
                   "http://localhost/"},
                  {enforce({"localhost", "127.0.0.1"}), poll(), poll(), poll(), poll()},
                  {started,
                   "Zorv browser watch: Chromium listTabs via flat path, 3 rows, max "
                   "window index 1"},
                  {toBlockPage(3, "localhost")}},
        WatchCase{"a sub-domain is sent to the block page with its own host as written",
                  {"https://Mail.X.com/inbox"},
                  {enforce({"x.com"}), poll(), poll()},
                  {started, chromiumListed},
                  {toBlockPage(1, "Mail.X.com")}},
        WatchCase{"a new configuration has to see the tab on two polls of its own",
                  {"https://x.com/"},
                  {enforce({"x.com"}, "a"), poll(), enforce({"x.com"}, "b"), poll(),
                   expectNavigations(0), poll()},
                  {started, chromiumListed},
                  {toBlockPage(1, "x.com")}},
        WatchCase{"a denied browser is logged once per watch period and after a grant and a "
                  "new denial",
                  {"https://ok.org/"},
                  {permission(-1743), enforce({"x.com"}), poll(), poll(), permission(0), poll(),
                   permission(-1743), poll(), poll(), release(), enforce({"x.com"}), poll()},
                  {started, chromiumDenied, chromiumListed, chromiumDenied, stopped, started,
                   chromiumDenied},
                  {}},
        WatchCase{
            "the server being down is logged once per outage and no tab moves meanwhile",
            {"https://x.com/"},
            {serverServing(false), enforce({"x.com"}), poll(), poll(), poll(), expectNavigations(0),
             serverServing(true), poll(), serverServing(false), poll(), poll()},
            {started, chromiumListed, serverDown, serverDown},
            {toBlockPage(1, "x.com")}},
        WatchCase{"a denied browser's diagnostic lines byte for byte",
                  {"https://x.com/"},
                  {permission(-1743), enforce({"x.com"}), poll(), poll()},
                  {started, chromiumDenied},
                  {},
                  {"2026-12-16T09:29:24Z  browser=org.chromium.Chromium running=yes "
                   "rawStatus=-1743 state=denied",
                   "2026-12-16T09:29:24Z  browser=org.chromium.Chromium permissionUnavailable "
                   "rawStatus=-1743 state=denied"}},
        WatchCase{"a site added to the session blocks its tabs from the next two polls on, and "
                  "a renewal in between keeps the count",
                  {"https://y.com/"},
                  {enforce({"x.com"}), poll(), poll(), enforce({"x.com", "y.com"}), poll(),
                   enforce({"x.com", "y.com"}), poll()},
                  {started, chromiumListed},
                  {toBlockPage(1, "y.com")}},
        WatchCase{"a new session with other sites no longer blocks the old ones",
                  {"https://x.com/"},
                  {enforce({"y.com"}, "a"), enforce({"x.com"}, "b"), enforce({"y.com"}, "c"),
                   poll(), poll(), poll()},
                  {started, chromiumListed},
                  {}},
        WatchCase{"without blocked domains no browser is asked",
                  {"https://x.com/"},
                  {enforce({}), poll(), poll()},
                  {started},
                  {}}),
    CaseNames::byName);

TEST(BrowserWatcherTest, PollsEveryFourTenthsOfASecondAndWritesTheStatusesItSaw) {
  World world;
  world.driver[SupportedBrowser::chromium].windows = {{"https://x.com/"}};
  // Brave gets a status that keeps it from being listed, beside a Chromium left at its default of
  // 0, so one tick covers both outcomes.
  world.driver[SupportedBrowser::brave].permission = -1744;
  enforce({"x.com"})(world);
  EXPECT_EQ(world.poll.interval(), std::chrono::milliseconds(400));
  world.poll.fire();
  // A browser that could not be listed still has its raw status written, next to the granted one.
  EXPECT_EQ(
      world.statusFile.lastWriteForTesting().permissionStatuses,
      (AutomationStatusFile::Statuses{{"com.brave.Browser", -1744}, {"org.chromium.Chromium", 0}}));
  // Each browser gets a status line first. Brave's second line gives the reason it was passed
  // over, and Chromium's gives the number of tabs listed. The time stamps are all equal because
  // nothing moves the clocks during the test.
  EXPECT_EQ(world.diagnosticLines(),
            (std::vector<std::string>{
                "2026-12-16T09:29:24Z  browser=com.brave.Browser running=yes rawStatus=-1744 "
                "state=notDetermined",
                "2026-12-16T09:29:24Z  browser=com.brave.Browser permissionUnavailable "
                "rawStatus=-1744 state=notDetermined",
                "2026-12-16T09:29:24Z  browser=org.chromium.Chromium running=yes rawStatus=0 "
                "state=granted",
                "2026-12-16T09:29:24Z  browser=org.chromium.Chromium listTabs=1 tabs"}));
}

TEST(BrowserWatcherTest, ABrowserSlowerThanTheLeaseEndsTheTickBeforeTheNextIsAsked) {
  World world;
  auto& chrome = world.driver[SupportedBrowser::chrome];
  chrome.windows = {{"https://x.com/"}};
  // Both ways of listing fail: when everyTab times out the chain falls back to windowCount, and
  // that times out too. Together they take 5 + 5 = 10 s, the full length of the lease.
  chrome.everyTabError = script_error::timedOut;
  chrome.windowCountError = script_error::timedOut;
  world.driver[SupportedBrowser::chromium].windows = {{"https://x.com/"}};
  enforce({"x.com"})(world);
  world.poll.fire();  // two requests of 5 s each: the lease is gone before Chromium's turn
  world.poll.fire();
  // Chromium has a blocked tab ready, yet it does not appear here: the first tick ended before its
  // turn, and the second fire() found the timer disarmed.
  EXPECT_EQ(world.driver.requests,
            (std::vector<std::string>{"everyTab Google Chrome", "windowCount Google Chrome"}));
  // The tick that was cut short wrote no statuses, not even for the browser it had already asked.
  EXPECT_FALSE(world.statusFile.lastWriteForTesting().permissionStatuses);
  EXPECT_EQ(world.log.lines(),
            (std::vector<std::string>{started,
                                      "Zorv browser watch: Google Chrome did not answer "
                                      "DevTools (error -1712); no branded screen there "
                                      "this session",
                                      stopped}));
}

TEST(BrowserWatcherTest, EveryOnceOnlyMessageShowsAgainInTheNextWatchPeriod) {
  World world;
  world.driver[SupportedBrowser::chromium].windows = {{"https://ok.org/"}};
  // Two polls in each period, so that a message could repeat within the period, and a release to
  // end it, so that the next enforce begins a new one.
  for (int period = 0; period < 2; ++period) {
    enforce({"x.com"})(world);
    world.poll.fire();
    world.poll.fire();
    release()(world);
  }
  EXPECT_EQ(world.log.lines(), (std::vector<std::string>{started, chromiumListed, stopped, started,
                                                         chromiumListed, stopped}));
  // Two lines for each of the two periods, Chromium's status and its listing. The second poll of a
  // period adds none, as it saw nothing new; otherwise there would be eight.
  EXPECT_EQ(world.diagnosticLines().size(), 4u);
}

}  // namespace
}  // namespace zorv
