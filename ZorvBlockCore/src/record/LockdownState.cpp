#include "zorv/record/LockdownState.hpp"

#include <algorithm>

namespace zorv {
namespace {

// max(0, x) with a NaN giving 0.
double nonNegative(double x) { return x > 0 ? x : 0; }

}  // namespace

nlohmann::json PomodoroTiming::toJson() const {
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("focusMinutes", focusMinutes_);
  writer.set("breakMinutes", breakMinutes_);
  return std::move(writer).json();
}

PomodoroTiming PomodoroTiming::fromJson(const JsonObjectReader& object) {
  return PomodoroTiming(object.integer("focusMinutes"), object.integer("breakMinutes"));
}

nlohmann::json ExpiryAnchor::toJson(DateEncoding dates, const std::string& codingPath) const {
  JsonObjectWriter writer(dates, codingPath);
  writer.set("wallStart", wallStart);
  writer.set("continuousStart", continuousStart);
  return std::move(writer).json();
}

ExpiryAnchor ExpiryAnchor::fromJson(const JsonObjectReader& object) {
  return ExpiryAnchor{object.date("wallStart"), object.number("continuousStart")};
}

ExpiryCheckpoint::ExpiryCheckpoint(double elapsed, double continuousAt, double originalDuration,
                                   double elapsedAtLastRestamp, double overlockGranted,
                                   std::optional<std::string> bootId)
    : elapsed(nonNegative(elapsed)),
      continuousAt(continuousAt),
      originalDuration(nonNegative(originalDuration)),
      elapsedAtLastRestamp(nonNegative(elapsedAtLastRestamp)),
      overlockGranted(nonNegative(overlockGranted)),
      bootId(std::move(bootId)) {}

ExpiryCheckpoint ExpiryCheckpoint::stored(double elapsed, double continuousAt,
                                          double originalDuration, double elapsedAtLastRestamp,
                                          double overlockGranted,
                                          std::optional<std::string> bootId) {
  ExpiryCheckpoint checkpoint;
  checkpoint.elapsed = elapsed;
  checkpoint.continuousAt = continuousAt;
  checkpoint.originalDuration = originalDuration;
  checkpoint.elapsedAtLastRestamp = elapsedAtLastRestamp;
  checkpoint.overlockGranted = overlockGranted;
  checkpoint.bootId = std::move(bootId);
  return checkpoint;
}

double ExpiryCheckpoint::totalElapsed(double continuous) const {
  return elapsed + nonNegative(continuous - continuousAt);
}

bool ExpiryCheckpoint::indicatesReboot(double continuous,
                                       const std::optional<std::string>& currentBootId) const {
  if (bootId && currentBootId) return *bootId != *currentBootId;
  return continuous < continuousAt;
}

double ExpiryCheckpoint::overlockBudget() const {
  return nonNegative(originalDuration - overlockGranted);
}

ExpiryCheckpoint ExpiryCheckpoint::extended(double seconds) const {
  if (!(seconds > 0)) return *this;
  return ExpiryCheckpoint(elapsed, continuousAt, originalDuration + seconds, elapsedAtLastRestamp,
                          overlockGranted, bootId);
}

nlohmann::json ExpiryCheckpoint::toJson(const std::string& codingPath) const {
  JsonObjectWriter writer(DateEncoding::secondsSince1970, codingPath);
  writer.set("elapsed", elapsed);
  writer.set("continuousAt", continuousAt);
  writer.set("originalDuration", originalDuration);
  writer.set("elapsedAtLastRestamp", elapsedAtLastRestamp);
  writer.set("overlockGranted", overlockGranted);
  writer.set("bootId", bootId);
  return std::move(writer).json();
}

ExpiryCheckpoint ExpiryCheckpoint::fromJson(const JsonObjectReader& object) {
  return stored(object.number("elapsed"), object.number("continuousAt"),
                object.number("originalDuration"), object.number("elapsedAtLastRestamp"),
                object.number("overlockGranted"), object.optionalString("bootId"));
}

PomodoroTiming LockdownState::timing() const {
  return pomodoroTiming.value_or(PomodoroTiming::standard);
}

LockdownState LockdownState::withCheckpoint(std::optional<ExpiryCheckpoint> newCheckpoint) const {
  LockdownState copy = *this;
  copy.checkpoint = std::move(newCheckpoint);
  return copy;
}

nlohmann::json LockdownState::toJson(DateEncoding dates, const std::string& codingPath) const {
  JsonObjectWriter writer(dates, codingPath);
  writer.set("endsAt", endsAt);
  writer.set("domains", domains);
  writer.set("startedAt", startedAt);
  if (anchor) writer.set("anchor", anchor->toJson(dates, writer.codingPath("anchor")));
  writer.set("sessionId", sessionId);
  if (checkpoint) writer.set("checkpoint", checkpoint->toJson(writer.codingPath("checkpoint")));
  writer.set("pomodoroCycles", pomodoroCycles);
  if (pomodoroTiming) writer.set("pomodoroTiming", pomodoroTiming->toJson());
  return std::move(writer).json();
}

LockdownState LockdownState::fromJson(const nlohmann::json& value, DateEncoding dates,
                                      std::string codingPath) {
  const JsonObjectReader object(value, dates, std::move(codingPath));
  LockdownState state;
  state.endsAt = object.date("endsAt");
  state.domains = object.strings("domains");
  state.startedAt = object.optionalDate("startedAt");
  if (auto anchor = object.optionalObject("anchor")) state.anchor = ExpiryAnchor::fromJson(*anchor);
  state.sessionId = object.optionalString("sessionId");
  if (auto checkpoint = object.optionalObject("checkpoint"))
    state.checkpoint = ExpiryCheckpoint::fromJson(*checkpoint);
  state.pomodoroCycles = object.optionalInteger("pomodoroCycles");
  if (auto timing = object.optionalObject("pomodoroTiming"))
    state.pomodoroTiming = PomodoroTiming::fromJson(*timing);
  return state;
}

const LockdownStateCodec& LockdownState::encoder() {
  static const LockdownStateCodec codec(DateEncoding::secondsSince1970, JsonLayout::pretty);
  return codec;
}

const LockdownStateCodec& LockdownState::decoder() { return encoder(); }

std::string LockdownStateCodec::encode(const LockdownState& state) const {
  return dumpJson(state.toJson(dates_), layout_);
}

LockdownState LockdownStateCodec::decode(std::string_view text) const {
  return LockdownState::fromJson(parseJson(text), dates_);
}

}  // namespace zorv
