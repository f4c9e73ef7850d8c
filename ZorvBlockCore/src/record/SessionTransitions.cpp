/*
 * Computes the next lockdown record from the current one and a request; clock readings and boot id
 * come in as arguments, and the result is returned, not stored. SessionRatchet builds a fresh
 * record and merges it into the live one, joining the names, extending the end and refusing when
 * both carry different session ids. DaemonSession widens an existing record directly, but sends an
 * adopted sync session through that same merge. AddSiteWhileLocked only prepares a small record
 * for such a merge.
 */
#include "zorv/record/SessionTransitions.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "zorv/record/Expiry.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/sync/SyncRules.hpp"
#include "zorv/text/Domain.hpp"
#include "zorv/text/NameSet.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// NaN also becomes 0, because it fails the comparison.
double nonNegative(double x) { return x > 0 ? x : 0; }

// The result is sorted and free of duplicates, whatever the order of the inputs.
std::vector<std::string> sortedUnion(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::set<std::string> names(a.begin(), a.end());
  names.insert(b.begin(), b.end());
  return {names.begin(), names.end()};
}

std::int64_t clampCycles(std::int64_t cycles) {
  return std::clamp(cycles, PomodoroPlan::minCycles, PomodoroPlan::maxCycles);
}

}  // namespace

// ---- SessionRatchet

const LockdownState& SessionRatchet::Merge::record() const {
  // Both outcomes hold a record: the merged one, or the live one as it stood when the merge was
  // refused.
  if (const auto* merged = std::get_if<Merged>(&value_)) return merged->record;
  return std::get<Refused>(value_).live;
}

SessionRatchet::Merge SessionRatchet::merging(const LockdownState& incoming,
                                              const std::optional<LockdownState>& live) {
  // With nothing live the incoming record is taken whole, its Pomodoro plan and checkpoint
  // included.
  if (!live) return Merge::merged(incoming);
  // Only two present and different ids refuse. If either side has no id the merge goes on, and the
  // result takes whichever id exists.
  if (live->sessionId && incoming.sessionId && *live->sessionId != *incoming.sessionId)
    return Merge::refused(*live, *incoming.sessionId);

  // Start, anchor and id come from the live record first, so a merge cannot restart a running
  // session; the incoming record only fills gaps. The checkpoint stays empty here because its
  // extension depends on the merged end.
  LockdownState m{
      .endsAt = Duration::extendedEnd(live->endsAt, incoming.endsAt),
      .domains = sortedUnion(live->domains, incoming.domains),
      .startedAt = live->startedAt ? live->startedAt : incoming.startedAt,
      .anchor = live->anchor ? live->anchor : incoming.anchor,
      .sessionId = live->sessionId ? live->sessionId : incoming.sessionId,
      .checkpoint = std::nullopt,
      // A merge never turns a plain session into a Pomodoro one or changes its plan.
      .pomodoroCycles = live->pomodoroCycles,
      .pomodoroTiming = live->pomodoroTiming,
  };
  if (live->checkpoint) {
    // The checkpoint grows by as much as the end moved: a live end of 1000 merged to 1600 extends
    // it by 600.
    m.checkpoint = live->checkpoint->extended(nonNegative(m.endsAt - live->endsAt));
  } else if (!live->anchor && incoming.checkpoint) {
    // The incoming checkpoint belongs to the incoming anchor, which m took above.
    m.checkpoint = incoming.checkpoint->extended(nonNegative(m.endsAt - incoming.endsAt));
  }
  // A live anchor without a checkpoint: the guard builds one from that anchor and the
  // new end, which carries the extension by itself.
  return Merge::merged(std::move(m));
}

