// Any bytes as the first outbound bytes of a flow: the server-name parser must stay
// inside them, and a name it gives must be bytes it was given.
#include <cstdlib>
#include <string_view>

#include "zorv/contentfilter/HostNameParsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = zorv::SNIParser::serverName(std::span<const std::uint8_t>(data, size));
  if (name && !name->empty()) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.find(*name) == std::string_view::npos) std::abort();
  }
  return 0;
}
