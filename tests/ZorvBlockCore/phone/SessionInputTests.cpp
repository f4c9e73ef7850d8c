/*
 * Checks how text typed or slid into the session form becomes minutes and host names, and how
 * these are shown again. Durations go from text to minutes and then into the range of 1 to 1440,
 * while the slider maps minutes to a position between fixed stops and back. Site text is split at
 * commas into accepted and rejected entries, whose hosts are then collected up to a limit. The
 * tables lean on the limits of 64-bit integers, because user input can reach them and overflow is
 * undefined in C++.
 */
#include "zorv/phone/SessionInput.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zorv {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Strings = std::vector<std::string>;

// "site1.com, site2.com, …": `count` distinct sites of two host names each.
std::string sites(int count) {
  std::string text;
  // The comma goes before each site but the first, so no empty entry trails the text. A count of
  // zero gives an empty string.
  for (int i = 1; i <= count; ++i) text += (i > 1 ? ", site" : "site") + std::to_string(i) + ".com";
  return text;
}

// ---------------------------------------------------------------------------------------
// DurationInput

TEST(DurationInputTest, ParseReadsMinutesOrHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> minutes;
  };
  // One colon at most splits hours from minutes, and an empty side counts as 0, though a text with
  // nothing in it is refused. The minutes may exceed 59: "1:75" is 60 + 75 = 135. A plus sign is
  // fine on either side, and a minus sign passes only in "-0", whose value is not negative.
  // Overflow in the product or the sum gives no value instead of a wrapped one.
  const Case cases[] = {
      {"90", 90},
      {"  90 \t", 90},
      {"1:30", 90},
      {":30", 30},
      {"2:", 120},
      {":", 0},
      {"0", 0},
      {"1:75", 135},
      {"+5", 5},
      {"-0", 0},
      {"+1:+5", 65},
      {"1:30:00", std::nullopt},
      {"1 : 30", std::nullopt},
      {"1::", std::nullopt},
      {"abc", std::nullopt},
      {"9 0", std::nullopt},
      {"1e3", std::nullopt},
      {"-5", std::nullopt},
      {"1:-5", std::nullopt},
      {"-1:5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      // Only spaces and tabs are trimmed; a line break is a character like any other.
      {"90\n", std::nullopt},
      // Digits of other scripts are not decimal digits here.
      {"\u0669\u0660", std::nullopt},
      {"9223372036854775807", kMaxInt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // 153722867280912930 hours are 9223372036854775800 minutes: seven more still fit.
      {"153722867280912930:7", kMaxInt},
      {"153722867280912930:8", std::nullopt},
      {"153722867280912931:", std::nullopt},
      {"0:9223372036854775807", kMaxInt},
      {"1:9223372036854775807", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DurationInput::parse(c.text), c.minutes) << '"' << c.text << '"';
}

TEST(DurationInputTest, NormalizeClampsWhatParses) {
  // Text that parses is pulled into 1 to 1440, so zero becomes the shortest session and a huge
  // number a full day. Text that does not parse stays without a value, so the caller can tell a
  // mistake from a short session.
  EXPECT_EQ(DurationInput::normalize("0"), 1);
  EXPECT_EQ(DurationInput::normalize(":"), 1);
  EXPECT_EQ(DurationInput::normalize("99999"), 1440);
  EXPECT_EQ(DurationInput::normalize("9223372036854775807"), 1440);
  EXPECT_EQ(DurationInput::normalize(" 1:30 "), 90);
  EXPECT_EQ(DurationInput::normalize("abc"), std::nullopt);
  EXPECT_EQ(DurationInput::clamp(kMinInt), 1);
  EXPECT_EQ(DurationInput::clamp(1440), 1440);
  EXPECT_EQ(DurationInput::clamp(1441), 1440);
}

TEST(DurationInputTest, FormatAndPhrase) {
  struct Case {
    std::int64_t minutes;
    const char* formatted;
    const char* phrase;
  };
  // The clock form pads hours to two digits but lets them grow, as in "100:00". The phrase leaves
  // out a zero part, except that 0 itself reads "0m". It also keeps the sign: -61 splits into -1 h
  // and -1 min, since C++ division truncates toward zero. The smallest integer must be split
  // without negating it first, because its positive counterpart does not fit.
  const Case cases[] = {
      {90, "01:30", "1h 30m"},
      {1440, "24:00", "24h"},
      {5, "00:05", "5m"},
      {0, "00:00", "0m"},
      {59, "00:59", "59m"},
      {60, "01:00", "1h"},
      {120, "02:00", "2h"},
      {6000, "100:00", "100h"},
      // A negative count is no length: it shows as nothing, never as "00:-1".
      {-1, "00:00", "-1m"},
      {-59, "00:00", "-59m"},
      {-61, "00:00", "-1h -1m"},
      {kMinInt, "00:00", "-153722867280912930h -8m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationInput::format(c.minutes), c.formatted) << c.minutes;
    EXPECT_EQ(DurationInput::phrase(c.minutes), c.phrase) << c.minutes;
  }
}

TEST(DurationInputTest, PositionPlacesMinutesBetweenTheStops) {
  struct Case {
    std::int64_t minutes;
    double position;
  };
  // Between two stops the position is proportional: 6 lies one fifth of the way from 5 to 10,
  // hence 0.2. The last gap runs from 1200 to 1440, so 1439 is 25 + 239/240. Values outside the
  // stops are held at the ends.
  const Case cases[] = {
      {5, 0.0},
      {0, 0.0},
      {6, 0.2},
      {7, 0.4},
      {10, 1.0},
      {55, 8.5},
      {1439, 25 + 239.0 / 240},
      {1440, 26.0},
      {100000, 26.0},
      {kMaxInt, 26.0},
      // Below the first stop, a negative count included: the bottom of the slider.
      {-1, 0.0},
      {-100000, 0.0},
      {kMinInt, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(DurationInput::position(c.minutes), c.position) << c.minutes;
}

TEST(DurationInputTest, MinutesPicksTheNearestStop) {
  struct Case {
    double position;
    std::int64_t minutes;
  };
  // A half goes to the higher stop: 2.5 picks stop 3, which is 20 minutes, while 2.49 stays at
  // stop 2 with 15. Huge and infinite positions need a bound before they become an index, as that
  // conversion would be undefined. NaN falls to the shortest stop, so a bad position cannot start
  // a full-day lock.
  const Case cases[] = {
      {0, 5},  {0.4, 5},  {0.5, 10},     {2.5, 20},    {2.49, 15}, {26, 1440}, {30, 1440},
      {-3, 5}, {-0.5, 5}, {1e300, 1440}, {kInf, 1440}, {-kInf, 5}, {kNaN, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DurationInput::minutes(c.position), c.minutes) << c.position;
}

TEST(DurationInputTest, TheSliderReadsBackWhatItWasGiven) {
  // A stop's position is its own index, so the way there and back must not move it. Otherwise the
  // slider would shift by itself when its value is read again.
  for (std::int64_t stop : DurationInput::steps)
    EXPECT_EQ(DurationInput::minutes(DurationInput::position(stop)), stop);
  // An invalid count must not come back as the longest lock.
  for (std::int64_t minutes : {std::int64_t{-1}, std::int64_t{-1440}, kMinInt})
    EXPECT_EQ(DurationInput::minutes(DurationInput::position(minutes)), 5) << minutes;
}

// ---------------------------------------------------------------------------------------
// CountdownFormat

TEST(CountdownFormatTest, MinutesBelowAnHourHoursFromOneOn) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Hours have no padding, minutes and seconds do: 3725 = 3600 + 2 * 60 + 5 reads "1:02:05".
  // Negative counts show as zero. The largest integer leaves 1807 s after its full hours, which is
  // 30:07.
  const Case cases[] = {
      {0, "00:00"},      {125, "02:05"},     {3599, "59:59"},
      {3600, "1:00:00"}, {3725, "1:02:05"},  {100000, "27:46:40"},
      {-5, "00:00"},     {kMinInt, "00:00"}, {kMaxInt, "2562047788015215:30:07"},
  };
  for (const Case& c : cases) EXPECT_EQ(CountdownFormat::remaining(c.seconds), c.text) << c.seconds;
}

// ---------------------------------------------------------------------------------------
// SiteInput

TEST(SiteInputTest, EntriesAreTrimmedCommaSeparatedPieces) {
  // Accepted entries stay as typed, while hosts are lower-cased and stripped of scheme and path.
  // Empty pieces between commas are skipped rather than rejected. Unlike the duration field, a
  // line break is trimmed here.
  const SiteInput input = SiteInput::parse("  Example.COM \n,, nope ,   , https://b.org/x,");
  EXPECT_EQ(input.accepted, (Strings{"Example.COM", "https://b.org/x"}));
  EXPECT_EQ(input.rejected, (Strings{"nope"}));
  EXPECT_EQ(input.hosts, (Strings{"example.com", "www.example.com", "b.org", "www.b.org"}));
  EXPECT_TRUE(input.droppedByCap.empty());
  EXPECT_EQ(input.limit, SiteInput::maxHosts);
  EXPECT_TRUE(input.blocksSomething());

  EXPECT_EQ(SiteInput::parse(""), SiteInput{});
  EXPECT_FALSE(SiteInput::parse(" , nope").blocksSomething());
}

TEST(SiteInputTest, TheSiteThatPassesTheCapIsDroppedButStillAccepted) {
  // 26 sites need 52 hosts and 50 fit. The last site is dropped whole, yet it stays in accepted,
  // because its text was valid.
  const SiteInput input = SiteInput::parse(sites(26));
  EXPECT_EQ(input.accepted.size(), 26u);
  EXPECT_EQ(input.hosts.size(), 50u);
  EXPECT_EQ(input.droppedByCap, (Strings{"site26.com"}));
  EXPECT_EQ(input.hosts.back(), "www.site25.com");
}

TEST(SiteInputTest, OnlyNewHostsCountAgainstTheCap) {
  // "www.com" yields itself alone (a bare top-level label is no counterpart), so after
  // b.com is dropped it still fits; www.a.com adds nothing and is never dropped.
  const SiteInput input = SiteInput::parse("a.com, b.com, www.a.com, www.com, c.com", 3);
  EXPECT_EQ(input.accepted, (Strings{"a.com", "b.com", "www.a.com", "www.com", "c.com"}));
  EXPECT_EQ(input.hosts, (Strings{"a.com", "www.a.com", "www.com"}));
  EXPECT_EQ(input.droppedByCap, (Strings{"b.com", "c.com"}));
  EXPECT_EQ(input.limit, 3);

  // A limit of zero or below leaves no room. The entries are reported as dropped, and the smallest
  // integer must not wrap around into a large allowance.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, kMinInt}) {
    const SiteInput none = SiteInput::parse("a.com, b.com", limit);
    EXPECT_TRUE(none.hosts.empty()) << limit;
    EXPECT_EQ(none.droppedByCap, (Strings{"a.com", "b.com"})) << limit;
  }
}

TEST(SiteInputTest, DisplaySitesShowEachSiteOnceWithoutWww) {
  EXPECT_EQ(SiteInput::parse("www.b.com, a.com, B.com, c.net").displaySites(),
            (Strings{"a.com", "b.com", "c.net"}));
}

TEST(SiteInputTest, NoteSaysWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t limit;
    std::optional<std::string> note;
  };
  const std::string cap =
      "iOS blocks at most 50 hostnames a session, and each site counts twice (with and "
      "without www.).";
  // Up to three names are listed and the rest are counted: with 30 sites, 26 to 30 are dropped, so
  // three are named and "2 more" follow. The verb follows the number of rejected entries, and the
  // limit in the text is the one passed to parse.
  const Case cases[] = {
      {"nothing left out", "a.com, b.com", 50, std::nullopt},
      {"one rejected", "a.com, nope", 50,
       "nope doesn't look like a site — type the full domain, like example.com."},
      {"two rejected", "x, a.com, y", 50,
       "x, y don't look like sites — type the full domain, like example.com."},
      {"four rejected", "w, x, y, z", 50,
       "w, x, y and 1 more don't look like sites — type the full domain, like example.com."},
      {"one dropped", sites(26), 50, cap + " site26.com won't be included."},
      {"five dropped", sites(30), 50,
       cap + " site26.com, site27.com, site28.com and 2 more won't be included."},
      {"another limit", "a.com, b.com", 3,
       "iOS blocks at most 3 hostnames a session, and each site counts twice (with and "
       "without www.). b.com won't be included."},
      {"both, the rejected first", "q, " + sites(26), 50,
       "q doesn't look like a site — type the full domain, like example.com. " + cap +
           " site26.com won't be included."},
  };
  for (const Case& c : cases) EXPECT_EQ(SiteInput::parse(c.text, c.limit).note(), c.note) << c.name;
}

}  // namespace
}  // namespace zorv
