#include "zorv/helper/TickSchedule.hpp"

namespace zorv {

bool TickRest::mayWait(const TickRest& rest) {
  return !rest.removalStarted && rest.record == RecoverableSessionRecord::Read::Kind::missing &&
         !rest.cleanupPending && rest.blocking != true && rest.policySettled;
}

TickSchedule::TickSchedule(platform::SerialQueue& queue,
                           std::unique_ptr<platform::FolderWatch> watch, std::function<void()> tick,
                           std::function<bool()> mayRest, platform::Log* log, Timing timing)
    : queue_(queue),
      watch_(std::move(watch)),
      tick_(std::move(tick)),
      mayRest_(std::move(mayRest)),
      log_(log),
      timing_(timing),
      timer_(queue.context()) {}

TickSchedule::~TickSchedule() {
  ++arming_;
  timer_.cancel();
  watch_->disarm();
}

void TickSchedule::start() {
  ZORV_ASSERT_ON_QUEUE(&queue_);
  // Armed from the first, so that the tick that first may rest was already watched over.
  tryArm();
  deadline_ = std::chrono::steady_clock::now() + timing_.interval;
  armTimer(deadline_);
}

void TickSchedule::wake() {
  ZORV_ASSERT_ON_QUEUE(&queue_);
  if (!resting_) return;
  leaveRest();
  deadline_ = std::chrono::steady_clock::now();
  nextTick();
}

void TickSchedule::tryArm() {
  lastArmAttempt_ = std::chrono::steady_clock::now();
  if (watch_->arm()) {
    if (fallbackLogged_ && log_) log_->line("Zorv helper: watching its folders for changes again");
    fallbackLogged_ = false;
    return;
  }
  if (!fallbackLogged_ && log_)
    log_->line("Zorv helper: cannot watch its folders for changes (" + watch_->errorText() +
               "); looking every second instead");
  fallbackLogged_ = true;
}

void TickSchedule::runTick(platform::FolderWatch::News news) {
  leaveRest();
  if (watch_->armed()) {
    const auto taken = watch_->take();
    news.changed = news.changed || taken.changed;
    news.rearm = news.rearm || taken.rearm;
    // Set up again before the tick reads, so that nothing after its reads goes unseen.
    if (news.rearm) tryArm();
  }
  const bool watchedThrough = watch_->armed();
  tick_();
  if (mayRest_()) {
    // Only after a tick that was watched over from before its reads, and that a whole
    // interval without news preceded: a flood keeps the 1-second tick, no faster.
    if (watchedThrough && !news.changed) return rest();
    if (!watch_->armed() &&
        std::chrono::steady_clock::now() - *lastArmAttempt_ >= timing_.safetyInterval)
      tryArm();
  }
  nextTick();
}

void TickSchedule::rest() {
  resting_ = true;
  armTimer(std::chrono::steady_clock::now() + timing_.safetyInterval);
  watch_->await([this](platform::FolderWatch::News news) { runTick(news); });
}

void TickSchedule::leaveRest() {
  if (!resting_) return;
  resting_ = false;
  watch_->cancelWait();
}

void TickSchedule::nextTick() {
  // Fixed rate while the tick keeps up; after an overrun (or a rest) a whole interval from
  // now instead of a burst to catch up.
  deadline_ += timing_.interval;
  const auto now = std::chrono::steady_clock::now();
  if (deadline_ <= now) deadline_ = now + timing_.interval;
  armTimer(deadline_);
}

void TickSchedule::armTimer(std::chrono::steady_clock::time_point at) {
  timer_.expires_at(at);
  const std::uint64_t arming = ++arming_;
  const std::weak_ptr<int> alive = alive_;
  timer_.async_wait([this, alive, arming](const std::error_code& error) {
    if (error || !alive.lock() || arming != arming_) return;
    runTick({});
  });
}

}  // namespace zorv
