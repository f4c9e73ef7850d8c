// The DevTools driver against a real headless Chromium, started once for the suite with a
// debugging port the browser picks and a profile of the test's own, inside a network
// namespace of the test's own where every name leads to a web server of the test. The
// test moves tabs itself through the browser's DevTools pipe, and the driver finds the
// browser through a /proc of its own that holds that one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChromiumWithEndpoint.hpp"
#include "zorv/blocker/DevToolsBrowserDriver.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Clock;
using testing::DevToolsBrowser;

class DevToolsDriverInBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chromium_ = std::make_unique<testing::ChromiumWithEndpoint>();
    browser_ = chromium_->problem().empty() ? &chromium_->browser() : nullptr;
  }

  static void TearDownTestSuite() {
    browser_ = nullptr;
    chromium_.reset();
  }

  void SetUp() override {
    if (!chromium_->problem().empty()) GTEST_SKIP() << chromium_->problem();
    driver_ = std::make_unique<DevToolsBrowserDriver>(
        BrowserProcesses(chromium_->proc()),
        DevToolsDriverOptions{.timeout = testing::ChromiumWithEndpoint::callLimit});
  }

  void TearDown() override {
    for (const auto& id : opened_) {
      try {
        browser_->call("Target.closeTarget", {{"targetId", id}}, "", 5s);
      } catch (const std::exception&) {
      }
    }
  }

  // Opens `url` in a new tab, in a new window when asked, and waits until it shows it.
  std::string openTab(const std::string& url, bool newWindow = false) {
    const auto id = browser_->call("Target.createTarget", {{"url", url}, {"newWindow", newWindow}})
                        .at("targetId")
                        .get<std::string>();
    opened_.push_back(id);
    waitUntilShowing(id, url);
    return id;
  }

  std::string urlOf(const std::string& targetId) {
    return browser_->call("Target.getTargetInfo", {{"targetId", targetId}})
        .at("targetInfo")
        .at("url")
        .get<std::string>();
  }

  bool waitUntilShowing(const std::string& targetId, const std::string& url,
                        std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (urlOf(targetId) != url) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  EveryTabOfEveryWindow everyTab() {
    auto tabs = driver_->everyTab(SupportedBrowser::chromium);
    EXPECT_TRUE(std::holds_alternative<EveryTabOfEveryWindow>(tabs))
        << std::get<ScriptFailure>(tabs).number;
    return std::holds_alternative<EveryTabOfEveryWindow>(tabs)
               ? std::get<EveryTabOfEveryWindow>(tabs)
               : EveryTabOfEveryWindow{};
  }

  // Where the driver lists `url`: window and tab, from 1.
  std::optional<std::pair<std::int64_t, std::int64_t>> find(const std::string& url) {
    const auto tabs = everyTab();
    for (std::size_t w = 0; w < tabs.windows.size(); ++w)
      for (std::size_t t = 0; t < tabs.windows[w].size(); ++t)
        if (tabs.windows[w][t] == url)
          return std::pair{static_cast<std::int64_t>(w + 1), static_cast<std::int64_t>(t + 1)};
    return std::nullopt;
  }

  static inline std::unique_ptr<testing::ChromiumWithEndpoint> chromium_;
  static inline DevToolsBrowser* browser_ = nullptr;

  std::unique_ptr<DevToolsBrowserDriver> driver_;
  std::vector<std::string> opened_;
};

// One case per browser start would cost seconds each, so each case here covers a path whole.
TEST_F(DevToolsDriverInBrowser, ListsTabsByWindowInWindowOrderAndRefusesIndicesOutside) {
  EXPECT_EQ(driver_->permissionStatus(SupportedBrowser::chromium), 0);
  EXPECT_TRUE(driver_->isRunning(SupportedBrowser::chromium));
  EXPECT_FALSE(driver_->isRunning(SupportedBrowser::chrome));
  EXPECT_EQ(driver_->permissionStatus(SupportedBrowser::chrome), script_error::notRunning);

  openTab("http://alpha.test/1");
  openTab("http://alpha.test/2");
  openTab("http://beta.test/1", true);
  const auto tabs = everyTab();
  EXPECT_FALSE(tabs.singleWindowFlat);
  // The first window holds the browser's own blank tab and the two opened beside it, the
  // window opened later comes after it.
  ASSERT_EQ(tabs.windows.size(), 2u);
  std::vector<std::string> first = tabs.windows[0];
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"about:blank", "http://alpha.test/1",
                                             "http://alpha.test/2"}));
  EXPECT_EQ(tabs.windows[1], std::vector<std::string>{"http://beta.test/1"});

  EXPECT_EQ(driver_->windowCount(SupportedBrowser::chromium), (DriverResult<std::int64_t>(2)));
  EXPECT_EQ(driver_->tabsOfWindow(SupportedBrowser::chromium, 1),
            (DriverResult<std::vector<std::string>>(tabs.windows[0])));
  EXPECT_EQ(driver_->tabsOfWindow(SupportedBrowser::chromium, 2),
            (DriverResult<std::vector<std::string>>(tabs.windows[1])));
  const DriverResult<std::vector<std::string>> missing = ScriptFailure{script_error::noSuchObject};
  for (const std::int64_t window : {0, -1, 3})
    EXPECT_EQ(driver_->tabsOfWindow(SupportedBrowser::chromium, window), missing) << window;
  const DriverResult<NoValue> noTab = ScriptFailure{script_error::noSuchObject};
  for (const auto& [window, tab] : std::vector<std::pair<int, int>>{{2, 0}, {2, 2}, {0, 1}, {3, 1}})
    EXPECT_EQ(driver_->navigateIfShowing(SupportedBrowser::chromium, window, tab,
                                         "http://beta.test/1", "http://moved.test/"),
              noTab)
        << window << "," << tab;
  EXPECT_EQ(urlOf(opened_.back()), "http://beta.test/1");
}

TEST_F(DevToolsDriverInBrowser, NavigatesATabOnlyWhileItStillShowsTheSeenURL) {
  const std::string stays = openTab("http://gamma.test/seen");
  const std::string goes = openTab("http://delta.test/seen", true);

  // Listed, then moved by its user before the driver gets to it.
  const auto moved = find("http://gamma.test/seen");
  ASSERT_TRUE(moved);
  browser_->call("Target.activateTarget", {{"targetId", stays}});
  const auto session =
      browser_->call("Target.attachToTarget", {{"targetId", stays}, {"flatten", true}})
          .at("sessionId")
          .get<std::string>();
  browser_->call("Page.navigate", {{"url", "http://gamma.test/elsewhere"}}, session);
  ASSERT_TRUE(waitUntilShowing(stays, "http://gamma.test/elsewhere"));
  EXPECT_EQ(driver_->navigateIfShowing(SupportedBrowser::chromium, moved->first, moved->second,
                                       "http://gamma.test/seen", "http://blocked.test/gamma"),
            DriverResult<NoValue>(NoValue{}));

  const auto listed = find("http://delta.test/seen");
  ASSERT_TRUE(listed);
  EXPECT_EQ(driver_->navigateIfShowing(SupportedBrowser::chromium, listed->first, listed->second,
                                       "http://delta.test/seen", "http://blocked.test/delta"),
            DriverResult<NoValue>(NoValue{}));
  EXPECT_TRUE(waitUntilShowing(goes, "http://blocked.test/delta"));
  // By now a navigation of the moved tab would have landed too.
  EXPECT_EQ(urlOf(stays), "http://gamma.test/elsewhere");
}

}  // namespace
}  // namespace zorv
