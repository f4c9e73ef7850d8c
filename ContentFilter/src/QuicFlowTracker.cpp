/*
 * Holds outgoing QUIC Initials until the ClientHello inside them can be judged, then marks the
 * packets with the judge's answer. onDatagram collects hello pieces per attempt, keyed by socket
 * and connection ID, and settles the attempt once the hello names a host, stops being partial or
 * contradicts itself. onTimer first frees packets held too long, then judges attempts that have
 * run out of time. byAge_, holding_, storedBytes_ and heldPackets_ mirror attempts_, so finish and
 * release must update them together. A call may return marks for earlier packets, or none while
 * its own packet waits.
 */
#include "zorv/contentfilter/QuicFlowTracker.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zorv {
namespace {

using platform::FilterDataVerdict;
using platform::FilterNewFlowVerdict;

constexpr std::uint8_t udpProtocol = 17;
// What an attempt costs besides its hello's bytes: its node, key and bookkeeping.
constexpr std::size_t attemptOverhead = 256;

// No bounds check is made here: the caller must know that p + 1 lies inside b. Bytes 01 BB give 1
// * 256 + 187 = 443.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t p) {
  return static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]);
}

// What a ClientHello that can never be completed looks like to the judge: a message that
// declares more than any hello waited for.
const std::vector<std::uint8_t> unfinishedHello = {22, 3, 1, 0, 4, 1, 0xFF, 0xFF, 0xFF};

}  // namespace

std::optional<UdpDatagram> UdpDatagram::parse(std::span<const std::uint8_t> ip) {
  const auto header = IpHeader::parse(ip, udpProtocol);
  if (!header) return std::nullopt;
  UdpDatagram datagram;
  datagram.family = header->family;
  datagram.source = header->source;
  datagram.destination = header->destination;
  const std::size_t udp = header->transport;
  const std::size_t end = header->end;
  if (end < udp + 8) return std::nullopt;
  datagram.sourcePort = be16(ip, udp);
  datagram.destinationPort = be16(ip, udp + 2);
  // The UDP length counts its own 8-byte header and may disagree with the IP length, so the
  // smaller end wins. With udp = 20, end = 60 and a length of 30, udpEnd is 50 and the payload is
  // bytes 28 to 49. A length under 8 is refused next, or the subtraction for the payload would
  // wrap.
  const std::size_t udpEnd = std::min<std::size_t>(end, udp + be16(ip, udp + 4));
  if (udpEnd < udp + 8) return std::nullopt;
  // The payload is a view into ip, so the packet buffer must outlive the datagram.
  datagram.payload = ip.subspan(udp + 8, udpEnd - (udp + 8));
  return datagram;
}

QuicFlowTracker::QuicFlowTracker(FlowJudge& judge) : QuicFlowTracker(judge, Limits{}) {}

std::size_t QuicFlowTracker::KeyHash::operator()(const Key& key) const {
  std::size_t h = static_cast<std::size_t>(key.family);
  const auto mix = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::uint64_t words[4];
  // All 16 bytes of both addresses are hashed even for IPv4, so the bytes an IPv4 address leaves
  // over must be filled alike in equal keys.
  std::memcpy(words, key.source.data(), 16);
  std::memcpy(words + 2, key.destination.data(), 16);
  for (const auto w : words) mix(w);
  mix((static_cast<std::uint64_t>(key.sourcePort) << 16) | key.destinationPort);
  for (const auto byte : key.connectionId) mix(byte);
  return h;
}

// Describes the remote end alone: the source address, source port and connection ID do not reach
// the judge through the flow.
platform::FilterFlow QuicFlowTracker::flowOf(const Key& key) {
  platform::FilterFlow flow;
  flow.isSocketFlow = true;
  flow.socketProtocol = udpProtocol;
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(key.family == 6 ? AF_INET6 : AF_INET, key.destination.data(), text, sizeof text);
  flow.remoteFlowEndpoint =
      platform::FlowEndpoint{platform::FlowEndpoint::Kind::hostPort, text, key.destinationPort};
  flow.remoteEndpoint = platform::LegacyEndpoint{true, text, std::to_string(key.destinationPort)};
  return flow;
}

