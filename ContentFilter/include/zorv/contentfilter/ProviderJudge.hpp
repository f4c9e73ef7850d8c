/*
 * Passes each question a flow tracker asks straight to the provider and returns its verdict
 * unchanged, keeping no flow state of its own.
 */
#pragma once

#include <cstdint>
#include <span>

#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"

namespace zorv {

// The provider as the flow tracker's judge.
class ProviderJudge final : public FlowJudge {
 public:
  explicit ProviderJudge(FilterDataProvider& provider) : provider_(provider) {}
  platform::FilterNewFlowVerdict newFlow(const platform::FilterFlow& flow) override {
    return provider_.handleNewFlow(flow);
  }
  platform::FilterDataVerdict outboundData(const platform::FilterFlow& flow,
                                           std::span<const std::uint8_t> bytes) override {
    // The 0 has no effect: handleOutboundData ignores its offset and judges only the bytes passed.
    return provider_.handleOutboundData(flow, 0, bytes);
  }
  platform::FilterDataVerdict outboundUrgentData(const platform::FilterFlow& flow) override {
    return provider_.handleOutboundUrgentData(flow);
  }

 private:
  // Not owned, so the provider must outlive this judge.
  FilterDataProvider& provider_;
};

}  // namespace zorv
