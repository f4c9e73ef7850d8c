#include "zorv/blocker/ConfinedWorkspace.hpp"

#include <algorithm>

namespace zorv {

bool ConfinedWorkspace::inside(const platform::RunningApplication& application) const {
  return root_.contains(application.executable);
}

std::vector<platform::RunningApplication> ConfinedWorkspace::onlyInside(
    std::vector<platform::RunningApplication> applications) const {
  std::erase_if(applications, [this](const auto& app) { return !inside(app); });
  return applications;
}

std::vector<platform::RunningApplication> ConfinedWorkspace::runningApplications() {
  return onlyInside(inner_.runningApplications());
}

std::vector<platform::RunningApplication> ConfinedWorkspace::currentApplications() {
  return onlyInside(inner_.currentApplications());
}

std::vector<platform::RunningApplication> ConfinedWorkspace::launchedSinceLastLook() {
  return onlyInside(inner_.launchedSinceLastLook());
}

// The identifier first: it is a plain comparison, and only the few applications that carry
// it have their path judged against the root.
bool ConfinedWorkspace::isRunning(std::string_view bundleIdentifier) {
  // Both answers come from the one shared look.
  if (!inner_.isRunning(bundleIdentifier)) return false;
  const auto apps = inner_.currentApplications();
  return std::any_of(apps.begin(), apps.end(), [&](const auto& app) {
    return app.bundleIdentifier == bundleIdentifier && inside(app);
  });
}

bool ConfinedWorkspace::terminate(const platform::RunningApplication& application) {
  return inside(application) && inner_.terminate(application);
}

bool ConfinedWorkspace::forceTerminate(const platform::RunningApplication& application) {
  return inside(application) && inner_.forceTerminate(application);
}

}  // namespace zorv
