/*
 * Turns a plan of focus blocks and breaks, and the time elapsed in it, into what a user reads:
 * ledger rows, a tag, a headline and sentences about the blocks still to come. PomodoroPlan
 * decides which phase a moment falls in; the functions here word or count that answer and keep no
 * state between calls. PhaseNote carries the same answer as a small JSON text that says whether
 * blocking is on and, during a break, until when it is off.
 */
#include "zorv/bridge/PomodoroLedger.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

using Phase = PomodoroPlan::Phase;
using Segment = PomodoroPlan::Segment;

// ---------------------------------------------------------------------------------------
// The ledger's rows

// How far `e` has run through a segment. Never a division by zero: the timing keeps every
// block and break at least a minute long.
double passedFraction(const Segment& segment, double e) {
  return std::clamp((e - segment.start) / (segment.end - segment.start), 0.0, 1.0);
}

// A cycle is its focus block and the break after it; the last cycle has none.
PomodoroLedger::RowState rowState(const Segment& focus, const Segment* rest, double e) {
  const double end = rest ? rest->end : focus.end;
  // A cycle stays current through its break and is done from the very second the break ends.
  if (end <= e) return PomodoroLedger::RowState::done();
  if (focus.start <= e)
    return PomodoroLedger::RowState::current(passedFraction(focus, e),
                                             rest ? passedFraction(*rest, e) : 0.0);
  return PomodoroLedger::RowState::future(focus.start);
}

// ---------------------------------------------------------------------------------------
// The ledger's texts

// The block or break in progress, or the last block once the plan is over.
std::int64_t currentIndex(const Phase& phase, std::int64_t n) {
  return phase.kind == Phase::Kind::finished ? n - 1 : phase.index;
}

// `i` counts from zero but the texts count from one, so the block after the current one is i + 2.
// With i = 0 and n = 4 three blocks are left: "Blocks 02 through 04 are already committed."
std::string committedSentence(std::int64_t i, std::int64_t n) {
  switch (n - (i + 1)) {
    case 0:
      return "This is the last block.";
    case 1:
      return "Block " + PomodoroLedger::two(i + 2) + " is already committed.";
    case 2:
      return "Blocks " + PomodoroLedger::two(i + 2) + " and " + PomodoroLedger::two(n) +
             " are already committed.";
    default:
      return "Blocks " + PomodoroLedger::two(i + 2) + " through " + PomodoroLedger::two(n) +
             " are already committed.";
  }
}

// ---------------------------------------------------------------------------------------
// The phase note's JSON

nlohmann::json phaseNoteJson(const PhaseNote& note) {
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("allowUntilEpoch", note.allowUntilEpoch);
  writer.set("enforcing", note.enforcing);
  return std::move(writer).json();
}

