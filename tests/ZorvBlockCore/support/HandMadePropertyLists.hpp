#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::testing {

inline std::string bigEndian(std::uint64_t value, unsigned width) {
  std::string bytes;
  for (unsigned i = width; i-- > 0;) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  return bytes;
}

// A binary property list laid out by hand: each string is one object's bytes, in order;
// object references are `width` bytes wide and offsets `offsetWidth` (else `width`), so a
// file can say what no writer would (a reference out of range, a container that holds
// itself).
inline std::string binaryPropertyList(const std::vector<std::string>& objects, std::uint64_t top,
                                      unsigned width, unsigned offsetWidth = 0) {
  if (offsetWidth == 0) offsetWidth = width;
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const std::uint64_t table = bytes.size();
  for (const auto offset : offsets) bytes += bigEndian(offset, offsetWidth);
  bytes += std::string(6, '\0') + bigEndian(offsetWidth, 1) + bigEndian(width, 1) +
           bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
  return bytes;
}

// An array of one element: object `next`.
inline std::string arrayOfOne(std::uint64_t next, unsigned width) {
  return "\xA1" + bigEndian(next, width);
}

// An ASCII text object.
inline std::string asciiObject(const std::string& text) {
  if (text.size() < 15) return static_cast<char>(0x50 | text.size()) + text;
  return "\x5F\x10" + bigEndian(text.size(), 1) + text;
}

// A dictionary {"CFBundleIdentifier": identifier, "deep": [[[…]]]} with the arrays
// nested as deep as fits in `size` bytes: what a user can plant as a bundle's
// Info.plist. Without an identifier, the arrays alone.
inline std::string deepBinaryPropertyList(std::size_t size,
                                          const std::optional<std::string>& identifier) {
  constexpr unsigned width = 3;
  std::vector<std::string> objects;
  if (identifier) {
    objects = {"\xD2" + bigEndian(1, width) + bigEndian(2, width) + bigEndian(3, width) +
                   bigEndian(4, width),
               asciiObject("CFBundleIdentifier"), asciiObject("deep"), asciiObject(*identifier)};
  }
  std::size_t used = 8 + 32;
  for (const auto& object : objects) used += object.size() + width;
  // Each level is an array object of one reference and its offset.
  const std::size_t levels = (size - used - (1 + width)) / (1 + 2 * width);
  for (std::size_t i = 0; i < levels; ++i) objects.push_back(arrayOfOne(objects.size() + 1, width));
  objects.push_back("\xA0");
  return binaryPropertyList(objects, 0, width);
}

}  // namespace zorv::testing
