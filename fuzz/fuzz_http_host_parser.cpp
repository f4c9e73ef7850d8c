// Any bytes as the first outbound bytes of a flow: the Host parser must stay inside
// them, and a host it gives must be bytes it was given.
#include <cstdlib>
#include <string_view>

#include "zorv/contentfilter/HostNameParsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto host = zorv::HTTPHostParser::host(bytes);
  if (host && !host->empty()) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find(*host) == std::string_view::npos) std::abort();
  }
  (void)zorv::OutboundPeek::isDecidable(bytes);
  return 0;
}