// Builds a record as if nothing were live. One length feeds both the end and the checkpoint, and
// one pair of clock readings feeds the anchor, so they describe the same session.
LockdownState SessionRatchet::started(const std::vector<std::string>& domains,
                                      std::int64_t durationSeconds,
                                      std::optional<std::int64_t> pomodoroCycles,
                                      const PomodoroTiming& pomodoroTiming, Date nowWall,
                                      double nowContinuous, const std::string& sessionId) {
  // A Pomodoro session ignores durationSeconds. Four cycles of 1500 s focus and 300 s rest last 4
  // * 1500 + 3 * 300 = 6900 s, if the count is within its bounds.
  const double length = pomodoroCycles ? PomodoroPlan::totalSeconds(*pomodoroCycles, pomodoroTiming)
                                       : static_cast<double>(Duration::clamp(durationSeconds));
  return LockdownState{
      .endsAt = nowWall + length,
      .domains = Domain::normalizeAll(domains),
      .startedAt = nowWall,
      .anchor = ExpiryAnchor{nowWall, nowContinuous},
      .sessionId = sessionId,
      .checkpoint = ExpiryCheckpoint(0, nowContinuous, length, 0, 0, std::nullopt),
      .pomodoroCycles = pomodoroCycles ? std::optional(clampCycles(*pomodoroCycles)) : std::nullopt,
      .pomodoroTiming = pomodoroCycles ? std::optional(pomodoroTiming) : std::nullopt,
  };
}

SessionRatchet::Start SessionRatchet::starting(const std::vector<std::string>& domains,
                                               std::int64_t durationSeconds,
                                               std::optional<std::int64_t> pomodoroCycles,
                                               const PomodoroTiming& pomodoroTiming, Date nowWall,
                                               double nowContinuous,
                                               const std::optional<LockdownState>& against,
                                               const std::string& sessionId) {
  const LockdownState fresh = started(domains, durationSeconds, pomodoroCycles, pomodoroTiming,
                                      nowWall, nowContinuous, sessionId);
  // The fresh record is the incoming side, so a live session with another id wins and comes back
  // unchanged as the refusal.
  Merge merge = merging(fresh, against);
  if (merge.wasRefused()) return Start::refused(merge.record());
  return Start::started(merge.record());
}

LockdownState SessionRatchet::applying(const LockdownState& incoming,
                                       const std::optional<LockdownState>& live) {
  // A refusal is not reported: the caller simply gets the live record back.
  return merging(incoming, live).record();
}

// ---- SessionBound

std::size_t SessionBound::siteCount(const std::vector<std::string>& names) {
  const auto site = [&](std::size_t at) {
    std::string_view name = names[at];
    if (name.starts_with("www.")) name.remove_prefix(4);
    return name;
  };
  NameSet sites(names.size(), site);
  for (std::size_t at = 0; at < names.size(); ++at) sites.insert(site(at), at);
  return sites.size();
}

// A list no longer than the live one passes without further checks, even if the live one is
// already over a limit. Otherwise lengths are checked before the number of sites, so an overlong
// name is reported first.
SessionBound::Excess SessionBound::excess(const LockdownState& next,
                                          const std::optional<LockdownState>& live) {
  // Every change of a live session joins its names with the new ones: no more names than
  // before means no name was added.
  if (live && next.domains.size() <= live->domains.size()) return Excess::none;
  for (const std::string& name : next.domains) {
    const std::size_t limit = maxNameLength + (name.starts_with("www.") ? 4 : 0);
    if (name.size() > limit) return Excess::nameTooLong;
  }
  // No more sites than names: a short list needs no counting.
  if (next.domains.size() > maxSites && siteCount(next.domains) > maxSites)
    return Excess::tooManySites;
  return Excess::none;
}

// ---- DaemonSession

std::optional<LockdownState> DaemonSession::started(const std::vector<std::string>& domains,
                                                    std::int64_t durationSeconds,
                                                    const std::optional<LockdownState>& existing,
                                                    Date nowWall, double nowContinuous,
                                                    const std::optional<std::string>& bootId) {
  auto names = Domain::normalizeAll(domains);
  // When no name survives normalizing there is nothing to block, and an existing session is left
  // as it is.
  if (names.empty()) return std::nullopt;
  const auto length = static_cast<double>(Duration::clamp(durationSeconds));
  const Date end = Duration::extendedEnd(existing ? std::optional(existing->endsAt) : std::nullopt,
                                         nowWall + length);

  if (!existing) {
    return LockdownState{
        .endsAt = end,
        .domains = std::move(names),
        .startedAt = nowWall,
        .anchor = ExpiryAnchor{nowWall, nowContinuous},
        .sessionId = std::nullopt,
        .checkpoint = ExpiryCheckpoint(0, nowContinuous, length, 0, 0, bootId),
    };
  }
  // A shorter request never shortens the end; a longer one extends it and the
  // commitment with it.
  LockdownState widened = *existing;
  // The copy keeps the start, anchor, session id and any Pomodoro plan; only the end, the names
  // and the checkpoint change.
  widened.endsAt = end;
  widened.domains = sortedUnion(existing->domains, names);
  if (existing->checkpoint)
    widened.checkpoint = existing->checkpoint->extended(nonNegative(end - existing->endsAt));
  return widened;
}

