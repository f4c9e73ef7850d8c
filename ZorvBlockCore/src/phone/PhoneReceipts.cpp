/*
 * Judges three things from stored or received data: whether a saved record belongs to the break
 * now running, what the reply to a push registration means, and whether the server's session
 * covers the local one. Schedule records are written by fields and read back by matches, tied to a
 * session identity and a deadline. The push and sync results lead to the sentences shown to the
 * user. Missing or mistyped values are treated as no confirmation.
 */
#include "zorv/phone/PhoneReceipts.hpp"

#include <cmath>
#include <set>

#include "zorv/phone/PhoneClock.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/text/DecimalFormat.hpp"

namespace zorv {

// ---------------------------------------------------------------------------------------
// PhoneScheduleReceipt

std::string PhoneScheduleReceipt::identity(const LockdownState& state) {
  // The anchor's start is part of the identity, so records made under an earlier anchor stop
  // matching even when the session id is the same. Without an anchor, -1 takes its place.
  return state.sessionId.value_or("legacy") + ":" +
         formatShortestDecimal(state.anchor ? state.anchor->continuousStart : -1.0);
}

PropertyList::Dictionary PhoneScheduleReceipt::fields(const std::string& identity,
                                                      double deadline) {
  return {{"identity", identity}, {"deadline", deadline}};
}

bool PhoneScheduleReceipt::matches(const PropertyList::Dictionary& record,
                                   std::string_view identity, double deadline) {
  const auto storedIdentity = record.find("identity");
  const auto storedDeadline = record.find("deadline");
  if (storedIdentity == record.end() || storedDeadline == record.end()) return false;
  const std::string* text = storedIdentity->second.string();
  const std::optional<double> number = storedDeadline->second.number();
  // The deadline is recomputed from floating-point readings on each check, so exact equality would
  // reject good records. A NaN on either side fails the comparison.
  return text && *text == identity && number && std::fabs(*number - deadline) <= deadlineTolerance;
}

bool PhoneScheduleReceipt::canResume(const LockdownState& state,
                                     const PropertyList::Dictionary& records, Date now,
                                     double continuous) {
  // A plain timer has no breaks, so there is no record to ask for.
  if (!state.pomodoroCycles) return true;
  const std::int64_t cycles = *state.pomodoroCycles;
  const double elapsed = PhoneClock::elapsed(state, now, continuous);
  // During focus even a matching record is not enough; only a running break can resume.
  if (PomodoroPlan::phase(cycles, elapsed, state.timing()).kind != PomodoroPlan::Phase::Kind::rest)
    return false;
  // This sum stays put while the break runs: a reading of 1000 with 200 left and one of 1100 with
  // 100 left both give 1200. That is why a record written earlier in the break still matches.
  const double deadline =
      continuous + PomodoroPlan::remainingInPhase(cycles, elapsed, state.timing());
  const std::string expected = identity(state);
  // Either record will do. One that is absent, not a dictionary or out of date just passes the
  // question to the other.
  for (const std::string_view name : {phaseRecordName, resumeRecordName}) {
    const auto found = records.find(name);
    if (found == records.end()) continue;
    const PropertyList::Dictionary* record = found->second.dictionary();
    if (record && matches(*record, expected, deadline)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// PhonePushReadiness

PhonePushReadiness PhonePushReadiness::classify(std::optional<std::int64_t> status,
                                                const std::optional<nlohmann::json>& json) {
  // No status means no HTTP answer to judge, so it counts as temporary.
  if (!status) return retry;
  if (*status == 401 || *status == 403) return accountRequired;
  if (*status == 200) {
    // A 200 alone proves nothing: the body must be an object whose ok is the boolean true,
    // otherwise the registration is tried again.
    if (!json || !json->is_object()) return retry;
    const auto ok = json->find("ok");
    if (ok == json->end() || !ok->is_boolean() || !ok->get<bool>()) return retry;
    const auto delivery = json->find("deliveryAvailable");
    // An absent or mistyped flag means delivery is unknown, which is kept apart from an explicit
    // false.
    if (delivery == json->end() || !delivery->is_boolean()) return registeredUnverified;
    return delivery->get<bool>() ? ready : serverUnavailable;
  }
  // Too many requests and server errors may pass with time. What remains is final, including
  // success codes other than 200, such as 204.
  if (*status == 429 || *status >= 500) return retry;
  return rejected;
}

std::optional<PhonePushReadiness> PhonePushReadiness::fromRawValue(std::string_view text) {
  const auto value = zorv::fromRawValue<Case>(text);
  if (!value) return std::nullopt;
  return PhonePushReadiness(*value);
}

std::string_view PhonePushReadiness::rawValue() const { return zorv::rawValue(value_); }

std::optional<std::string_view> PhonePushReadiness::notice() const {
  switch (value_) {
    case ready:
      return std::nullopt;
    case registeredUnverified:
      return "This iPhone is registered. The server hasn't confirmed background delivery; open "
             "zorv to catch up with your Mac.";
    case serverUnavailable:
      return "Background sync isn't enabled on the zorv server. Opening zorv still syncs "
             "website lockdowns.";
    case retry:
      return "Background sync couldn't connect. zorv will retry automatically when online.";
    case accountRequired:
      return accountRequiredNotice;
    case rejected:
      return "The server couldn't register this iPhone for background sync. Reconnect it and "
             "try again.";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// PhoneSyncStatus

namespace {

bool sameSchedule(const LockdownState& local, const std::optional<SyncSchedule>& schedule) {
  // A plain timer matches only a server session that has no schedule either.
  if (!local.pomodoroCycles) return !schedule;
  const PomodoroTiming timing = local.timing();
  // Another schedule version never matches, even with equal numbers, since its fields might mean
  // something else.
  return schedule && schedule->version == 1 && schedule->cycles == *local.pomodoroCycles &&
         schedule->focusMinutes == timing.focusMinutes() &&
         schedule->breakMinutes == timing.breakMinutes();
}

}  // namespace

// Coverage runs one way: the server may block more sites or end later than the phone, but not
// fewer or earlier. The session id and schedule must agree exactly.
bool PhoneSyncStatus::covers(const LockdownState& local, const std::optional<SyncSession>& server) {
  if (!server || !local.sessionId || *local.sessionId != server->sessionId()) return false;
  // Allows a millisecond for rounding: a server end 0.0005 seconds short passes, one 0.1 short
  // doesn't. Written with a negation so that NaN counts as not covered.
  if (!(local.endsAt - server->endsAt() <= 0.001)) return false;
  if (!sameSchedule(local, server->schedule())) return false;
  const std::set<std::string> serverDomains(server->domains().begin(), server->domains().end());
  for (const std::string& domain : local.domains)
    if (!serverDomains.contains(domain)) return false;
  return true;
}

std::string PhoneSyncStatus::message(const std::optional<LockdownState>& local,
                                     const std::optional<SyncSession>& server) {
  if (!local) return "Start a Timer or Pomodoro to share website blocks with your connected Mac.";
  // covers compares only with the server's copy, so this text can't claim that the Mac is
  // blocking.
  if (covers(*local, server))
    return "This website lockdown reached zorv's server. Check your Mac to confirm it's blocking.";
  return "This iPhone is blocking locally. This website lockdown hasn't been confirmed by zorv's "
         "server yet.";
}

}  // namespace zorv
