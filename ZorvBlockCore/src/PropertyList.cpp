/*
 * Chooses the reader for a property list by its first bytes and gives typed access to the values.
 * The accessors convert between integers and doubles, but a value of another kind comes out
 * absent, not coerced.
 */
#include "zorv/PropertyList.hpp"

#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "PropertyListFormats.hpp"

namespace zorv {

bool propertylist::isWellFormedUtf8(std::string_view text) {
  // ICU's macros index with 32-bit integers, so longer text is reported as not well-formed.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past the sequence it read and sets c negative when that sequence is ill-formed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void propertylist::appendUtf8(std::string& text, char32_t codePoint) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  // This macro does not check its input, so the caller must pass a Unicode scalar value.
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(codePoint));
  text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::optional<bool> PropertyList::boolean() const {
  if (const auto* value = get<bool>()) return *value;
  return std::nullopt;
}

std::optional<double> PropertyList::number() const {
  if (const auto* value = get<double>()) return *value;
  // Integers beyond 2^53 in size may be rounded.
  if (const auto* value = get<std::int64_t>()) return static_cast<double>(*value);
  return std::nullopt;
}

std::optional<std::int64_t> PropertyList::integer() const {
  if (const auto* value = get<std::int64_t>()) return *value;
  if (const auto* value = get<double>()) {
    const double d = *value;
    // 2^63 itself is excluded because it does not fit, while -2^63 does. So 3.0 gives 3, and 3.5,
    // NaN or 1e19 give nothing.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

PropertyList PropertyList::parse(std::string_view bytes) {
  if (bytes.empty()) throw PropertyListError("empty property list");
  if (bytes.starts_with("bplist")) return propertylist::readBinary(bytes);
  return propertylist::readXml(bytes);
}

std::string PropertyList::binary() const { return propertylist::writeBinary(*this); }

}  // namespace zorv
