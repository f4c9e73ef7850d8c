#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/ProviderJudge.hpp"
#include "zorv/contentfilter/QueueRules.hpp"
#include "zorv/contentfilter/QuicFlowTracker.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/ServiceNotifier.hpp"
#include "zorv/record/Clocks.hpp"

namespace zorv {

// Consumes a netfilter queue: every TCP packet goes through one flow tracker, every UDP
// datagram through one QUIC tracker, and both through one provider on this thread, so
// decisions are made one at a time. Holds are timed on the
// uptime of `clocks`. The service manager hears from it once it is bound to the queue
// (ready), and then from the loop itself at the pace its watchdog asks, packets or none:
// a loop that stops coming round stops saying it is alive.
class NetfilterQueueDriver {
 public:
  NetfilterQueueDriver(FilterDataProvider& provider, std::uint16_t queue, platform::Log& log,
                       const Clocks& clocks, const platform::ServiceNotifier& notifier);

  // Runs until `stopFd` becomes readable. Returns 0 after a stop, 1 when the queue could
  // not be opened or failed.
  [[nodiscard]] int run(int stopFd);

 private:
  FilterDataProvider& provider_;
  std::uint16_t queue_;
  platform::Log& log_;
  const Clocks& clocks_;
  const platform::ServiceNotifier& notifier_;
};

}  // namespace zorv
