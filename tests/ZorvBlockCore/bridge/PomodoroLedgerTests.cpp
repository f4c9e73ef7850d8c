/*
 * Checks, largely through tables of named cases, the arithmetic and wording behind a Pomodoro
 * plan: the cycle counts a user may choose, the ledger's rows and texts, and the note that says
 * whether blocking is in force. The ledger's tables combine a cycle count, a timing and the
 * seconds elapsed with the result they must give, and the loops name the case before they compare.
 * The expected times follow from one rule: n cycles have n focus blocks but n - 1 breaks, so four
 * at 25/5 end at 4 · 1800 - 300 = 6900 s. The printers at the top make a failed comparison
 * readable.
 */
#include "zorv/bridge/PomodoroLedger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zorv/record/JsonCoding.hpp"

namespace zorv {

// Readable failure output; internal linkage so another file's printer cannot collide.
static void PrintTo(const PomodoroLedger::RowState& state, std::ostream* os) {
  switch (state.kind) {
    case PomodoroLedger::RowState::Kind::current:
      *os << "current(" << state.focusFraction << ", " << state.breakFraction << ")";
      break;
    case PomodoroLedger::RowState::Kind::future:
      *os << "future(" << state.startsAtOffset << ")";
      break;
    case PomodoroLedger::RowState::Kind::done:
      *os << "done";
      break;
  }
}

// GoogleTest finds these printers by argument-dependent lookup in the namespace of the printed
// type. That lookup does not reach into an unnamed namespace, so they stand in zorv itself and get
// their internal linkage from static.
static void PrintTo(const PomodoroLedger::Row& row, std::ostream* os) {
  *os << row.index << ": ";
  PrintTo(row.state, os);
}

static void PrintTo(const PhaseNote& note, std::ostream* os) {
  *os << "{enforcing " << note.enforcing << ", allowUntilEpoch " << note.allowUntilEpoch << "}";
}

namespace {

using RowState = PomodoroLedger::RowState;
using Row = PomodoroLedger::Row;

// NaN is unequal to itself, so it serves below as an input and never as an expected value;
// EXPECT_EQ against it would fail whatever the code did.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// A reference, not a copy: see the Pomodoro plan's tests.
const PomodoroTiming& kStandard = PomodoroTiming::standard;
const PomodoroTiming kLong(50, 10);

// ---------------------------------------------------------------------------------------
// CycleInput

TEST(CycleInputTest, RangeIsThePlansOwn) {
  // CycleInput has its own names for the bounds and minutes of the plan. These comparisons fail as
  // soon as one side is changed without the other.
  EXPECT_EQ(CycleInput::minCycles, PomodoroPlan::minCycles);
  EXPECT_EQ(CycleInput::maxCycles, PomodoroPlan::maxCycles);
  EXPECT_EQ(CycleInput::steps.front(), CycleInput::minCycles);
  EXPECT_EQ(CycleInput::steps.back(), CycleInput::maxCycles);
  EXPECT_EQ(PomodoroTiming(CycleInput::focusMinutes, CycleInput::breakMinutes), kStandard);
}

TEST(CycleInputTest, ClampKeepsTheCountInOneToTwelve) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    std::int64_t expected;
  };
  // Rows on both sides of each bound (0 and 1, 12 and 13) catch an off-by-one comparison, and the
  // extreme integers catch arithmetic that would overflow before the clamp.
  const Case cases[] = {
      {"zero becomes one", 0, 1},
      {"a negative count becomes one", -5, 1},
      {"the most negative count becomes one", kMinInt, 1},
      {"one stays", 1, 1},
      {"a count between stops stays", 7, 7},
      {"twelve stays", 12, 12},
      {"thirteen becomes twelve", 13, 12},
      {"the largest count becomes twelve", kMaxInt, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CycleInput::clamp(c.cycles), c.expected);
  }
}

