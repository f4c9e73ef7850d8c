#pragma once

// The BrowserDriver for the Chromium family, over the DevTools endpoint a browser opens when
// started with --remote-debugging-port. It never starts a browser and never opens a port:
// it only finds the endpoint of a browser the user started so (BrowserProcesses), believes
// it only when the browser itself holds the socket listening there (DevToolsEndpoints), and
// talks to 127.0.0.1 or ::1 on that port alone.
//
//   DevToolsBrowserDriver driver;                        // the user's browsers, 5 s per call
//   driver.everyTab(SupportedBrowser::chromium);         // tabs by window
//
// Every running instance of a browser (each with its own profile and port) is driven, up to
// `maximumInstances` of them in ascending process id, each over its own endpoint. Their
// windows are numbered one after another: the first instance's 1…n, the next one's from n+1.
// Within an instance, tabs are the endpoint's "page" targets in its list's order and windows
// go in ascending window id. An instance that does not answer adds no windows; only when
// none answers is the call a failure, the first instance's.
//
// A browser none of whose instances has an endpoint of its own is not permitted
// (script_error::notPermitted) when none names one; one whose endpoint is named but cannot
// be found, is not its own, or does not answer as an endpoint would, would require consent
// (wouldRequireConsent). Every answer is read within bounds (size, nesting, members) before
// any of it is used, and an answer beyond them counts as no answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorv/blocker/BrowserDriver.hpp"
#include "zorv/blocker/BrowserProcesses.hpp"
#include "zorv/blocker/DevToolsEndpoints.hpp"
#include "zorv/blocker/LoopbackClient.hpp"

namespace zorv {

struct DevToolsDriverOptions {
  std::chrono::milliseconds timeout{5000};  // for one call, everything it asks included
  std::size_t maximumReplyBytes = 8 << 20;  // of one HTTP body or WebSocket message
  // One scan of /proc answers every call for this long: a poll asks after each of the ten
  // browsers in turn, and each scan lists every process of the machine.
  std::chrono::milliseconds scanReuse{250};
  // The clock for scanReuse; empty for the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class DevToolsBrowserDriver final : public BrowserDriver {
 public:
  // Instances of one browser looked at and driven: the first this many in process order
  // that name a port. A poll then checks and asks at most this many endpoints per browser,
  // within the one call's time.
  static constexpr std::size_t maximumInstances = 16;

  explicit DevToolsBrowserDriver(BrowserProcesses processes = BrowserProcesses(),
                                 DevToolsDriverOptions options = {});

  std::int32_t permissionStatus(SupportedBrowser browser) override;
  bool isRunning(SupportedBrowser browser) override;
  DriverResult<EveryTabOfEveryWindow> everyTab(SupportedBrowser browser) override;
  DriverResult<std::int64_t> windowCount(SupportedBrowser browser) override;
  DriverResult<std::vector<std::string>> tabsOfWindow(SupportedBrowser browser,
                                                      std::int64_t window) override;
  DriverResult<NoValue> navigateIfShowing(SupportedBrowser browser, std::int64_t window,
                                          std::int64_t tab, const std::string& seenURL,
                                          const std::string& newURL) override;

  struct Tab {
    std::string targetId;
    std::string url;
  };
  using Windows = std::vector<std::vector<Tab>>;

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  struct Scan {
    std::vector<BrowserProcess> processes;
    std::vector<TrustedEndpoint> endpoints;
  };
  // The browser's own endpoints, or why it has none.
  [[nodiscard]] DriverResult<std::vector<devtools::Endpoint>> endpoints(
      SupportedBrowser browser) const;
  [[nodiscard]] DriverResult<Windows> windows(SupportedBrowser browser) const;
  [[nodiscard]] Deadline deadline() const;
  [[nodiscard]] Scan scan() const;

  BrowserProcesses processes_;
  DevToolsEndpoints trust_;
  DevToolsDriverOptions options_;
  mutable std::mutex scanMutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> scannedAt_;
  mutable Scan scanned_;
};

}  // namespace zorv
