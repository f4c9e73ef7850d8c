// Any bytes as a browser's side of the native-messaging pipe: the framing must stay inside
// them, the host's reader must hold no more than its cap and one read, and every event
// line it would write must read back as JSON naming the same host.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zorv/bridge/NativeMessageFraming.hpp"
#include "zorv/nmhost/NativeMessagingHost.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace {

using namespace zorv;

void checkFraming(std::string_view rest) {
  while (const auto message = NativeMessageFraming::readMessage(rest)) {
    if (message->consumed != message->payload.size() + NativeMessageFraming::headerBytes ||
        message->consumed > rest.size() ||
        rest.substr(NativeMessageFraming::headerBytes, message->payload.size()) != message->payload)
      std::abort();
    rest.remove_prefix(static_cast<std::size_t>(message->consumed));
  }
}

void checkEvent(std::string_view payload) {
  const auto host = blockEventHost(payload);
  if (!host) return;
  const auto line = blockEventLine(*host, Date::fromSecondsSince1970(1.7e9 + 0.25));
  if (!line) return;
  if (line->back() != '\n') std::abort();
  const auto parsed = nlohmann::json::parse(line->substr(0, line->size() - 1));
  if (parsed.size() != 2 || parsed["host"] != *host) std::abort();
}

void checkReader(std::size_t cap, std::size_t chunk, std::string_view stream) {
  NativeMessageReader reader(cap);
  while (!stream.empty()) {
    const auto piece = stream.substr(0, chunk);
    stream.remove_prefix(piece.size());
    reader.receive(piece, [&](std::string_view payload) {
      if (payload.size() > cap) std::abort();
      checkEvent(payload);
    });
    if (reader.bufferedBytes() > cap + NativeMessageFraming::headerBytes + chunk) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkFraming(std::string_view(reinterpret_cast<const char*>(data), size));
  // The input's last bytes choose the reader's cap and the size of each read.
  FuzzedDataProvider input(data, size);
  const auto cap = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const auto chunk = input.ConsumeIntegralInRange<std::size_t>(1, 512);
  const std::string stream = input.ConsumeRemainingBytesAsString();
  checkReader(cap, chunk, stream);

  // The host's own input path, whole: its events go to a device, which it leaves alone.
  static const ManualClocks clocks(Date::fromSecondsSince1970(1.7e9), 100, "boot");
  NativeMessagingHost host({"/nonexistent/bridge-state.json", "/dev/null"}, -1, clocks);
  host.receive(stream);
  return 0;
}
