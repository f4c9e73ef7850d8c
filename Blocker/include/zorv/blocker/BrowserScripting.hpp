#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/apps/BrowserWatchPlan.hpp"
#include "zorv/blocker/BrowserDriver.hpp"
#include "zorv/blocker/ScriptEngine.hpp"
#include "zorv/blocker/SupportedBrowser.hpp"

namespace zorv::platform {
class Log;
}

namespace zorv {

// What a raw automation status means to the watcher.
enum class AutomationPermissionState { granted, denied, notDetermined };

// 0 is granted and -1743 denied; anything else, a refusal that would need consent
// included, is not determined.
AutomationPermissionState automationPermissionState(std::int32_t rawStatus);
std::string_view name(AutomationPermissionState state);

// Sees and steers the user's browser tabs through scripts: the permission query, the two
// tab listings and their parser, the compiled-listing cache and the guarded navigation.
// Listing and navigation run on the browser watcher's queue only; the watcher ends a watch
// period with `forgetCompiledScripts` and `forgetLoggedFailures`, after which every
// once-only message may show again.
//
//   BrowserScripting scripting(engine, driver, log);
//   if (auto tabs = scripting.listTabs(SupportedBrowser::chrome))
//     for (const BrowserTab& tab : *tabs) ...
class BrowserScripting {
 public:
  // `isRunning` and `runningBrowsers` ask `driver`; everything else goes through `engine`.
  BrowserScripting(ScriptEngine& engine, BrowserDriver& driver, platform::Log& log);

  [[nodiscard]] std::int32_t permissionStatusRaw(SupportedBrowser browser);
  // The supported browsers running now, in declaration order.
  [[nodiscard]] std::vector<SupportedBrowser> runningBrowsers();
  [[nodiscard]] bool isRunning(SupportedBrowser browser);

  // Every tab with its URL; absent when the browser is not running or both listings
  // failed.
  [[nodiscard]] std::optional<std::vector<BrowserTab>> listTabs(SupportedBrowser browser);

  // Sends that one tab to `url` if it still shows `tab.url`. Failures are only logged.
  void navigate(const BrowserTab& tab, std::string_view url);

  // The end of a watch period. The compiled scripts belong to the watcher's queue.
  void forgetCompiledScripts();
  void forgetLoggedFailures();

  // The script texts: lines joined by line feeds, no line feed after the last.
  [[nodiscard]] static std::string flatTabsScript(std::string_view scriptName);
  [[nodiscard]] static std::string perWindowTabsScript(std::string_view scriptName);
  [[nodiscard]] static std::string navigationScript(std::string_view scriptName,
                                                    std::int64_t window, std::int64_t tab,
                                                    std::string_view seenURL,
                                                    std::string_view newURL);
  // How a listing is wrapped before it is compiled.
  [[nodiscard]] static std::string wrappedInRun(std::string_view source);
  // For a quoted script string: backslashes doubled first, then every quote escaped.
  [[nodiscard]] static std::string escaped(std::string_view text);

  // "w|t|url" lines; a line that is not two integers and a URL is skipped.
  [[nodiscard]] static std::vector<BrowserTab> parseTabs(std::string_view text,
                                                         SupportedBrowser browser);

  // With a key, the script compiled under it is reused whatever `source` says this time;
  // without one, `source` is compiled afresh and kept nowhere. Absent when it does not
  // compile or fails; a failure is logged once per `logging` browser and watch period.
  std::optional<std::string> run(std::string_view source, std::optional<SupportedBrowser> logging,
                                 std::optional<std::string> enumerationKey);

  void logEnumerationShapeOnce(SupportedBrowser browser, std::string_view path,
                               const std::vector<BrowserTab>& tabs);

 private:
  // Whether `key` was new to the once-set.
  bool insertLogged(const std::string& key);

  ScriptEngine& engine_;
  BrowserDriver& driver_;
  platform::Log& log_;
  std::map<std::string, ScriptHandle, std::less<>> enumerationScripts_;  // watcher's queue
  std::mutex loggedMutex_;
  std::set<std::string> loggedFailures_;
};

}  // namespace zorv
