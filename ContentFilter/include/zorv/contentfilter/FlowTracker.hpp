#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorv/contentfilter/HostNameParsers.hpp"
#include "zorv/platform/FilterFlow.hpp"

namespace zorv {

// The IP header of a packet the queue hands over, for one transport protocol: who sends
// it to whom, and where the transport's header begins and the packet ends. Absent for
// another protocol, a later fragment, or a header that does not lie inside the bytes.
// IPv6 extension headers are left alone: this machine's flows have none in practice, and
// a packet that is not plainly of the protocol is passed on unjudged.
struct IpHeader {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::size_t transport = 0;
  std::size_t end = 0;

  [[nodiscard]] static std::optional<IpHeader> parse(std::span<const std::uint8_t> ipPacket,
                                                     std::uint8_t protocol);
};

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
  // The URG flag: the segment points at urgent data, a byte a receiver takes out of the
  // stream unless it reads urgent data inline.
  bool urg = false;
  std::span<const std::uint8_t> payload;

  // Absent for anything but an unfragmented (or first-fragment) TCP segment whose headers
  // lie inside the bytes.
  [[nodiscard]] static std::optional<TcpPacket> parse(std::span<const std::uint8_t> ipPacket);

  std::string destinationAddress() const;
};

// What a queued packet's connection becomes. `pass` lets one packet through and leaves
// its connection as it was; `released` lets a held packet go while its connection stays
// under inspection, and remembers on the connection that its peek has begun.
enum class FlowMark : std::uint8_t { pass = 0, allow = 1, drop = 2, inspect = 3, released = 4 };

// The packet marks the queue rules and the driver agree on: the connection's state in two
// bits, copied to the connection's mark with the bit saying its peek has begun, and a bit
// saying the filter has seen this packet.
struct FlowMarks {
  static constexpr std::uint32_t stateShift = 24;
  static constexpr std::uint32_t stateMask = 0x3u << stateShift;
  static constexpr std::uint32_t judged = 0x4u << stateShift;
  // Restored from the connection's mark onto each packet queued for inspection: bytes of
  // this connection went on undecided, so a packet the filter does not know cannot be the
  // start of its peek.
  static constexpr std::uint32_t peeking = 0x8u << stateShift;
  static constexpr std::uint32_t saved = stateMask | peeking;
  // On a packet, that it is the first of its connection the rules sent to the queue; on the
  // connection, that one was sent. The kernel marks new connections itself, so that packet
  // is where the filter meets the connection, as it once met its SYN.
  static constexpr std::uint32_t first = 0x10u << stateShift;

  static constexpr std::uint32_t value(FlowMark mark) {
    if (mark == FlowMark::released) return value(FlowMark::inspect) | peeking;
    return static_cast<std::uint32_t>(mark) << stateShift;
  }
  // The packet's own mark with the filter's bits replaced.
  static constexpr std::uint32_t apply(std::uint32_t packetMark, FlowMark mark) {
    return (packetMark & ~(saved | judged | first)) | judged | value(mark);
  }
};

// The last verdicts given, by connection, for the packets queued before a verdict took
// hold; at most `capacity`, the oldest forgotten first.
template <typename Key, typename Hash>
class RememberedVerdicts {
 public:
  explicit RememberedVerdicts(std::size_t capacity) : capacity_(capacity) {}

  void remember(const Key& key, FlowMark mark) {
    const std::uint64_t serial = next_++;
    verdicts_[key] = {mark, serial};
    order_.emplace_back(serial, key);
    while (order_.size() > capacity_) {
      const auto& [oldest, oldKey] = order_.front();
      // Only the entry this record made: the connection may have been judged again since.
      if (const auto it = verdicts_.find(oldKey);
          it != verdicts_.end() && it->second.second == oldest)
        verdicts_.erase(it);
      order_.pop_front();
    }
  }
  std::optional<FlowMark> find(const Key& key) const {
    const auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second.first;
  }
  void forget(const Key& key) { verdicts_.erase(key); }

 private:
  std::size_t capacity_;
  std::uint64_t next_ = 0;
  std::unordered_map<Key, std::pair<FlowMark, std::uint64_t>, Hash> verdicts_;
  std::deque<std::pair<std::uint64_t, Key>> order_;
};

// Whoever judges flows: the filter's provider in the program, a stand-in in tests.
class FlowJudge {
 public:
  virtual ~FlowJudge() = default;
  virtual platform::FilterNewFlowVerdict newFlow(const platform::FilterFlow& flow) = 0;
  virtual platform::FilterDataVerdict outboundData(const platform::FilterFlow& flow,
                                                   std::span<const std::uint8_t> bytes) = 0;
  // A flow that sends urgent data before it is judged: its bytes cannot be read as its
  // server reads them, so only whether to stop it is asked. Drop is final for the flow;
  // allow leaves it to be judged on its bytes as any other.
  virtual platform::FilterDataVerdict outboundUrgentData(const platform::FilterFlow& flow) = 0;
};

// Turns queued packets into flows. A connection's new flow is its SYN when that comes (a
// Fast Open SYN), else the first of its packets the rules queue (they mark it `first`); one
// the judge wants to inspect is only marked so, and costs nothing here until it sends
// bytes. Its payload packets are then held (their verdicts kept back) and their bytes
// gathered into one peek (the judge's size, a ClientHello's longest when the bytes begin
// with a handshake record, or a request head's longest when they may begin a request)
// until the peek can be judged, is full, or the client closes;
// then every held packet gets the flow's final verdict at once. A batch held for
// `holdSeconds` without that is let go still under inspection, so the stream moves while
// later bytes join the same peek: the segment that makes it decidable is always held until
// the verdict. Urgent data before the verdict is put to the judge, which may stop the flow
// at once. Times are seconds on any monotonic clock, passed in.
class FlowTracker {
 public:
  struct Verdict {
    std::uint32_t packetId = 0;
    std::uint32_t packetMark = 0;
    FlowMark mark = FlowMark::pass;

