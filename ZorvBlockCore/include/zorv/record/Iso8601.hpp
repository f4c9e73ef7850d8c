#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorv/record/Date.hpp"

namespace zorv {

// ISO-8601 internet date-time text ("2025-03-01T09:30:00Z").
struct Iso8601 {
  // UTC with whole seconds and "Z"; a fraction of a second is dropped (the date is
  // floored). Absent when the date is not finite or falls outside the years 0000...9999.
  [[nodiscard]] static std::optional<std::string> formatWholeSeconds(Date date);

  // "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a numeric offset "+HH:MM" / "-HH:MM".
  // Refuses a fraction, a missing zone, an impossible calendar date and any other text.
  [[nodiscard]] static std::optional<Date> parseWholeSeconds(std::string_view text);

  // UTC with exactly three fraction digits and "Z" ("2025-03-01T09:30:00.250Z"). The date
  // is rounded to the nearest millisecond, so a stored 0.25 never comes out as .249.
  // Absent when the date is not finite or falls outside the years 0000...9999.
  [[nodiscard]] static std::optional<std::string> formatMilliseconds(Date date);

  // "YYYY-MM-DDTHH:MM:SS.f" with one or more fraction digits, then "Z" or a numeric
  // offset. Digits beyond the sixth are read but cut. Refuses a text without a fraction.
  [[nodiscard]] static std::optional<Date> parseFractionalSeconds(std::string_view text);
};

}  // namespace zorv
