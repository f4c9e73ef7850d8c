#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorv/Date.hpp"

namespace zorv {

// ISO-8601 internet date-time text ("2025-03-01T09:30:00Z").
struct Iso8601 {
  // UTC with whole seconds and "Z"; a fraction of a second is dropped (the date is
  // floored). Absent when the date is not finite or falls outside the years 0000...9999.
  static std::optional<std::string> formatWholeSeconds(Date date);

  // "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a numeric offset "+HH:MM" / "-HH:MM".
  // Refuses a fraction, a missing zone, an impossible calendar date and any other text.
  static std::optional<Date> parseWholeSeconds(std::string_view text);
};

}  // namespace zorv
