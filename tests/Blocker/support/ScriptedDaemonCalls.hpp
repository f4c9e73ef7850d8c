#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zorv/blocker/DaemonCalls.hpp"
#include "zorv/platform/HelperDispatch.hpp"

namespace zorv::testing {

// Daemon calls that wait for the test to end them: each call is kept with its `done`, and
// the test answers it (as if its result had just reached the main queue) when it chooses.
class ScriptedDaemonCalls final : public DaemonCalls {
 public:
  struct Call {
    std::string selector;
    Done done;
    bool ended = false;
  };

  // False makes every call refuse to start, as when too many are out.
  bool starts = true;

  bool call(std::string_view selector, platform::WireValues, std::chrono::milliseconds,
            Done done) override {
    if (!starts) return false;
    calls_.push_back({std::string(selector), std::move(done)});
    return true;
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> selectors() const {
    std::vector<std::string> names;
    for (const auto& c : calls_) names.push_back(c.selector);
    return names;
  }
  // The calls not ended yet, oldest first.
  std::vector<std::string> pending() const {
    std::vector<std::string> names;
    for (const auto& c : calls_)
      if (!c.ended) names.push_back(c.selector);
    return names;
  }

  // Ends the oldest pending call to `selector` with `result`; false when there is none.
  bool end(std::string_view selector, platform::XpcCallResult result) {
    for (auto& c : calls_)
      if (!c.ended && c.selector == selector) {
        c.ended = true;
        auto done = c.done;
        done(std::move(result));
        return true;
      }
    return false;
  }
  // Ends the newest pending call to `selector`, the one that holds the slot now.
  bool replyLatest(std::string_view selector, const StatusWithTimingReply& reply) {
    for (auto c = calls_.rbegin(); c != calls_.rend(); ++c)
      if (!c->ended && c->selector == selector) {
        c->ended = true;
        auto done = c->done;
        done({platform::XpcCallStatus::replied,
              platform::statusWireValues(reply, fieldsOf(selector))});
        return true;
      }
    return false;
  }
  // Ends it with the status `reply` as that method sends it.
  bool reply(std::string_view selector, const StatusWithTimingReply& reply) {
    return end(selector, {platform::XpcCallStatus::replied,
                          platform::statusWireValues(reply, fieldsOf(selector))});
  }
  bool fail(std::string_view selector,
            platform::XpcCallStatus status = platform::XpcCallStatus::closedWithoutReply) {
    return end(selector, {status, {}});
  }

  static std::size_t fieldsOf(std::string_view selector) {
    if (selector == "statusWithReply:") return 4;
    if (selector == "statusWithAnchorWithReply:") return 7;
    if (selector == "statusWithPlanWithReply:") return 10;
    return 12;
  }

 private:
  std::vector<Call> calls_;
};

}  // namespace zorv::testing
