#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {

// The Pomodoro plan of a session exchanged with the server. Held exactly as received;
// `isValid` says whether this device may run it.
struct SyncSchedule {
  std::int64_t version = 1;
  std::int64_t cycles = 1;
  std::int64_t focusMinutes = 25;
  std::int64_t breakMinutes = 5;

  // Version 1 with the timing's minutes, unchecked.
  SyncSchedule(std::int64_t cycles, const PomodoroTiming& timing);
  SyncSchedule(std::int64_t version, std::int64_t cycles, std::int64_t focusMinutes,
               std::int64_t breakMinutes);

  // Version 1, cycles one of 1, 2, 3, 4, 6, 8, 12, focus 1...90 and break 1...30.
  bool isValid() const;
  // The minutes clamped into their ranges.
  PomodoroTiming timing() const;
  // Length of the whole plan in seconds, cycles clamped to 1...12.
  double totalSeconds() const;

  friend bool operator==(const SyncSchedule&, const SyncSchedule&) = default;

  nlohmann::ordered_json toJson() const;
  // Throws DecodingError; a schedule that is not valid is a dataCorrupted error.
  static SyncSchedule fromJson(const JsonObjectReader& object);
};

// One session as the server knows it. Its domains are always normalised: every way of
// building one passes them through Domain::normalizeAll.
class SyncSession {
 public:
  SyncSession(std::string sessionId, Date startedAt, Date endsAt,
              const std::vector<std::string>& domains, std::string origin,
              std::optional<Date> penaltyUntil = std::nullopt,
              std::optional<SyncSchedule> schedule = std::nullopt);

  const std::string& sessionId() const { return sessionId_; }
  Date startedAt() const { return startedAt_; }
  Date endsAt() const { return endsAt_; }
  const std::vector<std::string>& domains() const { return domains_; }
  const std::string& origin() const { return origin_; }
  const std::optional<Date>& penaltyUntil() const { return penaltyUntil_; }
  const std::optional<SyncSchedule>& schedule() const { return schedule_; }

  // The later of endsAt and penaltyUntil.
  Date effectiveEnd() const;

  // Date text as the server and older clients write it: any fraction length (cut to
  // milliseconds), with or without a fraction, "Z" or a numeric offset. Never throws.
  [[nodiscard]] static std::optional<Date> parse(std::string_view text);
  // UTC with exactly three fraction digits and "Z"; absent outside the years 0000...9999.
  [[nodiscard]] static std::optional<std::string> format(Date date);

  // The JSON object, "schedule" first, then the fields in order. Throws EncodingError.
  nlohmann::ordered_json toJson() const;
  // Throws DecodingError: a missing or mistyped member, a date that does not read, or a
  // schedule that is not valid fails the whole record.
  static SyncSession fromJson(const nlohmann::json& value, std::string codingPath = {});

  // Compact JSON text, as sent over HTTPS and the daemon's sync exchange.
  std::string encode() const;
  static SyncSession decode(std::string_view text);

  // The session as a local record anchored at this moment, its checkpoint counting from now.
  LockdownState asLockdownState(Date nowWall, double nowContinuous) const;

  // The record that announces a local session. A state without an identifier gets a
  // fresh random one on every call.
  static SyncSession from(const LockdownState& state, const std::string& origin);

  friend bool operator==(const SyncSession&, const SyncSession&) = default;

 private:
  std::string sessionId_;
  Date startedAt_;
  Date endsAt_;
  std::vector<std::string> domains_;
  std::string origin_;
  std::optional<Date> penaltyUntil_;
  std::optional<SyncSchedule> schedule_;
};

// The base address of the web API server. Callers append a relative path ("v2/session").
struct ZorvAPIHost {
  // The compiled-in address until `setBase` replaces it; always ends with "/".
  static std::string base();
  // `base()` followed by `relativePath` (a leading "/" is dropped).
  static std::string url(std::string_view relativePath);

  // Points the process at another server, such as one a test runs on loopback. Takes an
  // absolute "https://" address, or "http://" to a loopback host only; anything else
  // throws std::invalid_argument and leaves the address as it was.
  static void setBase(std::string_view address);
  // Back to the compiled-in address.
  static void resetBase();

  static const char* const compiledBase;
};

}  // namespace zorv
