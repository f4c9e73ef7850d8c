#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "zorv/helper/Enforcer.hpp"
#include "zorv/helper/Uninstaller.hpp"
#include "zorv/install/SelfCleanupDecision.hpp"

namespace zorv {

// How often the self-cleanup watch looks at the bundle, and how long it must be gone.
struct SelfCleanupTiming {
  std::chrono::seconds checkInterval{30};
  double graceSeconds = SelfCleanupDecision::defaultGraceSeconds;
  bool operator==(const SelfCleanupTiming&) const = default;
};

// Watches the application bundle that installed the daemon and, once it has been gone
// for the whole grace period while no lockdown runs, removes the installation and
// unloads the daemon. Anything it cannot tell for sure (an unmounted volume, a bundle
// that cannot be examined, an unreadable record) clears the grace instead of advancing
// it. Runs on the daemon's state queue only.
class SelfCleanupWatch {
 public:
  enum class Presence { present, missing, cannotTell };

  // Starts a repeating timer on the state queue: first `interval` from now, then every
  // `interval`, until the process ends.
  using StartTimer =
      std::function<void(std::chrono::seconds interval, std::function<void()> handler)>;

  static constexpr const char* launchdPlistPath = "/Library/LaunchDaemons/app.zorv.lockdownd.plist";
  static constexpr const char* bundlePathKey = "ZorvAppBundlePath";
  static constexpr const char* acceptedBundlePath = "/Applications/Zorv.app";
  static constexpr std::chrono::seconds checkInterval = SelfCleanupTiming{}.checkInterval;
  static constexpr std::chrono::seconds backedOffInterval{600};
  static constexpr int failuresBeforeBackoff = 3;

  using Timing = SelfCleanupTiming;
  // The installed daemon's timing, or with a shortened grace (given to a daemon the
  // installation test runs, so that it need not wait out five minutes) the bundle looked
  // at every second for that many seconds.
  [[nodiscard]] static Timing timing(std::optional<std::chrono::seconds> shortenedGrace);

  // `firstArgument` is the process's argv[0], for the line that says why the watchdog is
  // off.
  SelfCleanupWatch(Enforcer& enforcer, Uninstaller& uninstaller,
                   std::optional<std::string> firstArgument, Timing timing = {});

  // Once, on the state queue; a second call does nothing while the timer exists.
  void start(const StartTimer& startTimer);

  // One check of the bundle; what the timer runs when a check is due.
  void tick();

  std::optional<std::string> resolveOwnBundlePath() const;
  // lstat of an installation path: a symbolic link counts as present. Leaves errno set.
  Presence presence(const std::string& installationPath) const;

  bool running() const { return timerExists_; }
  const std::string& appBundlePath() const { return appBundlePath_; }
  std::optional<double> firstMissingAt() const { return firstMissingAt_; }
  int consecutiveFailures() const { return consecutiveFailures_; }
  bool isBackedOff() const { return isBackedOff_; }

 private:
  void onTimer();
  void cannotTell(const std::string& reason);
  void resetBackoffIfNeeded();
  void reschedule(std::chrono::seconds period);

  Enforcer& enforcer_;
  Uninstaller& uninstaller_;
  std::optional<std::string> firstArgument_;
  Timing timing_;

  bool timerExists_ = false;
  std::string appBundlePath_;
  bool loggedCannotTell_ = false;
  std::optional<double> firstMissingAt_;
  int consecutiveFailures_ = 0;
  bool isBackedOff_ = false;
  // The timer fires every check interval; a longer period skips firings.
  int firingsPerCheck_ = 1;
  int firingsSinceCheck_ = 0;
};

}  // namespace zorv
