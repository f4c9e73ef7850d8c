// The filter's outbound path on any bytes: the provider judging them against a real
// policy file, and the same bytes cut into TCP segments, in any order, some of them
// urgent, and with holds running out, through the flow tracker that holds and joins them.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/HostNameParsers.hpp"
#include "zorv/contentfilter/ProviderJudge.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace {

using namespace zorv;

struct Setup {
  ManualClocks clocks{Date::fromSecondsSince1970(1.8e9), 1000, "boot"};
  std::filesystem::path dir;
  std::unique_ptr<FilterDataProvider> provider;

  Setup() {
    char pattern[] = "/tmp/zorv-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    LockdownState state;
    state.endsAt = clocks.wall() + 3600;
    state.domains = {"blocked.example", "youtube.com"};
    std::ofstream(dir / "filter-policy.json") << FilterPolicy{state, true, "boot", 0}.encoded();
    provider = std::make_unique<FilterDataProvider>(
        clocks, FilterDataProvider::Paths{dir / "filter-policy.json", dir / "vendor.json"});
    provider->startFilter();
  }
};

// The driver's judge, with the tracker's promise checked on the way: no judge is ever
// shown more than a peek's worth of bytes (a ClientHello's grown peek for one).
class PeekLimitCheck final : public FlowJudge {
 public:
  explicit PeekLimitCheck(FlowJudge& judge) : judge_(judge) {}
  platform::FilterNewFlowVerdict newFlow(const platform::FilterFlow& flow) override {
    return judge_.newFlow(flow);
  }
  platform::FilterDataVerdict outboundData(const platform::FilterFlow& flow,
                                           std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > OutboundPeek::limitFor(bytes, FilterDataProvider::outboundPeekBytes))
      std::abort();
    return judge_.outboundData(flow, bytes);
  }
  platform::FilterDataVerdict outboundUrgentData(const platform::FilterFlow& flow) override {
    return judge_.outboundUrgentData(flow);
  }

 private:
  FlowJudge& judge_;
};

std::vector<std::uint8_t> segment(std::uint32_t sequence, std::uint8_t flags,
                                  const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45;
  const std::size_t total = 40 + payload.size();
  p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
  p[9] = 6;
  p[12] = 127, p[15] = 1, p[16] = 127, p[19] = 1;
  p[20] = 0x9c, p[21] = 0x40, p[22] = 0x01, p[23] = 0xbb;  // 40000 -> 443
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  p[32] = 5 << 4;
  p[33] = flags;
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  (void)setup.provider->handleOutboundData({}, 0, std::span<const std::uint8_t>(data, size));

  FuzzedDataProvider input(data, size);
  ProviderJudge judge(*setup.provider);
  PeekLimitCheck checked(judge);
  FlowTracker tracker(checked);
  std::uint32_t id = 1;
  const auto feed = [&](const std::vector<std::uint8_t>& bytes, double now) {
    if (const auto packet = TcpPacket::parse(bytes)) tracker.onPacket(id++, 0, *packet, now);
  };
  feed(segment(999, 0x02, {}), 0);
  double now = 0;
  while (input.remaining_bytes() > 0) {
    // Offsets and repeated payloads that reach past a request head's longest peek.
    const auto offset = input.ConsumeIntegralInRange<std::uint32_t>(0, 70000);
    // FIN, RST, PSH and URG, never a new SYN.
    const auto flags = input.ConsumeIntegral<std::uint8_t>() & 0x3D;
    const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 1500);
    const auto repeat = input.ConsumeIntegralInRange<std::size_t>(1, 40);
    now += input.ConsumeProbability<double>();
    const auto piece = input.ConsumeBytes<std::uint8_t>(length);
    std::vector<std::uint8_t> payload;
    for (std::size_t i = 0; i < repeat; ++i)
      payload.insert(payload.end(), piece.begin(), piece.end());
    feed(segment(1000 + offset, flags | 0x10, payload), now);
    tracker.onTimer(now);
  }
  tracker.onTimer(now + FlowTracker::holdSeconds);
  // A reset ends the flow whatever came before, and takes every byte and held packet with
  // it: the accounting the memory limits rest on must come back to nothing.
  feed(segment(1000, 0x14, {}), now);
  if (tracker.flowCount() != 0 || tracker.storedBytes() != 0 || tracker.heldPackets() != 0)
    std::abort();
  // Also the raw bytes as a packet of their own.
  if (const auto packet = TcpPacket::parse(std::span<const std::uint8_t>(data, size)))
    tracker.onPacket(id++, 0, *packet, now);
  return 0;
}
