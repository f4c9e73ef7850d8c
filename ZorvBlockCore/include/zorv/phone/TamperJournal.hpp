#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorv/phone/EnumNames.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/record/JsonCoding.hpp"

// Nothing on the phone can stop its screen-time access being switched off or its shields
// disappearing, so the phone watches for it: each observation gives a verdict, the
// verdicts of a session are kept in a journal, and a tamper is reported to the server.
// A reading that could not be taken is a gap (a silence), never evidence.
//
//   const TamperVerdict verdict = TamperVerdict::classify(observation);
//   if (auto journal = TamperJournal::recording(verdict, sessionId, now, stored))
//     store(*journal);
//   if (auto report = SyncTamperReport::from(verdict, sessionId, now)) send(report->toJson());
namespace zorv {

struct TamperObservation {
  enum class Authorization { approved, denied, unknown };

  bool sessionActive = false;
  Authorization authorization = Authorization::unknown;
  std::optional<bool> shieldsPresent;  // absent when the shields could not be read

  friend bool operator==(const TamperObservation&, const TamperObservation&) = default;
};

template <>
struct EnumNames<TamperObservation::Authorization> {
  static constexpr std::array<std::string_view, 3> names{"approved", "denied", "unknown"};
};

struct ShieldReading {
  // Whether shields are in place from the two settings the phone can read, either of
  // which may be unreadable (absent); absent when neither tells.
  static std::optional<bool> present(std::optional<bool> denyAppRemoval,
                                     std::optional<std::int64_t> shieldedAppCount);
};

// One stretch of one kind of tamper or gap in one session, from its first sighting to its
// latest.
struct TamperRecord {
  enum class Kind { authorizationRevoked, shieldsCleared, authorizationUnknown, shieldsUnreadable };

  // The journal's dates are JSON numbers of seconds since 1970.
  static constexpr DateEncoding dates = DateEncoding::secondsSince1970;

  Kind kind;
  std::optional<std::string> sessionId;
  Date firstObservedAt;
  Date lastObservedAt;

  // `lastObservedAt` becomes the later of the two dates: a record never ends before it
  // begins.
  TamperRecord(Kind kind, std::optional<std::string> sessionId, Date firstObservedAt,
               Date lastObservedAt);

  static bool isChargeable(Kind kind);
  static bool isSilence(Kind kind);
  bool isChargeable() const { return isChargeable(kind); }

  // The record widened to `at` when that is later; the start never moves.
  TamperRecord observed(Date at) const;
  // "abc|shieldsCleared", "-|authorizationUnknown": for display. A session may be called
  // "-", so records are told apart by their fields, never by this text.
  std::string key() const;

  friend bool operator==(const TamperRecord&, const TamperRecord&) = default;

  // {"firstObservedAt", "kind", "lastObservedAt", "sessionId" when present}. Throws
  // EncodingError for a date that is not finite.
  nlohmann::json toJson() const;
  // "kind", "firstObservedAt" and "lastObservedAt" are required, "sessionId" optional.
  // Throws DecodingError.
  static TamperRecord fromJson(const nlohmann::json& value, std::string codingPath = {});
};

template <>
struct EnumNames<TamperRecord::Kind> {
  static constexpr std::array<std::string_view, 4> names{
      "authorizationRevoked", "shieldsCleared", "authorizationUnknown", "shieldsUnreadable"};
};

// What one observation shows: a gap, a tamper, or nothing wrong.
class TamperVerdict {
 public:
  enum class Silence { authorizationUnknown, shieldsUnreadable };
  enum class Kind { authorizationRevoked, shieldsCleared };

  static TamperVerdict unobserved(Silence silence) { return TamperVerdict(silence); }
  static TamperVerdict tampered(Kind kind) { return TamperVerdict(kind); }
  static TamperVerdict clean() { return TamperVerdict(std::monostate{}); }

  static TamperVerdict classify(const TamperObservation& observation);

  bool isClean() const { return std::holds_alternative<std::monostate>(value_); }
  std::optional<Silence> silence() const;
  std::optional<Kind> tamper() const;
  bool isChargeable() const { return tamper().has_value(); }
  // The kind a journal records it under; absent for clean.
  std::optional<TamperRecord::Kind> journalKind() const;

  friend bool operator==(const TamperVerdict&, const TamperVerdict&) = default;

 private:
  using Value = std::variant<std::monostate, Silence, Kind>;
  explicit TamperVerdict(Value value) : value_(value) {}
  Value value_;
};

template <>
struct EnumNames<TamperVerdict::Kind> {
  static constexpr std::array<std::string_view, 2> names{"authorizationRevoked", "shieldsCleared"};
};

// The journal: records oldest first, one per kind and session.
struct TamperJournal {
  static constexpr std::int64_t defaultLimit = 200;

  // The journal with the verdict recorded at `at`: a new record, or the session's record
  // of that kind widened. Absent when nothing changes (a clean verdict, or a sighting no
  // later than the record's latest). Then only the last `limit` records are kept; a limit
  // of 0 or below keeps all.
  static std::optional<std::vector<TamperRecord>> recording(
      const TamperVerdict& verdict, const std::optional<std::string>& sessionId, Date at,
      const std::vector<TamperRecord>& journal, std::int64_t limit = defaultLimit);

  // The tamper records, in journal order: of the given session only, or of every session
  // when none is given.
  static std::vector<TamperRecord> chargeable(const std::vector<TamperRecord>& journal,
                                              const std::optional<std::string>& sessionId);
  // The same for the gaps.
  static std::vector<TamperRecord> silences(const std::vector<TamperRecord>& journal,
                                            const std::optional<std::string>& sessionId);
};

// What the phone tells the server of a tamper. Gaps are never reported.
struct SyncTamperReport {
  std::string sessionId;
  TamperVerdict::Kind kind;
  Date observedAt;

  friend bool operator==(const SyncTamperReport&, const SyncTamperReport&) = default;

  // Only for a tamper in a session with a non-empty identifier.
  static std::optional<SyncTamperReport> from(const TamperVerdict& verdict,
                                              const std::optional<std::string>& sessionId,
                                              Date observedAt);

  // {"sessionId", "kind", "observedAt"} in that order, the date as the sync records write
  // theirs ("2025-03-01T09:30:00.250Z"). Throws EncodingError for a date outside that form.
  nlohmann::ordered_json toJson() const;
};

}  // namespace zorv
