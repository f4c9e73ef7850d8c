/*
 * Converts between a Date and ISO 8601 text with whole seconds. The writer splits a count of
 * seconds since 1970 into a day number and a second of the day, leaves the calendar to
 * std::chrono, and gives the result in UTC. The reader goes the other way and accepts a little
 * more: besides "Z" it takes a numeric offset, which it subtracts to reach UTC. Both answer input
 * they cannot represent with an absent value.
 */
#include "zorv/Iso8601.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace zorv {
namespace {

constexpr double secondsPerDay = 86400.0;

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // The end is checked before any character is read. The widths used here, 2 and 4, cannot
  // overflow an int.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::string> Iso8601::formatWholeSeconds(Date date) {
  // Floor, not truncation, keeps times before 1970 right: -0.5 becomes second -1, which is day -1
  // and second 86399 of that day, so "1969-12-31T23:59:59Z".
  const double seconds = std::floor(date.secondsSince1970());
  // NaN would pass both range comparisons below, and casting it to int is undefined.
  if (!std::isfinite(seconds)) return std::nullopt;
  const double dayCount = std::floor(seconds / secondsPerDay);
  // Years 0000 and 9999 bound the four-digit form.
  if (dayCount < -719528.0 || dayCount > 2932896.0) return std::nullopt;
  const auto days = static_cast<int>(dayCount);
  const auto secondOfDay = static_cast<int>(seconds - dayCount * secondsPerDay);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), secondOfDay / 3600, secondOfDay / 60 % 60,
                secondOfDay % 60);
  return std::string(buffer);
}

std::optional<Date> Iso8601::parseWholeSeconds(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A leap second written as 60 is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  int offsetSeconds = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
      return std::nullopt;
    const auto offsetHours = digits(zone, 1, 2), offsetMinutes = digits(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59)
      return std::nullopt;
    // "12:00:00+02:00" gives 7200 here, and subtracting it below yields 10:00:00 in UTC.
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '+' ? 1 : -1);
  }

  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // Without this check February 30 would roll over into March during the conversion to sys_days.
  if (!ymd.ok()) return std::nullopt;
  const double days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const double seconds =
      days * secondsPerDay + *hour * 3600.0 + *minute * 60.0 + *second - offsetSeconds;
  return Date::fromSecondsSince1970(seconds);
}

}  // namespace zorv
