/*
 * Pins down Date as a count of seconds with two epochs, and the strict whole-second text form that
 * Iso8601 writes and reads. Writing floors to a second and yields nothing outside years 0000 to
 * 9999; reading accepts one exact shape with Z or a numeric offset and yields nothing for other
 * text. Tables hold the edge cases, and a sweep over the whole range compares the writer with
 * gmtime_r and feeds its text back to the parser. Refusals show up as an empty optional, not as an
 * exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/Iso8601.hpp"

namespace zorv {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double year0000 = -62167219200.0;   // 0000-01-01T00:00:00Z
constexpr double endOf9999 = 253402300799.0;  // 9999-12-31T23:59:59Z
constexpr double march2025 = 1740821400.0;    // 2025-03-01T09:30:00Z

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// --- Date -----------------------------------------------------------------------------

TEST(DateTest, ConvertsBetweenTheTwoEpochs) {
  EXPECT_EQ(Date().secondsSince1970(), 0);
  // The reference date lies 978307200 s after 1970, at 2001-01-01T00:00:00Z, so zero on one scale
  // is that number on the other.
  EXPECT_EQ(Date::fromSecondsSinceReferenceDate(0).secondsSince1970(), 978307200.0);
  EXPECT_EQ(at(978307200.0).secondsSinceReferenceDate(), 0);
  EXPECT_EQ(Date::fromSecondsSinceReferenceDate(-1.5).secondsSinceReferenceDate(), -1.5);
}

TEST(DateTest, ArithmeticAndIntervals) {
  const Date start = at(1000);
  EXPECT_EQ(start + 60, at(1060));
  EXPECT_EQ(start - 60, at(940));
  EXPECT_EQ(at(1060) - start, 60);
  EXPECT_EQ(at(1060).timeIntervalSince(start), 60);
  EXPECT_EQ(start.timeIntervalSince(at(1060)), -60);
  EXPECT_LT(start, at(1000.5));
  EXPECT_GT(start, at(-1000));
}

TEST(DateTest, NaNEqualsAndOrdersWithNothing) {
  const Date broken = at(nan);
  EXPECT_FALSE(broken == broken);
  EXPECT_FALSE(broken < at(0));
  EXPECT_FALSE(broken > at(0));
  // Date compares as its double does. A NaN makes <, > and == all false, so code that sorts dates
  // or tests for expiry cannot treat "not less" as "greater or equal".
  EXPECT_EQ(broken <=> at(0), std::partial_ordering::unordered);
  EXPECT_EQ(at(-0.0), at(0.0));
}

// --- Writing --------------------------------------------------------------------------

TEST(Iso8601Test, FormatFloorsToWholeSeconds) {
  struct Case {
    double seconds;
    const char* expected;
  };
  // Flooring differs from truncation before 1970: -0.001 becomes -1, which is 23:59:59 of the
  // previous day, where truncation would give 0. Likewise -86400.5 becomes -86401. The range is
  // judged after flooring, so endOf9999 + 0.999 still fits.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {0.999, "1970-01-01T00:00:00Z"},
      {-0.0, "1970-01-01T00:00:00Z"},
      {-0.001, "1969-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400.5, "1969-12-30T23:59:59Z"},
      {march2025, "2025-03-01T09:30:00Z"},
      {march2025 + 0.9999, "2025-03-01T09:30:00Z"},
      {march2025 - 0.5, "2025-03-01T09:29:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199.5, "2024-02-29T23:59:59Z"},
      {-2208988800, "1900-01-01T00:00:00Z"},
      {year0000, "0000-01-01T00:00:00Z"},
      {year0000 + 0.5, "0000-01-01T00:00:00Z"},
      {endOf9999, "9999-12-31T23:59:59Z"},
      {endOf9999 + 0.999, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Iso8601::formatWholeSeconds(at(c.seconds)), c.expected);
  }
}

TEST(Iso8601Test, FormatRefusesWhatFourDigitYearsCannotHold) {
  // A millisecond before year 0000 already floors into the year before it. For 1e300, the
  // infinities and NaN, converting to an integer type would be undefined behaviour, so the range
  // has to be settled while the value is still a double.
  for (double seconds :
       {year0000 - 0.001, year0000 - 1, endOf9999 + 1, 1e300, -1e300, nan, inf, -inf}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(Iso8601::formatWholeSeconds(at(seconds)), std::nullopt);
  }
}

// The C library's calendar is an independent check across the whole four-digit range.
TEST(Iso8601Test, FormatAgreesWithTheCLibraryAndParsesBack) {
  // 97 days and 3671.25 s shift the date, the time of day and the fraction on each round, giving
  // about 37,600 samples. The step is a multiple of 0.25, which doubles of this size hold exactly,
  // so the running sum gathers no rounding error.
  constexpr double step = 86400.0 * 97 + 3671.25;
  for (double seconds = year0000; seconds <= endOf9999; seconds += step) {
    // A bare cast would truncate toward zero and be a second late for fractional times before
    // 1970.
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&whole, &tm), nullptr);
    char expected[96];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const auto text = Iso8601::formatWholeSeconds(at(seconds));
    // An empty optional fails this comparison and ends the test, so the dereference on the next
    // line is reached only with a value.
    ASSERT_EQ(text, expected) << std::fixed << seconds;
    ASSERT_EQ(Iso8601::parseWholeSeconds(*text), at(std::floor(seconds))) << *text;
  }
}

// --- Reading --------------------------------------------------------------------------

TEST(Iso8601Test, ParsesUtcAndNumericOffsets) {
  struct Case {
    const char* text;
    double expected;
  };
  // The offset is subtracted from the written time: 10:30 at +01:00 is 09:30 UTC. The +23:59 row
  // crosses a day, since 08:29 on 2 March less 23:59 is 08:30 on 1 March, one hour before
  // march2025. Year 0000 counts as a leap year, so its 29 February lies 31 + 28 = 59 days in.
  const std::vector<Case> cases = {
      {"2025-03-01T09:30:00Z", march2025},
      {"2025-03-01T10:30:00+01:00", march2025},
      {"2025-03-01T04:00:00-05:30", march2025},
      {"2025-03-01T09:30:00+00:00", march2025},
      {"2025-03-01T09:30:00-00:00", march2025},
      {"2025-03-02T08:29:00+23:59", march2025 - 3600},
      {"2025-02-28T23:30:00-10:00", march2025},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"0000-01-01T00:00:00Z", year0000},
      {"0000-02-29T00:00:00Z", year0000 + 59 * 86400.0},
      {"9999-12-31T23:59:59Z", endOf9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Iso8601::parseWholeSeconds(c.text), at(c.expected));
  }
}

TEST(Iso8601Test, RefusesAnyOtherText) {
  // The last entry is built with an explicit length of 21 so that the NUL after the Z belongs to
  // the string. A parser that stopped at a NUL would take it for a valid date.
  const std::vector<std::string> texts = {
      // Fractions.
      "2025-03-01T09:30:00.000Z",
      "2025-03-01T09:30:00.5Z",
      "2025-03-01T09:30:00,5Z",
      // No or malformed zone.
      "2025-03-01T09:30:00",
      "2025-03-01T09:30:00+01",
      "2025-03-01T09:30:00+0100",
      "2025-03-01T09:30:00+1:00",
      "2025-03-01T09:30:00 01:00",
      "2025-03-01T09:30:00+24:00",
      "2025-03-01T09:30:00+01:60",
      "2025-03-01T09:30:00UTC",
      // Impossible dates and times.
      "2025-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2025-02-30T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-32T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T09:60:00Z",
      "2025-03-01T09:30:60Z",
      // Other shapes.
      "",
      "Z",
      "2025-03-01",
      "2025-03-01 09:30:00Z",
      "2025-3-01T09:30:00Z",
      "+2025-03-01T09:30:00Z",
      "02025-03-01T09:30:00Z",
      "2025-03-01T9:30:00Z",
      "2025-03-01T09:30Z",
      "20250301T093000Z",
      "2025-0a-01T09:30:00Z",
      "2025-03-01T09:30:0-Z",
      // Text around the date.
      " 2025-03-01T09:30:00Z",
      "2025-03-01T09:30:00Z ",
      "2025-03-01T09:30:00Z\n",
      "2025-03-01T09:30:00Zjunk",
      "2025-03-01T09:30:00ZZ",
      "2025-03-01T09:30:00+01:00x",
      std::string("2025-03-01T09:30:00Z\0", 21),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Iso8601::parseWholeSeconds(text), std::nullopt);
  }
}

TEST(Iso8601Test, ReadsOnlyTheGivenView) {
  const std::string text = "2025-03-01T09:30:00Z and more";
  EXPECT_EQ(Iso8601::parseWholeSeconds(std::string_view(text).substr(0, 20)), at(march2025));
  // The Z is cut from the view but is still the next byte in memory, so a parser that read past
  // the end of its view would succeed here.
  EXPECT_EQ(Iso8601::parseWholeSeconds(std::string_view(text).substr(0, 19)), std::nullopt);
}

}  // namespace
}  // namespace zorv
