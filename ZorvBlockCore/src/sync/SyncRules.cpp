#include "zorv/sync/SyncRules.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace zorv {
namespace {

// The same set of names, whatever their order and repeats. The agent asks this of every
// status, whose list is nearly always the previous one in the same order: that case is
// answered without building anything.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a == b) return true;
  std::vector<std::string_view> x(a.begin(), a.end());
  std::vector<std::string_view> y(b.begin(), b.end());
  for (auto* names : {&x, &y}) {
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  return x == y;
}

}  // namespace

// ---- SyncAdoption

bool SyncAdoption::isAcceptable(const SyncSession& session, bool localRecordIsUnreadable,
                                Date nowWall) {
  // A device that cannot read its own record adopts nothing: what it holds may be more.
  if (localRecordIsUnreadable) return false;
  if (!(session.effectiveEnd() > nowWall)) return false;
  if (const auto& schedule = session.schedule()) {
    if (!schedule->isValid()) return false;
    if (!(schedule->totalSeconds() <= session.endsAt() - session.startedAt())) return false;
  }
  if (const auto& penaltyUntil = session.penaltyUntil()) {
    if (!(*penaltyUntil - session.endsAt() <= maxPenaltySeconds)) return false;
  }
  return session.endsAt() <= nowWall + maxAheadSeconds;
}

std::optional<LockdownState> SyncAdoption::adopting(const std::optional<SyncSession>& session,
                                                    bool localRecordIsUnreadable, Date nowWall,
                                                    double nowContinuous) {
  if (!session || !isAcceptable(*session, localRecordIsUnreadable, nowWall)) return std::nullopt;
  return session->asLockdownState(nowWall, nowContinuous);
}

// ---- SyncAnnouncement

std::optional<LockdownState> SyncAnnouncement::announcing(const std::optional<LockdownState>& local,
                                                          const std::optional<SyncSession>& server,
                                                          Date nowWall, double nowContinuous) {
  if (!local || !local->sessionId || local->sessionId->empty()) return std::nullopt;
  // Without a boot identifier the guard counts a continuous clock below the checkpoint
  // as a restart and keeps the elapsed time frozen.
  if (Duration::isExpiredGuarded(*local, local->anchor, nowWall, nowContinuous, std::nullopt))
    return std::nullopt;
  if (!server || server->sessionId() != *local->sessionId) return local;
  const std::set<std::string> serverDomains(server->domains().begin(), server->domains().end());
  const bool missingDomain =
      std::any_of(local->domains.begin(), local->domains.end(),
                  [&](const std::string& name) { return !serverDomains.contains(name); });
  if (missingDomain || local->endsAt - server->endsAt() > 1.0) return local;
  return std::nullopt;
}

// ---- ImmediateAnnounce

bool ImmediateAnnounce::isWarranted(const std::optional<MacSyncPlan::LocalStatus>& previous,
                                    const MacSyncPlan::LocalStatus& current) {
  if (!current.active) return false;
  if (!previous || !previous->active) return true;
  if (previous->startedAtEpoch != current.startedAtEpoch) return true;
  if (!sameNames(previous->domains, current.domains)) return true;
  return current.endsAtEpoch - previous->endsAtEpoch > endToleranceSeconds;
}

// ---- ForegroundSyncPolicy

double ForegroundSyncPolicy::interval(bool hasLocalSession) {
  return hasLocalSession ? settledIntervalSeconds : awaitingIntervalSeconds;
}

bool ForegroundSyncPolicy::isDue(std::optional<Date> lastAttemptAt, Date now,
                                 bool hasLocalSession) {
  if (!lastAttemptAt) return true;
  const double elapsed = now - *lastAttemptAt;
  // A last attempt in the future means the wall clock went back: poll at once.
  return elapsed >= interval(hasLocalSession) || elapsed < 0;
}

}  // namespace zorv
