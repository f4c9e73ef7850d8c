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

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t p) {
  return static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t p) {
  return (static_cast<std::uint32_t>(b[p]) << 24) | (static_cast<std::uint32_t>(b[p + 1]) << 16) |
         (static_cast<std::uint32_t>(b[p + 2]) << 8) | b[p + 3];
}

}  // namespace

std::optional<TcpPacket> TcpPacket::parse(std::span<const std::uint8_t> ip) {
  TcpPacket packet;
  std::size_t tcp = 0;
  std::size_t end = ip.size();
  if (ip.empty()) return std::nullopt;
  const int version = ip[0] >> 4;
  if (version == 4) {
    if (ip.size() < 20) return std::nullopt;
    const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength > ip.size()) return std::nullopt;
    if (ip[9] != tcpProtocol) return std::nullopt;
    // A later fragment has no TCP header of its own.
    if ((be16(ip, 6) & 0x1FFF) != 0) return std::nullopt;
    end = std::min<std::size_t>(end, be16(ip, 2));
    packet.family = 4;
    std::memcpy(packet.source.data(), ip.data() + 12, 4);
    std::memcpy(packet.destination.data(), ip.data() + 16, 4);
    tcp = headerLength;
  } else if (version == 6) {
    if (ip.size() < 40) return std::nullopt;
    // Extension headers are left alone: a TCP flow of this machine has none in practice,
    // and a packet that is not plainly TCP is passed on unjudged.
    if (ip[6] != tcpProtocol) return std::nullopt;
    end = std::min<std::size_t>(end, 40 + static_cast<std::size_t>(be16(ip, 4)));
    packet.family = 6;
    std::memcpy(packet.source.data(), ip.data() + 8, 16);
    std::memcpy(packet.destination.data(), ip.data() + 24, 16);
    tcp = 40;
  } else {
    return std::nullopt;
  }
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
  packet.payload = ip.subspan(tcp + dataOffset, end - (tcp + dataOffset));
  return packet;
}

std::string TcpPacket::destinationAddress() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == 6 ? AF_INET6 : AF_INET, destination.data(), text, sizeof text);
  return text;
}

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

platform::FilterFlow FlowTracker::flowOf(const TcpPacket& p) {
  platform::FilterFlow flow;
  flow.isSocketFlow = true;
  flow.socketProtocol = tcpProtocol;
  const std::string address = p.destinationAddress();
  flow.remoteFlowEndpoint =
      platform::FlowEndpoint{platform::FlowEndpoint::Kind::hostPort, address, p.destinationPort};
  flow.remoteEndpoint = platform::LegacyEndpoint{true, address, std::to_string(p.destinationPort)};
  return flow;
}

bool FlowTracker::addPayload(Flow& flow, std::uint32_t sequence,
                             std::span<const std::uint8_t> payload) {
  if (flow.bytes.empty()) {
    flow.bytes.assign(flow.limit, 0);
    flow.have.assign(flow.limit, false);
  }
  // Sequence numbers wrap: the distance from the first byte, modulo 2^32. Bytes before
  // the first one (a distance past 2^31) belong to nothing the peek holds.
  const std::uint32_t distance = sequence - flow.base;
  std::size_t skip = 0;
  std::size_t offset = distance;
  if (distance >= 0x80000000u) {
    skip = static_cast<std::size_t>(0x100000000ULL - distance);
    offset = 0;
  }
  if (skip < payload.size() && offset < flow.limit) {
    const std::size_t count = std::min(payload.size() - skip, flow.limit - offset);
    std::memcpy(flow.bytes.data() + offset, payload.data() + skip, count);
    std::fill(flow.have.begin() + static_cast<std::ptrdiff_t>(offset),
              flow.have.begin() + static_cast<std::ptrdiff_t>(offset + count), true);
    while (flow.contiguous < flow.limit && flow.have[flow.contiguous]) ++flow.contiguous;
  }
  return flow.contiguous >= flow.limit ||
         OutboundPeek::isDecidable(std::span(flow.bytes.data(), flow.contiguous));
}

std::vector<FlowTracker::Verdict> FlowTracker::decide(const Key& key, Flow& flow) {
  FlowMark mark = FlowMark::allow;
  if (flow.contiguous > 0) {
    const auto verdict =
        judge_.outboundData(flow.flow, std::span(flow.bytes.data(), flow.contiguous));
    if (verdict.kind == FilterDataVerdict::Kind::drop) mark = FlowMark::drop;
  }
  std::vector<Verdict> verdicts;
  verdicts.reserve(flow.held.size());
  for (const auto& held : flow.held) verdicts.push_back({held.packetId, held.packetMark, mark});
  holding_.erase(key);
  flows_.erase(key);
  return verdicts;
}

