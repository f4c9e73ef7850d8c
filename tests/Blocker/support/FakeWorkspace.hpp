#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv/platform/Workspace.hpp"

namespace zorv::testing {

// The user's applications as a test sets them out, and a log of what was done to them.
// Touched on the test's thread only (the controller's main queue).
class FakeWorkspace final : public platform::Workspace {
 public:
  std::vector<platform::RunningApplication> running;
  // Handed out by the next look, then forgotten.
  std::vector<platform::RunningApplication> launched;
  bool terminateDelivers = true;
  // "terminate NAME" and "forceTerminate NAME", in order.
  std::vector<std::string> actions;
  int looks = 0;

  static platform::RunningApplication app(std::string name,
                                          std::optional<std::string> bundleIdentifier,
                                          pid_t pid = 4242) {
    return {pid, "/opt/" + name + "/" + name, std::move(bundleIdentifier), std::move(name)};
  }

  // An application that starts now: it runs, and the next look sees it.
  void launch(const platform::RunningApplication& application) {
    running.push_back(application);
    launched.push_back(application);
  }

  std::vector<platform::RunningApplication> runningApplications() override { return running; }
  // As on the real workspace, the first look only sets where the next one starts from:
  // what was launched before it is not reported.
  std::vector<platform::RunningApplication> launchedSinceLastLook() override {
    auto seen = std::exchange(launched, {});
    if (looks++ == 0) return {};
    return seen;
  }
  bool isRunning(std::string_view bundleIdentifier) override {
    for (const auto& application : running)
      if (application.bundleIdentifier == bundleIdentifier) return true;
    return false;
  }
  bool terminate(const platform::RunningApplication& application) override {
    actions.push_back("terminate " + application.localizedName);
    return terminateDelivers;
  }
  bool forceTerminate(const platform::RunningApplication& application) override {
    actions.push_back("forceTerminate " + application.localizedName);
    return true;
  }
};

}  // namespace zorv::testing
