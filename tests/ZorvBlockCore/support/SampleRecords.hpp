#pragma once

#include "zorv/record/LockdownState.hpp"

namespace zorv::testing {

// A record with every field present and every number distinct, so a member written
// under the wrong name or read into the wrong field shows.
inline LockdownState fullRecord() {
  const auto at = [](double seconds) { return Date::fromSecondsSince1970(seconds); };
  LockdownState state;
  state.endsAt = at(1740825000.25);
  state.domains = {"example.com", "www.example.com", "news.example.org"};
  state.startedAt = at(1740821400.5);
  state.anchor = ExpiryAnchor{at(1740821401.75), 12345.678};
  state.sessionId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  state.checkpoint = ExpiryCheckpoint(600.5, 12946.25, 3600, 120.125, 30.5, "boot-1");
  state.pomodoroCycles = 4;
  state.pomodoroTiming = PomodoroTiming(50, 10);
  return state;
}

// Only the members a record cannot be without.
inline LockdownState minimalRecord() {
  LockdownState state;
  state.endsAt = Date::fromSecondsSince1970(1740825000);
  state.domains = {"example.com"};
  return state;
}

}  // namespace zorv::testing
