// The agent's WebSocket reader: whatever listens on a browser's DevTools port may be any
// local program, and sends the agent any bytes. Split at a point the input chooses, so
// frames cut across reads are covered too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorv/blocker/WebSocketFrames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (input.size() + 1);
  zorv::websocket::MessageReader reader(4096);
  int events = 0;
  for (const std::string_view part : {input.substr(0, cut), input.substr(cut)}) {
    reader.append(part);
    while (auto event = reader.next())
      if (++events > 1 << 20) __builtin_trap();
  }
  return 0;
}
