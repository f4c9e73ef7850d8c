/*
 * Turns observations of a running session into verdicts, and verdicts into a journal of records
 * and into reports. TamperVerdict::classify separates tampering from mere silence, where something
 * could not be read, and journalKind maps both onto record kinds. TamperJournal::recording then
 * widens a matching record or appends one, and returns a new journal for the caller to store.
 * Reports are made from tampering alone, never from silence.
 */
#include "zorv/phone/TamperJournal.hpp"

#include <algorithm>

#include "zorv/record/Iso8601.hpp"

namespace zorv {

using Authorization = TamperObservation::Authorization;

std::optional<bool> ShieldReading::present(std::optional<bool> denyAppRemoval,
                                           std::optional<std::int64_t> shieldedAppCount) {
  // True from the first reading is enough by itself, whatever the count says.
  if (denyAppRemoval == true) return true;
  // Only two missing readings make the answer unknown. If one is there, the other counts as
  // absent: a missing flag with a count of 0 gives false, and with a count of 3 gives true.
  if (!denyAppRemoval && !shieldedAppCount) return std::nullopt;
  return shieldedAppCount.value_or(0) > 0;
}

// ---------------------------------------------------------------------------------------
// TamperRecord

TamperRecord::TamperRecord(Kind kind, std::optional<std::string> sessionId, Date firstObservedAt,
                           Date lastObservedAt)
    : kind(kind),
      sessionId(std::move(sessionId)),
      firstObservedAt(firstObservedAt),
      lastObservedAt(lastObservedAt > firstObservedAt ? lastObservedAt : firstObservedAt) {}

bool TamperRecord::isChargeable(Kind kind) {
  return kind == Kind::authorizationRevoked || kind == Kind::shieldsCleared;
}

// Defined as the negation, so every kind, including one added later, falls in exactly one of the
// two groups.
bool TamperRecord::isSilence(Kind kind) { return !isChargeable(kind); }

TamperRecord TamperRecord::observed(Date at) const {
  // Works on a copy and only moves the end forward; an earlier or equal time changes nothing, and
  // firstObservedAt stays as it was.
  TamperRecord widened = *this;
  if (at > lastObservedAt) widened.lastObservedAt = at;
  return widened;
}

std::string TamperRecord::key() const {
  // A record without a session gets "-" in place of the id, ahead of the bar and the kind's name.
  return sessionId.value_or("-") + "|" + std::string(rawValue(kind));
}

nlohmann::json TamperRecord::toJson() const {
  // The field names and the date setting must stay in step with fromJson, which reads with the
  // same ones.
  JsonObjectWriter out(dates);
  out.set("kind", std::string(rawValue(kind)));
  out.set("sessionId", sessionId);
  out.set("firstObservedAt", firstObservedAt);
  out.set("lastObservedAt", lastObservedAt);
  return std::move(out).json();
}

TamperRecord TamperRecord::fromJson(const nlohmann::json& value, std::string codingPath) {
  const JsonObjectReader object(value, dates, std::move(codingPath));
  const std::string kindName = object.string("kind");
  const auto kind = fromRawValue<Kind>(kindName);
  // An unknown kind name fails the whole decode instead of being mapped to some default, and the
  // error carries the path of the field.
  if (!kind) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, object.codingPath("kind"),
                        "Cannot initialize Kind from invalid String value " + kindName);
  }
  // Going through the constructor restores the order of the dates: a stored last time before the
  // first is raised to the first.
  return TamperRecord(*kind, object.optionalString("sessionId"), object.date("firstObservedAt"),
                      object.date("lastObservedAt"));
}

// ---------------------------------------------------------------------------------------
// TamperVerdict

TamperVerdict TamperVerdict::classify(const TamperObservation& observation) {
  // The order of the tests is the rule. Without an active session nothing counts as tampering; a
  // denied authorization decides before the shields are looked at; and an unknown one is silence
  // even if the shields read as missing.
  if (!observation.sessionActive) return clean();
  switch (observation.authorization) {
    case Authorization::denied:
      return tampered(Kind::authorizationRevoked);
    case Authorization::unknown:
      return unobserved(Silence::authorizationUnknown);
    case Authorization::approved:
      break;
  }
  // A reading that could not be made is kept apart from one that found no shields: the first is
  // silence, the second shieldsCleared.
  if (!observation.shieldsPresent) return unobserved(Silence::shieldsUnreadable);
  return *observation.shieldsPresent ? clean() : tampered(Kind::shieldsCleared);
}

