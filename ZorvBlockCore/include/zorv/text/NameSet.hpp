#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zorv {

// A set of names for lists of tens of thousands: one flat table sized once, so that a
// name costs one hash and no allocation. The table holds only each name's position in the
// caller's list and a tag of its hash, eight bytes a slot; `nameAt(position)` gives the
// name back when two tags meet, so the list must outlive the set.
template <class NameAt>
class NameSet {
 public:
  // Room for `mostNames` without growing; inserting more is not supported.
  NameSet(std::size_t mostNames, NameAt nameAt) : nameAt_(std::move(nameAt)) {
    // At most two thirds full, where open addressing still finds a name in a probe or two.
    std::size_t slots = 16;
    while (slots < mostNames + mostNames / 2) slots *= 2;
    slots_.resize(slots);
    mask_ = slots - 1;
  }

  // Whether `name`, found at `position` of the list, was not in the set yet; it is in it
  // afterwards.
  bool insert(std::string_view name, std::size_t position) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.tag == 0) {
        slot = Slot{static_cast<std::uint32_t>(position), tag};
        ++size_;
        return true;
      }
      if (slot.tag == tag && std::string_view(nameAt_(slot.position)) == name) return false;
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t tag = 0;  // high bits of the hash, never 0 in a used slot
  };
  NameAt nameAt_;
  std::vector<Slot> slots_;
  std::size_t mask_;
  std::size_t size_ = 0;
};

}  // namespace zorv
