#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/ProviderJudge.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {

// The packet rules that feed the queue, one iptables command a line. Outbound TCP only:
// a connection's SYN goes to the queue; the verdict the filter gives it is kept as the
// connection's mark, so an allowed connection leaves the queue, a dropped one is reset
// at its next packet, and one under inspection sends its packets through the queue until
// it is judged, each carrying back from the mark whether its peek has begun.
struct QueueRules {
  static constexpr const char* chain = "ZORV_FILTER";
  static std::vector<std::string> install(std::uint16_t queue);
  static std::vector<std::string> remove();
};

// Consumes a netfilter queue: every packet goes through one flow tracker and one
// provider on this thread, so decisions are made one at a time. Holds are timed on the
// uptime of `clocks`.
class NetfilterQueueDriver {
 public:
  NetfilterQueueDriver(FilterDataProvider& provider, std::uint16_t queue, platform::Log& log,
                       const Clocks& clocks);

  // Runs until `stopFd` becomes readable. Returns 0 after a stop, 1 when the queue could
  // not be opened or failed.
  [[nodiscard]] int run(int stopFd);

 private:
  FilterDataProvider& provider_;
  std::uint16_t queue_;
  platform::Log& log_;
  const Clocks& clocks_;
};

}  // namespace zorv
