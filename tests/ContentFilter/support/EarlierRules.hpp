/*
 * Builds the shell commands, first for IPv4 and then for IPv6, that create the ZORV_FILTER chain,
 * fill it and put it first in OUTPUT.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::test {

// The rules of the build that sent every new connection's SYN to the queue, as it printed
// them: a load must take them for another program's and replace them.
inline std::vector<std::string> rulesQueueingEverySyn(std::uint16_t queue) {
  // The leading space lets this be appended to a rule; with the bypass option, packets pass when
  // no program listens on the queue.
  const std::string toQueue =
      " -j NFQUEUE --queue-num " + std::to_string(queue) + " --queue-bypass";
  std::vector<std::string> lines;
  for (const std::string tool : {"iptables-legacy", "ip6tables-legacy"}) {
    const std::string add = tool + " -w -A ZORV_FILTER";
    // Both mark bits must be set: 0x3000000 matches, 0x1000000 or 0x2000000 alone does not.
    const std::string inspected =
        add + " -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000";
    // The u32 offsets differ because IPv6's fixed 40-byte header plus 8 of UDP puts the payload at
    // 0x30, while IPv4's header length is read from the packet.
    const bool ipv6 = tool == "ip6tables-legacy";
    // Order matters: saving the packet's mark first lets the connmark rules below act on that same
    // packet.
    lines.insert(
        lines.end(),
        {tool + " -w -N ZORV_FILTER",
         add + " -m mark ! --mark 0x0/0x3000000 -j CONNMARK --save-mark --nfmask 0xb000000 "
               "--ctmask 0xb000000",
         add + " -p tcp ! --tcp-flags RST RST -m connmark --mark 0x2000000/0x3000000 -j REJECT "
               "--reject-with tcp-reset",
         add + " -p udp -m connmark --mark 0x2000000/0x3000000 -j REJECT --reject-with " +
             (ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"),
         add + " -m mark --mark 0x4000000/0x4000000 -j RETURN",
         add + " -p udp --dport 443 -m u32 --u32 " +
             (ipv6 ? "\"0x30>>0x18&0xc0=0xc0\"" : "\"0x0>>0x16&0x3c@0x8>>0x18&0xc0=0xc0\"") +
             toQueue,
         add + " -p tcp -m connmark --mark 0x1000000/0x3000000 -j RETURN",
         inspected + " -j CONNMARK --restore-mark --nfmask 0x8000000 --ctmask 0x8000000",
         inspected + toQueue,
         add + " -p tcp --syn -m conntrack --ctstate NEW --ctdir ORIGINAL" + toQueue,
         tool + " -w -I OUTPUT 1 -j ZORV_FILTER"});
  }
  return lines;
}

}  // namespace zorv::test
