// Placeholder until the block page document lands: the server links against these.
#include "zorv/blocker/BlockPageServer.hpp"

namespace zorv {

std::string BlockPageServer::page(std::string_view) const { return {}; }

std::optional<BlockPageServer::CurrentPlan> BlockPageServer::currentPlan() const {
  return std::nullopt;
}

std::string BlockPageServer::ledgerHTML(std::int64_t, double, const PomodoroTiming&) { return {}; }

}  // namespace zorv
