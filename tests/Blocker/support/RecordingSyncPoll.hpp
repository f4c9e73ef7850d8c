/*
 * Counts the starts and ticks a controller asks for and keeps the statuses it sets, in order, so a
 * test can check them afterwards.
 */
#pragma once

#include <optional>
#include <vector>

#include "zorv/blocker/SyncPollControl.hpp"

namespace zorv::testing {

// What the controller told the sync poll.
class RecordingSyncPoll final : public SyncPollControl {
 public:
  int starts = 0;
  int ticks = 0;
  std::vector<MacSyncPlan::LocalStatus> statuses;

  void start() override { ++starts; }
  std::optional<MacSyncPlan::LocalStatus> lastKnownStatus() const override {
    // Until one is set, no status is known.
    if (statuses.empty()) return std::nullopt;
    return statuses.back();
  }
  void setLastKnownStatus(MacSyncPlan::LocalStatus status) override {
    statuses.push_back(std::move(status));
  }
  void syncTick() override { ++ticks; }
};

}  // namespace zorv::testing