std::vector<QuicFlowTracker::Verdict> QuicFlowTracker::onDatagram(std::uint32_t packetId,
                                                                  std::uint32_t packetMark,
                                                                  const UdpDatagram& datagram,
                                                                  double now) {
  // With an empty connection ID this key stands for the socket, as firstIds_ needs it. The ID is
  // filled in further down, for verdicts_ and attempts_.
  Key key{datagram.family,     datagram.source,          datagram.destination,
          datagram.sourcePort, datagram.destinationPort, {}};
  const FilterNewFlowVerdict newFlow = judge_.newFlow(flowOf(key));
  if (newFlow.kind == FilterNewFlowVerdict::Kind::drop)
    return {{packetId, packetMark, FlowMark::drop}};
  if (newFlow.kind != FilterNewFlowVerdict::Kind::filterData || !newFlow.filterOutbound)
    return {{packetId, packetMark, FlowMark::allow}};

  QuicInitial::Datagram read = QuicInitial::read(datagram.payload);
  // Once the server has answered, the client's Initials (acknowledgements) go to the
  // connection ID the server chose, under the keys of its first: they belong to the
  // attempt that began on this socket, and get its verdict.
  if (const auto* first =
          read.kind == QuicInitial::Kind::unreadable ? firstIds_.find(key) : nullptr) {
    auto again = QuicInitial::read(datagram.payload, *first);
    if (again.kind == QuicInitial::Kind::initial) {
      read = std::move(again);
      // Attempts and verdicts are filed under the first ID. If the packet's own ID stayed here, an
      // Initial sent to the server's ID would miss them and could start a second attempt.
      read.destinationConnectionId = *first;
    }
  }
  if (read.kind == QuicInitial::Kind::notLongHeader || read.kind == QuicInitial::Kind::otherPacket)
    return {{packetId, packetMark, FlowMark::pass}};
  if (read.kind == QuicInitial::Kind::unreadable) {
    // The answer covers this packet alone: no attempt is started and no verdict remembered, so the
    // next datagram is read afresh.
    const auto verdict = judge_.outboundData(flowOf(key), unfinishedHello);
    return {{packetId, packetMark,
             verdict.kind == FilterDataVerdict::Kind::drop ? FlowMark::drop : FlowMark::pass}};
  }

  key.connectionId = read.destinationConnectionId;
  // Looked up before attempts_, because finish erases the attempt: a hello sent again gets the
  // remembered mark instead of being collected anew.
  if (const auto known = verdicts_.find(key)) return {{packetId, packetMark, *known}};
  auto it = attempts_.find(key);
  if (it == attempts_.end()) {
    // An Initial that carries no piece of a hello (an acknowledgement) starts nothing.
    if (read.crypto.empty()) return {{packetId, packetMark, FlowMark::pass}};
    firstIds_.remember(
        Key{key.family, key.source, key.destination, key.sourcePort, key.destinationPort, {}},
        key.connectionId);
    it = attempts_.try_emplace(key).first;
    // The serial orders byAge_ and tells apart attempts that begin at the same time.
    it->second.serial = nextSerial_++;
    it->second.started = now;
    byAge_.emplace(it->second.serial, key);
    storedBytes_ += attemptOverhead;
    it->second.stored = attemptOverhead;
  }
  Attempt& attempt = it->second;
  for (const auto& piece : read.crypto) attempt.hello.add(piece.offset, piece.bytes);
  const std::size_t stored = attemptOverhead + attempt.hello.storedBytes();
  // Charges just the growth. An attempt at 256 whose hello now stores 1200 bytes moves to 1456 and
  // adds 1200 to the total; finish later subtracts the 1456.
  storedBytes_ += stored - attempt.stored;
  attempt.stored = stored;
  // The hold is timed from the first waiting packet, so later ones do not extend it. The test must
  // come before push_back; after a timed release the next packet opens a new hold.
  if (attempt.held.empty()) {
    attempt.heldSince = now;
    holding_.emplace(now, attempt.serial);
  }
  attempt.held.push_back({packetId, packetMark});
  ++heldPackets_;

  const auto reading = attempt.hello.reading();
  // A partial hello is enough once its server name can be read. The current packet is already in
  // held, so decide marks it with the others.
  if (attempt.hello.conflicting() || reading.state != ClientHelloRecords::State::partial ||
      SNIParser::serverName(reading.record))
    return decide(it);
  std::vector<Verdict> verdicts;
  // This may finish the current attempt too, so neither it nor attempt may be used afterwards.
  enforceLimits(verdicts);
  return verdicts;
}

