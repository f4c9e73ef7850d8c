// The DevTools driver against four real headless Chromiums in one network namespace of the
// test's own: two started as a user starts a browser for the agent, each with its own
// profile and a port it picks, and two started on a port that another user, nobody, took
// first: on 127.0.0.1 alone (Chromium then listens on ::1 instead), and on both 127.0.0.1
// and ::1 (Chromium then has no endpoint at all). Each squatter is a real program run as
// nobody that answers as an endpoint would, with a forged tab list and replies nested a
// million deep. The driver finds the browsers through a /proc of its own holding just the
// processes of each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ReachableProgram.hpp"
#include "TemporaryDirectory.hpp"
#include "support/DevToolsPipe.hpp"
#include "support/LocalWebServer.hpp"
#include "support/OwnNetworkNamespace.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/BrowserWatcher.hpp"
#include "zorv/blocker/DevToolsBrowserDriver.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/Clocks.hpp"

extern char** environ;

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::DevToolsBrowser;
namespace fs = std::filesystem;

constexpr SupportedBrowser chromium = SupportedBrowser::chromium;
constexpr uid_t nobody = 65534;
constexpr auto startLimit = 60s;
constexpr auto callLimit = std::chrono::milliseconds(30s);

// The squatter, run as nobody through setpriv; its output is read as it comes.
class Squatter {
 public:
  // On 127.0.0.1, and with `both` on ::1 at the same port too.
  explicit Squatter(bool both) : program_(ZORV_DEVTOOLS_SQUATTER) {
    if (const auto why = program_.unreachableBy(nobody, nobody); !why.empty()) {
      problem_ = why;
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      problem_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words = {
        "/usr/bin/setpriv", "--reuid=65534",     "--regid=65534", "--clear-groups", "--",
        program_.string(),  both ? "both" : "v4"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (spawned != 0) {
      pid_ = 0;
      problem_ = "the squatter did not start";
      return;
    }
    const auto line = readLine(Clock::now() + 30s);
    if (!line || line->empty()) {
      problem_ = "the squatter did not say its port";
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoul(*line));
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  const std::string& problem() const { return problem_; }
  std::uint16_t port() const { return port_; }

  // Connections it has reported so far, after a moment for any still on their way.
  int connections() {
    while (readLine(Clock::now() + 200ms)) ++connections_;
    return connections_;
  }

 private:
  std::optional<std::string> readLine(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  testing::ReachableProgram program_;
  std::string problem_;
  pid_t pid_ = 0;
  int output_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
  int connections_ = 0;
};

class DevToolsInstancesInBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return skip("needs root to run the squatter as nobody");
    if (::access(executable, X_OK) != 0) return skip("chromium is not installed");
    network_ = std::make_unique<testing::OwnNetworkNamespace>();
    if (!network_->problem().empty()) return skip(network_->problem());
    web_ = std::make_unique<testing::LocalWebServer>();
    dir_ = std::make_unique<testing::TemporaryDirectory>();
    squatter_ = std::make_unique<Squatter>(true);
    v4Squatter_ = std::make_unique<Squatter>(false);
    for (const auto* squatter : {squatter_.get(), v4Squatter_.get()})
      if (!squatter->problem().empty()) return skip(squatter->problem());
    first_ = start("first", "0");
    second_ = start("second", "0");
    squatted_ = start("squatted", std::to_string(squatter_->port()));
    movedToV6_ = start("moved", std::to_string(v4Squatter_->port()));
    if (!first_ || !second_ || !squatted_ || !movedToV6_) return skip("chromium did not start");
    for (const char* name : {"first", "second"}) {
      if (!testing::waitForDevToolsActivePort(profile(name) / "DevToolsActivePort",
                                              Clock::now() + startLimit))
        return skip("no debugging port");
    }
    // Up once it answers on its pipe, by which time it has tried its port and given up.
    try {
      squatted_->call("Browser.getVersion", {}, "", startLimit);
      movedToV6_->call("Browser.getVersion", {}, "", startLimit);
    } catch (const std::exception& error) {
      return skip(error.what());
    }
  }

  static void TearDownTestSuite() {
    movedToV6_.reset();
    v4Squatter_.reset();
    squatted_.reset();
    second_.reset();
    first_.reset();
    squatter_.reset();
    dir_.reset();
    web_.reset();
    network_.reset();
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  void TearDown() override {
    for (const auto& [browser, id] : opened_) {
      try {
        browser->call("Target.closeTarget", {{"targetId", id}}, "", 5s);
      } catch (const std::exception&) {
      }
    }
  }

  static void skip(const std::string& why) { skipReason_ = why; }

  static fs::path profile(const std::string& name) { return dir_->path() / ("profile-" + name); }

  static std::unique_ptr<DevToolsBrowser> start(const std::string& name, const std::string& port) {
    fs::create_directories(dir_->path() / "home");
    auto browser = std::make_unique<DevToolsBrowser>(
        executable,
        std::vector<std::string>{
            "--no-sandbox", "--headless", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--remote-debugging-port=" + port,
            "--user-data-dir=" + profile(name).string(),
            // An address that is a literal, such as the block page's, stays one.
            "--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(web_->port()) +
                " , EXCLUDE 127.0.0.1",
            "about:blank"},
        dir_->path() / "home", dir_->path() / (name + ".log"));
    if (!browser->started()) return nullptr;
    return browser;
  }

  // A /proc of the driver's own that holds these browsers and the reading thread's tables.
  fs::path procOf(const std::vector<DevToolsBrowser*>& browsers) {
    const fs::path proc = dir_->path() / ("proc-" + std::to_string(procs_++));
    fs::create_directories(proc);
    for (const DevToolsBrowser* browser : browsers)
      fs::create_directory_symlink("/proc/" + std::to_string(browser->pid()),
                                   proc / std::to_string(browser->pid()));
    fs::create_directory_symlink("/proc/thread-self", proc / "thread-self");
    return proc;
  }

  std::string openTab(DevToolsBrowser& browser, const std::string& url) {
    const auto id =
        browser.call("Target.createTarget", {{"url", url}}).at("targetId").get<std::string>();
    opened_.emplace_back(&browser, id);
    EXPECT_TRUE(waitUntilShowing(browser, id, url)) << url;
    return id;
  }

  static std::string urlOf(DevToolsBrowser& browser, const std::string& id) {
    return browser.call("Target.getTargetInfo", {{"targetId", id}})
        .at("targetInfo")
        .at("url")
        .get<std::string>();
  }

  static bool waitUntilShowing(DevToolsBrowser& browser, const std::string& id,
                               const std::string& url) {
    const auto deadline = Clock::now() + 20s;
    while (urlOf(browser, id) != url) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static constexpr const char* executable = "/usr/lib/chromium/chromium";
  // In this order, so that the browsers go first and the namespace last.
  static inline std::unique_ptr<testing::OwnNetworkNamespace> network_;
  static inline std::unique_ptr<testing::LocalWebServer> web_;
  static inline std::unique_ptr<testing::TemporaryDirectory> dir_;
  static inline std::unique_ptr<Squatter> squatter_;    // on 127.0.0.1 and ::1
  static inline std::unique_ptr<Squatter> v4Squatter_;  // on 127.0.0.1 alone
  static inline std::unique_ptr<DevToolsBrowser> first_;
  static inline std::unique_ptr<DevToolsBrowser> second_;
  static inline std::unique_ptr<DevToolsBrowser> squatted_;   // on squatter_'s port
  static inline std::unique_ptr<DevToolsBrowser> movedToV6_;  // on v4Squatter_'s port
  static inline std::string skipReason_;

  std::vector<std::pair<DevToolsBrowser*, std::string>> opened_;
  static inline int procs_ = 0;
};

TEST_F(DevToolsInstancesInBrowser, AChromiumWhosePortNobodyTookIsNotBelievedAndNobodyHearsNothing) {
  DevToolsBrowserDriver driver(BrowserProcesses(procOf({squatted_.get()})), {.timeout = callLimit});
  EXPECT_TRUE(driver.isRunning(chromium));
  // Named, but not its own: as a browser whose endpoint cannot be found.
  const ScriptFailure refused{script_error::wouldRequireConsent};
  EXPECT_EQ(driver.permissionStatus(chromium), refused.number);
  EXPECT_EQ(driver.everyTab(chromium), DriverResult<EveryTabOfEveryWindow>(refused));
  EXPECT_EQ(driver.navigateIfShowing(chromium, 1, 1, "https://blocked.example/forged",
                                     "http://127.0.0.1:17366/"),
            DriverResult<NoValue>(refused));
  EXPECT_EQ(squatter_->connections(), 0);
}

TEST_F(DevToolsInstancesInBrowser, AChromiumThatMovedToV6IsFollowedThereAndNeverToItsSquatter) {
  const std::string tab = openTab(*movedToV6_, "http://blocked.test/moved");
  DevToolsBrowserDriver driver(BrowserProcesses(procOf({movedToV6_.get()})),
                               {.timeout = callLimit});
  EXPECT_EQ(driver.permissionStatus(chromium), 0);
  const auto every = driver.everyTab(chromium);
  ASSERT_TRUE(std::holds_alternative<EveryTabOfEveryWindow>(every));
  const auto& windows = std::get<EveryTabOfEveryWindow>(every).windows;
  ASSERT_EQ(windows.size(), 1u);
  const auto at = std::find(windows[0].begin(), windows[0].end(), "http://blocked.test/moved");
  ASSERT_NE(at, windows[0].end());
  const auto index = static_cast<std::int64_t>(at - windows[0].begin()) + 1;
  EXPECT_EQ(driver.navigateIfShowing(chromium, 1, index, "http://blocked.test/moved",
                                     "http://blocked.test/sent"),
            DriverResult<NoValue>(NoValue{}));
  EXPECT_TRUE(waitUntilShowing(*movedToV6_, tab, "http://blocked.test/sent"));
  EXPECT_EQ(v4Squatter_->connections(), 0);
}

TEST_F(DevToolsInstancesInBrowser, EveryInstanceIsListedAndABlockedTabInTheSecondIsSentOnToo) {
  const std::string inFirst = openTab(*first_, "http://blocked.test/first");
  const std::string inSecond = openTab(*second_, "http://blocked.test/second");
  DevToolsBrowserDriver driver(
      BrowserProcesses(procOf({first_.get(), second_.get(), squatted_.get()})),
      {.timeout = callLimit});
  EXPECT_EQ(driver.permissionStatus(chromium), 0);

  // Where the driver lists `url`: window and tab, from 1.
  const auto find = [&](const std::string& url) -> std::optional<std::pair<int, int>> {
    const auto every = driver.everyTab(chromium);
    if (!std::holds_alternative<EveryTabOfEveryWindow>(every)) return std::nullopt;
    const auto& windows = std::get<EveryTabOfEveryWindow>(every).windows;
    for (std::size_t w = 0; w < windows.size(); ++w)
      for (std::size_t t = 0; t < windows[w].size(); ++t)
        if (windows[w][t] == url)
          return std::pair{static_cast<int>(w + 1), static_cast<int>(t + 1)};
    return std::nullopt;
  };
  for (const auto& [browser, id, url] :
       {std::tuple{first_.get(), inFirst, "http://blocked.test/first"},
        std::tuple{second_.get(), inSecond, "http://blocked.test/second"}}) {
    const auto at = find(url);
    ASSERT_TRUE(at) << url << " is not listed";
    const std::string to = std::string(url) + "/moved";
    EXPECT_EQ(driver.navigateIfShowing(chromium, at->first, at->second, url, to),
              DriverResult<NoValue>(NoValue{}));
    EXPECT_TRUE(waitUntilShowing(*browser, id, to)) << urlOf(*browser, id);
  }
  EXPECT_EQ(squatter_->connections(), 0);
}

// The whole watch: the watcher on its real poll, the script engine and the driver, and the
// block page server on its port in the namespace, as the agent runs them.
TEST_F(DevToolsInstancesInBrowser, TheWatcherSendsABlockedTabOfEitherInstanceToTheBlockPage) {
  platform::RecordingLog log;
  BlockPageServer server(BlockPageServer::Environment{nullptr, &log, "", nullptr});
  server.start();
  const auto serving = [&] {
    const auto deadline = Clock::now() + 10s;
    while (!server.serving() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return server.serving();
  };
  if (!serving()) GTEST_SKIP() << "the block page server did not bind";
  const double now = systemClocks().wall().secondsSince1970();
  server.publish({true, now + 3600, now - 60, {"blocked.test"}});

  const std::string inFirst = openTab(*first_, "http://blocked.test/watched-first");
  const std::string inSecond = openTab(*second_, "http://blocked.test/watched-second");
  DevToolsBrowserDriver driver(
      BrowserProcesses(procOf({first_.get(), second_.get(), squatted_.get()})),
      {.timeout = callLimit});
  DriverScriptEngine engine(driver);
  BrowserScripting scripting(engine, driver, log);
  testing::TemporaryDirectory home;
  AutomationStatusFile statusFile(home / "Zorv", systemClocks());
  WatchDiagnostic diagnostic(home / "Zorv" / "watch-diagnostic.log", systemClocks());
  BrowserWatcher watcher(BrowserWatcher::Environment{
      .scripting = &scripting,
      .statusFile = &statusFile,
      .diagnostic = &diagnostic,
      .log = &log,
      .blockPageServing = [&] { return server.serving(); },
  });

  // Renewed as the controller renews it, until both tabs show the page or the limit.
  const std::string blockPage = BlockPageServer::blockURL("blocked.test");
  const auto deadline = Clock::now() + 60s;
  bool both = false;
  while (!both && Clock::now() < deadline) {
    watcher.update(true, true, {"blocked.test"}, "session-1", 10);
    std::this_thread::sleep_for(200ms);
    both = urlOf(*first_, inFirst) == blockPage && urlOf(*second_, inSecond) == blockPage;
  }
  EXPECT_TRUE(both) << "first shows " << urlOf(*first_, inFirst) << ", second shows "
                    << urlOf(*second_, inSecond);
  EXPECT_EQ(squatter_->connections(), 0);
}

}  // namespace
}  // namespace zorv
