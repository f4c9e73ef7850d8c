#pragma once

#include <optional>

#include "zorv/record/Date.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/sync/MacSyncPlan.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {

// Whether a session received from the server becomes the local session.
struct SyncAdoption {
  static constexpr double maxPenaltySeconds = 3600;
  static constexpr double maxAheadSeconds =
      static_cast<double>(Duration::maxSeconds + Duration::adoptionGraceSeconds);

  // The acceptance checks every adopter shares: a readable local record, an effective
  // end after now, a schedule that is valid and fits, a penalty of at most an hour, and
  // an end at most a day and five minutes ahead.
  static bool isAcceptable(const SyncSession& session, bool localRecordIsUnreadable, Date nowWall);

  static std::optional<LockdownState> adopting(const std::optional<SyncSession>& session,
                                               bool localRecordIsUnreadable, Date nowWall,
                                               double nowContinuous);
};

// Whether the live local session must be sent to the server.
struct SyncAnnouncement {
  static std::optional<LockdownState> announcing(const std::optional<LockdownState>& local,
                                                 const std::optional<SyncSession>& server,
                                                 Date nowWall, double nowContinuous);
};

// Whether a status change warrants a sync now rather than at the next poll.
struct ImmediateAnnounce {
  static constexpr double endToleranceSeconds = 1.0;

  static bool isWarranted(const std::optional<MacSyncPlan::LocalStatus>& previous,
                          const MacSyncPlan::LocalStatus& current);
};

// How often an application in the foreground polls the server.
struct ForegroundSyncPolicy {
  static constexpr double awaitingIntervalSeconds = 3.0;
  static constexpr double settledIntervalSeconds = 15.0;

  static double interval(bool hasLocalSession);
  static bool isDue(std::optional<Date> lastAttemptAt, Date now, bool hasLocalSession);
};

}  // namespace zorv
