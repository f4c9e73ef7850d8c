#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv {

// One entry of the password database.
struct PasswordEntry {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string homeDirectory;
  std::string name;

  friend bool operator==(const PasswordEntry&, const PasswordEntry&) = default;
};

// The buffer a query fills: an entry that does not fit in it is asked for again in one
// twice the size, up to `largest` bytes. A `first` of 0 is the size the system suggests.
struct PasswordBufferSizes {
  std::size_t first = 0;
  std::size_t largest = 1 << 20;
};

// The password database by name (getpwnam_r) or by user id (getpwuid_r); absent when
// there is no entry, or when it cannot be read or does not fit in the largest buffer.
std::optional<PasswordEntry> lookUpPasswordEntry(const std::string& name,
                                                 PasswordBufferSizes sizes = {});
std::optional<PasswordEntry> lookUpPasswordEntryById(std::uint32_t uid,
                                                     PasswordBufferSizes sizes = {});

}  // namespace zorv
