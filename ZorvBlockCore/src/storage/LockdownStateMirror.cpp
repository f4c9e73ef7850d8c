/*
 * Converts a LockdownState to a flat property list dictionary and back. Writing leaves out
 * whatever optional parts the state lacks. Reading goes through small typed lookups that treat a
 * missing key and a value of the wrong type alike, as absent. Only a newer version or an unusable
 * endsAt rejects the whole dictionary; other damage costs just the part it touches. Both
 * directions must agree on key names and on dates as seconds since 1970.
 */
#include "zorv/storage/LockdownStateMirror.hpp"

namespace zorv {
namespace {

const PropertyList* find(const PropertyList::Dictionary& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// Accepts whole numbers stored as integers too, so an endsAt of 1700000000 reads the same as
// 1700000000.0.
std::optional<double> number(const PropertyList::Dictionary& fields, std::string_view key) {
  const auto* value = find(fields, key);
  return value ? value->number() : std::nullopt;
}

std::optional<std::int64_t> integer(const PropertyList::Dictionary& fields, std::string_view key) {
  const auto* value = find(fields, key);
  return value ? value->integer() : std::nullopt;
}

std::optional<std::string> text(const PropertyList::Dictionary& fields, std::string_view key) {
  const auto* value = find(fields, key);
  if (const auto* string = value ? value->string() : nullptr) return *string;
  return std::nullopt;
}

// An empty result can mean an absent key, a value that is not an array, an empty array or a stray
// element: ["a.example", 5] gives no domains, not one. Callers cannot tell these apart.
std::vector<std::string> texts(const PropertyList::Dictionary& fields, std::string_view key) {
  const auto* value = find(fields, key);
  const auto* array = value ? value->array() : nullptr;
  if (!array) return {};
  std::vector<std::string> result;
  result.reserve(array->size());
  for (const auto& item : *array) {
    const auto* string = item.string();
    if (!string) return {};  // one stray element spoils the whole list
    result.push_back(*string);
  }
  return result;
}

std::optional<PomodoroTiming> timing(const PropertyList::Dictionary& fields) {
  const auto* value = find(fields, "pomodoroTiming");
  const auto* nested = value ? value->dictionary() : nullptr;
  if (!nested) return std::nullopt;
  // A dictionary of integers only; anything else in it makes it no timing at all.
  for (const auto& [key, item] : *nested)
    if (!item.integer()) return std::nullopt;
  // Extra integer keys are ignored, but both of these must be present. Whole doubles pass as
  // integers, so 25.0 and 5 give a focus of 25 and a break of 5.
  const auto focus = integer(*nested, "focusMinutes");
  const auto rest = integer(*nested, "breakMinutes");
  if (!focus || !rest) return std::nullopt;
  return PomodoroTiming(*focus, *rest);
}

}  // namespace

PropertyList::Dictionary LockdownStateMirror::fields(const LockdownState& state) {
  PropertyList::Array domains(state.domains.begin(), state.domains.end());
  // These three are written for every state, even when the domain list is empty.
  PropertyList::Dictionary fields{
      {"v", version},
      {"endsAt", state.endsAt.secondsSince1970()},
      {"domains", std::move(domains)},
  };
  if (state.startedAt) fields.emplace("startedAt", state.startedAt->secondsSince1970());
  if (state.anchor) {
    fields.emplace("anchorWallStart", state.anchor->wallStart.secondsSince1970());
    fields.emplace("anchorContinuousStart", state.anchor->continuousStart);
  }
  if (state.sessionId) fields.emplace("sessionId", *state.sessionId);
  // The five numbers go in together, while cpBootId is added only when known.
  if (const auto& cp = state.checkpoint) {
    fields.emplace("cpElapsed", cp->elapsed);
    fields.emplace("cpContinuousAt", cp->continuousAt);
    fields.emplace("cpOriginalDuration", cp->originalDuration);
    fields.emplace("cpElapsedAtLastRestamp", cp->elapsedAtLastRestamp);
    fields.emplace("cpOverlockGranted", cp->overlockGranted);
    if (cp->bootId) fields.emplace("cpBootId", *cp->bootId);
  }
  if (state.pomodoroCycles) fields.emplace("pomodoroCycles", *state.pomodoroCycles);
  if (const auto& t = state.pomodoroTiming) {
    fields.emplace("pomodoroTiming", PropertyList::Dictionary{{"focusMinutes", t->focusMinutes()},
                                                              {"breakMinutes", t->breakMinutes()}});
  }
  return fields;
}

std::optional<LockdownState> LockdownStateMirror::state(const PropertyList::Dictionary& fields) {
  // A dictionary without a usable v is still read; only a number above the current version is
  // refused, since its fields may mean something else.
  if (const auto v = integer(fields, "v"); v && *v > version) return std::nullopt;
  const auto endsAt = number(fields, "endsAt");
  // The end time has no sensible default, so without it there is no state to return.
  if (!endsAt) return std::nullopt;

  LockdownState state{.endsAt = Date::fromSecondsSince1970(*endsAt),
                      .domains = texts(fields, "domains")};
  if (const auto startedAt = number(fields, "startedAt"))
    state.startedAt = Date::fromSecondsSince1970(*startedAt);
  const auto wallStart = number(fields, "anchorWallStart");
  const auto continuousStart = number(fields, "anchorContinuousStart");
  // Wall and continuous start describe one moment on two clocks, so half a pair is dropped and the
  // state carries no anchor.
  if (wallStart && continuousStart)
    state.anchor = ExpiryAnchor{Date::fromSecondsSince1970(*wallStart), *continuousStart};
  const auto elapsed = number(fields, "cpElapsed");
  const auto continuousAt = number(fields, "cpContinuousAt");
  const auto originalDuration = number(fields, "cpOriginalDuration");
  // These three are required together. The restamp and overlock counts fall back to 0 and the boot
  // id to none, so a dictionary lacking only those still yields a checkpoint.
  if (elapsed && continuousAt && originalDuration) {
    // The clamping constructor: a stored negative or NaN count is read as 0.
    state.checkpoint =
        ExpiryCheckpoint(*elapsed, *continuousAt, *originalDuration,
                         number(fields, "cpElapsedAtLastRestamp").value_or(0),
                         number(fields, "cpOverlockGranted").value_or(0), text(fields, "cpBootId"));
  }
  state.sessionId = text(fields, "sessionId");
  state.pomodoroCycles = integer(fields, "pomodoroCycles");
  state.pomodoroTiming = timing(fields);
  return state;
}

}  // namespace zorv