// The total is cycles · focus + (cycles - 1) · break, in minutes: four at 25/5 give 100 + 15 =
// 115, written 1H 55M. A part that is zero is dropped, so 120 is 2H and 59 is 59M, and minutes are
// not padded: 125 is 2H 5M.
TEST(CycleInputTest, TotalsAndFormatUseTheClampedCount) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    PomodoroTiming timing;
    std::int64_t totalMinutes;
    const char* totalPhrase;
    const char* format;
  };
  // The format's sign is U+00D7, spelled as its UTF-8 bytes so the source's encoding
  // cannot hide a wrong character.
  const Case cases[] = {
      {"one cycle has no break", 1, kStandard, 25, "25M", "1 \xc3\x97 25"},
      {"four cycles at 25/5", 4, kStandard, 115, "1H 55M", "4 \xc3\x97 25"},
      {"whole hours have no minutes", 2, PomodoroTiming(50, 20), 120, "2H", "2 \xc3\x97 50"},
      {"just under an hour", 2, PomodoroTiming(27, 5), 59, "59M", "2 \xc3\x97 27"},
      {"exactly one hour", 2, PomodoroTiming(25, 10), 60, "1H", "2 \xc3\x97 25"},
      {"an hour and one minute", 2, PomodoroTiming(30, 1), 61, "1H 1M", "2 \xc3\x97 30"},
      {"hours and a single-digit minute count", 2, PomodoroTiming(60, 5), 125, "2H 5M",
       "2 \xc3\x97 60"},
      {"a single block of 45", 1, PomodoroTiming(45, 30), 45, "45M", "1 \xc3\x97 45"},
      {"zero cycles count as one", 0, kStandard, 25, "25M", "1 \xc3\x97 25"},
      {"negative cycles count as one", -4, kStandard, 25, "25M", "1 \xc3\x97 25"},
      {"thirteen cycles count as twelve", 13, kStandard, 355, "5H 55M", "12 \xc3\x97 25"},
      {"the longest plan", kMaxInt, PomodoroTiming(90, 30), 1410, "23H 30M", "12 \xc3\x97 90"},
      {"the shortest timing", 3, PomodoroTiming(1, 1), 5, "5M", "3 \xc3\x97 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw count goes to each function, so each has to clamp for itself, and before it
    // multiplies: kMaxInt · 90 would overflow, while 12 · 90 + 11 · 30 = 1410 does not.
    EXPECT_EQ(CycleInput::totalMinutes(c.cycles, c.timing), c.totalMinutes);
    EXPECT_EQ(CycleInput::totalPhrase(c.cycles, c.timing), c.totalPhrase);
    EXPECT_EQ(CycleInput::format(c.cycles, c.timing), c.format);
  }
}

// The stops 1, 2, 3, 4, 6, 8 and 12 sit at positions 0 to 6, and a count between two stops is
// placed in proportion: 9 is one of the four steps from 8 to 12, so 5 + 1/4 = 5.25. Counts outside
// the range sit at the nearer end.
TEST(CycleInputTest, PositionOfACount) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    double expected;
  };
  const Case cases[] = {
      {"1 is the first stop", 1, 0.0},
      {"2 is the second stop", 2, 1.0},
      {"3 is the third stop", 3, 2.0},
      {"4 is the fourth stop", 4, 3.0},
      {"5 lies halfway between 4 and 6", 5, 3.5},
      {"6 is the fifth stop", 6, 4.0},
      {"7 lies halfway between 6 and 8", 7, 4.5},
      {"8 is the sixth stop", 8, 5.0},
      {"9 lies a quarter of the way to 12", 9, 5.25},
      {"10 lies halfway to 12", 10, 5.5},
      {"11 lies three quarters of the way to 12", 11, 5.75},
      {"12 is the last stop", 12, 6.0},
      {"0 sits on the first stop", 0, 0.0},
      {"the most negative count sits on the first stop", kMinInt, 0.0},
      {"13 sits on the last stop", 13, 6.0},
      {"the largest count sits on the last stop", kMaxInt, 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CycleInput::position(c.cycles), c.expected);
  }
}

