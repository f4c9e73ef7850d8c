#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {

// This machine's side of session sync as one decision: what to start locally to follow
// the server's session, what penalty to add, and what to announce.
struct MacSyncPlan {
  // The local session as sync sees it.
  struct LocalStatus {
    bool active = false;
    double endsAtEpoch = 0;
    double startedAtEpoch = 0;  // 0 when the daemon reports no start
    std::vector<std::string> domains;
    bool syncEligible = false;  // false: the plan does nothing

    friend bool operator==(const LocalStatus&, const LocalStatus&) = default;
  };

  struct ProjectedEnd {
    double epochSeconds = 0;
    friend bool operator==(const ProjectedEnd&, const ProjectedEnd&) = default;
  };

  // Something to start or widen locally, for whole seconds from now.
  struct Action {
    std::vector<std::string> domains;
    std::int64_t durationSeconds = 0;
    friend bool operator==(const Action&, const Action&) = default;
  };

  struct TickPlan {
    std::optional<Action> applyAction;
    std::optional<Action> penaltyAction;
    std::optional<SyncSession> outgoing;
    friend bool operator==(const TickPlan&, const TickPlan&) = default;
  };

  // "mac-" and the start in whole milliseconds since 1970; absent for a start at or
  // before 1970, a NaN, or one too far out to count in 64 bits.
  [[nodiscard]] static std::optional<std::string> sessionId(double startedAtEpoch);

  static std::optional<std::string> adoptableServerSessionId(
      const std::optional<SyncSession>& session, Date now);

  static std::optional<SyncSession> outgoing(const LocalStatus& status, const std::string& origin,
                                             const std::optional<std::string>& serverSessionId);

  static std::optional<Action> applying(const LockdownState& state, const LocalStatus& status,
                                        Date now);

  static std::optional<Action> penalty(bool active, bool sessionAccepted,
                                       std::optional<Date> penaltyUntil, Date currentEnd,
                                       const std::vector<std::string>& domains, Date now);

  static TickPlan tick(const std::optional<SyncSession>& incoming, const LocalStatus& status,
                       const std::optional<std::string>& origin, Date now, double nowContinuous);
};

}  // namespace zorv
