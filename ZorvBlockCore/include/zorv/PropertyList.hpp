#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorv/Date.hpp"

namespace zorv {

// Bytes that are not a property list, or a value a property list cannot hold.
class PropertyListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One property-list value: a Boolean, an integer, a real, a text, a date, data, a list or
// a dictionary keyed by texts. A plain value, compared by kind and content; an integer
// and a real never compare equal, even for the same number.
class PropertyList {
 public:
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;
  using Value =
      std::variant<bool, std::int64_t, double, std::string, Date, Data, Array, Dictionary>;

  // An empty dictionary, so that `dictionary["key"]` starts from the usual container.
  PropertyList() : value_(Dictionary{}) {}
  PropertyList(bool value) : value_(value) {}
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool>) PropertyList(Integer value)
      : value_(static_cast<std::int64_t>(value)) {}
  PropertyList(double value) : value_(value) {}
  PropertyList(std::string value) : value_(std::move(value)) {}
  PropertyList(const char* value) : value_(std::string(value)) {}
  PropertyList(Date value) : value_(value) {}
  PropertyList(Data value) : value_(std::move(value)) {}
  PropertyList(Array value) : value_(std::move(value)) {}
  PropertyList(Dictionary value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value_);
  }
  const std::string* string() const { return get<std::string>(); }
  const Array* array() const { return get<Array>(); }
  const Dictionary* dictionary() const { return get<Dictionary>(); }
  std::optional<bool> boolean() const;
  // A real or an integer; a Boolean is never a number.
  std::optional<double> number() const;
  // An integer, or a real with a whole value in range (3.0 is 3, 2.5 is not an integer).
  std::optional<std::int64_t> integer() const;

  friend bool operator==(const PropertyList&, const PropertyList&) = default;

  // Reads a binary or an XML property list. Throws PropertyListError.
  static PropertyList parse(std::string_view bytes);
  // The binary form. Throws PropertyListError for text that is not UTF-8 or holds a NUL,
  // and for a date the format cannot hold (it holds whole seconds from late 1932 to early 2069
  // and microseconds; finer fractions are rounded).
  std::string binary() const;

 private:
  Value value_;
};

}  // namespace zorv
