#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/record/LockdownState.hpp"
#include "zorv/record/Pomodoro.hpp"

namespace zorv {

// The rules of the cycle-count input: its defaults, its range, the slider's stops and the
// short texts that sum a choice up.
//
//   CycleInput::format(4, PomodoroTiming::standard)       // "4 × 25"
//   CycleInput::totalPhrase(4, PomodoroTiming::standard)  // "1H 55M"
//   CycleInput::cycles(CycleInput::position(5))           // 6: the nearest stop
struct CycleInput {
  static constexpr std::int64_t focusMinutes = 25;
  static constexpr std::int64_t breakMinutes = 5;
  static constexpr std::int64_t minCycles = PomodoroPlan::minCycles;
  static constexpr std::int64_t maxCycles = PomodoroPlan::maxCycles;
  // The slider's stops, left to right.
  static constexpr std::array<std::int64_t, 7> steps{1, 2, 3, 4, 6, 8, 12};

  // The count limited to minCycles...maxCycles.
  static std::int64_t clamp(std::int64_t cycles);
  // Focus minutes of every block plus the breaks between them (none after the last).
  static std::int64_t totalMinutes(std::int64_t cycles, const PomodoroTiming& timing);
  // "45M", "2H", "2H 5M".
  static std::string totalPhrase(std::int64_t cycles, const PomodoroTiming& timing);
  // The clamped count, " × " and the focus minutes: "4 × 25".
  static std::string format(std::int64_t cycles, const PomodoroTiming& timing);

  // Where a count sits on the slider: a stop's index, or a fraction of the way between
  // the two stops around it (5 is 3.5).
  static double position(std::int64_t cycles);
  // The stop nearest to a slider position, halves rounding away from zero. Positions off
  // the slider, infinities included, take the nearer end; NaN takes the first stop.
  static std::int64_t cycles(double position);
};

// What the block page shows of a running Pomodoro: one row per cycle, a tag for the
// current block or break, a headline and a sentence about the blocks still ahead. Every
// function clamps the cycle count first; `elapsed` is seconds since the session started.
//
//   PomodoroLedger::blockTag(4, 1600, PomodoroTiming::standard)  // "BREAK 01 OF 03"
struct PomodoroLedger {
  struct RowState {
    enum class Kind { current, future, done };

    Kind kind = Kind::done;
    // `current`: how much of the cycle's focus block and of its break has passed, 0...1.
    double focusFraction = 0;
    double breakFraction = 0;
    // `future`: where the cycle starts, in seconds from the session's start.
    double startsAtOffset = 0;

    static RowState current(double focusFraction, double breakFraction) {
      return {Kind::current, focusFraction, breakFraction, 0};
    }
    static RowState future(double startsAtOffset) { return {Kind::future, 0, 0, startsAtOffset}; }
    static RowState done() { return {Kind::done, 0, 0, 0}; }

    friend bool operator==(const RowState&, const RowState&) = default;
  };

  struct Row {
    std::int64_t index = 0;  // from 0
    RowState state;

    friend bool operator==(const Row&, const Row&) = default;
  };

  // One row per cycle, in order; at most one is `current`, and the first is never
  // `future`. A NaN elapsed time counts as the start, as it does for the plan's phase.
  static std::vector<Row> rows(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
  // "BLOCK 02 OF 04", "BREAK 01 OF 03"; a finished plan shows its last block.
  static std::string blockTag(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
  // In a focus block, the minutes until it ends; otherwise "On your blocklist.".
  static std::string headline(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
  // Which blocks after the current one are already committed.
  static std::string remainingBlocksSentence(std::int64_t cycles, double elapsed,
                                             const PomodoroTiming& timing);
  // Focus blocks after the current block or break; 0 once finished.
  static std::int64_t blocksLeft(std::int64_t cycles, double elapsed, const PomodoroTiming& timing);
  // At least two digits: "03", "12", "140". A negative number is not padded ("-3").
  static std::string two(std::int64_t number);
};

// The current phase of a Pomodoro as a tiny record. Its file is
// HelperConstants::phaseNoteFile() ("phase.json" in the daemon's group container), kept
// for the main application: no program of this system writes or reads it.
//
//   PhaseNote::encoded() of a break ending at 1700000300: {"allowUntilEpoch":1700000300.0,
//   "enforcing":false}
struct PhaseNote {
  bool enforcing = true;       // blocks must be up
  double allowUntilEpoch = 0;  // in a break, seconds since 1970 when it ends; otherwise 0

  friend bool operator==(const PhaseNote&, const PhaseNote&) = default;

  // The note for a plan at `elapsed` seconds, read at the wall time `nowEpoch`.
  static PhaseNote forPlan(std::int64_t cycles, double elapsed, double nowEpoch,
                           const PomodoroTiming& timing);

  // True only in a break that has not yet ended at `nowEpoch`.
  bool permitsAllowingEverything(double nowEpoch) const;

  // Compact JSON with sorted keys. Throws EncodingError for a NaN or infinite epoch.
  std::string encoded() const;
  // Both keys are required and typed; absent for anything else.
  static std::optional<PhaseNote> decode(std::string_view data);
};

}  // namespace zorv