std::vector<FlowTracker::Verdict> FlowTracker::onPacket(std::uint32_t packetId,
                                                        std::uint32_t packetMark,
                                                        const TcpPacket& packet, double now) {
  const Key key = keyOf(packet);
  auto it = flows_.find(key);

  if (packet.syn && !packet.ack) {
    if (it != flows_.end() && it->second.initialSequence == packet.sequence) {
      // The same SYN again: the connection is already being watched.
      return {{packetId, packetMark, FlowMark::inspect}};
    }
    std::vector<Verdict> verdicts;
    if (it != flows_.end()) {
      // The same addresses and ports, a new connection: the old one is over.
      verdicts = decide(key, it->second);
    }
    platform::FilterFlow flow = flowOf(packet);
    const FilterNewFlowVerdict verdict = judge_.newFlow(flow);
    const bool inspect = verdict.kind == FilterNewFlowVerdict::Kind::filterData &&
                         verdict.filterOutbound && verdict.peekOutboundBytes > 0;
    if (verdict.kind == FilterNewFlowVerdict::Kind::drop) {
      verdicts.push_back({packetId, packetMark, FlowMark::drop});
    } else if (!inspect || flows_.size() >= maxFlows) {
      // Too many flows at once to watch them all: the filter never stops one for any
      // reason but its host name.
      verdicts.push_back({packetId, packetMark, FlowMark::allow});
    } else {
      Flow& tracked = flows_[key];
      tracked.flow = std::move(flow);
      tracked.initialSequence = packet.sequence;
      tracked.base = packet.sequence + 1;
      tracked.limit = verdict.peekOutboundBytes;
      tracked.lastActivity = now;
      if (packet.payload.empty()) {
        verdicts.push_back({packetId, packetMark, FlowMark::inspect});
      } else {
        // Data on the SYN itself (TCP Fast Open) is the start of the peek.
        tracked.held.push_back({packetId, packetMark});
        tracked.heldSince = now;
        holding_.insert(key);
        if (addPayload(tracked, tracked.base, packet.payload)) {
          auto decided = decide(key, tracked);
          verdicts.insert(verdicts.end(), decided.begin(), decided.end());
        }
      }
    }
    return verdicts;
  }

  if (it == flows_.end()) {
    // A connection marked for inspection that this process does not know (it started
    // before a restart, or went idle): its next bytes are its first as far as the peek
    // goes.
    if (packet.payload.empty() || packet.rst || flows_.size() >= maxFlows)
      return {{packetId, packetMark, packet.rst || packet.fin ? FlowMark::allow : FlowMark::pass}};
    Flow& tracked = flows_[key];
    tracked.flow = flowOf(packet);
    tracked.base = packet.sequence;
    tracked.limit = unknownFlowPeekBytes;
    it = flows_.find(key);
  }

  Flow& flow = it->second;
  flow.lastActivity = now;
  if (packet.payload.empty()) {
    if (!packet.fin && !packet.rst) return {{packetId, packetMark, FlowMark::pass}};
    // The client closes before it has shown enough: judge it on what it sent.
    flow.held.push_back({packetId, packetMark});
    return decide(key, flow);
  }
  if (flow.held.empty()) {
    flow.heldSince = now;
    holding_.insert(key);
  }
  flow.held.push_back({packetId, packetMark});
  if (addPayload(flow, packet.sequence, packet.payload) || packet.fin || packet.rst)
    return decide(key, flow);
  return {};
}

std::vector<FlowTracker::Verdict> FlowTracker::onTimer(double now) {
  std::vector<Verdict> verdicts;
  std::vector<Key> due;
  for (const auto& key : holding_) {
    const auto it = flows_.find(key);
    if (it != flows_.end() && now >= it->second.heldSince + holdSeconds) due.push_back(key);
  }
  for (const auto& key : due) {
    auto decided = decide(key, flows_.find(key)->second);
    verdicts.insert(verdicts.end(), decided.begin(), decided.end());
  }
  if (now >= lastSweep_ + idleSeconds / 4) {
    lastSweep_ = now;
    std::erase_if(flows_, [&](const auto& entry) {
      return entry.second.held.empty() && now >= entry.second.lastActivity + idleSeconds;
    });
  }
  return verdicts;
}

std::optional<double> FlowTracker::nextDeadline() const {
  std::optional<double> next;
  for (const auto& key : holding_) {
    const auto it = flows_.find(key);
    if (it == flows_.end()) continue;
    const double due = it->second.heldSince + holdSeconds;
    if (!next || due < *next) next = due;
  }
  if (!flows_.empty()) {
    const double sweep = lastSweep_ + idleSeconds / 4;
    if (!next || sweep < *next) next = sweep;
  }
  return next;
}

}  // namespace zorv
