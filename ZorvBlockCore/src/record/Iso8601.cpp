/*
 * Converts dates to and from ISO 8601 text, with whole seconds or with a fraction. Parsing reads
 * the fixed 19-character date and time through civilSeconds, then hands the rest to zoneOffset and
 * subtracts the offset. Both formatters split the time into whole seconds and milliseconds and
 * share one writer, which always writes UTC. Malformed text and dates that can't be written give
 * nullopt, not an exception.
 */
#include "zorv/record/Iso8601.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace zorv {
namespace {

constexpr double secondsPerDay = 86400.0;

// Reads exactly `width` ASCII digits at `pos`.
[[nodiscard]] std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Checked before reading, so a short text fails instead of being read past its end.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DDTHH:MM:SS" at the start of `text`, as whole seconds since 1970 in local
// (not yet offset) time.
[[nodiscard]] std::optional<std::int64_t> civilSeconds(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Hour 24 and a leap second written as 60 are refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches days the month doesn't have, such as 30 February, as well as month or day 00.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// "Z", "+HH:MM" or "-HH:MM" and nothing else: the offset east of UTC in seconds.
[[nodiscard]] std::optional<int> zoneOffset(std::string_view zone) {
  if (zone == "Z") return 0;
  // The exact length refuses "+0200" and anything after the minutes.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const auto offsetHours = digits(zone, 1, 2), offsetMinutes = digits(zone, 4, 2);
  if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59)
    return std::nullopt;
  // "+02:00" gives 7200. Callers subtract it, so 12:00:00+02:00 becomes 10:00:00 UTC.
  return (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '+' ? 1 : -1);
}

// Whole seconds since 1970 and a millisecond of the second, written in UTC.
[[nodiscard]] std::optional<std::string> format(double wholeSeconds, int milliseconds,
                                                bool withFraction) {
  if (!std::isfinite(wholeSeconds)) return std::nullopt;
  // Rounding down keeps the second of the day positive before 1970: -1 gives day -1 and second
  // 86399, written as 1969-12-31T23:59:59.
  const double dayCount = std::floor(wholeSeconds / secondsPerDay);
  // Years 0000 and 9999 bound the four-digit form.
  if (dayCount < -719528.0 || dayCount > 2932896.0) return std::nullopt;
  const auto days = static_cast<int>(dayCount);
  const auto secondOfDay = static_cast<int>(wholeSeconds - dayCount * secondsPerDay);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buffer[40];
  const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                   static_cast<unsigned>(ymd.day()), secondOfDay / 3600,
                                   secondOfDay / 60 % 60, secondOfDay % 60);
  std::string text(buffer, static_cast<std::size_t>(length));
  if (withFraction) {
    std::snprintf(buffer, sizeof buffer, ".%03d", milliseconds);
    text += buffer;
  }
  text += 'Z';
  return text;
}

}  // namespace

std::optional<std::string> Iso8601::formatWholeSeconds(Date date) {
  // The fraction is dropped toward the past, so -0.5 also falls in the last second of 1969.
  return format(std::floor(date.secondsSince1970()), 0, /*withFraction=*/false);
}

std::optional<Date> Iso8601::parseWholeSeconds(std::string_view text) {
  // 19 characters plus at least a "Z". A fraction is not accepted here, because zoneOffset would
  // be given text starting with a dot.
  if (text.size() < 20) return std::nullopt;
  const auto local = civilSeconds(text);
  const auto offset = zoneOffset(text.substr(19));
  if (!local || !offset) return std::nullopt;
  return Date::fromSecondsSince1970(static_cast<double>(*local - *offset));
}

std::optional<std::string> Iso8601::formatMilliseconds(Date date) {
  const double seconds = date.secondsSince1970();
  if (!std::isfinite(seconds)) return std::nullopt;
  // The fraction is split off exactly; only its rounding to milliseconds can carry.
  double whole = std::floor(seconds);
  auto milliseconds = static_cast<int>(std::round((seconds - whole) * 1000.0));
  // A fraction of .9996 rounds to 1000, which doesn't fit three digits, so it becomes .000 of the
  // next second.
  if (milliseconds == 1000) {
    whole += 1;
    milliseconds = 0;
  }
  return format(whole, milliseconds, /*withFraction=*/true);
}

std::optional<Date> Iso8601::parseFractionalSeconds(std::string_view text) {
  // The length test comes first, so that position 19 can be read.
  if (text.size() < 21 || text[19] != '.') return std::nullopt;
  const auto local = civilSeconds(text);
  if (!local) return std::nullopt;

  constexpr std::size_t keptDigits = 6;
  std::size_t pos = 20;
  std::int64_t fraction = 0;
  std::int64_t scale = 1;
  while (pos < text.size() && isDigit(text[pos])) {
    // Digits after the sixth are read past but cut off, not rounded: .1234567 counts as 123456
    // over 1000000. The cap also keeps the scaled sum below within 64 bits for four-digit years.
    if (pos - 20 < keptDigits) {
      fraction = fraction * 10 + (text[pos] - '0');
      scale *= 10;
    }
    ++pos;
  }
  // A dot with no digit after it is refused.
  if (pos == 20) return std::nullopt;
  const auto offset = zoneOffset(text.substr(pos));
  if (!offset) return std::nullopt;

  // One division of exact integers: a millisecond text comes back as the very double
  // that was written, so records survive a round trip unchanged.
  const std::int64_t scaled = (*local - *offset) * scale + fraction;
  // The fraction always counts forward from the whole second, also before 1970: second -1 with .5
  // is (-10 + 5) / 10, or -0.5.
  return Date::fromSecondsSince1970(static_cast<double>(scaled) / static_cast<double>(scale));
}

}  // namespace zorv
