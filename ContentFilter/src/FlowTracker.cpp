#include "zorv/contentfilter/FlowTracker.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "zorv/contentfilter/HostNameParsers.hpp"

namespace zorv {
namespace {

using platform::FilterDataVerdict;
using platform::FilterNewFlowVerdict;

constexpr std::uint8_t tcpProtocol = 6;
// What a piece kept beyond a gap costs besides its bytes (its node and allocation), counted
// against the byte limit so that many tiny pieces cannot outgrow it.
constexpr std::size_t pieceOverhead = 64;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t p) {
  return static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t p) {
  return (static_cast<std::uint32_t>(b[p]) << 24) | (static_cast<std::uint32_t>(b[p + 1]) << 16) |
         (static_cast<std::uint32_t>(b[p + 2]) << 8) | b[p + 3];
}

std::string addressText(int family, const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == 6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
  return text;
}

// Sequence numbers wrap: the distance from the first byte, modulo 2^32. A distance past
// 2^31 lies before the first byte.
bool before(std::uint32_t sequence, std::uint32_t base) { return sequence - base >= 0x80000000u; }

}  // namespace

std::optional<IpHeader> IpHeader::parse(std::span<const std::uint8_t> ip, std::uint8_t protocol) {
  IpHeader header;
  header.end = ip.size();
  if (ip.empty()) return std::nullopt;
  const int version = ip[0] >> 4;
  if (version == 4) {
    if (ip.size() < 20) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength > ip.size()) return std::nullopt;
    if (ip[9] != protocol) return std::nullopt;
    // A later fragment has no transport header of its own.
    if ((be16(ip, 6) & 0x1FFF) != 0) return std::nullopt;
    header.end = std::min<std::size_t>(header.end, be16(ip, 2));
    header.family = 4;
    std::memcpy(header.source.data(), ip.data() + 12, 4);
    std::memcpy(header.destination.data(), ip.data() + 16, 4);
    header.transport = headerLength;
  } else if (version == 6) {
    if (ip.size() < 40) return std::nullopt;
    if (ip[6] != protocol) return std::nullopt;
    header.end = std::min<std::size_t>(header.end, 40 + static_cast<std::size_t>(be16(ip, 4)));
    header.family = 6;
    std::memcpy(header.source.data(), ip.data() + 8, 16);
    std::memcpy(header.destination.data(), ip.data() + 24, 16);
    header.transport = 40;
  } else {
    return std::nullopt;
  }
  return header;
}

std::optional<TcpPacket> TcpPacket::parse(std::span<const std::uint8_t> ip) {
  const auto header = IpHeader::parse(ip, tcpProtocol);
  if (!header) return std::nullopt;
  TcpPacket packet;
  packet.family = header->family;
  packet.source = header->source;
  packet.destination = header->destination;
  const std::size_t tcp = header->transport;
  const std::size_t end = header->end;
  if (end < tcp + 20) return std::nullopt;
  const std::size_t dataOffset = static_cast<std::size_t>(ip[tcp + 12] >> 4) * 4;
  if (dataOffset < 20 || tcp + dataOffset > end) return std::nullopt;
  packet.sourcePort = be16(ip, tcp);
  packet.destinationPort = be16(ip, tcp + 2);
  packet.sequence = be32(ip, tcp + 4);
  const std::uint8_t flags = ip[tcp + 13];
  packet.fin = flags & 0x01;
  packet.syn = flags & 0x02;
  packet.rst = flags & 0x04;
  packet.ack = flags & 0x10;
  packet.urg = flags & 0x20;
  packet.payload = ip.subspan(tcp + dataOffset, end - (tcp + dataOffset));
  return packet;
}

std::string TcpPacket::destinationAddress() const { return addressText(family, destination); }

FlowTracker::FlowTracker(FlowJudge& judge) : FlowTracker(judge, Limits{}) {}

std::size_t FlowTracker::KeyHash::operator()(const Key& key) const {
  std::size_t h = static_cast<std::size_t>(key.family);
  const auto mix = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::uint64_t words[4];
  std::memcpy(words, key.source.data(), 16);
  std::memcpy(words + 2, key.destination.data(), 16);
  for (const auto w : words) mix(w);
  mix((static_cast<std::uint64_t>(key.sourcePort) << 16) | key.destinationPort);
  return h;
}

