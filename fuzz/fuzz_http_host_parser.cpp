// Any bytes as the first outbound bytes of a flow: the Host parser must stay inside
// them, and a host it gives must be bytes it was given; the server's reading of a request
// and the check of a growing peek must agree with each other.
#include <algorithm>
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
  // The server's reading: a request's head is decidable exactly when it has ended, and a
  // peek checked as it grows, its progress kept, answers as one checked at once.
  const bool decidable = zorv::OutboundPeek::isDecidable(bytes);
  (void)zorv::HTTPRequestHosts::hosts(bytes);
  if (size > 0 && data[0] != zorv::ClientHelloRecords::handshakeRecord) {
    const bool notARequest =
        zorv::HTTPRequestLine::read(bytes).state == zorv::HTTPRequestLine::State::notARequest;
    if (decidable != (notARequest || zorv::HTTPRequestHosts::headEnded(bytes))) std::abort();
  }
  zorv::OutboundPeek::Progress progress;
  for (std::size_t length = 0;; length = std::min(size, length + 1 + length % 7)) {
    const auto peek = bytes.first(length);
    const bool grown = zorv::OutboundPeek::isDecidable(peek, progress);
    if (grown != zorv::OutboundPeek::isDecidable(peek)) std::abort();
    if (grown || length == size) break;
  }
  return 0;
}
