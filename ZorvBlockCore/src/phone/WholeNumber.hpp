#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zorv {

// A double as a 64-bit integer, truncated toward zero, saturating at either end; NaN is
// 0. Converting a value outside the range directly is undefined, and the phone rules
// take doubles from clocks and layouts that can be anything.
inline std::int64_t saturatingInt64(double value) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace zorv
