// The browser watcher's whole chain against a real headless Chromium: the watcher on its
// real 0.4 s poll and the machine's clocks, browser scripting, the driver script engine and
// the DevTools driver, and the real block page server on its fixed port. Browser, server
// and web server run once for the suite inside a network namespace of the test's own; every
// name the browser looks up leads to the test's web server, and the driver finds the
// browser through a /proc of its own that holds that one process. The test watches the
// tabs through the browser's DevTools pipe and sees every request the watcher's chain makes
// of the driver through a wrapper around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/ChromiumWithEndpoint.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/BrowserWatcher.hpp"
#include "zorv/blocker/DevToolsBrowserDriver.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Clock;
using testing::DevToolsBrowser;

constexpr const char* blockedDomain = "blocked.example";
constexpr const char* blockPageTitle = "Blocked by zorv";
// Far more than a tick and a page load take even under the sanitizers on a busy machine;
// the watch is only ever waited on up to these, never slept through.
constexpr auto confirmationLimit = 20s;
constexpr auto blockPageLimit = 30s;

// Forwards every call to the real driver, and keeps what the watcher's chain asked of it:
// when each listing answered and with which URLs, and each guarded navigation.
class RecordingDriver final : public BrowserDriver {
 public:
  struct Listing {
    Clock::time_point answeredAt;
    std::vector<std::string> urls;
  };
  struct Navigation {
    std::string seenURL;
    std::string newURL;
    DriverResult<NoValue> result;
    Clock::time_point returnedAt;
  };

  explicit RecordingDriver(BrowserDriver& real) : real_(real) {}

  // Runs on the watcher's queue just before a navigation is handed on.
  std::function<void(const std::string& seenURL)> beforeNavigate;

  std::int32_t permissionStatus(SupportedBrowser browser) override {
    return real_.permissionStatus(browser);
  }
  bool isRunning(SupportedBrowser browser) override { return real_.isRunning(browser); }

  DriverResult<EveryTabOfEveryWindow> everyTab(SupportedBrowser browser) override {
    auto answer = real_.everyTab(browser);
    std::vector<std::string> urls;
    if (const auto* tabs = std::get_if<EveryTabOfEveryWindow>(&answer))
      for (const auto& window : tabs->windows)
        urls.insert(urls.end(), window.begin(), window.end());
    record(std::move(urls));
    return answer;
  }

  DriverResult<std::int64_t> windowCount(SupportedBrowser browser) override {
    return real_.windowCount(browser);
  }

  // The per-window path lists each window on its own; each counts as a listing of the tabs
  // it holds, so a tab still appears in one listing per poll.
  DriverResult<std::vector<std::string>> tabsOfWindow(SupportedBrowser browser,
                                                      std::int64_t window) override {
    auto answer = real_.tabsOfWindow(browser, window);
    if (const auto* urls = std::get_if<std::vector<std::string>>(&answer)) record(*urls);
    return answer;
  }

  DriverResult<NoValue> navigateIfShowing(SupportedBrowser browser, std::int64_t window,
                                          std::int64_t tab, const std::string& seenURL,
                                          const std::string& newURL) override {
    if (beforeNavigate) beforeNavigate(seenURL);
    auto result = real_.navigateIfShowing(browser, window, tab, seenURL, newURL);
    std::lock_guard lock(mutex_);
    navigations_.push_back({seenURL, newURL, result, Clock::now()});
    return result;
  }