std::vector<QuicFlowTracker::Verdict> QuicFlowTracker::decide(Attempts::iterator it) {
  const QuicCryptoStream& hello = it->second.hello;
  const auto reading = hello.reading();
  // Bytes sent twice, differently, name no host a server is sure to read.
  const std::span<const std::uint8_t> judged =
      hello.conflicting() ? std::span<const std::uint8_t>(unfinishedHello) : reading.record;
  const auto verdict = judge_.outboundData(flowOf(it->first), judged);
  return finish(it,
                verdict.kind == FilterDataVerdict::Kind::drop ? FlowMark::drop : FlowMark::allow);
}

// The verdict is remembered before the erase because it->first lives in the erased node. The
// iterator and references to the attempt are dead on return.
std::vector<QuicFlowTracker::Verdict> QuicFlowTracker::finish(Attempts::iterator it,
                                                              FlowMark mark) {
  std::vector<Verdict> verdicts;
  release(it->second, verdicts, mark);
  storedBytes_ -= it->second.stored;
  byAge_.erase(it->second.serial);
  verdicts_.remember(it->first, mark);
  attempts_.erase(it);
  return verdicts;
}

// Empties the attempt's queue but leaves the attempt in place. The holding_ entry is found by
// heldSince and serial, so neither may change while packets are held.
void QuicFlowTracker::release(Attempt& attempt, std::vector<Verdict>& into, FlowMark mark) {
  if (attempt.held.empty()) return;
  holding_.erase({attempt.heldSince, attempt.serial});
  for (const auto& held : attempt.held) into.push_back({held.packetId, held.packetMark, mark});
  heldPackets_ -= attempt.held.size();
  attempt.held.clear();
  attempt.held.shrink_to_fit();
}

void QuicFlowTracker::enforceLimits(std::vector<Verdict>& into) {
  while (!byAge_.empty() && (attempts_.size() > limits_.attempts || storedBytes_ > limits_.bytes ||
                             heldPackets_ > limits_.heldPackets)) {
    // The oldest attempt goes first, and finish remembers the drop, so its later Initials are
    // dropped as well. Each round removes one byAge_ entry, which ends the loop.
    auto stopped = finish(attempts_.find(byAge_.begin()->second), FlowMark::drop);
    into.insert(into.end(), stopped.begin(), stopped.end());
  }
}

std::vector<QuicFlowTracker::Verdict> QuicFlowTracker::onTimer(double now) {
  std::vector<Verdict> verdicts;
  while (!holding_.empty() && now >= holding_.begin()->first + holdSeconds) {
    const auto key = byAge_.find(holding_.begin()->second);
    // The packets go, but the attempt keeps collecting pieces, so a verdict can still be reached
    // for later ones.
    release(attempts_.find(key->second)->second, verdicts, FlowMark::pass);
  }
  // Serials grow with time: the first attempt by serial began first.
  while (!byAge_.empty()) {
    const auto it = attempts_.find(byAge_.begin()->second);
    if (now < it->second.started + attemptSeconds) break;
    auto decided = decide(it);
    verdicts.insert(verdicts.end(), decided.begin(), decided.end());
  }
  return verdicts;
}

void QuicFlowTracker::FirstConnectionIds::remember(const Key& socket,
                                                   const std::vector<std::uint8_t>& id) {
  const std::uint64_t serial = next_++;
  ids_[socket] = {id, serial};
  order_.emplace_back(serial, socket);
  while (order_.size() > rememberedVerdicts) {
    // These are references into the front element, so pop_front has to come last. If a socket was
    // recorded with serials 1 and 5, removing serial 1 leaves its entry, which now carries 5.
    const auto& [oldest, oldSocket] = order_.front();
    // Only the entry this record made: the socket may have begun another attempt since.
    if (const auto it = ids_.find(oldSocket); it != ids_.end() && it->second.second == oldest)
      ids_.erase(it);
    order_.pop_front();
  }
}

// The pointer stays good until remember replaces or erases that entry; onDatagram finishes with it
// before calling remember.
const std::vector<std::uint8_t>* QuicFlowTracker::FirstConnectionIds::find(
    const Key& socket) const {
  const auto it = ids_.find(socket);
  return it == ids_.end() ? nullptr : &it->second.first;
}

// Uses the same sums as onTimer, so a call at exactly the returned time has work to do. Absent
// means nothing is waiting.
std::optional<double> QuicFlowTracker::nextDeadline() const {
  std::optional<double> next;
  if (!holding_.empty()) next = holding_.begin()->first + holdSeconds;
  if (!byAge_.empty()) {
    const double expiry = attempts_.at(byAge_.begin()->second).started + attemptSeconds;
    if (!next || expiry < *next) next = expiry;
  }
  return next;
}

}  // namespace zorv
