#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zorv/platform/FilterFlow.hpp"

namespace zorv {

// One TCP packet as the packet queue hands it over: the IP packet from its header on.
struct TcpPacket {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t sequence = 0;
  bool syn = false;
  bool ack = false;
  bool fin = false;
  bool rst = false;
  std::span<const std::uint8_t> payload;

  // Absent for anything but an unfragmented (or first-fragment) TCP segment whose headers
  // lie inside the bytes.
  static std::optional<TcpPacket> parse(std::span<const std::uint8_t> ipPacket);

  std::string destinationAddress() const;
};

// What a queued packet's connection becomes. `pass` lets one packet through and leaves
// its connection as it was.
enum class FlowMark : std::uint8_t { pass = 0, allow = 1, drop = 2, inspect = 3 };

// The packet marks the queue rules and the driver agree on: the connection's state in two
// bits, copied to the connection's mark, and a bit saying the filter has seen this packet.
struct FlowMarks {
  static constexpr std::uint32_t stateShift = 24;
  static constexpr std::uint32_t stateMask = 0x3u << stateShift;
  static constexpr std::uint32_t judged = 0x4u << stateShift;

  static constexpr std::uint32_t value(FlowMark mark) {
    return static_cast<std::uint32_t>(mark) << stateShift;
  }
  // The packet's own mark with the filter's bits replaced.
  static constexpr std::uint32_t apply(std::uint32_t packetMark, FlowMark mark) {
    return (packetMark & ~(stateMask | judged)) | judged | value(mark);
  }
};

// Whoever judges flows: the filter's provider in the program, a stand-in in tests.
class FlowJudge {
 public:
  virtual ~FlowJudge() = default;
  virtual platform::FilterNewFlowVerdict newFlow(const platform::FilterFlow& flow) = 0;
  virtual platform::FilterDataVerdict outboundData(const platform::FilterFlow& flow,
                                                   std::span<const std::uint8_t> bytes) = 0;
};

// Turns queued packets into flows. A connection's SYN is its new flow; when the judge
// wants its first outbound bytes, the payload packets are held (their verdicts kept
// back) until the bytes are enough to judge, fill the peek, or have waited
// `holdSeconds`; then every held packet gets the flow's final verdict at once.
// Times are seconds on any monotonic clock, passed in.
class FlowTracker {
 public:
  struct Verdict {
    std::uint32_t packetId = 0;
    std::uint32_t packetMark = 0;
    FlowMark mark = FlowMark::pass;

    friend bool operator==(const Verdict&, const Verdict&) = default;
  };

  // A client retransmits after about 200 ms; past a second the bytes are as complete as
  // they are going to get.
  static constexpr double holdSeconds = 1.0;
  // A flow that was told to show its bytes but has sent nothing for this long is
  // forgotten; should it speak later, its bytes start a flow again.
  static constexpr double idleSeconds = 120.0;
  static constexpr std::size_t maxFlows = 65536;
  // The peek of a connection marked for inspection before this process knew it.
  static constexpr std::size_t unknownFlowPeekBytes = 4096;

  explicit FlowTracker(FlowJudge& judge) : judge_(judge) {}

  std::vector<Verdict> onPacket(std::uint32_t packetId, std::uint32_t packetMark,
                                const TcpPacket& packet, double now);
  // Judges the flows held past their time and forgets idle ones.
  std::vector<Verdict> onTimer(double now);
  // When onTimer next has something to do; absent while nothing is held.
  std::optional<double> nextDeadline() const;

  std::size_t flowCount() const { return flows_.size(); }

 private:
  struct Key {
    int family = 4;
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Held {
    std::uint32_t packetId;
    std::uint32_t packetMark;
  };
  struct Flow {
    platform::FilterFlow flow;
    std::optional<std::uint32_t> initialSequence;
    std::uint32_t base = 0;  // sequence number of the first payload byte
    std::size_t limit = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> have;
    std::size_t contiguous = 0;
    std::vector<Held> held;
    double heldSince = 0;
    double lastActivity = 0;
  };

  static Key keyOf(const TcpPacket& packet);
  static platform::FilterFlow flowOf(const TcpPacket& packet);
  // Adds a payload that starts at `sequence`; true when the flow can be judged now.
  bool addPayload(Flow& flow, std::uint32_t sequence, std::span<const std::uint8_t> payload);
  std::vector<Verdict> decide(const Key& key, Flow& flow);

  FlowJudge& judge_;
  std::unordered_map<Key, Flow, KeyHash> flows_;
  std::unordered_set<Key, KeyHash> holding_;
  double lastSweep_ = 0;
};

}  // namespace zorv