FlowTracker::Key FlowTracker::keyOf(const TcpPacket& p) {
  return Key{p.family, p.source, p.destination, p.sourcePort, p.destinationPort};
}

platform::FilterFlow FlowTracker::flowOf(const Key& key) {
  platform::FilterFlow flow;
  flow.isSocketFlow = true;
  flow.socketProtocol = tcpProtocol;
  const std::string address = addressText(key.family, key.destination);
  flow.remoteFlowEndpoint =
      platform::FlowEndpoint{platform::FlowEndpoint::Kind::hostPort, address, key.destinationPort};
  flow.remoteEndpoint =
      platform::LegacyEndpoint{true, address, std::to_string(key.destinationPort)};
  return flow;
}

std::vector<FlowTracker::Verdict> FlowTracker::onPacket(std::uint32_t packetId,
                                                        std::uint32_t packetMark,
                                                        const TcpPacket& packet, double now) {
  if (packet.syn && !packet.ack) return onSyn(packetId, packetMark, packet, now);
  if ((packetMark & FlowMarks::first) != 0) return onFirst(packetId, packetMark, packet, now);
  const auto it = flows_.find(keyOf(packet));
  if (it == flows_.end()) return onUnknown(packetId, packetMark, packet, now);
  return onData(it, packetId, packetMark, packet, packet.sequence, now);
}

std::optional<FlowMark> FlowTracker::judgeNewFlow(const Key& key, std::vector<Verdict>& into) {
  // A new connection on the same addresses and ports ends the old one: judge that on
  // what it sent. Whatever an earlier connection here was told is no answer for this one.
  if (const auto it = flows_.find(key); it != flows_.end()) {
    auto decided = decide(it);
    into.insert(into.end(), decided.begin(), decided.end());
  }
  verdicts_.forget(key);
  const FilterNewFlowVerdict verdict = judge_.newFlow(flowOf(key));
  if (verdict.kind == FilterNewFlowVerdict::Kind::drop) return FlowMark::drop;
  const bool inspect = verdict.kind == FilterNewFlowVerdict::Kind::filterData &&
                       verdict.filterOutbound && verdict.peekOutboundBytes > 0;
  if (!inspect) return FlowMark::allow;
  peekBytes_ = verdict.peekOutboundBytes;
  return std::nullopt;
}

std::vector<FlowTracker::Verdict> FlowTracker::onSyn(std::uint32_t packetId,
                                                     std::uint32_t packetMark,
                                                     const TcpPacket& packet, double now) {
  const Key key = keyOf(packet);
  std::vector<Verdict> verdicts;
  // The same SYN again: Fast Open data is already in the peek.
  if (const auto it = flows_.find(key);
      it != flows_.end() && it->second.base == packet.sequence + 1) {
    if (packet.payload.empty()) return {{packetId, packetMark, FlowMark::inspect}};
    return onData(it, packetId, packetMark, packet, packet.sequence + 1, now);
  }
  if (const auto mark = judgeNewFlow(key, verdicts)) {
    verdicts.push_back({packetId, packetMark, *mark});
    return verdicts;
  }
  // The connection's mark remembers that it is under inspection; nothing is kept here
  // until it sends bytes, so a connection refused by the far end costs nothing.
  if (packet.payload.empty()) {
    verdicts.push_back({packetId, packetMark, FlowMark::inspect});
    return verdicts;
  }
  // Data on the SYN itself (TCP Fast Open) is the start of the peek.
  auto decided = onData(track(key, packet.sequence + 1, peekBytes_), packetId, packetMark, packet,
                        packet.sequence + 1, now);
  verdicts.insert(verdicts.end(), decided.begin(), decided.end());
  return verdicts;
}

std::vector<FlowTracker::Verdict> FlowTracker::onFirst(std::uint32_t packetId,
                                                       std::uint32_t packetMark,
                                                       const TcpPacket& packet, double now) {
  std::vector<Verdict> verdicts;
  if (const auto mark = judgeNewFlow(keyOf(packet), verdicts)) {
    verdicts.push_back({packetId, packetMark, *mark});
    return verdicts;
  }
  auto rest = onUnknown(packetId, packetMark, packet, now);
  verdicts.insert(verdicts.end(), rest.begin(), rest.end());
  return verdicts;
}