// The position is rounded to a whole index, and the stop at that index is the answer: 2.5 rounds
// to 3, which is the fourth stop, 4. Positions beyond the ends take the end stop.
TEST(CycleInputTest, CountAtAPosition) {
  struct Case {
    const char* name;
    double position;
    std::int64_t expected;
  };
  // Converting NaN, or a double outside the integer's range, to an integer is undefined in C++.
  // The huge, infinite and NaN rows therefore need the range settled while the value is still a
  // double.
  const Case cases[] = {
      {"the first stop", 0.0, 1},
      {"the last stop", 6.0, 12},
      {"a half rounds away from zero, up to the next stop", 2.5, 4},
      {"just below a half rounds down", 2.49, 3},
      {"0.5 rounds up to the second stop", 0.5, 2},
      {"5.5 rounds up to the last stop", 5.5, 12},
      {"between 5 and 9 goes to the nearer stop", 5.49, 8},
      {"3.5 is the stop 6, not 5: only stops are chosen", 3.5, 6},
      {"minus zero is the first stop", -0.0, 1},
      {"-0.5 rounds away from zero, then takes the first stop", -0.5, 1},
      {"a negative position takes the first stop", -3.0, 1},
      {"a position past the end takes the last stop", 9.0, 12},
      {"beyond the range of a 64-bit integer", 1e19, 12},
      {"far beyond the range of a 64-bit integer", 1e300, 12},
      {"far below the range of a 64-bit integer", -1e300, 1},
      {"the largest double", kMaxDouble, 12},
      {"the lowest double", -kMaxDouble, 1},
      {"infinity takes the last stop", kInf, 12},
      {"minus infinity takes the first stop", -kInf, 1},
      {"NaN takes the first stop", kNaN, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CycleInput::cycles(c.position), c.expected);
  }
}

// Holds for the stops alone, which is why the loop runs over steps and not from 1 to 12: the count
// 5 has position 3.5, which rounds to index 4 and reads back as 6.
TEST(CycleInputTest, EveryStopReadsBackFromItsPosition) {
  for (const std::int64_t stop : CycleInput::steps) {
    SCOPED_TRACE(stop);
    EXPECT_EQ(CycleInput::cycles(CycleInput::position(stop)), stop);
  }
}

// ---------------------------------------------------------------------------------------
// PomodoroLedger.rows

// `count` cycles of the standard plan from cycle `from` on, none begun: cycle i starts at
// 1800·i.
std::vector<Row> futureStandardRows(std::int64_t from, std::int64_t count) {
  std::vector<Row> rows;
  // Index and offset both count from the start of the plan, not from `from`: a `from` of 6 with a
  // count of 6 gives rows 6 to 11, starting at 10800 s to 19800 s.
  for (std::int64_t i = from; i < from + count; ++i)
    rows.push_back({i, RowState::future(1800.0 * static_cast<double>(i))});
  return rows;
}

std::vector<Row> doneRows(std::int64_t count) {
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < count; ++i) rows.push_back({i, RowState::done()});
  return rows;
}

std::vector<Row> twelveAtTheStart() {
  // A cycle is current from the second it starts, so the first row has both fractions at 0 and the
  // other eleven lie ahead.
  std::vector<Row> rows = {{0, RowState::current(0, 0)}};
  for (const Row& row : futureStandardRows(1, 11)) rows.push_back(row);
  return rows;
}

// Twelve standard cycles halfway through the sixth break: five done, one current, six ahead.
std::vector<Row> twelveInTheSixthBreak() {
  std::vector<Row> rows = doneRows(5);
  // The sixth break begins at 5 · 1800 + 1500 = 10500 s and lasts 300 s, so the 10650 s used in
  // the table is its middle: the block's fraction is full at 1 and the break's is 0.5.
  rows.push_back({5, RowState::current(1, 0.5)});
  for (const Row& row : futureStandardRows(6, 6)) rows.push_back(row);
  return rows;
}

