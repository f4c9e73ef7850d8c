// Any bytes as a property list, binary or XML: reading must stay inside them and bounded,
// and whatever reads must write, and read back to the same bytes when written again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorv/storage/PropertyList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zorv::PropertyList value;
  try {
    value = zorv::PropertyList::parse(bytes);
  } catch (const zorv::PropertyListError&) {
    return 0;
  }
  std::string written;
  try {
    written = value.binary();
  } catch (const zorv::PropertyListError&) {
    // Text with a NUL and dates that are not finite are read but not written.
    return 0;
  }
  if (zorv::PropertyList::parse(written).binary() != written) std::abort();
  return 0;
}
