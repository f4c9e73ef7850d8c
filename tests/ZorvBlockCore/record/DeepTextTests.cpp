#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "zorv/account/RememberedDurations.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/bridge/Bridge.hpp"
#include "zorv/bridge/PomodoroLedger.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

// Each reads bytes another user or the web service wrote: the bridge files, the policy,
// the sync service's sessions, the remembered durations, the record's copies.
struct Decoder {
  const char* name;
  std::function<void(std::string_view)> decode;
};

const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> all = {
      {"filter policy", [](std::string_view t) { (void)FilterPolicy::decode(t); }},
      {"sync session", [](std::string_view t) { (void)SyncSession::decode(t); }},
      {"bridge state", [](std::string_view t) { (void)BridgeState::decode(t); }},
      {"phase note", [](std::string_view t) { (void)PhaseNote::decode(t); }},
      {"remembered durations", [](std::string_view t) { (void)RememberedDurations::decode(t); }},
      {"lockdown state", [](std::string_view t) { (void)LockdownState::decoder().decode(t); }},
  };
  return all;
}

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A value this deep overflows the stack of whatever copies it; each decoder must refuse it,
// at the top or inside the members a record reads, and the test's survival is the check.
TEST(DeepTextTest, EveryDecoderOfOutsideBytesRefusesAMillionDeep) {
  const std::string value = deep(1'000'000);
  std::string members = "{";
  for (const char* key : {"domains", "state", "schedule", "session", "phase", "endsAt"})
    members += std::string(members.size() > 1 ? "," : "") + "\"" + key + "\":" + value;
  members += "}";
  for (const auto& decoder : decoders()) {
    for (const std::string* text : std::vector<const std::string*>{&value, &members}) {
      try {
        decoder.decode(*text);
      } catch (const std::exception&) {
        continue;  // refused, as any unreadable text is
      }
      // A decoder that reads bad text as absent (the bridge's idle state) may return.
    }
    SUCCEED() << decoder.name;
  }
}

}  // namespace
}  // namespace zorv