    friend bool operator==(const Verdict&, const Verdict&) = default;
  };

  // What undecided flows may hold at once. Past any of these the oldest undecided flows
  // are stopped: none is ever let through unjudged for want of room. The held packets
  // stay well below the queue's 8,192, so holding never fills it.
  //
  // A flow's own peek (96 KiB for a ClientHello, 64 KiB for a request head) only bounds
  // how far one flow may grow; these bound them all together. A flow stores only the
  // bytes that came, so ordinary flows of a few hundred bytes still fit by the thousand,
  // and 16 MiB holds 256 heads at their longest, or 170 hellos: a flood of undecided
  // flows, however large each grows, costs at most `bytes` (each piece kept beyond a gap
  // counted with its overhead), the oldest undecided flows stopped past it.
  struct Limits {
    std::size_t flows = 16384;
    std::size_t bytes = 16 * 1024 * 1024;
    std::size_t heldPackets = 4096;
  };

  // A client retransmits after about 200 ms; a second's hold lets a whole first flight in
  // before the stream is let go on.
  static constexpr double holdSeconds = 1.0;
  // The peek of a connection whose new flow this process did not judge (it started before
  // a restart), until the judge names another size.
  static constexpr std::size_t defaultPeekBytes = 4096;
  // How many final verdicts are remembered for the packets of a judged connection that
  // were queued before its verdict reached its mark.
  static constexpr std::size_t rememberedVerdicts = 4096;

  explicit FlowTracker(FlowJudge& judge);
  FlowTracker(FlowJudge& judge, Limits limits) : judge_(judge), limits_(limits) {}

  std::vector<Verdict> onPacket(std::uint32_t packetId, std::uint32_t packetMark,
                                const TcpPacket& packet, double now);
  // Lets go the batches held past their time, still under inspection.
  std::vector<Verdict> onTimer(double now);
  // When onTimer next has something to do; absent while nothing is held.
  std::optional<double> nextDeadline() const;

  std::size_t flowCount() const { return flows_.size(); }
  std::size_t storedBytes() const { return storedBytes_; }
  std::size_t heldPackets() const { return heldPackets_; }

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
  // Only bytes that came are stored: the run from the first byte on, and pieces beyond a
  // gap by their offset.
  struct Flow {
    std::uint64_t serial = 0;  // order of arrival, oldest first
    std::uint32_t base = 0;    // sequence number of the first payload byte
    std::size_t limit = 0;
    std::vector<std::uint8_t> bytes;
    std::map<std::size_t, std::vector<std::uint8_t>> ahead;
    OutboundPeek::Progress progress;
    std::vector<Held> held;
    double heldSince = 0;
  };
  using Flows = std::unordered_map<Key, Flow, KeyHash>;

  static Key keyOf(const TcpPacket& packet);
  static platform::FilterFlow flowOf(const Key& key);
  std::vector<Verdict> onSyn(std::uint32_t packetId, std::uint32_t packetMark,
                             const TcpPacket& packet, double now);
  // The first packet of a connection the kernel marked for inspection: judged as a new
  // flow, as its SYN would have been, then as the start of its bytes.
  std::vector<Verdict> onFirst(std::uint32_t packetId, std::uint32_t packetMark,
                               const TcpPacket& packet, double now);
  // The judge's answer for a new flow on `key`, or nothing when it is to be inspected;
  // what an old flow on the same key comes to goes `into`.
  std::optional<FlowMark> judgeNewFlow(const Key& key, std::vector<Verdict>& into);
  std::vector<Verdict> onUnknown(std::uint32_t packetId, std::uint32_t packetMark,
                                 const TcpPacket& packet, double now);
  std::vector<Verdict> onData(Flows::iterator it, std::uint32_t packetId, std::uint32_t packetMark,
                              const TcpPacket& packet, std::uint32_t sequence, double now);
  Flows::iterator track(const Key& key, std::uint32_t base, std::size_t limit);
  void hold(Flow& flow, std::uint32_t packetId, std::uint32_t packetMark, double now);
  // Adds a payload that starts at `sequence`; false when it brings no byte the peek lacks.
  bool addPayload(Flow& flow, std::uint32_t sequence, std::span<const std::uint8_t> payload);
  void store(Flow& flow, std::size_t offset, std::span<const std::uint8_t> piece);
  void joinAhead(Flow& flow);
  static bool decidable(Flow& flow);
  std::vector<Verdict> decide(Flows::iterator it);
  std::vector<Verdict> finish(Flows::iterator it, FlowMark mark);
  void release(Flow& flow, std::vector<Verdict>& into, FlowMark mark);
  void enforceLimits(std::vector<Verdict>& into);

  FlowJudge& judge_;
  const Limits limits_;
  std::size_t peekBytes_ = defaultPeekBytes;
  Flows flows_;
  std::map<std::uint64_t, Key> byAge_;
  // Each held batch by the time it began, with its flow's serial.
  std::set<std::pair<double, std::uint64_t>> holding_;
  RememberedVerdicts<Key, KeyHash> verdicts_{rememberedVerdicts};
  std::uint64_t nextSerial_ = 0;
  std::size_t storedBytes_ = 0;
  std::size_t heldPackets_ = 0;
};

}  // namespace zorv
