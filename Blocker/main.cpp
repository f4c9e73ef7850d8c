// ZorvBlocker: the per-user agent. It follows the daemon's status every two seconds and,
// while a lockdown blocks, stops the user's applications of blocked sites (a card first),
// steers browser tabs on blocked sites to its block page, serves that page and its state on
// 127.0.0.1:17366, and keeps the account's session in step with the server.
//
// Everything that decides runs on the main thread's queue, and so do the daemon calls:
// their sockets are waited on by the queue's own loop and each reply is handled where it is
// read. The block page, the browser watcher, the permission refresh and each sync run
// elsewhere and hand their results back to it.

#include <signal.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "zorv/blocker/AgentOptions.hpp"
#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/BlockerController.hpp"
#include "zorv/blocker/BlockerOverlay.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/BrowserWatcher.hpp"
#include "zorv/blocker/ConfinedWorkspace.hpp"
#include "zorv/blocker/DaemonCalls.hpp"
#include "zorv/blocker/DevToolsBrowserDriver.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/blocker/MainQueue.hpp"
#include "zorv/blocker/SyncPoll.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/HttpTransport.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/ProcWorkspace.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/platform/UserDefaults.hpp"
#include "zorv/platform/XpcConnection.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace {

// Asking the browsers for their permissions talks to their DevTools endpoints, which may
// take seconds; it runs here so the main queue never waits on a browser. A refresh asked
// for while one is still queued is the same refresh.
class AutomationRefresher {
 public:
  AutomationRefresher(zorv::AutomationStatusFile& file, zorv::BrowserScripting& scripting)
      : file_(file), scripting_(scripting), queue_("app.zorv.lockdown.blocker.automation") {}

  void refresh() {
    // With no browser running the answer is known without asking: the empty map, which
    // goes to the queue only when it is due to be written.
    if (!queued_ && scripting_.runningBrowsers().empty() && !file_.wouldWrite({})) return;
    if (queued_.exchange(true)) return;
    queue_.async([this] {
      queued_ = false;
      file_.refresh(scripting_);
    });
  }

 private:
  zorv::AutomationStatusFile& file_;
  zorv::BrowserScripting& scripting_;
  std::atomic<bool> queued_{false};
  zorv::platform::SerialQueue queue_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = zorv::AgentOptions::parse({argv + 1, argv + argc}, error);
  if (!options) {
    std::cerr << error << "\n";
    return 2;
  }
  // A peer that goes away mid-write (a browser, the server, the daemon) must cost a failed
  // write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (options->apiBase) zorv::ZorvAPIHost::setBase(*options->apiBase);

  static zorv::platform::StandardErrorLog log;
  const zorv::Clocks& clocks = zorv::systemClocks();
  const zorv::platform::RootPrefix root =
      options->root ? zorv::platform::RootPrefix(*options->root) : zorv::platform::RootPrefix();
  static zorv::AsioMainQueue mainQueue;
  // SIGTERM (a stop of the unit, the uninstaller) and SIGINT end the agent with status 0,
  // from the first moment: the handler is in place before anything starts.
  asio::signal_set stopSignals(mainQueue.context(), SIGTERM, SIGINT);
  stopSignals.async_wait([](const std::error_code& failure, int) {
    if (!failure) mainQueue.stop();
  });

  static zorv::platform::ProcProcessTable processes;
  static zorv::platform::ApplicationBundles bundles(clocks);
  // One listing of /proc per look for the launch looks, the sweep, the sync poll's pacing
  // and the browser watcher, and each executable link read once per process.
  static const auto looks = std::make_shared<zorv::platform::ProcessLooks>(
      processes, zorv::platform::ProcessLooks::Options{
                     .youngLooks = zorv::platform::ProcWorkspace::youngLooks,
                     .rereadEvery = zorv::platform::ProcWorkspace::rereadEvery,
                     .maximumProcesses = zorv::platform::ProcWorkspace::maximumProcesses});
  static zorv::platform::ProcWorkspace everyApplication(looks, bundles);
  static zorv::ConfinedWorkspace confined(everyApplication, root);
  static zorv::platform::Workspace& workspace =
      root.isMachineRoot() ? static_cast<zorv::platform::Workspace&>(everyApplication) : confined;
  static zorv::XpcDaemonCalls daemon(zorv::platform::XpcConnection(root), mainQueue,
                                     mainQueue.context());

  // While the watcher runs the launch looks keep the shared look a quarter of a second
  // young; at rest, the permission refresh after each status takes the one the sync poll's
  // pacing made within the last second rather than list /proc for itself.
  constexpr std::chrono::milliseconds browserLookAge{2000};
  static zorv::DevToolsBrowserDriver driver(zorv::BrowserProcesses(looks, browserLookAge));
  static zorv::DriverScriptEngine engine(driver);
  static zorv::BrowserScripting scripting(engine, driver, log);
  static zorv::AutomationStatusFile statusFile;
  static zorv::WatchDiagnostic diagnostic;
  static AutomationRefresher automation(statusFile, scripting);
  static zorv::BrowserWatcher watcher({.scripting = &scripting,
                                       .statusFile = &statusFile,
                                       .diagnostic = &diagnostic,
                                       .clocks = &clocks,
                                       .log = &log});
  zorv::BlockPageServer& blockPage = zorv::BlockPageServer::shared();

  auto transport = std::make_shared<zorv::platform::CurlHttpTransport>(
      zorv::platform::CurlHttpTransport::Options{.caFile = options->caFile});
  static std::unique_ptr<zorv::platform::UserDefaults> defaults;
  try {
    defaults = zorv::platform::suiteUserDefaults();
  } catch (const std::exception&) {
    // No home to keep them in: the sync poll skips every tick.
  }
  zorv::SyncPoll::Environment syncEnvironment;
  syncEnvironment.clocks = &clocks;
  syncEnvironment.mainQueue = &mainQueue;
  syncEnvironment.daemon = &daemon;
  syncEnvironment.transport = transport;
  syncEnvironment.defaults = [] { return defaults.get(); };
  syncEnvironment.mainApplicationRunning = [] {
    return workspace.isRunning(zorv::MainApplicationContract::bundleIdentifier);
  };
  static zorv::SyncPoll syncPoll(std::move(syncEnvironment));
  ;

  // The controller lives as long as the process.
  static zorv::BlockerController controller({
      .clocks = &clocks,
      .mainQueue = &mainQueue,
      .daemon = &daemon,
      .workspace = &workspace,
      .syncPoll = &syncPoll,
      .blockPage = &blockPage,
      .updateWatcher =
          [](bool session, bool enforcing, const std::vector<std::string>& domains,
             const std::string& identity,
             double validFor) { watcher.update(session, enforcing, domains, identity, validFor); },
      .showOverlay =
          [](std::string_view name) { zorv::BlockerOverlay::shared(mainQueue).show(name); },
      .refreshAutomationStatus = [] { automation.refresh(); },
  });
  blockPage.start();
  automation.refresh();
  mainQueue.post([] { controller.start(); });

  mainQueue.run();
  // The other queues may be inside a browser call or a request that takes seconds; the
  // process ends now rather than waiting for them to wind down.
  std::fflush(nullptr);
  ::_exit(0);
}
