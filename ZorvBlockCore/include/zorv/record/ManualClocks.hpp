#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "zorv/record/Clocks.hpp"

namespace zorv {

// Clocks that move only when told to: for tests of anything that reads the time.
// Safe to read from several threads while a test moves it.
class ManualClocks final : public Clocks {
 public:
  ManualClocks(Date wall, double continuous, std::optional<std::string> bootId)
      : wall_(wall), continuous_(continuous), uptime_(continuous), bootId_(std::move(bootId)) {}

  Date wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  double continuous() const override {
    std::lock_guard lock(mutex_);
    return continuous_;
  }
  double uptime() const override {
    std::lock_guard lock(mutex_);
    return uptime_;
  }
  std::optional<std::string> bootId() const override {
    std::lock_guard lock(mutex_);
    return bootId_;
  }

  // Time passes with the machine awake: every clock moves.
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ + seconds;
    continuous_ += seconds;
    uptime_ += seconds;
  }
  // The machine sleeps: the wall and continuous clocks move, uptime does not.
  void sleep(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ + seconds;
    continuous_ += seconds;
  }
  // The user sets the wall clock; nothing else moves.
  void setWall(Date wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  // A restart that took `downtime` seconds: the continuous clock and uptime start again
  // at `continuousAfter`, and the boot identifier changes.
  void reboot(double downtime, double continuousAfter, std::optional<std::string> newBootId) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ + downtime;
    continuous_ = continuousAfter;
    uptime_ = continuousAfter;
    bootId_ = std::move(newBootId);
  }

 private:
  mutable std::mutex mutex_;
  Date wall_;
  double continuous_;
  double uptime_;
  std::optional<std::string> bootId_;
};

}  // namespace zorv