std::vector<FlowTracker::Verdict> FlowTracker::onUnknown(std::uint32_t packetId,
                                                         std::uint32_t packetMark,
                                                         const TcpPacket& packet, double now) {
  // Queued before its verdict reached the connection's mark: the same verdict.
  if (const auto known = verdicts_.find(keyOf(packet))) return {{packetId, packetMark, *known}};
  const bool begun = (packetMark & FlowMarks::peeking) != 0;
  if (packet.payload.empty()) {
    // A connection that closes before it sent anything leaves the queue.
    const bool closes = (packet.rst || packet.fin) && !begun;
    return {{packetId, packetMark, closes ? FlowMark::allow : FlowMark::pass}};
  }
  // Bytes of this connection went on undecided and this process no longer knows them
  // (it stopped the flow for room, or started since): what follows cannot be judged.
  if (begun) return {{packetId, packetMark, FlowMark::drop}};
  // The first bytes the local socket sends are the start of its peek; a connection marked
  // for inspection by an earlier process starts its peek here too.
  return onData(track(keyOf(packet), packet.sequence, peekBytes_), packetId, packetMark, packet,
                packet.sequence, now);
}

FlowTracker::Flows::iterator FlowTracker::track(const Key& key, std::uint32_t base,
                                                std::size_t limit) {
  const auto [it, added] = flows_.try_emplace(key);
  it->second.serial = nextSerial_++;
  it->second.base = base;
  it->second.limit = limit;
  byAge_.emplace(it->second.serial, key);
  return it;
}

std::vector<FlowTracker::Verdict> FlowTracker::onData(Flows::iterator it, std::uint32_t packetId,
                                                      std::uint32_t packetMark,
                                                      const TcpPacket& packet,
                                                      std::uint32_t sequence, double now) {
  Flow& flow = it->second;
  // Which byte urgent data takes out of the stream, if any, is the server's to say (its
  // tcp_stdurg, SO_OOBINLINE, how far it had read when a newer urgent byte came), so the
  // peek cannot be read as the server will read it. No TLS or HTTP client sends urgent data.
  if (packet.urg &&
      judge_.outboundUrgentData(flowOf(it->first)).kind == FilterDataVerdict::Kind::drop) {
    hold(flow, packetId, packetMark, now);
    return finish(it, FlowMark::drop);
  }
  const bool closes = packet.fin || packet.rst;
  const bool adds = addPayload(flow, sequence, packet.payload);
  // A retransmission of bytes already let go brings nothing to judge.
  if (!adds && !closes && flow.held.empty()) return {{packetId, packetMark, FlowMark::pass}};
  hold(flow, packetId, packetMark, now);
  // The client closes before it has shown enough: judge it on what it sent.
  if (closes || (adds && decidable(flow))) return decide(it);
  std::vector<Verdict> verdicts;
  enforceLimits(verdicts);
  return verdicts;
}

void FlowTracker::hold(Flow& flow, std::uint32_t packetId, std::uint32_t packetMark, double now) {
  if (flow.held.empty()) {
    flow.heldSince = now;
    holding_.emplace(now, flow.serial);
  }
  flow.held.push_back({packetId, packetMark});
  ++heldPackets_;
}

bool FlowTracker::addPayload(Flow& flow, std::uint32_t sequence,
                             std::span<const std::uint8_t> payload) {
  std::size_t skip = 0;
  std::size_t offset = sequence - flow.base;
  if (before(sequence, flow.base)) {
    skip = static_cast<std::size_t>(flow.base - sequence);
    offset = 0;
  }
  if (skip >= payload.size()) return false;
  // The first byte tells what the peek holds: a ClientHello may need more than the judge
  // asked for before its server name is in.
  if (offset == 0) flow.limit = OutboundPeek::limitFor(payload.subspan(skip), flow.limit);
  if (offset >= flow.limit) return false;
  const auto piece =
      payload.subspan(skip).first(std::min(payload.size() - skip, flow.limit - offset));
  if (offset + piece.size() <= flow.bytes.size()) return false;
  store(flow, offset, piece);
  joinAhead(flow);
  return true;
}