std::optional<TamperVerdict::Silence> TamperVerdict::silence() const {
  // The verdict holds either a Kind, a Silence or neither, so at most one of silence and tamper
  // has a value, and a clean verdict has none.
  if (const Silence* silence = std::get_if<Silence>(&value_)) return *silence;
  return std::nullopt;
}

std::optional<TamperVerdict::Kind> TamperVerdict::tamper() const {
  if (const Kind* kind = std::get_if<Kind>(&value_)) return *kind;
  return std::nullopt;
}

std::optional<TamperRecord::Kind> TamperVerdict::journalKind() const {
  using RecordKind = TamperRecord::Kind;
  if (const auto kind = tamper()) {
    // Whatever is not authorizationRevoked takes the second arm, so a new tamper kind needs its
    // own case here. The same holds for the silences below.
    return *kind == Kind::authorizationRevoked ? RecordKind::authorizationRevoked
                                               : RecordKind::shieldsCleared;
  }
  if (const auto gap = silence()) {
    return *gap == Silence::authorizationUnknown ? RecordKind::authorizationUnknown
                                                 : RecordKind::shieldsUnreadable;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// TamperJournal

namespace {

std::vector<TamperRecord> matching(const std::vector<TamperRecord>& journal,
                                   const std::optional<std::string>& sessionId,
                                   bool (*kindTest)(TamperRecord::Kind)) {
  std::vector<TamperRecord> found;
  for (const TamperRecord& record : journal) {
    // No session id means no filter, so records of all sessions pass. In recording, by contrast, a
    // missing id matches only records that have none.
    if (kindTest(record.kind) && (!sessionId || record.sessionId == sessionId))
      found.push_back(record);
  }
  return found;
}

}  // namespace

std::optional<std::vector<TamperRecord>> TamperJournal::recording(
    const TamperVerdict& verdict, const std::optional<std::string>& sessionId, Date at,
    const std::vector<TamperRecord>& journal, std::int64_t limit) {
  // Silences are journaled too; only a clean verdict has no kind. A nullopt result means there is
  // nothing new to store.
  const auto kind = verdict.journalKind();
  if (!kind) return std::nullopt;
  std::vector<TamperRecord> result = journal;
  // By the fields themselves: a session named "-" is not the same as no session.
  const auto same = std::find_if(result.begin(), result.end(), [&](const TamperRecord& record) {
    return record.kind == *kind && record.sessionId == sessionId;
  });
  if (same != result.end()) {
    // A repeat that is not later than the record adds nothing, so the caller is spared a write.
    if (!(at > same->lastObservedAt)) return std::nullopt;
    *same = same->observed(at);
  } else {
    // New records go to the end, while a widened one keeps its place, so position follows when a
    // kind was first recorded for a session.
    result.emplace_back(*kind, sessionId, at, at);
  }
  // Drops from the front, where the earliest added records sit: with a limit of 3 and 4 records,
  // the first goes. A limit of 0 or less turns trimming off, and testing that first keeps the cast
  // from turning a negative into a huge number.
  if (limit > 0 && result.size() > static_cast<std::uint64_t>(limit))
    result.erase(result.begin(), result.end() - limit);
  return result;
}

std::vector<TamperRecord> TamperJournal::chargeable(const std::vector<TamperRecord>& journal,
                                                    const std::optional<std::string>& sessionId) {
  return matching(journal, sessionId, &TamperRecord::isChargeable);
}

std::vector<TamperRecord> TamperJournal::silences(const std::vector<TamperRecord>& journal,
                                                  const std::optional<std::string>& sessionId) {
  return matching(journal, sessionId, &TamperRecord::isSilence);
}

// ---------------------------------------------------------------------------------------
// SyncTamperReport

std::optional<SyncTamperReport> SyncTamperReport::from(const TamperVerdict& verdict,
                                                       const std::optional<std::string>& sessionId,
                                                       Date observedAt) {
  const auto kind = verdict.tamper();
  // A report needs both tampering and a session to attach it to, so an empty id is refused like a
  // missing one.
  if (!kind || !sessionId || sessionId->empty()) return std::nullopt;
  return SyncTamperReport{*sessionId, *kind, observedAt};
}

nlohmann::ordered_json SyncTamperReport::toJson() const {
  const auto observed = Iso8601::formatMilliseconds(observedAt);
  // Formatting fails for a date that is not finite or falls outside the years 0000 to 9999; that
  // is raised as an error before any JSON is built.
  if (!observed) throw EncodingError("observedAt", "Date cannot be written as ISO-8601 text");
  // The ordered type keeps the fields in the order they are set below.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["sessionId"] = sessionId;
  json["kind"] = std::string(rawValue(kind));
  json["observedAt"] = *observed;
  return json;
}

}  // namespace zorv
