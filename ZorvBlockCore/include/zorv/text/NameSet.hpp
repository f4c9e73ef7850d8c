#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorv {

// A set of names for lists of tens of thousands: one flat table sized once, so that a
// name costs one hash and no allocation. It holds views: the texts must outlive it and
// stay where they are.
class NameSet {
 public:
  // Room for `mostNames` without growing; inserting more is not supported.
  explicit NameSet(std::size_t mostNames);

  // Whether `name` was not in the set yet; it is in it afterwards.
  bool insert(std::string_view name);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t tag = 0;  // high bits of the hash, never 0 in a used slot
  };
  std::vector<Slot> slots_;
  std::size_t mask_;
  std::size_t size_ = 0;
};

}  // namespace zorv