void FlowTracker::store(Flow& flow, std::size_t offset, std::span<const std::uint8_t> piece) {
  if (offset <= flow.bytes.size()) {
    const std::size_t fresh = offset + piece.size() - flow.bytes.size();
    const std::size_t capacity = flow.bytes.capacity();
    const std::size_t needed = flow.bytes.size() + fresh;
    // Grown in steps, but never past the peek.
    if (needed > capacity) flow.bytes.reserve(std::min(flow.limit, std::max(needed, 2 * capacity)));
    flow.bytes.insert(flow.bytes.end(), piece.end() - static_cast<std::ptrdiff_t>(fresh),
                      piece.end());
    storedBytes_ += flow.bytes.capacity() - capacity;
    return;
  }
  // Beyond a gap: kept by its offset; a longer piece at the same offset replaces a
  // shorter one.
  const auto [slot, added] = flow.ahead.try_emplace(offset);
  if (!added && slot->second.size() >= piece.size()) return;
  storedBytes_ += piece.size() - slot->second.size() + (added ? pieceOverhead : 0);
  slot->second.assign(piece.begin(), piece.end());
}

void FlowTracker::joinAhead(Flow& flow) {
  while (!flow.ahead.empty() && flow.ahead.begin()->first <= flow.bytes.size()) {
    auto node = flow.ahead.extract(flow.ahead.begin());
    storedBytes_ -= node.mapped().size() + pieceOverhead;
    const std::size_t end = node.key() + node.mapped().size();
    if (end > flow.bytes.size()) store(flow, node.key(), node.mapped());
  }
}

bool FlowTracker::decidable(Flow& flow) {
  return flow.bytes.size() >= flow.limit || OutboundPeek::isDecidable(flow.bytes, flow.progress);
}

std::vector<FlowTracker::Verdict> FlowTracker::decide(Flows::iterator it) {
  FlowMark mark = FlowMark::allow;
  if (!it->second.bytes.empty()) {
    const auto verdict = judge_.outboundData(flowOf(it->first), it->second.bytes);
    if (verdict.kind == FilterDataVerdict::Kind::drop) mark = FlowMark::drop;
  }
  return finish(it, mark);
}

// Every held packet gets `mark`, and the flow is forgotten.
std::vector<FlowTracker::Verdict> FlowTracker::finish(Flows::iterator it, FlowMark mark) {
  Flow& flow = it->second;
  std::vector<Verdict> verdicts;
  release(flow, verdicts, mark);
  std::size_t stored = flow.bytes.capacity();
  for (const auto& [offset, piece] : flow.ahead) stored += piece.size() + pieceOverhead;
  storedBytes_ -= stored;
  byAge_.erase(flow.serial);
  verdicts_.remember(it->first, mark);
  flows_.erase(it);
  return verdicts;
}

void FlowTracker::release(Flow& flow, std::vector<Verdict>& into, FlowMark mark) {
  if (flow.held.empty()) return;
  holding_.erase({flow.heldSince, flow.serial});
  for (const auto& held : flow.held) into.push_back({held.packetId, held.packetMark, mark});
  heldPackets_ -= flow.held.size();
  flow.held.clear();
  flow.held.shrink_to_fit();
}

void FlowTracker::enforceLimits(std::vector<Verdict>& into) {
  while (!byAge_.empty() && (flows_.size() > limits_.flows || storedBytes_ > limits_.bytes ||
                             heldPackets_ > limits_.heldPackets)) {
    // Stopped, not allowed: a flow whose packets were all let go is remembered by its
    // connection's mark, so its next bytes are dropped as a flow this process lost.
    auto stopped = finish(flows_.find(byAge_.begin()->second), FlowMark::drop);
    into.insert(into.end(), stopped.begin(), stopped.end());
  }
}

std::vector<FlowTracker::Verdict> FlowTracker::onTimer(double now) {
  std::vector<Verdict> verdicts;
  while (!holding_.empty() && now >= holding_.begin()->first + holdSeconds) {
    const auto key = byAge_.find(holding_.begin()->second);
    release(flows_.find(key->second)->second, verdicts, FlowMark::released);
  }
  return verdicts;
}

std::optional<double> FlowTracker::nextDeadline() const {
  if (holding_.empty()) return std::nullopt;
  return holding_.begin()->first + holdSeconds;
}

}  // namespace zorv
