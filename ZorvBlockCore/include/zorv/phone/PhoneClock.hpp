#pragma once

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

// How long a session has run and has left on the phone. The phone has no boot identifier,
// so these rules differ from the Mac's guarded ones (Duration's elapsedGuarded and
// remainingGuarded): a continuous reading below the record's own means the phone
// restarted, and the session then counts from what it knows survived the restart.
//
//   double left = PhoneClock::remaining(state, now, continuous);
//   if (PhoneClock::isOver(state, now, continuous)) clearShields();
//
// `now` is the phone's wall time and `continuous` its clock that keeps counting through
// sleep, in seconds. Nothing is stored; every call starts from the record and the clocks.
namespace zorv::PhoneClock {

// Seconds the session has run, never below 0 without a checkpoint.
double elapsed(const LockdownState& state, Date now, double continuous);

// Seconds the session has left; zero or negative once it is over.
double remaining(const LockdownState& state, Date now, double continuous);

// Whether the session is over on the phone: its remaining time is not above 0.
bool isOver(const LockdownState& state, Date now, double continuous);

}  // namespace zorv::PhoneClock
