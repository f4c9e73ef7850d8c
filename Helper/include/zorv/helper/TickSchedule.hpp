#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zorv/platform/FolderWatch.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {

// Whether the daemon's tick may stop looking every second and wait for a change to what it
// reads instead: only when the last tick left nothing to act on and nothing that settles by
// itself with time. What it is judged from, as the tick left it.
struct TickRest {
  // An uninstall is under way, which the tick stands still for.
  bool removalStarted = false;
  // What the record store would answer again without opening a file, while its files stay
  // as they are; absent while it would have to open them (a change not yet settled).
  std::optional<RecoverableSessionRecord::Read::Kind> record;
  // Blocking left over with no session behind it, still to be removed.
  bool cleanupPending = false;
  // Whether the blocking is known to be up; absent when unknown.
  std::optional<bool> blocking;
  // The policy on disk is the one published for no session, and its file has settled.
  bool policySettled = false;

  static bool mayWait(const TickRest& rest);
};

// When the daemon's tick runs. While there is anything to do or to watch over (a session,
// blocking in force, a grace or a settling under way), every `interval`, at a fixed rate.
// Once the tick may rest, only on a change in the folders it reads (coalesced: a burst
// costs one tick at once, and then the 1-second tick until a whole interval passes without
// news), on anything that makes the watch stale, and on a slow `safetyInterval` for what a
// watch cannot see. A watch that cannot be set up keeps the 1-second tick, tried again once
// a safety interval.
//
// Runs on the state queue: every call is made there, and the tick with it.
class TickSchedule {
 public:
  struct Timing {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
    // Once a minute: the tick's sweep of stale temporaries is due that often anyway, and
    // the corruption grace is a minute too, so a change that no event reports (a mount
    // placed over a folder, a link farther up re-pointed, a file system that reports no
    // changes) is noticed as late as those, and never later.
    std::chrono::steady_clock::duration safetyInterval = std::chrono::seconds(60);
  };

  TickSchedule(platform::SerialQueue& queue, std::unique_ptr<platform::FolderWatch> watch,
               std::function<void()> tick, std::function<bool()> mayRest, platform::Log* log,
               Timing timing);
  TickSchedule(const TickSchedule&) = delete;
  TickSchedule& operator=(const TickSchedule&) = delete;
  ~TickSchedule();

  // The first tick one interval from now.
  void start();
  // Back to the 1-second tick, next within an interval: something of ours just changed
  // what the tick watches over (a session started).
  void wake();

  bool resting() const { return resting_; }
  bool watching() const { return watch_->armed(); }

 private:
  void runTick(platform::FolderWatch::News news);
  void tryArm();
  void rest();
  void leaveRest();
  void nextTick();
  void armTimer(std::chrono::steady_clock::time_point at);

  platform::SerialQueue& queue_;
  std::unique_ptr<platform::FolderWatch> watch_;
  std::function<void()> tick_;
  std::function<bool()> mayRest_;
  platform::Log* log_;
  Timing timing_;
  asio::steady_timer timer_;
  // Counts the timer's armings, so that a firing already queued when it was armed again
  // (or cancelled) is dropped.
  std::uint64_t arming_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::chrono::steady_clock::time_point deadline_;
  bool resting_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastArmAttempt_;
  bool fallbackLogged_ = false;
};

}  // namespace zorv
