#pragma once

#include <cstdint>
#include <optional>

#include "zorv/record/LockdownState.hpp"

namespace zorv::testing {

inline Date at(double secondsSince1970) { return Date::fromSecondsSince1970(secondsSince1970); }

// Where the phone sessions of the tests start, on the wall and on the continuous clock.
constexpr double kPhoneStart = 1'700'000'000;
constexpr double kPhoneContinuousStart = 1'000;

// A session of `seconds` anchored at kPhoneStart: at continuous reading
// kPhoneContinuousStart + e it has run e seconds, whatever the wall says.
inline LockdownState anchoredSession(double seconds,
                                     std::optional<std::int64_t> cycles = std::nullopt) {
  LockdownState state;
  state.startedAt = at(kPhoneStart);
  state.endsAt = at(kPhoneStart + seconds);
  state.anchor = ExpiryAnchor{at(kPhoneStart), kPhoneContinuousStart};
  state.domains = {"example.com", "www.example.com"};
  state.sessionId = "abc";
  state.pomodoroCycles = cycles;
  return state;
}

// A session known from the wall clock alone: at `now` it has run `elapsed` seconds and
// has `remaining` left.
inline LockdownState wallSession(Date now, double elapsed, double remaining,
                                 std::optional<std::int64_t> cycles = std::nullopt) {
  LockdownState state;
  state.startedAt = now - elapsed;
  state.endsAt = now + remaining;
  state.domains = {"example.com", "www.example.com"};
  state.pomodoroCycles = cycles;
  return state;
}

}  // namespace zorv::testing
