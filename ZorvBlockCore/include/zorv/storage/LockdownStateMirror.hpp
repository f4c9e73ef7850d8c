#pragma once

#include <cstdint>
#include <optional>

#include "zorv/record/LockdownState.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {

// The session record as one flat dictionary of property-list values, for key-value
// stores that take nothing else: times as seconds since 1970, the anchor and the
// checkpoint as prefixed keys, and a version key "v" that keeps a record of a later
// format from being misread.
struct LockdownStateMirror {
  static constexpr std::int64_t version = 1;

  static PropertyList::Dictionary fields(const LockdownState& state);

  // Lenient: any dictionary with a numeric "endsAt" is a record; a value of the wrong type
  // counts as missing, and the checkpoint and timing are clamped again. Absent only for a
  // later format ("v" of 2 or more) or an end time that is missing or not a number.
  [[nodiscard]] static std::optional<LockdownState> state(const PropertyList::Dictionary& fields);
};

}  // namespace zorv
