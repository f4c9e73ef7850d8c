#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"

namespace zorv {

// Focus blocks and breaks laid out on a time line measured from the session's start.
struct PomodoroPlan {
  static constexpr double focusSeconds = 1500.0;
  static constexpr double restSeconds = 300.0;
  static constexpr std::int64_t minCycles = 1;
  static constexpr std::int64_t maxCycles = 12;

  struct Phase {
    enum class Kind { focus, rest, finished };

    Kind kind = Kind::finished;
    std::int64_t index = 0;  // 0 for `finished`

    static Phase focus(std::int64_t index) { return {Kind::focus, index}; }
    static Phase rest(std::int64_t index) { return {Kind::rest, index}; }
    static Phase finished() { return {Kind::finished, 0}; }

    friend bool operator==(const Phase&, const Phase&) = default;
  };

  // [start, end) in seconds from the session's start.
  struct Segment {
    Phase phase;
    double start = 0;
    double end = 0;

    friend bool operator==(const Segment&, const Segment&) = default;
  };

  static std::vector<Segment> segments(std::int64_t cycles, const PomodoroTiming& timing);
  static double totalSeconds(std::int64_t cycles, const PomodoroTiming& timing);
  static Phase phase(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
  // True unless the phase is a break; a finished plan keeps enforcing.
  static bool shouldEnforce(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
  static double remainingInPhase(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
};

// Whether blocks must be up right now, and what the enforcer must do about it.
struct PhaseEnforcement {
  enum class Step { apply, lift, hold };

  static bool wanted(const LockdownState& state, Date nowWall, double nowContinuous,
                     const std::optional<std::string>& bootId);
  // `applied` absent: what was last applied is unknown.
  static Step step(bool wanted, std::optional<bool> applied);
};

}  // namespace zorv
