#include "zorv/text/DecimalFormat.hpp"

#include <charconv>
#include <cmath>

namespace zorv {

std::string formatShortestDecimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest shortest fixed form is the smallest subnormal's: a sign, "0.", 323 zeros
  // and 1 digit; the largest double takes 309 digits.
  char digits[400];
  // The plain overload would pick scientific form whenever it is shorter ("1e+05").
  const auto result =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  std::string text(digits, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace zorv
