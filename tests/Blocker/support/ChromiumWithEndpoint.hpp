#pragma once

// Headless Chromium as a user would start it for the agent to see: a debugging port the
// browser picks and a profile of its own, inside a network namespace of the test's own
// where every name leads to the test's web server. The agent's side finds it through a
// /proc of its own holding that one process; the test drives it over its DevTools pipe.
// Made on the test's thread, which stays in the namespace while it lives, so that servers
// and queues the test starts meanwhile reach the browser and nothing outside.
//
//   ChromiumWithEndpoint chromium;
//   if (!chromium.problem().empty()) GTEST_SKIP() << chromium.problem();
//   DevToolsBrowserDriver driver(BrowserProcesses(chromium.proc()));

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DevToolsPipe.hpp"
#include "LocalWebServer.hpp"
#include "OwnNetworkNamespace.hpp"
#include "TemporaryDirectory.hpp"

namespace zorv::testing {

class ChromiumWithEndpoint {
 public:
  static constexpr auto startLimit = std::chrono::seconds(60);
  // For a driver's own calls to this browser: a call that merely waits its turn on a busy
  // machine must not pass for a browser that refused it.
  static constexpr auto callLimit = std::chrono::seconds(30);

  ChromiumWithEndpoint() {
    const std::filesystem::path executable = "/usr/lib/chromium/chromium";
    if (::access(executable.c_str(), X_OK) != 0) {
      problem_ = "chromium is not installed (tools/install-deps.sh installs it)";
      return;
    }
    if (!namespace_.problem().empty()) {
      problem_ = namespace_.problem();
      return;
    }
    web_ = std::make_unique<LocalWebServer>();
    std::filesystem::create_directories(dir_ / "home");
    std::vector<std::string> arguments = {
        "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--remote-debugging-port=0", "--user-data-dir=" + profile().string(),
        // An address that is a literal, such as the block page's, stays one.
        "--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(web_->port()) +
            " , EXCLUDE 127.0.0.1",
        "about:blank"};
    // Chromium's sandbox refuses to run as root, as CI does.
    if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
    browser_ = std::make_unique<DevToolsBrowser>(executable, arguments, dir_ / "home",
                                                 dir_ / "chromium.log");
    if (!browser_->started()) {
      problem_ = "chromium did not start";
      return;
    }
    std::filesystem::create_directories(proc());
    std::filesystem::create_directory_symlink("/proc/" + std::to_string(browser_->pid()),
                                              proc() / std::to_string(browser_->pid()));
    // The listening sockets as the thread that reads them sees them: the driver's, made in
    // this namespace.
    std::filesystem::create_directory_symlink("/proc/thread-self", proc() / "thread-self");
    // A browser starting on a machine loaded many times over takes tens of seconds.
    if (!waitForDevToolsActivePort(profile() / "DevToolsActivePort", Clock::now() + startLimit))
      problem_ = "no debugging port";
  }
  ChromiumWithEndpoint(const ChromiumWithEndpoint&) = delete;
  ChromiumWithEndpoint& operator=(const ChromiumWithEndpoint&) = delete;

  // Empty when the browser runs and has opened its endpoint.
  const std::string& problem() const { return problem_; }
  DevToolsBrowser& browser() { return *browser_; }
  // The /proc that holds the browser alone.
  std::filesystem::path proc() const { return dir_ / "proc"; }
  // A directory of the test's own beside the browser's.
  const TemporaryDirectory& directory() const { return dir_; }

 private:
  std::filesystem::path profile() const { return dir_ / "profile"; }

  // In this order, so that the browser goes first and the namespace last.
  OwnNetworkNamespace namespace_;
  std::unique_ptr<LocalWebServer> web_;
  TemporaryDirectory dir_;
  std::unique_ptr<DevToolsBrowser> browser_;
  std::string problem_;
};

}  // namespace zorv::testing