// Reads the keys that phaseNoteJson writes, so the two must change together.
PhaseNote phaseNoteFromJson(const nlohmann::json& value) {
  const JsonObjectReader object(value, DateEncoding::secondsSince1970);
  return PhaseNote{.enforcing = object.boolean("enforcing"),
                   .allowUntilEpoch = object.number("allowUntilEpoch")};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CycleInput

std::int64_t CycleInput::clamp(std::int64_t cycles) {
  return std::clamp(cycles, minCycles, maxCycles);
}

// The last block has no break after it: 4 cycles of 25 and 5 minutes make 4 * 25 + 3 * 5 = 115
// minutes.
std::int64_t CycleInput::totalMinutes(std::int64_t cycles, const PomodoroTiming& timing) {
  const std::int64_t c = clamp(cycles);
  return c * timing.focusMinutes() + (c - 1) * timing.breakMinutes();
}

// 45 minutes give "45M", 115 give "1H 55M" and 120 give "2H".
std::string CycleInput::totalPhrase(std::int64_t cycles, const PomodoroTiming& timing) {
  const std::int64_t total = totalMinutes(cycles, timing);
  const std::string hours = std::to_string(total / 60) + "H";
  const std::string minutes = std::to_string(total % 60) + "M";
  if (total < 60) return minutes;
  return total % 60 == 0 ? hours : hours + " " + minutes;
}

std::string CycleInput::format(std::int64_t cycles, const PomodoroTiming& timing) {
  return std::to_string(clamp(cycles)) + " \u00d7 " + std::to_string(timing.focusMinutes());
}

// Places a count on a scale where neighbouring steps lie one unit apart; a count between two steps
// lands in proportion, so 5 between steps 4 and 6 would be halfway. This relies on `steps`
// ascending and starting no higher than minCycles.
double CycleInput::position(std::int64_t cycles) {
  const std::int64_t c = clamp(cycles);
  std::size_t i = 0;
  while (i + 1 < steps.size() && steps[i + 1] <= c) ++i;
  // A count equal to the last step leaves here, before steps[i + 1] would be read past the end.
  if (steps[i] == c) return static_cast<double>(i);
  return static_cast<double>(i) +
         static_cast<double>(c - steps[i]) / static_cast<double>(steps[i + 1] - steps[i]);
}

// Goes to the nearest stop, so a count that lies between two steps does not survive the way
// through position and back.
std::int64_t CycleInput::cycles(double position) {
  // std::clamp would hand NaN on, and converting it to an index is undefined.
  if (std::isnan(position)) return steps.front();
  // Limited while still a double: converting one beyond the integers' range is undefined.
  const double last = static_cast<double>(steps.size() - 1);
  const double stop = std::clamp(std::round(position), 0.0, last);
  return steps[static_cast<std::size_t>(stop)];
}

// ---------------------------------------------------------------------------------------
// PomodoroLedger

std::vector<PomodoroLedger::Row> PomodoroLedger::rows(std::int64_t cycles, double elapsed,
                                                      const PomodoroTiming& timing) {
  // Focus and break alternate, so the cycle of segment k is k / 2.
  const std::vector<Segment> segments = PomodoroPlan::segments(cycles, timing);
  // NaN fails the comparison and becomes 0 as well.
  const double e = elapsed > 0 ? elapsed : 0.0;
  std::vector<Row> result;
  for (std::size_t k = 0; k < segments.size(); k += 2) {
    const Segment* rest = k + 1 < segments.size() ? &segments[k + 1] : nullptr;
    result.push_back({segments[k].phase.index, rowState(segments[k], rest, e)});
  }
  return result;
}

std::string PomodoroLedger::blockTag(std::int64_t cycles, double elapsed,
                                     const PomodoroTiming& timing) {
  const std::int64_t n = CycleInput::clamp(cycles);
  const Phase phase = PomodoroPlan::phase(n, elapsed, timing);
  // A plan of 4 blocks holds 3 breaks, so its first break reads "BREAK 01 OF 03".
  if (phase.kind == Phase::Kind::rest) return "BREAK " + two(phase.index + 1) + " OF " + two(n - 1);
  return "BLOCK " + two(currentIndex(phase, n) + 1) + " OF " + two(n);
}

std::string PomodoroLedger::headline(std::int64_t cycles, double elapsed,
                                     const PomodoroTiming& timing) {
  if (PomodoroPlan::phase(cycles, elapsed, timing).kind != Phase::Kind::focus)
    return "On your blocklist.";
  // A focus block lasts at most 90 minutes, so the count converts safely.
  const double remaining = PomodoroPlan::remainingInPhase(cycles, elapsed, timing);
  // Rounded up, so 61 seconds left read as 2 minutes; 60 or fewer get the singular sentence.
  const auto minutes = static_cast<std::int64_t>(std::ceil(remaining / 60));
  if (minutes < 2) return "Not for another minute.";
  return "Not for another " + std::to_string(minutes) + " minutes.";
}

std::string PomodoroLedger::remainingBlocksSentence(std::int64_t cycles, double elapsed,
                                                    const PomodoroTiming& timing) {
  const std::int64_t n = CycleInput::clamp(cycles);
  return committedSentence(currentIndex(PomodoroPlan::phase(n, elapsed, timing), n), n);
}

// The blocks after the current one: 3 during the first of 4, and 0 in the last block and once the
// plan is over.
std::int64_t PomodoroLedger::blocksLeft(std::int64_t cycles, double elapsed,
                                        const PomodoroTiming& timing) {
  const std::int64_t n = CycleInput::clamp(cycles);
  return n - 1 - currentIndex(PomodoroPlan::phase(n, elapsed, timing), n);
}

std::string PomodoroLedger::two(std::int64_t number) {
  const std::string digits = std::to_string(number);
  return number >= 0 && number <= 9 ? "0" + digits : digits;
}

// ---------------------------------------------------------------------------------------
// PhaseNote

PhaseNote PhaseNote::forPlan(std::int64_t cycles, double elapsed, double nowEpoch,
                             const PomodoroTiming& timing) {
  // A finished plan still enforces; only a break lifts the blocking.
  if (PomodoroPlan::phase(cycles, elapsed, timing).kind != Phase::Kind::rest)
    return PhaseNote{.enforcing = true, .allowUntilEpoch = 0};
  // `elapsed` and `nowEpoch` must describe the same moment: at 1000 with 120 seconds of break
  // left, the note allows until 1120.
  return PhaseNote{
      .enforcing = false,
      .allowUntilEpoch = nowEpoch + PomodoroPlan::remainingInPhase(cycles, elapsed, timing)};
}

// The note runs out by itself: from the break's end on it permits nothing, even if no newer note
// has replaced it.
bool PhaseNote::permitsAllowingEverything(double nowEpoch) const {
  return !enforcing && nowEpoch < allowUntilEpoch;
}

std::string PhaseNote::encoded() const {
  return dumpJson(phaseNoteJson(*this), JsonLayout::compact);
}

// Data that fails with a DecodingError gives an empty result; other exceptions pass through to the
// caller.
std::optional<PhaseNote> PhaseNote::decode(std::string_view data) {
  try {
    return phaseNoteFromJson(parseJson(data));
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace zorv
