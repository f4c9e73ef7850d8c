/*
 * Turns a running session into what a phone can set up ahead of time (windows and notices) and
 * into the figures it displays. PhoneClock supplies the elapsed or remaining seconds; for a
 * Pomodoro these are laid against the plan's segments, whose bounds count from the session start,
 * and now turns the offsets back into dates. Site lists take another path, through Domain and then
 * SiteInput::parse, which applies the cap.
 */
#include "zorv/phone/PhoneEnforcement.hpp"

#include <algorithm>
#include <cmath>

#include "WholeNumber.hpp"
#include "zorv/phone/PhoneClock.hpp"
#include "zorv/phone/SessionInput.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/text/Domain.hpp"

namespace zorv {
namespace {

using Window = PhoneEnforcementPolicy::Window;
using Notice = PhoneNotificationPlan::Notice;

// The window ending `left` seconds from now, on the next whole second, lasting at least
// the minimum. `left` must be positive and finite.
Window windowEnding(Date now, double left) {
  // Rounding up keeps the window from closing early: a now of 100.2 with 30 left ends at 131.
  const Date end = Date::fromSecondsSince1970(std::ceil((now + left).secondsSince1970()));
  // A short window is stretched backwards, never past its end. Were the minimum 60, an end of 131
  // would put the start at 71, already in the past.
  const Date earliest = end - PhoneEnforcementPolicy::minimumWindowSeconds;
  return {earliest < now ? earliest : now, end};
}

bool positiveFinite(double seconds) { return seconds > 0 && std::isfinite(seconds); }

// Dereferences pomodoroCycles unchecked, so callers must test it first.
std::vector<PomodoroPlan::Segment> planOf(const LockdownState& state) {
  return PomodoroPlan::segments(*state.pomodoroCycles, state.timing());
}

}  // namespace

// The limit counts hostnames after normalizing, not entries as typed, so one entry may use up
// several places.
bool PhoneEnforcementPolicy::accepts(const std::vector<std::string>& domains) {
  return Domain::normalizeAll(domains).size() <= static_cast<std::size_t>(domainLimit);
}

std::vector<std::string> PhoneEnforcementPolicy::enforceableDomains(
    const std::vector<std::string>& domains) {
  std::vector<std::string> hosts = Domain::normalizeAll(domains);
  // Sorting makes the hosts that survive the cap independent of the order they came in.
  std::sort(hosts.begin(), hosts.end());
  std::string joined;
  for (const std::string& host : hosts) {
    if (!joined.empty()) joined += ',';
    joined += host;
  }
  return SiteInput::parse(joined, domainLimit).hosts;
}

std::vector<Window> PhoneEnforcementPolicy::phaseWindows(const LockdownState& state, Date now,
                                                         double continuous) {
  if (!state.pomodoroCycles) return {};
  const double elapsed = PhoneClock::elapsed(state, now, continuous);
  std::vector<Window> windows;
  std::size_t kept = 0;
  for (const PomodoroPlan::Segment& segment : planOf(state)) {
    // Skips segments already over. A NaN elapsed skips them all, giving no windows.
    if (!(elapsed < segment.end)) continue;
    // Keeps the running segment and the one after it. With ends at 1500, 1800 and 3300 and 1600
    // elapsed, the windows end 200 and 1700 seconds from now, and both start no later than now.
    if (kept++ == 2) break;
    const double left = segment.end - elapsed;
    if (positiveFinite(left)) windows.push_back(windowEnding(now, left));
  }
  return windows;
}

std::optional<Window> PhoneEnforcementPolicy::expiryWindow(double remaining, Date now) {
  if (!positiveFinite(remaining)) return std::nullopt;
  return windowEnding(now, remaining);
}

std::vector<Notice> PhoneNotificationPlan::notices(const LockdownState& state, Date now,
                                                   double continuous, bool announceStart) {
  const double remaining = PhoneClock::remaining(state, now, continuous);
  if (!(remaining > 0)) return {};
  const double elapsed = PhoneClock::elapsed(state, now, continuous);
  std::vector<Notice> notices;
  // The notice fires one second ahead, so the session must outlast that second. The elapsed limit
  // keeps it from appearing when the plan is rebuilt well into a session.
  if (announceStart && remaining > 1 && elapsed < 10)
    notices.push_back({"start", "Focus is on", "Your focus session has started.", now + 1});
  if (state.pomodoroCycles) {
    const auto plan = planOf(state);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      // Phases already begun get no notice, and neither does one starting at or after the
      // session's end, where the completion notice stands.
      const double lead = plan[i].start - elapsed;
      if (!(lead > 0 && lead < remaining)) continue;
      const bool rest = plan[i].phase.kind == PomodoroPlan::Phase::Kind::rest;
      notices.push_back(
          {"phase-" + std::to_string(i), rest ? "Time for a break" : "Time to focus",
           rest ? "Your scheduled break is starting." : "Your next focus block is starting.",
           now + lead});
    }
  }
  notices.push_back(
      {"complete", "Time well spent",
       state.pomodoroCycles ? "Your Pomodoro is complete." : "Your timer is complete.",
       now + remaining});
  return notices;
}

std::optional<double> PhonePomodoroPresentation::phaseProgress(const LockdownState& state, Date now,
                                                               double continuous) {
  if (!state.pomodoroCycles) return std::nullopt;
  const double elapsed = PhoneClock::elapsed(state, now, continuous);
  for (const PomodoroPlan::Segment& segment : planOf(state)) {
    // The end is exclusive, so a boundary belongs to the next segment and the divisor can't be
    // zero. From 1500 to 1800, an elapsed 1575 gives 0.25.
    if (segment.start <= elapsed && elapsed < segment.end)
      return std::clamp((elapsed - segment.start) / (segment.end - segment.start), 0.0, 1.0);
  }
  return std::nullopt;
}

std::int64_t PhonePomodoroPresentation::remaining(const LockdownState& state, Date now,
                                                  double continuous) {
  const double left = PhoneClock::remaining(state, now, continuous);
  double value = left > 0 ? left : 0;  // NaN too
  if (state.pomodoroCycles) {
    const double phase = PomodoroPlan::remainingInPhase(
        *state.pomodoroCycles, PhoneClock::elapsed(state, now, continuous), state.timing());
    // A phase never shows more time than the session has left; with no phase time, the session's
    // own remainder stands.
    if (phase > 0) value = std::min(phase, value);
  }
  // Rounding up shows 1 for the last fraction of a second, and 0 only once nothing is left.
  return saturatingInt64(std::ceil(value));
}

}  // namespace zorv
