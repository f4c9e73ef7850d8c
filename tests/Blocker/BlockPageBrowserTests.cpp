// The block page in a real browser, against the real server: headless Chromium driven over
// its DevTools pipe, both inside a network namespace of the test's own with only its
// loopback up, so the fixed port meets no other test and the site the page sends its tab
// back to is unreachable. What the page does is watched through the browser's own events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/DevToolsPipe.hpp"
#include "support/Loopback.hpp"
#include "support/OwnNetworkNamespace.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Clock;
using testing::DevToolsBrowser;
using testing::DevToolsPage;
using testing::OwnNetworkNamespace;

std::optional<fs::path> chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"})
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  return std::nullopt;
}

// Records every text the heading shows, with the page's time, from before the page's own
// script runs.
constexpr const char* headingRecorder = R"JS(
window.zorvHeadings = [];
new MutationObserver(() => {
  const heading = document.querySelector('h1');
  const text = heading ? heading.textContent : '';
  const seen = window.zorvHeadings;
  if (text && (seen.length === 0 || seen[seen.length - 1].text !== text))
    seen.push({ text, at: performance.now() });
}).observe(document, { subtree: true, childList: true, characterData: true });
)JS";

constexpr const char* blockedSite = "example.com";

class BlockPageInBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto executable = chromium();
    if (!executable) {
      skipReason_ = "chromium is not installed (tools/install-deps.sh installs it)";
      return;
    }
    namespace_ = std::make_unique<OwnNetworkNamespace>();
    if (!namespace_->problem().empty()) {
      skipReason_ = namespace_->problem();
      return;
    }
    dir_ = std::make_unique<zorv::testing::TemporaryDirectory>();
    fs::create_directories(*dir_ / "home");
    std::vector<std::string> arguments = {
        "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--window-size=720,860", "--user-data-dir=" + (*dir_ / "profile").string(),
        // Nothing is looked up: the page's own address is a literal, every name fails.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "about:blank"};
    // Chromium's sandbox refuses to run as root, as CI does.
    if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
    browser_ = std::make_unique<DevToolsBrowser>(*executable, arguments, *dir_ / "home",
                                                 *dir_ / "chromium.log");
    if (!browser_->started()) skipReason_ = "chromium did not start";
  }

  static void TearDownTestSuite() {
    browser_.reset();
    dir_.reset();
    namespace_.reset();
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    messagePath_ = (*dir_ / "block-message.txt").string();
    std::ofstream(messagePath_, std::ios::trunc) << "Back to the draft.";
    server_ = std::make_unique<BlockPageServer>(
        BlockPageServer::Environment{&clocks_, &log_, messagePath_, nullptr});
    server_->start();
    const auto deadline = Clock::now() + 10s;
    while (!server_->serving() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server_->serving()) << "the server did not bind";
    page_ = std::make_unique<DevToolsPage>(*browser_);
  }

  void TearDown() override {
    page_.reset();
    server_.reset();
  }

  static BridgeState activeState() {
    return {true, clocks_.wall().secondsSince1970() + 3600, 1797430000, {blockedSite}};
  }

  // Publishes a Pomodoro of 4 blocks, `left` seconds before its second block ends.
  void publishSecondBlockWith(double left) {
    server_->publishPlan({4, 1800 + 1500 - left, clocks_.continuous(), PomodoroTiming::standard});
  }

  void openBlockPage() { page_->navigate(BlockPageServer::blockURL(blockedSite)); }

  // Opens the page during a lockdown and waits for its first answered poll.
  bool openWhileActiveAndSeeItPoll() {
    server_->publish(activeState());
    openBlockPage();
    bool answered = false;
    watch(10s, [&](const json& event) { return answered = isStateAnswer(event); });
    return answered;
  }

  // Whether the tab set off for the site itself: the navigation the script asked for, or
  // the request it made (it cannot get further inside the namespace).
  static bool headsForTheSite(const json& event) {
    const std::string method = event.value("method", "");
    const json params = event.value("params", json::object());
    if (method == "Page.frameRequestedNavigation")
      return params.value("url", "") == std::string("https://") + blockedSite + "/";
    if (method == "Network.requestWillBeSent")
      return params["request"].value("url", "") == std::string("https://") + blockedSite + "/";
    return false;
  }

  static bool isStateAnswer(const json& event) {
    return event.value("method", "") == "Network.responseReceived" &&
           event["params"]["response"].value("url", "").ends_with("/state");
  }

  // Events of the tab for `period`, each handed to `seen`; stops early when it says so.
  void watch(std::chrono::milliseconds period, const std::function<bool(const json&)>& seen) {
    const auto deadline = Clock::now() + period;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return;
      const auto event = page_->nextEvent(left);
      if (!event) return;
      if (seen(*event)) return;
    }
  }

  std::string location() { return page_->evaluate("location.href").get<std::string>(); }

  static inline std::unique_ptr<OwnNetworkNamespace> namespace_;
  static inline std::unique_ptr<zorv::testing::TemporaryDirectory> dir_;
  static inline std::unique_ptr<DevToolsBrowser> browser_;
  static inline std::string skipReason_;
  // 2026-12-16 15:10:00 UTC.
  static inline ManualClocks clocks_{Date::fromSecondsSince1970(1797433800), 5000, "boot-a"};

  platform::RecordingLog log_;
  std::string messagePath_;
  std::unique_ptr<BlockPageServer> server_;
  std::unique_ptr<DevToolsPage> page_;
};