// A row is done when the next cycle begins or, for the last cycle, when its block ends, since no
// break follows it. Two standard cycles thus finish at 1800 + 1500 = 3300 s, not 3600, and twelve
// at 11 · 1800 + 1500 = 21300 s.
TEST(PomodoroLedgerTest, Rows) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    PomodoroTiming timing;
    double elapsed;
    std::vector<Row> expected;
  };
  const std::vector<Row> twoAtTheStart = {{0, RowState::current(0, 0)},
                                          {1, RowState::future(1800)}};
  // Each fraction is the time spent in a phase over the length of that phase: at 1600 s the break
  // has run 100 of its 300 s, at 3299 s the second block 1499 of its 1500 s. A boundary belongs to
  // what follows it, so 1500 s already gives a full block and an empty break.
  const Case cases[] = {
      {"two cycles at the start", 2, kStandard, 0, twoAtTheStart},
      {"before the start counts as the start", 2, kStandard, -10, twoAtTheStart},
      {"minus infinity counts as the start", 2, kStandard, -kInf, twoAtTheStart},
      {"NaN counts as the start, as for the plan's phase", 2, kStandard, kNaN, twoAtTheStart},
      {"halfway through the first block",
       2,
       kStandard,
       750,
       {{0, RowState::current(0.5, 0)}, {1, RowState::future(1800)}}},
      {"at the first break's boundary the block is full and the break unbegun",
       2,
       kStandard,
       1500,
       {{0, RowState::current(1, 0)}, {1, RowState::future(1800)}}},
      {"a third of the way through the first break",
       2,
       kStandard,
       1600,
       {{0, RowState::current(1, 1.0 / 3)}, {1, RowState::future(1800)}}},
      {"at the next cycle's boundary the first is done",
       2,
       kStandard,
       1800,
       {{0, RowState::done()}, {1, RowState::current(0, 0)}}},
      {"the last cycle has no break to fill",
       2,
       kStandard,
       3299,
       {{0, RowState::done()}, {1, RowState::current(1499.0 / 1500, 0)}}},
      {"two cycles finished", 2, kStandard, 3300, doneRows(2)},
      {"infinity is finished", 2, kStandard, kInf, doneRows(2)},
      {"one cycle in its block", 1, kStandard, 750, {{0, RowState::current(0.5, 0)}}},
      {"one cycle ends with its block", 1, kStandard, 1500, doneRows(1)},
      {"zero cycles behave as one", 0, kStandard, 750, {{0, RowState::current(0.5, 0)}}},
      {"a longer timing halfway through the first break",
       3,
       kLong,
       3300,
       {{0, RowState::current(1, 0.5)}, {1, RowState::future(3600)}, {2, RowState::future(7200)}}},
      {"twelve cycles at the start", 12, kStandard, 0, twelveAtTheStart()},
      {"twelve cycles in the sixth break", 12, kStandard, 5 * 1800 + 1650, twelveInTheSixthBreak()},
      {"thirteen cycles behave as twelve", 13, kStandard, 5 * 1800 + 1650, twelveInTheSixthBreak()},
      {"twelve cycles finished", 12, kStandard, 21300, doneRows(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PomodoroLedger::rows(c.cycles, c.elapsed, c.timing), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// PomodoroLedger texts

TEST(PomodoroLedgerTest, Texts) {
  // blocksLeft counts the blocks after the current one, or during a break after the one just
  // finished, so it stays at 3 throughout the first cycle of four. Breaks are numbered out of one
  // less than the blocks, hence BREAK 01 OF 03 beside BLOCK 01 OF 04.
  struct Case {
    const char* name;
    std::int64_t cycles;
    PomodoroTiming timing;
    double elapsed;
    const char* blockTag;
    const char* headline;
    const char* remainingBlocksSentence;
    std::int64_t blocksLeft;
  };
  // Four standard cycles: focus(0) [0, 1500), rest(0) [1500, 1800), focus(1) [1800, 3300),
  // rest(1) [3300, 3600), focus(2) [3600, 5100), rest(2) [5100, 5400), focus(3) [5400, 6900).
  const char* twoThroughFour = "Blocks 02 through 04 are already committed.";
  const char* lastBlock = "This is the last block.";
  const char* blocklist = "On your blocklist.";
  // The time left in a block is rounded up to whole minutes, so the headline does not announce
  // zero: 61 s give 2 minutes, 120.5 s give 3, and both 60 s and 0.5 s give this wording for one.
  const char* aMinute = "Not for another minute.";
  // The sentence has four forms, for none, one, two or more blocks left; two numbers are joined by
  // "and", a longer run by "through". A finished plan keeps the tag of its last block but takes
  // the headline of a break. NaN takes the first block's tag together with a remaining time of 0,
  // hence the one-minute headline.
  const Case cases[] = {
      {"start of the first of four", 4, kStandard, 0, "BLOCK 01 OF 04",
       "Not for another 25 minutes.", twoThroughFour, 3},
      {"before the start", 4, kStandard, -10, "BLOCK 01 OF 04", "Not for another 25 minutes.",
       twoThroughFour, 3},
      {"61 seconds left name two minutes", 4, kStandard, 1439, "BLOCK 01 OF 04",
       "Not for another 2 minutes.", twoThroughFour, 3},
      {"60 seconds left are a minute", 4, kStandard, 1440, "BLOCK 01 OF 04", aMinute,
       twoThroughFour, 3},
      {"half a second left is a minute", 4, kStandard, 1499.5, "BLOCK 01 OF 04", aMinute,
       twoThroughFour, 3},
      {"120.5 seconds left round up to three minutes", 4, kStandard, 1379.5, "BLOCK 01 OF 04",
       "Not for another 3 minutes.", twoThroughFour, 3},
      {"the first break's boundary belongs to the break", 4, kStandard, 1500, "BREAK 01 OF 03",
       blocklist, twoThroughFour, 3},
      {"inside the first break", 4, kStandard, 1700, "BREAK 01 OF 03", blocklist, twoThroughFour,
       3},
      {"the second of four", 4, kStandard, 1800, "BLOCK 02 OF 04", "Not for another 25 minutes.",
       "Blocks 03 and 04 are already committed.", 2},
      {"the third of four", 4, kStandard, 3600, "BLOCK 03 OF 04", "Not for another 25 minutes.",
       "Block 04 is already committed.", 1},
      {"the last break", 4, kStandard, 5100, "BREAK 03 OF 03", blocklist,
       "Block 04 is already committed.", 1},
      {"the last block", 4, kStandard, 5400, "BLOCK 04 OF 04", "Not for another 25 minutes.",
       lastBlock, 0},
      {"finished at the total", 4, kStandard, 6900, "BLOCK 04 OF 04", blocklist, lastBlock, 0},
      {"long after the end", 4, kStandard, 1e9, "BLOCK 04 OF 04", blocklist, lastBlock, 0},
      {"infinity is finished", 4, kStandard, kInf, "BLOCK 04 OF 04", blocklist, lastBlock, 0},
      {"NaN is the first block, with the plan's remaining time of 0", 4, kStandard, kNaN,
       "BLOCK 01 OF 04", aMinute, twoThroughFour, 3},
      {"one cycle", 1, kStandard, 0, "BLOCK 01 OF 01", "Not for another 25 minutes.", lastBlock, 0},
      {"one cycle finished", 1, kStandard, 1500, "BLOCK 01 OF 01", blocklist, lastBlock, 0},
      {"zero cycles behave as one", 0, kStandard, 0, "BLOCK 01 OF 01",
       "Not for another 25 minutes.", lastBlock, 0},
      {"two cycles in their break", 2, kStandard, 1500, "BREAK 01 OF 01", blocklist,
       "Block 02 is already committed.", 1},
      {"twelve at the start", 12, kStandard, 0, "BLOCK 01 OF 12", "Not for another 25 minutes.",
       "Blocks 02 through 12 are already committed.", 11},
      {"the tenth of twelve", 12, kStandard, 9 * 1800, "BLOCK 10 OF 12",
       "Not for another 25 minutes.", "Blocks 11 and 12 are already committed.", 2},
      {"the eleventh break of twelve", 12, kStandard, 10 * 1800 + 1500, "BREAK 11 OF 11", blocklist,
       "Block 12 is already committed.", 1},
      {"twelve finished", 12, kStandard, 21300, "BLOCK 12 OF 12", blocklist, lastBlock, 0},
      {"thirteen behave as twelve", 13, kStandard, 10 * 1800 + 1500, "BREAK 11 OF 11", blocklist,
       "Block 12 is already committed.", 1},
      {"the longest block", 2, PomodoroTiming(90, 30), 0, "BLOCK 01 OF 02",
       "Not for another 90 minutes.", "Block 02 is already committed.", 1},
      {"a one-minute block is a minute from its start", 2, PomodoroTiming(1, 1), 0,
       "BLOCK 01 OF 02", aMinute, "Block 02 is already committed.", 1},
      {"a longer timing's second block", 3, kLong, 3600, "BLOCK 02 OF 03",
       "Not for another 50 minutes.", "Block 03 is already committed.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PomodoroLedger::blockTag(c.cycles, c.elapsed, c.timing), c.blockTag);
    EXPECT_EQ(PomodoroLedger::headline(c.cycles, c.elapsed, c.timing), c.headline);
    EXPECT_EQ(PomodoroLedger::remainingBlocksSentence(c.cycles, c.elapsed, c.timing),
              c.remainingBlocksSentence);
    EXPECT_EQ(PomodoroLedger::blocksLeft(c.cycles, c.elapsed, c.timing), c.blocksLeft);
  }
}

TEST(PomodoroLedgerTest, TwoPadsSingleDigits) {
  struct Case {
    const char* name;
    std::int64_t number;
    const char* expected;
  };
  // Only 0 to 9 get a leading zero. Longer numbers are not cut, and a negative one keeps its plain
  // form. The most negative value has no positive counterpart in 64 bits, so negating it on the
  // way would overflow.
  const Case cases[] = {
      {"zero", 0, "00"},
      {"one", 1, "01"},
      {"nine", 9, "09"},
      {"ten", 10, "10"},
      {"twelve", 12, "12"},
      {"three digits stay whole", 140, "140"},
      {"a negative number is not padded", -3, "-3"},
      {"the most negative number", kMinInt, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PomodoroLedger::two(c.number), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// PhaseNote

constexpr double kNow = 1700000000;

// The note's end is a point on the clock, now plus what is left of the break: at 1500 s into the
// plan 300 s remain, so it is kNow + 300, and at 1799.5 s it is kNow + 0.5. Outside a break, after
// the plan's end included, the note enforces and its end is 0.
TEST(PhaseNoteTest, ForAPlan) {
  struct Case {
    const char* name;
    std::int64_t cycles;
    double elapsed;
    PhaseNote expected;
  };
  const PhaseNote enforcing{.enforcing = true, .allowUntilEpoch = 0};
  const Case cases[] = {
      {"a focus block enforces", 4, 0, enforcing},
      {"the break's first second allows until its end",
       4,
       1500,
       {.enforcing = false, .allowUntilEpoch = kNow + 300}},
      {"late in a break the end is nearer",
       4,
       1799.5,
       {.enforcing = false, .allowUntilEpoch = kNow + 0.5}},
      {"the next block enforces from its first second", 4, 1800, enforcing},
      {"a finished plan enforces", 4, 6900, enforcing},
      {"a single cycle never has a break", 1, 1600, enforcing},
      {"NaN elapsed is the first block", 4, kNaN, enforcing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhaseNote::forPlan(c.cycles, c.elapsed, kNow, kStandard), c.expected);
  }
}

// Two conditions have to hold: the note does not enforce, and the clock stands strictly before its
// end. A note left over from a break thus stops permitting at kNow + 300 by itself, even if
// nothing replaces it.
TEST(PhaseNoteTest, PermitsAllowingEverythingOnlyInABreakBeforeItsEnd) {
  struct Case {
    const char* name;
    PhaseNote note;
    double now;
    bool expected;
  };
  const PhaseNote inABreak{.enforcing = false, .allowUntilEpoch = kNow + 300};
  // A comparison such as now < end is false for NaN, so it refuses a NaN clock, whereas the
  // negated form !(now >= end) would let it through.
  const Case cases[] = {
      {"inside the break", inABreak, kNow, true},
      {"a moment before its end", inABreak, kNow + 299.5, true},
      {"at its end", inABreak, kNow + 300, false},
      {"after its end", inABreak, kNow + 301, false},
      {"an enforcing note, whatever its end says", {true, kNow + 300}, kNow, false},
      {"a break without an end", {false, 0}, kNow, false},
      {"a NaN clock", inABreak, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.note.permitsAllowingEverything(c.now), c.expected);
  }
}

TEST(PhaseNoteTest, EncodedBytes) {
  struct Case {
    const char* name;
    PhaseNote note;
    const char* expected;
  };
  // Compared byte by byte: keys in alphabetical order, no white space, and the epoch with a
  // decimal point even when it is whole.
  const Case cases[] = {
      {"enforcing writes a zero as a double",
       {true, 0},
       R"({"allowUntilEpoch":0.0,"enforcing":true})"},
      {"a whole epoch keeps its point",
       {false, 1700000300},
       R"({"allowUntilEpoch":1700000300.0,"enforcing":false})"},
      {"a fractional epoch",
       {false, 1700000300.25},
       R"({"allowUntilEpoch":1700000300.25,"enforcing":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.note.encoded(), c.expected);
    // decode returns an optional, which equals the note only if it holds a value, so a failed
    // decode fails here too. The fraction .25 is exact in binary and survives the trip.
    EXPECT_EQ(PhaseNote::decode(c.note.encoded()), c.note);
  }
}

// JSON has no number for NaN or an infinity. Throwing keeps the note from becoming text that could
// not be read back.
TEST(PhaseNoteTest, AnEpochJsonCannotHoldFailsTheEncode) {
  for (const double epoch : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(epoch);
    const PhaseNote note{.enforcing = false, .allowUntilEpoch = epoch};
    EXPECT_THROW((void)note.encoded(), EncodingError);
  }
}

TEST(PhaseNoteTest, DecodeIsStrict) {
  struct Case {
    const char* name;
    const char* data;
    std::optional<PhaseNote> expected;
  };
  // Layout is free and content is strict: key order, white space and extra keys do not matter, but
  // both known keys must be present with their own JSON type, in one object with nothing except
  // white space after it. 1e400 is correct JSON syntax, yet lies above the largest double, about
  // 1.8e308.
  const Case cases[] = {
      {"both keys", R"({"allowUntilEpoch":1700000300.5,"enforcing":false})",
       PhaseNote{false, 1700000300.5}},
      {"keys in another order, with white space",
       " {\"enforcing\" : true,\n\"allowUntilEpoch\": 0}\n", PhaseNote{true, 0}},
      {"an integer epoch reads as a number", R"({"allowUntilEpoch":5,"enforcing":false})",
       PhaseNote{false, 5}},
      {"an unknown key is ignored", R"({"allowUntilEpoch":0,"enforcing":true,"extra":[1]})",
       PhaseNote{true, 0}},
      {"missing enforcing", R"({"allowUntilEpoch":0})", std::nullopt},
      {"missing allowUntilEpoch", R"({"enforcing":true})", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"enforcing as a number", R"({"allowUntilEpoch":0,"enforcing":1})", std::nullopt},
      {"enforcing as text", R"({"allowUntilEpoch":0,"enforcing":"true"})", std::nullopt},
      {"enforcing null", R"({"allowUntilEpoch":0,"enforcing":null})", std::nullopt},
      {"the epoch as text", R"({"allowUntilEpoch":"0","enforcing":true})", std::nullopt},
      {"the epoch as a boolean", R"({"allowUntilEpoch":false,"enforcing":true})", std::nullopt},
      {"the epoch null", R"({"allowUntilEpoch":null,"enforcing":true})", std::nullopt},
      {"an epoch beyond a double", R"({"allowUntilEpoch":1e400,"enforcing":true})", std::nullopt},
      {"an array", R"([{"allowUntilEpoch":0,"enforcing":true}])", std::nullopt},
      {"a bare boolean", "true", std::nullopt},
      {"trailing bytes", R"({"allowUntilEpoch":0,"enforcing":true}x)", std::nullopt},
      {"two objects", R"({"allowUntilEpoch":0,"enforcing":true}{})", std::nullopt},
      {"cut short", R"({"allowUntilEpoch":0,"enforc)", std::nullopt},
      {"no bytes", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhaseNote::decode(c.data), c.expected);
  }
}

}  // namespace
}  // namespace zorv
