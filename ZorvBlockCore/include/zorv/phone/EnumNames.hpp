#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

// Enumerations whose cases travel as their own names ("approved", "shieldsCleared"):
// a stored or received text gives its case or nothing, and every case has one name.
//
//   template <> struct EnumNames<Colour> {
//     static constexpr std::array<std::string_view, 2> names{"red", "green"};
//   };
//   rawValue(Colour::green);           // "green"
//   fromRawValue<Colour>("blue");       // absent
//   for (Colour c : allCases<Colour>()) ...
namespace zorv {

// Specialised per enumeration: `names` in the order of its cases, which start at 0.
template <class Enum>
struct EnumNames;

template <class Enum>
constexpr std::string_view rawValue(Enum value) {
  return EnumNames<Enum>::names[static_cast<std::size_t>(value)];
}

// Names match exactly: "Approved" is no case.
template <class Enum>
constexpr std::optional<Enum> fromRawValue(std::string_view text) {
  const auto& names = EnumNames<Enum>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<Enum>(i);
  return std::nullopt;
}

template <class Enum>
constexpr auto allCases() {
  std::array<Enum, EnumNames<Enum>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<Enum>(i);
  return cases;
}

}  // namespace zorv
