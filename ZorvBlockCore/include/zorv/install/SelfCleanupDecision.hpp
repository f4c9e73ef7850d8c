#pragma once

#include <optional>
#include <ostream>
#include <string_view>

namespace zorv {

// What the self-cleanup watchdog does on one check of the application bundle.
class SelfCleanupDecision {
 public:
  enum Value { cancel, startGrace, waiting, uninstall };

  static constexpr double defaultGraceSeconds = 300.0;

  constexpr SelfCleanupDecision(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // `firstMissingAt` and `now` are on the continuous clock. Removal is destructive, so
  // it is decided only when the bundle is known to have been gone for the whole grace:
  // a time that is not a finite number keeps the watchdog waiting.
  static SelfCleanupDecision decide(bool bundleExists, bool lockdownActive,
                                    std::optional<double> firstMissingAt, double now,
                                    double graceSeconds);

  std::string_view name() const;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, SelfCleanupDecision decision);

// Whether the main application still has to walk the user through setup.
class OnboardingState {
 public:
  enum Value { needsSetup, ready };

  constexpr OnboardingState(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  static OnboardingState evaluate(bool helperInstalled, bool filterApproved);

  std::string_view name() const;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, OnboardingState state);

// Features switched on in this release.
struct ReleaseFeatures {
  static constexpr bool sync = true;
  static constexpr bool pomodoro = true;
};

}  // namespace zorv
