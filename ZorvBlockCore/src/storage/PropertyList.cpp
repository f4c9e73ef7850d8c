/*
 * Reads property list values as plain types and picks the parser or writer for their byte form.
 * Conversions between number types happen only in number and integer; a boolean is never taken
 * from a number.
 */
#include "zorv/storage/PropertyList.hpp"

#include <cmath>
#include <limits>

#include "PropertyListFormats.hpp"

namespace zorv {

std::optional<bool> PropertyList::boolean() const {
  if (const auto* value = get<bool>()) return *value;
  return std::nullopt;
}

std::optional<double> PropertyList::number() const {
  if (const auto* value = get<double>()) return *value;
  if (const auto* value = get<std::int64_t>()) return static_cast<double>(*value);
  return std::nullopt;
}

std::optional<std::int64_t> PropertyList::integer() const {
  if (const auto* value = get<std::int64_t>()) return *value;
  if (const auto* value = get<double>()) {
    const double d = *value;
    // The upper bound is exclusive because 2^63 itself does not fit, and casting it would be
    // undefined. So 25.0 gives 25, while 2.5 and NaN give nothing.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

PropertyList PropertyList::parse(std::string_view bytes) {
  if (bytes.empty()) throw PropertyListError("empty property list");
  // Anything without this prefix goes to the XML reader.
  if (bytes.starts_with("bplist")) return propertylist::readBinary(bytes);
  return propertylist::readXml(bytes);
}

std::string PropertyList::binary() const { return propertylist::writeBinary(*this); }

}  // namespace zorv
