// Any bytes as a reply off the daemon's socket, for any method, and as a request to it:
// the direct reader and the full parser must agree on every text the direct reader reads or
// refuses, and decodeReply and decodeRequest may fail only with WireError.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "zorv/platform/XpcWire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  using namespace zorv::platform;
  if (size == 0) return 0;
  const auto& methods = HelperProtocol::methods();
  const HelperMethodSignature& method = methods[data[0] % methods.size()];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  // The direct reader refuses (throws) only what is beyond the bounds, which the parser
  // refuses too.
  std::optional<WireValues> direct;
  bool directRefused = false;
  try {
    direct = readPlainReply(method, body);
  } catch (const WireError&) {
    directRefused = true;
  }
  try {
    const WireValues parsed = decodeReplyByParser(method, body);
    if (directRefused) std::abort();
    if (direct &&
        (*direct != parsed || encodeReply(method, *direct) != encodeReply(method, parsed)))
      std::abort();
  } catch (const WireError&) {
    if (direct) std::abort();  // read a text the parser refuses
  }
  try {
    (void)decodeReply(method, body);
  } catch (const WireError&) {
  }

  std::optional<XpcCall> request;
  bool requestRefused = false;
  try {
    request = readPlainRequest(body);
  } catch (const WireError&) {
    requestRefused = true;
  }
  try {
    const XpcCall parsed = decodeRequestByParser(body);
    if (requestRefused) std::abort();
    if (request && (request->method != parsed.method || request->arguments != parsed.arguments ||
                    encodeRequest(*request) != encodeRequest(parsed)))
      std::abort();
  } catch (const WireError&) {
    if (request) std::abort();  // read a request the parser refuses
  }
  try {
    (void)decodeRequest(body);
  } catch (const WireError&) {
  }
  return 0;
}
