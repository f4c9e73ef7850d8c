#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/SharedNames.hpp"

namespace zorv {

// Lengths of one focus block and one break, in minutes. Every way of building a timing
// clamps into the ranges, so focus is always 1...90 and break 1...30.
class PomodoroTiming {
 public:
  struct Range {
    std::int64_t lowerBound;
    std::int64_t upperBound;
    constexpr std::int64_t clamp(std::int64_t value) const {
      return value < lowerBound ? lowerBound : value > upperBound ? upperBound : value;
    }
    bool contains(std::int64_t value) const { return value >= lowerBound && value <= upperBound; }
  };

  static constexpr Range focusRange{1, 90};
  static constexpr Range breakRange{1, 30};
  static const PomodoroTiming standard;  // focus 25, break 5; constant-initialised below

  constexpr PomodoroTiming(std::int64_t focusMinutes, std::int64_t breakMinutes)
      : focusMinutes_(focusRange.clamp(focusMinutes)),
        breakMinutes_(breakRange.clamp(breakMinutes)) {}

  std::int64_t focusMinutes() const { return focusMinutes_; }
  std::int64_t breakMinutes() const { return breakMinutes_; }
  double focusSeconds() const { return static_cast<double>(focusMinutes_) * 60.0; }
  double restSeconds() const { return static_cast<double>(breakMinutes_) * 60.0; }

  friend bool operator==(const PomodoroTiming&, const PomodoroTiming&) = default;

  nlohmann::json toJson() const;
  static PomodoroTiming fromJson(const JsonObjectReader& object);

 private:
  std::int64_t focusMinutes_;
  std::int64_t breakMinutes_;
};

// Fixed at compile time, so globals in other files that copy it never see it unset.
inline constexpr PomodoroTiming PomodoroTiming::standard{25, 5};

// The wall clock and the continuous clock read at one moment: where the session's
// current continuous measurement began.
struct ExpiryAnchor {
  Date wallStart;
  double continuousStart = 0;

  friend bool operator==(const ExpiryAnchor&, const ExpiryAnchor&) = default;

  nlohmann::json toJson(DateEncoding dates, const std::string& codingPath) const;
  static ExpiryAnchor fromJson(const JsonObjectReader& object);
};

// How far the session has run on the continuous clock, stamped with the moment and boot
// at which that was measured, and the restamp and overlock bookkeeping.
struct ExpiryCheckpoint {
  double elapsed = 0;
  double continuousAt = 0;
  double originalDuration = 0;
  double elapsedAtLastRestamp = 0;
  double overlockGranted = 0;
  std::optional<std::string> bootId;

  // Keeps continuousAt and bootId; every other field becomes max(0, x), a NaN becoming 0.
  ExpiryCheckpoint(double elapsed, double continuousAt, double originalDuration,
                   double elapsedAtLastRestamp, double overlockGranted,
                   std::optional<std::string> bootId);

  // Takes the numbers as stored, unclamped: what was written is what is judged.
  static ExpiryCheckpoint stored(double elapsed, double continuousAt, double originalDuration,
                                 double elapsedAtLastRestamp, double overlockGranted,
                                 std::optional<std::string> bootId);

  // elapsed + max(0, c − continuousAt).
  double totalElapsed(double continuous) const;
  // Both identifiers known: whether they differ; otherwise whether c went below continuousAt.
  bool indicatesReboot(double continuous, const std::optional<std::string>& bootId) const;
  double overlockBudget() const;
  // The commitment lengthened by `seconds`; unchanged for seconds ≤ 0 or NaN.
  ExpiryCheckpoint extended(double seconds) const;

  friend bool operator==(const ExpiryCheckpoint&, const ExpiryCheckpoint&) = default;

  nlohmann::json toJson(const std::string& codingPath) const;
  static ExpiryCheckpoint fromJson(const JsonObjectReader& object);

 private:
  ExpiryCheckpoint() = default;
};

class LockdownStateCodec;

// One lockdown session: the record the daemon stores and every program reads.
struct LockdownState {
  Date endsAt;
  SharedNames domains;
  std::optional<Date> startedAt;
  std::optional<ExpiryAnchor> anchor;
  std::optional<std::string> sessionId;
  std::optional<ExpiryCheckpoint> checkpoint;
  std::optional<std::int64_t> pomodoroCycles;
  std::optional<PomodoroTiming> pomodoroTiming;

  // The stored timing, or the standard 25/5.
  PomodoroTiming timing() const;
  LockdownState withCheckpoint(std::optional<ExpiryCheckpoint> checkpoint) const;

  friend bool operator==(const LockdownState&, const LockdownState&) = default;

  // The record as a JSON object with the given date form. Other records embed it.
  nlohmann::json toJson(DateEncoding dates, const std::string& codingPath = {}) const;
  static LockdownState fromJson(const nlohmann::json& value, DateEncoding dates,
                                std::string codingPath = {});

  // The writer and reader of "lockdown.json": dates as seconds since 1970, pretty-printed
  // with sorted keys. Built once, shared by every caller.
  static const LockdownStateCodec& encoder();
  static const LockdownStateCodec& decoder();
};

// A record on its way to JSON text without a JSON value in between. Its numbers and dates
// are encoded at construction, in the order toJson encodes them, so a record that cannot
// be written fails with toJson's error; `write` then gives dumpJson's text of toJson.
class LockdownStateText {
 public:
  // Keeps a reference to `state`. Throws EncodingError (NaN, infinity, a date the form
  // cannot hold).
  LockdownStateText(const LockdownState& state, DateEncoding dates,
                    const std::string& codingPath = {});

  // Throws EncodingError for text that is not UTF-8.
  void write(JsonTextWriter& out) const;

 private:
  const LockdownState& state_;
  std::string endsAt_;
  std::optional<std::string> startedAt_;
  std::string anchorWallStart_;
  std::string anchorContinuousStart_;
  // elapsed, continuousAt, originalDuration, elapsedAtLastRestamp, overlockGranted
  std::array<std::string, 5> checkpoint_;
};

// Turns records into JSON text and back with one fixed date form and layout.
class LockdownStateCodec {
 public:
  LockdownStateCodec(DateEncoding dates, JsonLayout layout) : dates_(dates), layout_(layout) {}

  // Throws EncodingError (NaN, infinity, text that is not UTF-8).
  std::string encode(const LockdownState& state) const;
  // Throws DecodingError; a failure anywhere fails the whole record.
  LockdownState decode(std::string_view text) const;

  DateEncoding dates() const { return dates_; }

 private:
  DateEncoding dates_;
  JsonLayout layout_;
};

}  // namespace zorv
