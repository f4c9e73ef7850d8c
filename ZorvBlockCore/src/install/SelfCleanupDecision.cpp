/*
 * Two small value types that each reduce plain facts to one case: what to do when the application
 * bundle is gone, and whether setup is finished. Nothing here reads the disk or a clock, so the
 * result depends only on the arguments. The names serve printing.
 */
#include "zorv/install/SelfCleanupDecision.hpp"

#include <cmath>

namespace zorv {

SelfCleanupDecision SelfCleanupDecision::decide(bool bundleExists, bool lockdownActive,
                                                std::optional<double> firstMissingAt, double now,
                                                double graceSeconds) {
  // An active lockdown cancels even while the bundle is missing, so this test has to come before
  // the grace period is looked at.
  if (bundleExists || lockdownActive) return cancel;
  if (!firstMissingAt) return startGrace;
  // Asked the other way round ("elapsed < grace" means wait), a NaN anywhere would
  // fall through to removal.
  const double elapsed = now - *firstMissingAt;
  // With firstMissingAt 100 and a grace of 60, a now of 159 waits and 160 uninstalls.
  if (std::isfinite(elapsed) && elapsed >= graceSeconds) return uninstall;
  return waiting;
}

std::string_view SelfCleanupDecision::name() const {
  switch (value_) {
    case cancel:
      return "cancel";
    case startGrace:
      return "startGrace";
    case waiting:
      return "waiting";
    case uninstall:
      return "uninstall";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, SelfCleanupDecision decision) {
  return out << decision.name();
}

OnboardingState OnboardingState::evaluate(bool helperInstalled, bool filterApproved) {
  return helperInstalled && filterApproved ? ready : needsSetup;
}

std::string_view OnboardingState::name() const { return value_ == ready ? "ready" : "needsSetup"; }

std::ostream& operator<<(std::ostream& out, OnboardingState state) { return out << state.name(); }

}  // namespace zorv