std::optional<LockdownState> DaemonSession::startedPomodoro(
    const std::vector<std::string>& domains, std::int64_t cycles, const PomodoroTiming& timing,
    Date nowWall, double nowContinuous, const std::optional<std::string>& bootId) {
  auto names = Domain::normalizeAll(domains);
  if (names.empty()) return std::nullopt;
  // Clamped before use, so the stored count is the one the total was computed from.
  const std::int64_t count = clampCycles(cycles);
  const double total = PomodoroPlan::totalSeconds(count, timing);
  return LockdownState{
      .endsAt = nowWall + total,
      .domains = std::move(names),
      .startedAt = nowWall,
      .anchor = ExpiryAnchor{nowWall, nowContinuous},
      .sessionId = std::nullopt,
      .checkpoint = ExpiryCheckpoint(0, nowContinuous, total, 0, 0, bootId),
      .pomodoroCycles = count,
      .pomodoroTiming = timing,
  };
}

std::optional<LockdownState> DaemonSession::addingDomains(const std::vector<std::string>& domains,
                                                          const LockdownState& record) {
  const auto names = Domain::normalizeAll(domains);
  if (names.empty()) return std::nullopt;
  auto merged = sortedUnion(record.domains, names);
  // Empty means that nothing needs saving, either because no name was valid or because all were
  // present. The comparison is by order too, so an unsorted record counts as changed.
  if (merged == record.domains) return std::nullopt;
  LockdownState widened = record;
  widened.domains = std::move(merged);
  return widened;
}

std::optional<SessionRatchet::Merge> DaemonSession::adoptingSyncSession(
    const SyncSession& session, const std::optional<LockdownState>& existing,
    bool localRecordIsUnreadable, Date nowWall, double nowContinuous,
    const std::optional<std::string>& bootId) {
  // Empty is returned only for a session that is not acceptable; a clash of session ids comes back
  // as a refused merge instead.
  if (!SyncAdoption::isAcceptable(session, localRecordIsUnreadable, nowWall)) return std::nullopt;
  const LockdownState adopted = session.asLockdownState(nowWall, nowContinuous);
  if (!existing && adopted.checkpoint) {
    // Nothing local to merge with: the checkpoint is re-based on this boot.
    const auto& cp = *adopted.checkpoint;
    // Elapsed time and original duration carry over, so 600 s spent of 3600 s stay spent, while
    // the continuous reading and boot id become those of this machine.
    return SessionRatchet::Merge::merged(adopted.withCheckpoint(ExpiryCheckpoint(
        nonNegative(cp.elapsed), nowContinuous, nonNegative(cp.originalDuration), 0, 0, bootId)));
  }
  return SessionRatchet::merging(adopted, existing);
}

// ---- AddSiteWhileLocked

AddSiteWhileLocked::Outcome AddSiteWhileLocked::recordToMerge(std::string_view text,
                                                              const LockdownState& live) {
  const std::string_view trimmed = Unicode::trimmingWhitespaceAndNewlines(text);
  auto names = Domain::normalizeAll({std::string(trimmed)});
  if (!names.empty()) {
    // Repeating the live end and id keeps the merge from being refused for its id. Anchor,
    // checkpoint and Pomodoro plan are left out because the merge takes them from the live record.
    return LockdownState{
        .endsAt = live.endsAt,
        .domains = std::move(names),
        .sessionId = live.sessionId,
    };
  }
  // Blank input has nothing to quote, so the message then begins with "That".
  const std::string subject = trimmed.empty() ? "That" : "\"" + std::string(trimmed) + "\"";
  return RejectionMessage{subject + " doesn't look like a site \u2014 type the full domain, like " +
                          std::string(exampleHost) + "."};
}

}  // namespace zorv
