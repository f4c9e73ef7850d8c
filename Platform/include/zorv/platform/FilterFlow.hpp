#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorv::platform {

// Where a socket flow goes, as the newer flow interface reports it: a host and a port, or
// some other kind of endpoint (a named service, say) that has no port of its own.
struct FlowEndpoint {
  enum class Kind { hostPort, other };
  Kind kind = Kind::hostPort;
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const FlowEndpoint&, const FlowEndpoint&) = default;
};

// The older endpoint form: only a host endpoint names a port, and it names it as text.
struct LegacyEndpoint {
  bool isHostEndpoint = true;
  std::string hostname;
  std::string port;

  friend bool operator==(const LegacyEndpoint&, const LegacyEndpoint&) = default;
};

// One network flow as the content filter sees it when it starts. A browser may hand over
// a flow that is only a URL; a socket flow also says where it goes and over which
// protocol.
struct FilterFlow {
  std::optional<std::string> url;

  bool isSocketFlow = false;
  // Socket flows only.
  std::optional<std::string> remoteHostname;
  int socketProtocol = 0;  // IPPROTO_TCP is 6, IPPROTO_UDP 17
  std::optional<FlowEndpoint> remoteFlowEndpoint;
  std::optional<LegacyEndpoint> remoteEndpoint;
};

// The answer to a new flow: let it through, stop it, or show the filter its first bytes.
struct FilterNewFlowVerdict {
  enum class Kind { allow, drop, filterData };
  Kind kind = Kind::allow;
  bool filterInbound = false;
  std::size_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::size_t peekOutboundBytes = 0;

  static FilterNewFlowVerdict allowVerdict() { return {}; }
  static FilterNewFlowVerdict dropVerdict() { return {.kind = Kind::drop}; }
  static FilterNewFlowVerdict filterDataVerdict(bool filterInbound, std::size_t peekInboundBytes,
                                                bool filterOutbound,
                                                std::size_t peekOutboundBytes) {
    return {Kind::filterData, filterInbound, peekInboundBytes, filterOutbound, peekOutboundBytes};
  }

  friend bool operator==(const FilterNewFlowVerdict&, const FilterNewFlowVerdict&) = default;
};

// The answer to a flow's inspected bytes; either answer is final for the flow.
struct FilterDataVerdict {
  enum class Kind { allow, drop };
  Kind kind = Kind::allow;

  static FilterDataVerdict allowVerdict() { return {}; }
  static FilterDataVerdict dropVerdict() { return {Kind::drop}; }

  friend bool operator==(const FilterDataVerdict&, const FilterDataVerdict&) = default;
};

}  // namespace zorv::platform