  std::vector<Listing> listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  std::vector<Navigation> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }

  // When the second listing showing `url` answered: the poll on which the watcher
  // confirmed it.
  std::optional<Clock::time_point> confirmed(const std::string& url) const {
    return nthListing(url, 2);
  }

  std::optional<Clock::time_point> nthListing(const std::string& url, std::size_t n,
                                              Clock::time_point after = {}) const {
    std::lock_guard lock(mutex_);
    for (const Listing& listing : listings_)
      if (listing.answeredAt > after &&
          std::find(listing.urls.begin(), listing.urls.end(), url) != listing.urls.end() &&
          --n == 0)
        return listing.answeredAt;
    return std::nullopt;
  }

  // Whether some listing answered after `moment`.
  bool listedSince(Clock::time_point moment) const {
    std::lock_guard lock(mutex_);
    return !listings_.empty() && listings_.back().answeredAt > moment;
  }

 private:
  void record(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    listings_.push_back({Clock::now(), std::move(urls)});
  }

  BrowserDriver& real_;
  mutable std::mutex mutex_;
  std::vector<Listing> listings_;
  std::vector<Navigation> navigations_;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class BrowserWatchInChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chromium_ = std::make_unique<testing::ChromiumWithEndpoint>();
    if (!chromium_->problem().empty()) {
      skipReason_ = chromium_->problem();
      return;
    }
    browser_ = &chromium_->browser();
    // Inside the browser's namespace, on the fixed port, as the agent's would be.
    const std::string messagePath = (chromium_->directory() / "block-message.txt").string();
    std::ofstream(messagePath) << "Back to the draft.";
    server_ = std::make_unique<BlockPageServer>(
        BlockPageServer::Environment{nullptr, &serverLog_, messagePath, nullptr});
    server_->start();
    if (!eventually([] { return server_->serving(); }, 10s)) {
      skipReason_ = "the block page server did not bind";
      return;
    }
    // Active for long after the suite, so the page never sends its tab back.
    const double now = systemClocks().wall().secondsSince1970();
    server_->publish({true, now + 3600, now - 60, {blockedDomain}});
  }

  static void TearDownTestSuite() {
    server_.reset();
    browser_ = nullptr;
    chromium_.reset();
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    home_ = std::make_unique<testing::TemporaryDirectory>();
    driver_ = std::make_unique<DevToolsBrowserDriver>(
        BrowserProcesses(chromium_->proc()),
        DevToolsDriverOptions{.timeout = testing::ChromiumWithEndpoint::callLimit});
    recording_ = std::make_unique<RecordingDriver>(*driver_);
    engine_ = std::make_unique<DriverScriptEngine>(*recording_);
    scripting_ = std::make_unique<BrowserScripting>(*engine_, *recording_, log_);
    statusFile_ = std::make_unique<AutomationStatusFile>(*home_ / "Zorv", systemClocks());
    diagnostic_ =
        std::make_unique<WatchDiagnostic>(*home_ / "Zorv" / "watch-diagnostic.log", systemClocks());
  }

  void TearDown() override {
    // The watcher first: its queue may be in the middle of a call into the browser.
    watcher_.reset();
    for (const auto& id : opened_) {
      try {
        call("Target.closeTarget", {{"targetId", id}});
      } catch (const std::exception&) {
      }
    }
  }

  // Made on the test's thread, inside the namespace, so its queue reaches the browser.
  void watch() {
    watcher_ = std::make_unique<BrowserWatcher>(BrowserWatcher::Environment{
        .scripting = scripting_.get(),
        .statusFile = statusFile_.get(),
        .diagnostic = diagnostic_.get(),
        .log = &log_,
        .blockPageServing = [] { return server_->serving(); },
    });
    watcher_->update(true, true, {blockedDomain}, "session-1", 10);
  }

  // The browser's pipe is one conversation: the test's thread and the watcher's queue take
  // turns on it.
  static json call(const std::string& method, const json& params = {},
                   const std::string& sessionId = "") {
    std::lock_guard lock(pipeMutex_);
    return browser_->call(method, params, sessionId);
  }

  static json targetInfo(const std::string& targetId) {
    return call("Target.getTargetInfo", {{"targetId", targetId}}).at("targetInfo");
  }
  static std::string urlOf(const std::string& targetId) {
    return targetInfo(targetId).value("url", "");
  }

  // A new tab on `url`, once it shows it.
  std::string openTab(const std::string& url) {
    const auto id = call("Target.createTarget", {{"url", url}}).at("targetId").get<std::string>();
    opened_.push_back(id);
    EXPECT_TRUE(eventually([&] { return urlOf(id) == url; }, 10s)) << url;
    return id;
  }

  // Sends the tab elsewhere as its user would, and waits until it shows the new address.
  static void moveTab(const std::string& targetId, const std::string& url) {
    const auto session = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}})
                             .at("sessionId")
                             .get<std::string>();
    call("Page.navigate", {{"url", url}}, session);
    EXPECT_TRUE(eventually([&] { return urlOf(targetId) == url; }, 10s)) << url;
    call("Target.detachFromTarget", {{"sessionId", session}});
  }

  static inline std::unique_ptr<testing::ChromiumWithEndpoint> chromium_;
  static inline DevToolsBrowser* browser_ = nullptr;
  static inline platform::RecordingLog serverLog_;
  static inline std::unique_ptr<BlockPageServer> server_;
  static inline std::mutex pipeMutex_;
  static inline std::string skipReason_;

  platform::RecordingLog log_;
  std::unique_ptr<testing::TemporaryDirectory> home_;
  std::unique_ptr<DevToolsBrowserDriver> driver_;
  std::unique_ptr<RecordingDriver> recording_;
  std::unique_ptr<DriverScriptEngine> engine_;
  std::unique_ptr<BrowserScripting> scripting_;
  std::unique_ptr<AutomationStatusFile> statusFile_;
  std::unique_ptr<WatchDiagnostic> diagnostic_;
  std::unique_ptr<BrowserWatcher> watcher_;
  std::vector<std::string> opened_;
};

