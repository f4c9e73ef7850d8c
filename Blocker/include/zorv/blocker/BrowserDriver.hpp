#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zorv/blocker/SupportedBrowser.hpp"

// Linux has no Apple Events, so the agent's browser scripts run on an engine of our own
// (BrowserScripting's ScriptEngine). That engine accepts only the few script texts the
// agent itself writes, reads their browser, indices and URLs back out, and carries them
// out through a BrowserDriver: the one thing that knows how to reach a real browser
// (DevTools for the Chromium family) or a model of browsers in tests. A driver therefore
// never sees a script, and no text from outside can make it do anything else.
namespace zorv {

// The error numbers a script reports, as the scripts' own callers know them.
namespace script_error {
inline constexpr std::int32_t timedOut = -1712;      // no answer within the request's 5 s
inline constexpr std::int32_t notRunning = -600;     // the browser is not running
inline constexpr std::int32_t noSuchObject = -1728;  // no window or tab with that index
inline constexpr std::int32_t notPermitted = -1743;  // automation refused
inline constexpr std::int32_t wouldRequireConsent = -1744;
}  // namespace script_error

struct ScriptFailure {
  std::int32_t number = 0;
  friend bool operator==(const ScriptFailure&, const ScriptFailure&) = default;
};

template <class Value>
using DriverResult = std::variant<Value, ScriptFailure>;

struct NoValue {
  friend bool operator==(const NoValue&, const NoValue&) = default;
};

// The tabs of every window, as one request answers them. A browser with one window may
// answer with that window's URLs alone (`singleWindowFlat`), which the flat listing must
// read as window 1.
struct EveryTabOfEveryWindow {
  std::vector<std::vector<std::string>> windows;  // window 1 first, tabs in order
  bool singleWindowFlat = false;
  friend bool operator==(const EveryTabOfEveryWindow&, const EveryTabOfEveryWindow&) = default;
};

// Windows and tabs are numbered from 1, as the browser numbers them; an index below 1 or
// past the end is script_error::noSuchObject, never counted from the end. Every call
// gives up after 5 s with script_error::timedOut. Calls come from one queue at a time.
class BrowserDriver {
 public:
  virtual ~BrowserDriver() = default;

  // 0 when the browser may be driven; script_error::notPermitted or wouldRequireConsent,
  // or another error number, when not. Never asks the user.
  virtual std::int32_t permissionStatus(SupportedBrowser browser) = 0;

  virtual bool isRunning(SupportedBrowser browser) = 0;

  // URL of every tab of every window, in one request.
  virtual DriverResult<EveryTabOfEveryWindow> everyTab(SupportedBrowser browser) = 0;

  virtual DriverResult<std::int64_t> windowCount(SupportedBrowser browser) = 0;

  // URL of every tab of window `window`.
  virtual DriverResult<std::vector<std::string>> tabsOfWindow(SupportedBrowser browser,
                                                              std::int64_t window) = 0;

  // Sends tab `tab` of window `window` to `newURL` only while it still shows `seenURL`;
  // a tab showing anything else is left alone, and that is no failure.
  virtual DriverResult<NoValue> navigateIfShowing(SupportedBrowser browser, std::int64_t window,
                                                  std::int64_t tab, const std::string& seenURL,
                                                  const std::string& newURL) = 0;
};

}  // namespace zorv
