#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/QuicInitial.hpp"

namespace zorv {

// One UDP datagram as the packet queue hands it over: the IP packet from its header on.
struct UdpDatagram {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::span<const std::uint8_t> payload;

  // Absent for anything but an unfragmented (or first-fragment) UDP datagram whose header
  // lies inside the bytes.
  [[nodiscard]] static std::optional<UdpDatagram> parse(std::span<const std::uint8_t> ipPacket);
};

// Judges QUIC connections by the ClientHello in their Initial packets. The rules queue the
// long-header packets of UDP to port 443, the handshake's packets, of every connection, so
// a client cannot start a second connection on a socket whose first was allowed. Each
// Initial's CRYPTO frames join its connection attempt's ClientHello (one per source and
// destination connection ID); its datagrams are held until the name is in or the hello
// whole, then get the attempt's verdict, which later Initials of the same attempt get at
// once. A batch held for `holdSeconds` is let go, and later pieces still join the hello.
// Long-header packets that are not Initials pass; an Initial that cannot be read (another
// version, or one that opens neither with its own connection ID's keys nor with those of
// the last attempt its socket began) is judged as a hello that cannot be completed, as
// is an attempt still unfinished after `attemptSeconds`, and one whose CRYPTO frames, in
// one datagram or across those it holds, give one offset two different bytes.
// Times are seconds on any monotonic clock, passed in.
class QuicFlowTracker {
 public:
  using Verdict = FlowTracker::Verdict;

  // What undecided attempts may hold at once; past any of these the oldest are stopped.
  // The held datagrams and the TCP tracker's together stay below the queue's 8,192.
  struct Limits {
    std::size_t attempts = 4096;
    std::size_t bytes = 8 * 1024 * 1024;
    std::size_t heldPackets = 1024;
  };
  static constexpr double holdSeconds = FlowTracker::holdSeconds;
  // UDP has no close: an attempt whose hello is still not in after this long is judged on
  // what came, as the hello it can no longer become.
  static constexpr double attemptSeconds = 10.0;
  static constexpr std::size_t rememberedVerdicts = 4096;

  explicit QuicFlowTracker(FlowJudge& judge);
  QuicFlowTracker(FlowJudge& judge, Limits limits) : judge_(judge), limits_(limits) {}

  std::vector<Verdict> onDatagram(std::uint32_t packetId, std::uint32_t packetMark,
                                  const UdpDatagram& datagram, double now);
  std::vector<Verdict> onTimer(double now);
  std::optional<double> nextDeadline() const;

  std::size_t attemptCount() const { return attempts_.size(); }
  std::size_t storedBytes() const { return storedBytes_; }
  std::size_t heldPackets() const { return heldPackets_; }

 private:
  struct Key {
    int family = 4;
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::vector<std::uint8_t> connectionId;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Held {
    std::uint32_t packetId;
    std::uint32_t packetMark;
  };
  struct Attempt {
    std::uint64_t serial = 0;
    double started = 0;
    QuicCryptoStream hello;
    std::size_t stored = 0;
    std::vector<Held> held;
    double heldSince = 0;
  };
  using Attempts = std::unordered_map<Key, Attempt, KeyHash>;
  // The connection ID of the last attempt each socket began (by its addresses and ports),
  // at most `rememberedVerdicts` of them, the oldest forgotten first.
  class FirstConnectionIds {
   public:
    void remember(const Key& socket, const std::vector<std::uint8_t>& id);
    const std::vector<std::uint8_t>* find(const Key& socket) const;

   private:
    std::unordered_map<Key, std::pair<std::vector<std::uint8_t>, std::uint64_t>, KeyHash> ids_;
    std::deque<std::pair<std::uint64_t, Key>> order_;
    std::uint64_t next_ = 0;
  };

  static platform::FilterFlow flowOf(const Key& key);
  std::vector<Verdict> finish(Attempts::iterator it, FlowMark mark);
  std::vector<Verdict> decide(Attempts::iterator it);
  void release(Attempt& attempt, std::vector<Verdict>& into, FlowMark mark);
  void enforceLimits(std::vector<Verdict>& into);

  FlowJudge& judge_;
  const Limits limits_;
  Attempts attempts_;
  std::map<std::uint64_t, Key> byAge_;
  std::set<std::pair<double, std::uint64_t>> holding_;
  RememberedVerdicts<Key, KeyHash> verdicts_{rememberedVerdicts};
  FirstConnectionIds firstIds_;
  std::uint64_t nextSerial_ = 0;
  std::size_t storedBytes_ = 0;
  std::size_t heldPackets_ = 0;
};

}  // namespace zorv
