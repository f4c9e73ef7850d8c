#pragma once

// What the blocker controller asks of the sync poll: it starts the poll, tells it the
// status it last applied, and asks for a sync at once when a local change must go out.
// The poll never calls back into the controller.

#include <optional>

#include "zorv/sync/MacSyncPlan.hpp"

namespace zorv {

class SyncPollControl {
 public:
  virtual ~SyncPollControl() = default;
  // Starts the 1-second decision timer. On the main queue.
  virtual void start() = 0;
  [[nodiscard]] virtual std::optional<MacSyncPlan::LocalStatus> lastKnownStatus() const = 0;
  virtual void setLastKnownStatus(MacSyncPlan::LocalStatus status) = 0;
  // Starts one sync unless one runs or there is nothing to sync; returns at once.
  virtual void syncTick() = 0;
};

}  // namespace zorv
