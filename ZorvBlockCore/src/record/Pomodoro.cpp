/*
 * Splits a session into alternating focus and rest stretches and answers, for a number of elapsed
 * seconds, which stretch is running, how long it lasts and whether blocking applies. Each answer
 * is worked out afresh from cycle count and timing, so no plan is stored between calls.
 * PhaseEnforcement derives the wanted state from a record's elapsed time, then compares it with
 * what was last applied to pick a step.
 */
#include "zorv/record/Pomodoro.hpp"

#include <algorithm>

#include "zorv/record/Expiry.hpp"

namespace zorv {
namespace {

std::int64_t clampCycles(std::int64_t cycles) {
  return std::clamp(cycles, PomodoroPlan::minCycles, PomodoroPlan::maxCycles);
}

}  // namespace

std::vector<PomodoroPlan::Segment> PomodoroPlan::segments(std::int64_t cycles,
                                                          const PomodoroTiming& timing) {
  const std::int64_t n = clampCycles(cycles);
  const double focus = timing.focusSeconds();
  const double rest = timing.restSeconds();
  std::vector<Segment> result;
  // No rest follows the last focus, so 4 cycles give 4 + 3 = 7 segments; n must be at least 1 or
  // the size would wrap.
  result.reserve(static_cast<std::size_t>(2 * n - 1));
  double t = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    result.push_back({Phase::focus(i), t, t + focus});
    t += focus;
    if (i == n - 1) break;
    result.push_back({Phase::rest(i), t, t + rest});
    t += rest;
  }
  return result;
}

double PomodoroPlan::totalSeconds(std::int64_t cycles, const PomodoroTiming& timing) {
  const auto n = static_cast<double>(clampCycles(cycles));
  return n * timing.focusSeconds() + (n - 1) * timing.restSeconds();
}

PomodoroPlan::Phase PomodoroPlan::phase(std::int64_t cycles, double elapsed,
                                        const PomodoroTiming& timing) {
  // The negated test also sends NaN to the first focus.
  if (!(elapsed > 0)) return Phase::focus(0);
  if (elapsed < totalSeconds(cycles, timing)) {
    for (const Segment& segment : segments(cycles, timing))
      if (segment.start <= elapsed && elapsed < segment.end) return segment.phase;
  }
  return Phase::finished();
}

bool PomodoroPlan::shouldEnforce(std::int64_t cycles, double elapsed,
                                 const PomodoroTiming& timing) {
  // Only a rest lifts the block; a finished plan still counts as enforced.
  return phase(cycles, elapsed, timing).kind != Phase::Kind::rest;
}

double PomodoroPlan::remainingInPhase(std::int64_t cycles, double elapsed,
                                      const PomodoroTiming& timing) {
  // Here NaN gives 0, as does any time at or past the end.
  if (!(elapsed < totalSeconds(cycles, timing))) return 0;
  const double e = std::max(0.0, elapsed);
  for (const Segment& segment : segments(cycles, timing))
    if (segment.start <= e && e < segment.end) return std::max(0.0, segment.end - e);
  return 0;
}

bool PhaseEnforcement::wanted(const LockdownState& state, Date nowWall, double nowContinuous,
                              const std::optional<std::string>& bootId) {
  if (!state.pomodoroCycles) return true;
  const double elapsed =
      Duration::elapsedGuarded(state, state.anchor, nowWall, nowContinuous, bootId);
  return PomodoroPlan::shouldEnforce(*state.pomodoroCycles, elapsed, state.timing());
}

PhaseEnforcement::Step PhaseEnforcement::step(bool wanted, std::optional<bool> applied) {
  // An empty `applied` means the present state is unknown, so a step is taken even if nothing
  // changes.
  if (applied && *applied == wanted) return Step::hold;
  return wanted ? Step::apply : Step::lift;
}

}  // namespace zorv
