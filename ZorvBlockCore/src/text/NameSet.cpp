#include "zorv/text/NameSet.hpp"

#include <functional>

namespace zorv {

NameSet::NameSet(std::size_t mostNames) {
  // At most two thirds full, where open addressing still finds a name in a probe or two.
  std::size_t slots = 16;
  while (slots < mostNames + mostNames / 2) slots *= 2;
  slots_.resize(slots);
  mask_ = slots - 1;
}

bool NameSet::insert(std::string_view name) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;
  for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
    Slot& slot = slots_[at];
    if (slot.tag == 0) {
      slot = Slot{name.data(), static_cast<std::uint32_t>(name.size()), tag};
      ++size_;
      return true;
    }
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == name) return false;
  }
}

}  // namespace zorv
