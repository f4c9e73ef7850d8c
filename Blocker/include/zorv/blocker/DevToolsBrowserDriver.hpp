#pragma once

// The BrowserDriver for the Chromium family, over the DevTools endpoint a browser opens when
// started with --remote-debugging-port. It never starts a browser and never opens a port:
// it only finds the endpoint of a browser the user started so (BrowserProcesses), and talks
// to 127.0.0.1 (or ::1) on that port alone.
//
//   DevToolsBrowserDriver driver;                        // the user's browsers, 5 s per call
//   driver.everyTab(SupportedBrowser::chromium);         // tabs by window
//
// Tabs are the endpoint's "page" targets in its list's order; windows are numbered 1… in
// ascending window id. A browser that runs without an endpoint is not permitted
// (script_error::notPermitted); one whose endpoint is named but does not answer as an
// endpoint would, or cannot be found, would require consent (wouldRequireConsent).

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
  [[nodiscard]] DriverResult<std::uint16_t> endpoint(SupportedBrowser browser) const;
  [[nodiscard]] DriverResult<Windows> windows(SupportedBrowser browser) const;
  [[nodiscard]] Deadline deadline() const;
  [[nodiscard]] std::vector<BrowserProcess> scan() const;

  BrowserProcesses processes_;
  DevToolsDriverOptions options_;
  mutable std::mutex scanMutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> scannedAt_;
  mutable std::vector<BrowserProcess> scanned_;
};

}  // namespace zorv
