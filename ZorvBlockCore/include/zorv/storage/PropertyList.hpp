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

#include "zorv/record/Date.hpp"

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

  // Reads a binary ("bplist00") or an XML property list. A binary date comes back exactly
  // as stored (any double of seconds since 2001); an XML date holds whole seconds in UTC,
  // "YYYY-MM-DDTHH:MM:SSZ". Throws PropertyListError for anything else, and for a list
  // nested more than 512 levels deep or holding more than 65,536 values (keys counted,
  // and a value its list refers to twice counted twice): reading takes time in proportion
  // to the bytes, within a bound, and never recurses deeper.
  static PropertyList parse(std::string_view bytes);
  // The binary form, with every date as its exact double. Throws PropertyListError for text
  // that is not UTF-8 or holds a NUL, for a date that is not finite and for a value nested
  // more than 512 levels deep.
  std::string binary() const;

 private:
  Value value_;
};

}  // namespace zorv
