#pragma once

// A model of the user's browsers for the agent's browser tests: which run, what each
// answers to the permission query, their windows and tabs, and the ways a real browser
// fails (a request that times out, a window that will not answer, an index that is not
// there). Used from one thread at a time: the test's own, or a queue the test waits on.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/blocker/BrowserDriver.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv::testing {

struct ModelBrowser {
  bool running = true;
  // Anything but 0 refuses every request with this number, as a browser the agent may
  // not automate does.
  std::int32_t permission = 0;
  std::vector<std::vector<std::string>> windows;  // window 1 first
  // One window answers the every-tab request with its URLs alone.
  bool answersFlat = false;
  // A nonzero number fails that request with it.
  std::int32_t everyTabError = 0;
  std::int32_t windowCountError = 0;
  std::int32_t navigateError = 0;
  std::map<std::int64_t, std::int32_t> failingWindows;  // window → its error
};

class ModelBrowserDriver final : public BrowserDriver {
 public:
  static constexpr double timeoutSeconds = 5.0;

  std::map<SupportedBrowser, ModelBrowser> browsers;
  // Advanced by 5 s whenever a request times out, when set.
  ManualClocks* clocks = nullptr;
  // Runs at the start of every navigation, before the tab is compared: the moment a user
  // may move the tab the listing saw.
  std::function<void(SupportedBrowser, std::int64_t window, std::int64_t tab)> beforeNavigate;

  // Every request, in order: "everyTab Chromium", "tabsOfWindow Chromium 2", …
  std::vector<std::string> requests;
  struct Navigation {
    SupportedBrowser browser;
    std::int64_t window = 0;
    std::int64_t tab = 0;
    std::string url;
    friend bool operator==(const Navigation&, const Navigation&) = default;
  };
  // The tabs actually sent elsewhere.
  std::vector<Navigation> navigations;

  ModelBrowser& operator[](SupportedBrowser browser) { return browsers[browser]; }

  std::int32_t permissionStatus(SupportedBrowser browser) override {
    const auto found = browsers.find(browser);
    return found == browsers.end() ? 0 : found->second.permission;
  }

  bool isRunning(SupportedBrowser browser) override {
    const auto found = browsers.find(browser);
    return found != browsers.end() && found->second.running;
  }

  DriverResult<EveryTabOfEveryWindow> everyTab(SupportedBrowser browser) override {
    record("everyTab", browser);
    if (auto failure = refusal(browser, &ModelBrowser::everyTabError)) return *failure;
    const ModelBrowser& model = browsers.at(browser);
    return EveryTabOfEveryWindow{model.windows, model.answersFlat && model.windows.size() == 1};
  }

  DriverResult<std::int64_t> windowCount(SupportedBrowser browser) override {
    record("windowCount", browser);
    if (auto failure = refusal(browser, &ModelBrowser::windowCountError)) return *failure;
    return static_cast<std::int64_t>(browsers.at(browser).windows.size());
  }

  DriverResult<std::vector<std::string>> tabsOfWindow(SupportedBrowser browser,
                                                      std::int64_t window) override {
    record("tabsOfWindow", browser, " " + std::to_string(window));
    if (auto failure = refusal(browser, nullptr)) return *failure;
    const ModelBrowser& model = browsers.at(browser);
    if (const auto failing = model.failingWindows.find(window);
        failing != model.failingWindows.end())
      return fail(failing->second);
    if (!hasWindow(model, window)) return fail(script_error::noSuchObject);
    return model.windows[static_cast<std::size_t>(window - 1)];
  }

  DriverResult<NoValue> navigateIfShowing(SupportedBrowser browser, std::int64_t window,
                                          std::int64_t tab, const std::string& seenURL,
                                          const std::string& newURL) override {
    record("navigate", browser, " " + std::to_string(window) + " " + std::to_string(tab));
    if (beforeNavigate) beforeNavigate(browser, window, tab);
    if (auto failure = refusal(browser, &ModelBrowser::navigateError)) return *failure;
    ModelBrowser& model = browsers.at(browser);
    if (!hasWindow(model, window)) return fail(script_error::noSuchObject);
    auto& tabs = model.windows[static_cast<std::size_t>(window - 1)];
    if (tab < 1 || tab > static_cast<std::int64_t>(tabs.size()))
      return fail(script_error::noSuchObject);
    std::string& url = tabs[static_cast<std::size_t>(tab - 1)];
    if (url != seenURL) return NoValue{};
    url = newURL;
    navigations.push_back({browser, window, tab, newURL});
    return NoValue{};
  }

 private:
  static bool hasWindow(const ModelBrowser& model, std::int64_t window) {
    return window >= 1 && window <= static_cast<std::int64_t>(model.windows.size());
  }

  void record(std::string_view what, SupportedBrowser browser, const std::string& rest = "") {
    requests.push_back(std::string(what) + " " + std::string(scriptName(browser)) + rest);
  }

  ScriptFailure fail(std::int32_t number) {
    if (number == script_error::timedOut && clocks) clocks->advance(timeoutSeconds);
    return ScriptFailure{number};
  }

  // Why this request fails before it looks at windows, if it does.
  std::optional<ScriptFailure> refusal(SupportedBrowser browser,
                                       std::int32_t ModelBrowser::*error) {
    if (!isRunning(browser)) return ScriptFailure{script_error::notRunning};
    const ModelBrowser& model = browsers.at(browser);
    if (model.permission != 0) return fail(model.permission);
    if (error && model.*error != 0) return fail(model.*error);
    return std::nullopt;
  }
};

}  // namespace zorv::testing
