#pragma once

#include <string>
#include <string_view>

#include "zorv/storage/PropertyList.hpp"

// The two forms a property list is read from, and the one it is written in. Both readers
// stop at `maximumDepth` levels of nesting and never recurse further, so no file can run
// the stack out, and both take time in proportion to the bytes they are given.
namespace zorv::propertylist {

// Far deeper than any record or bundle nests; a hostile file is refused here.
inline constexpr int maximumDepth = 512;
// Values in one list, keys counted, far more than any record or bundle holds. Each value
// read takes memory of its own, and a binary list can refer to one object for every byte
// of references: without this bound a megabyte could ask for a million values.
inline constexpr std::size_t maximumValues = std::size_t{1} << 16;

// "bplist00": the binary form.
PropertyList readBinary(std::string_view bytes);
std::string writeBinary(const PropertyList& value);

// The XML form, in UTF-8.
PropertyList readXml(std::string_view bytes);

}  // namespace zorv::propertylist