std::vector<unsigned char> base64Decoded(const std::string& text) {
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  bytes.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  const auto padding = text.size() - text.find_last_not_of('=') - 1;
  bytes.resize(bytes.size() - std::min(bytes.size(), padding));
  return bytes;
}

TEST_F(BlockPageInBrowser, TheHeadingCountsDownFromThePublishedPlan) {
  server_->publish(activeState());
  publishSecondBlockWith(61);
  page_->call("Page.addScriptToEvaluateOnNewDocument", {{"source", headingRecorder}});
  openBlockPage();

  json headings;
  const auto deadline = Clock::now() + 10s;
  do {
    std::this_thread::sleep_for(100ms);
    headings = page_->evaluate("window.zorvHeadings");
  } while (headings.size() < 2 && Clock::now() < deadline);

  ASSERT_EQ(headings.size(), 2u) << headings.dump();
  EXPECT_EQ(headings[0]["text"], "Not for another 2 minutes.");
  EXPECT_EQ(headings[1]["text"], "Not for another minute.");
  const double apart = headings[1]["at"].get<double>() - headings[0]["at"].get<double>();
  EXPECT_GE(apart, 900) << "the minute came too soon";
  EXPECT_EQ(location(), BlockPageServer::blockURL(blockedSite)) << "an active state keeps the page";

  // A look at the page as it renders, for whoever asks for one.
  if (const char* target = std::getenv("ZORV_BLOCKPAGE_SCREENSHOT")) {
    const auto shot = page_->call("Page.captureScreenshot", {{"format", "png"}});
    const auto png = base64Decoded(shot.at("data").get<std::string>());
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
}

TEST_F(BlockPageInBrowser, AnInactiveStateSendsTheTabToTheSiteWithinASecondAndAHalf) {
  ASSERT_TRUE(openWhileActiveAndSeeItPoll()) << "the page did not poll";

  server_->publish(BridgeState::idle());
  const auto published = Clock::now();
  bool left = false;
  watch(10s, [&](const json& event) { return left = headsForTheSite(event); });
  ASSERT_TRUE(left) << "the page stayed";
  EXPECT_LE(Clock::now() - published, 1500ms);
}

TEST_F(BlockPageInBrowser, AForbiddenAnswerKeepsThePageWhichPollsOnUntilTheGateLetsItThrough) {
  // Every poll reaches the real server with a web page's Origin, which its gate refuses.
  page_->call("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*/state"}}})}});
  server_->publish(BridgeState::idle());
  page_->call("Page.navigate", {{"url", BlockPageServer::blockURL(blockedSite)}});

  // Two refused polls show the page polls on; a loaded machine may take long to get there.
  std::vector<int> statuses;
  bool left = false;
  watch(15s, [&](const json& event) {
    const std::string method = event.value("method", "");
    if (method == "Fetch.requestPaused") {
      json headers = event["params"]["request"]["headers"];
      json overridden = json::array({{{"name", "Origin"}, {"value", "https://example.org"}}});
      for (const auto& [name, value] : headers.items())
        overridden.push_back({{"name", name}, {"value", value}});
      page_->call("Fetch.continueRequest",
                  {{"requestId", event["params"]["requestId"]}, {"headers", overridden}});
    } else if (isStateAnswer(event)) {
      statuses.push_back(event["params"]["response"]["status"].get<int>());
    }
    return (left = headsForTheSite(event)) || statuses.size() >= 2;
  });
  EXPECT_FALSE(left);
  ASSERT_GE(statuses.size(), 2u) << "the page stopped polling";
  for (const int status : statuses) EXPECT_EQ(status, 403);
  EXPECT_EQ(location(), BlockPageServer::blockURL(blockedSite));

  page_->call("Fetch.disable");
  watch(5s, [&](const json& event) { return left = headsForTheSite(event); });
  EXPECT_TRUE(left) << "the page did not poll again";
}

TEST_F(BlockPageInBrowser, AServerThatIsGoneKeepsThePage) {
  ASSERT_TRUE(openWhileActiveAndSeeItPoll()) << "the page did not poll";

  server_.reset();
  int failed = 0;
  bool left = false;
  watch(15s, [&](const json& event) {
    if (event.value("method", "") == "Network.loadingFailed") ++failed;
    return (left = headsForTheSite(event)) || failed >= 2;
  });
  EXPECT_FALSE(left);
  EXPECT_GE(failed, 2) << "the page stopped polling";
  EXPECT_EQ(location(), BlockPageServer::blockURL(blockedSite));
}

TEST_F(BlockPageInBrowser, ASameOriginFetchOfTheStatePassesTheGate) {
  const BridgeState state = activeState();
  server_->publish(state);
  openBlockPage();
  const json answer = page_->evaluate(
      "fetch('/state', { cache: 'no-store' }).then(async r => ({ status: r.status, "
      "type: r.headers.get('content-type'), cors: r.headers.get('access-control-allow-origin'), "
      "body: await r.text() }))");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["type"], "application/json; charset=utf-8");
  EXPECT_TRUE(answer["cors"].is_null());
  EXPECT_EQ(answer["body"], state.encoded());
}

}  // namespace
}  // namespace zorv
