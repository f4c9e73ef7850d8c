/*
 * Polls for the app bundle and, once SelfCleanupDecision says it has been missing long enough, has
 * the Uninstaller remove the installation. start() takes the bundle path from the daemon's launchd
 * plist and sets up a fixed-rate timer; onTimer() thins its firings out to the checks that are
 * due, and tick() makes one check. A check that cannot decide clears the grace, so doubt never
 * counts towards removal. start() and tick() belong on the enforcer's queue, since the grace,
 * failure and backoff state has no lock.
 */
#include "zorv/helper/SelfCleanupWatch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "zorv/install/SelfCleanupDecision.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {
namespace {

// "/a/b.app" gives "/a", "/b.app" gives "/", and a bare name gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

SelfCleanupWatch::Timing SelfCleanupWatch::timing(
    std::optional<std::chrono::seconds> shortenedGrace) {
  if (!shortenedGrace) return {};
  // A grace of 30 s gives a check every second and graceSeconds 30.0.
  return {std::chrono::seconds(1), static_cast<double>(shortenedGrace->count())};
}

SelfCleanupWatch::SelfCleanupWatch(Enforcer& enforcer, Uninstaller& uninstaller,
                                   std::optional<std::string> firstArgument, Timing timing)
    : enforcer_(enforcer),
      uninstaller_(uninstaller),
      firstArgument_(std::move(firstArgument)),
      timing_(timing) {}

std::optional<std::string> SelfCleanupWatch::resolveOwnBundlePath() const {
  try {
    const PropertyList plist =
        PropertyList::parse(AtomicRecordFile::read(enforcer_.path(launchdPlistPath)));
    const auto* dictionary = plist.dictionary();
    if (!dictionary) return std::nullopt;
    const auto entry = dictionary->find(bundlePathKey);
    if (entry == dictionary->end()) return std::nullopt;
    const std::string* path = entry->second.string();
    // Only the one accepted path passes. A plist naming another bundle turns the watch off, as an
    // unreadable one does, so a removal never hangs on an unexpected path.
    if (!path || *path != acceptedBundlePath) return std::nullopt;
    return *path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SelfCleanupWatch::start(const StartTimer& startTimer) {
  ZORV_ASSERT_ON_QUEUE(enforcer_.environment().queue);
  // A second start is a no-op, but one that found no bundle path leaves timerExists_ false and can
  // be repeated.
  if (timerExists_) return;
  const auto path = resolveOwnBundlePath();
  if (!path) {
    enforcer_.log().line(
        "Zorv self-cleanup: couldn't determine this daemon's app bundle path from argv[0] (" +
        firstArgument_.value_or("<none>") + "); self-cleanup watchdog disabled");
    return;
  }
  appBundlePath_ = *path;
  enforcer_.log().line("Zorv self-cleanup: watchdog started, watching " + appBundlePath_);
  if (timing_ != Timing{})
    enforcer_.log().line("Zorv self-cleanup: shortened grace of " +
                         std::to_string(static_cast<long long>(timing_.graceSeconds)) +
                         " s, checked every " + std::to_string(timing_.checkInterval.count()) +
                         " s");
  timerExists_ = true;
  firingsPerCheck_ = 1;
  firingsSinceCheck_ = 0;
  // The callback holds a bare this, so the watch must outlive the timer.
  if (startTimer) startTimer(timing_.checkInterval, [this] { onTimer(); });
}

void SelfCleanupWatch::onTimer() {
  // Nothing here stops the timer itself, so firings after a successful removal end at this test.
  if (!timerExists_) return;
  if (++firingsSinceCheck_ < firingsPerCheck_) return;
  firingsSinceCheck_ = 0;
  tick();
}

// The timer keeps its rate and only the count of firings per check changes. With a 1 s interval, a
// 60 s period gives 60: onTimer() skips 59 firings and checks on the 60th.
void SelfCleanupWatch::reschedule(std::chrono::seconds period) {
  // Called from within a check, so the next due check is one whole period away.
  firingsPerCheck_ = static_cast<int>(period / timing_.checkInterval);
  firingsSinceCheck_ = 0;
}

SelfCleanupWatch::Presence SelfCleanupWatch::presence(const std::string& installationPath) const {
  struct stat info {};
  // lstat does not follow a link, so a dangling one at the path counts as present. Only ENOENT
  // means missing; errors such as EACCES prove nothing.
  if (::lstat(enforcer_.path(installationPath).c_str(), &info) == 0) return Presence::present;
  return errno == ENOENT ? Presence::missing : Presence::cannotTell;
}

void SelfCleanupWatch::cannotTell(const std::string& reason) {
  if (!loggedCannotTell_) {
    enforcer_.log().line("Zorv self-cleanup: " + reason +
                         "; treating as can't-tell, not deleted (grace cleared)");
    loggedCannotTell_ = true;
  }
  firstMissingAt_.reset();
  consecutiveFailures_ = 0;
  if (isBackedOff_) {
    reschedule(timing_.checkInterval);
    isBackedOff_ = false;
  }
}

void SelfCleanupWatch::resetBackoffIfNeeded() {
  consecutiveFailures_ = 0;
  if (isBackedOff_) {
    reschedule(timing_.checkInterval);
    isBackedOff_ = false;
  }
}

void SelfCleanupWatch::tick() {
  ZORV_ASSERT_ON_QUEUE(enforcer_.environment().queue);
  if (!timerExists_) return;
  const std::string& bundle = appBundlePath_;
  const std::string parent = parentOf(bundle);
  // The parent goes first because an unmounted volume also gives ENOENT for the bundle, which
  // would look like a deletion.
  const Presence parentPresence = presence(parent);
  // Saved at once, before later calls can overwrite errno.
  const int parentError = errno;
  switch (parentPresence) {
    case Presence::missing:
      return cannotTell("parent directory of " + bundle + " is missing (unmounted volume?)");
    case Presence::cannotTell:
      return cannotTell("couldn't stat the parent directory of " + bundle + " (errno " +
                        std::to_string(parentError) + ")");
    case Presence::present:
      break;
  }
  const Presence bundlePresence = presence(bundle);
  const int bundleError = errno;
  if (bundlePresence == Presence::cannotTell)
    return cannotTell("couldn't stat " + bundle + " (errno " + std::to_string(bundleError) +
                      ") \u2014 permissions, or a failing/stale volume");

  const double now = enforcer_.nowContinuous();
  // No usable reading, no measure of the grace: like any check that cannot decide.
  if (!std::isfinite(now)) return cannotTell("the continuous clock gave no usable reading");
  // Both lookups and the clock worked, so the next undecidable spell is logged again, once.
  loggedCannotTell_ = false;

  const auto blocked = uninstaller_.lockdownBlocksRemoval();
  const bool missing = bundlePresence == Presence::missing;
  if (blocked && missing)
    enforcer_.log().line("Zorv self-cleanup: bundle missing but removal blocked: " + *blocked);

  switch (SelfCleanupDecision::decide(!missing, blocked.has_value(), firstMissingAt_, now,
                                      timing_.graceSeconds)) {
    case SelfCleanupDecision::cancel:
      firstMissingAt_.reset();
      resetBackoffIfNeeded();
      return;
    case SelfCleanupDecision::startGrace:
      firstMissingAt_ = now;
      resetBackoffIfNeeded();
      enforcer_.log().line("Zorv self-cleanup: bundle missing at " + bundle + "; grace started");
      return;
    case SelfCleanupDecision::waiting:
      return;
    case SelfCleanupDecision::uninstall:
      break;
  }

  // performRemoval() checks the lockdown again and may still refuse. After a failure
  // firstMissingAt_ stays set, so the time already missing still counts at the next check.
  const auto outcome = uninstaller_.performRemoval(Uninstaller::UserFiles::all);
  if (!outcome.message) {
    timerExists_ = false;
    uninstaller_.sweepOrphanedHelpers();
    // Comes last because its hook ends this process.
    uninstaller_.unloadDaemon();
    return;
  }
  enforcer_.log().line("Zorv self-cleanup: removal failed, will retry: " + *outcome.message);
  ++consecutiveFailures_;
  // The isBackedOff_ test keeps further failures from rescheduling again; cancel, startGrace or
  // cannotTell() brings back the normal interval.
  if (consecutiveFailures_ >= failuresBeforeBackoff && !isBackedOff_) {
    reschedule(backedOffInterval);
    isBackedOff_ = true;
  }
}

}  // namespace zorv