TEST_F(BrowserWatchInChromium, SendsATabOnABlockedSiteToTheBlockPageOnceConfirmed) {
  const std::string site = "http://www.blocked.example/today";
  const std::string tab = openTab(site);
  watch();

  std::optional<Clock::time_point> confirmedAt;
  ASSERT_TRUE(eventually([&] { return (confirmedAt = recording_->confirmed(site)).has_value(); },
                         confirmationLimit))
      << "the watcher never listed the tab twice";
  // The page itself, from the running server, and not merely its address.
  const std::string blockURL = BlockPageServer::blockURL("www.blocked.example");
  ASSERT_TRUE(eventually(
      [&] {
        const json info = targetInfo(tab);
        return info.value("url", "") == blockURL && info.value("title", "") == blockPageTitle;
      },
      blockPageLimit))
      << "the tab shows " << urlOf(tab);
  const auto shownAt = Clock::now();
  // The page may load before the driver's call has returned.
  ASSERT_TRUE(eventually([&] { return !recording_->navigations().empty(); }, blockPageLimit));
  const auto navigations = recording_->navigations();
  ASSERT_EQ(navigations.size(), 1u);
  // The whole wait, and the part of it the driver's guarded navigation took.
  const auto milliseconds = [&](Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - *confirmedAt).count();
  };
  std::cout << "confirmation to block page: " << milliseconds(shownAt) << " ms (navigation sent "
            << milliseconds(navigations[0].returnedAt) << " ms)" << std::endl;
  RecordProperty("confirmationToBlockPageMs", std::to_string(milliseconds(shownAt)));

  // One navigation, on the confirming poll, and none once the tab shows the block page.
  ASSERT_TRUE(eventually([&] { return recording_->listedSince(shownAt); }, confirmationLimit));
  ASSERT_EQ(recording_->navigations().size(), 1u);
  EXPECT_EQ(navigations[0].seenURL, site);
  EXPECT_EQ(navigations[0].newURL, blockURL);
  EXPECT_EQ(navigations[0].result, DriverResult<NoValue>(NoValue{}));
  EXPECT_EQ(urlOf(tab), blockURL);
}

TEST_F(BrowserWatchInChromium, LeavesATabOnAnotherSiteAlone) {
  // Its host ends in the blocked name without lying under it.
  const std::string other = "http://notblocked.example/reading";
  const std::string stays = openTab(other);
  const std::string goes = openTab("http://blocked.example/feed");
  watch();

  // Once the blocked tab beside it has been sent on, the poll that did it saw this one too.
  ASSERT_TRUE(eventually([&] { return urlOf(goes) == BlockPageServer::blockURL(blockedDomain); },
                         confirmationLimit + blockPageLimit));
  const auto redirectedAt = Clock::now();
  ASSERT_TRUE(eventually([&] { return recording_->listedSince(redirectedAt); }, confirmationLimit));
  EXPECT_TRUE(recording_->nthListing(other, 3).has_value());
  for (const auto& navigation : recording_->navigations())
    EXPECT_NE(navigation.seenURL, other) << navigation.newURL;
  EXPECT_EQ(urlOf(stays), other);
}

TEST_F(BrowserWatchInChromium, LeavesATabMovedBetweenTheListingAndTheNavigation) {
  const std::string site = "http://blocked.example/draft";
  const std::string moved = "http://elsewhere.example/moved";
  const std::string tab = openTab(site);
  // The watcher has listed the tab on the blocked site twice; its user moves it on just
  // before the navigation reaches the browser.
  recording_->beforeNavigate = [site, moved, tab](const std::string& seenURL) {
    if (seenURL != site) return;
    try {
      moveTab(tab, moved);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the tab could not be moved: " << error.what();
    }
  };
  watch();

  ASSERT_TRUE(eventually([&] { return !recording_->navigations().empty(); },
                         confirmationLimit + blockPageLimit))
      << "the watcher never tried to navigate the tab";
  const auto navigation = recording_->navigations().front();
  EXPECT_EQ(navigation.seenURL, site);
  EXPECT_EQ(navigation.result, DriverResult<NoValue>(NoValue{}));
  // The browser answered the navigation it was sent before the driver returned; a poll
  // later it would show wherever that took the tab.
  ASSERT_TRUE(eventually(
      [&] { return recording_->nthListing(moved, 1, navigation.returnedAt).has_value(); },
      confirmationLimit))
      << "the tab shows " << urlOf(tab);
  EXPECT_EQ(urlOf(tab), moved);
  EXPECT_EQ(recording_->navigations().size(), 1u);
}

}  // namespace
}  // namespace zorv
