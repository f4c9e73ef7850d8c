// The rules the filter installs, compared with a listing written out by hand: a rule that
// changes, or drops one of its tests, shows here even when the code that reads the rules
// back changes with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "zorv/contentfilter/QueueRules.hpp"

namespace zorv {
namespace {

// Each test in these rules keeps something out of the queue or sends it there; what each
// one is for is said beside the code that writes it.
constexpr const char* expectedRules = R"(
iptables-legacy -w -N ZORV_FILTER
iptables-legacy -w -A ZORV_FILTER -m mark ! --mark 0x0/0x3000000 -j CONNMARK --save-mark --nfmask 0xb000000 --ctmask 0xb000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m connmark --mark 0x1000000/0x3000000 -j RETURN
iptables-legacy -w -A ZORV_FILTER -p tcp ! --tcp-flags RST RST -m connmark --mark 0x2000000/0x3000000 -j REJECT --reject-with tcp-reset
iptables-legacy -w -A ZORV_FILTER -p udp -m connmark --mark 0x2000000/0x3000000 -j REJECT --reject-with icmp-port-unreachable
iptables-legacy -w -A ZORV_FILTER -m mark --mark 0x4000000/0x4000000 -j RETURN
iptables-legacy -w -A ZORV_FILTER -p udp --dport 443 -m u32 --u32 "0x0>>0x16&0x3c@0x8>>0x18&0xc0=0xc0" -j NFQUEUE --queue-num 7366 --queue-bypass
iptables-legacy -w -A ZORV_FILTER -m conntrack --ctdir REPLY -j RETURN
iptables-legacy -w -A ZORV_FILTER -p tcp -m tcp --dport 80 --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark 0x0/0x3000000 -j CONNMARK --set-xmark 0x3000000/0x3000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m tcp --dport 443 --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark 0x0/0x3000000 -j CONNMARK --set-xmark 0x3000000/0x3000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark 0x0/0x3000000 -j CONNMARK --set-xmark 0x1000000/0x3000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctstate NEW -m connmark --mark 0x1000000/0x3000000 -j RETURN
iptables-legacy -w -A ZORV_FILTER -p tcp -m tcp ! --tcp-option 34 --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m tcp ! --tcp-option 254 -j RETURN
iptables-legacy -w -A ZORV_FILTER -p tcp -m tcp --tcp-flags SYN NONE -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0xb000000 -m u32 --u32 "0x0>>0x18=0x45&&0x4&0x3fff=0x0&&0x0&0xffff=0x28&&0x20>>0x1c=0x5" -j RETURN
iptables-legacy -w -A ZORV_FILTER -p tcp -m tcp --tcp-flags SYN NONE -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0xb000000 -m u32 --u32 "0x0>>0x18=0x45&&0x4&0x3fff=0x0&&0x0&0xffff=0x34&&0x20>>0x1c=0x8" -j RETURN
iptables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000 -j CONNMARK --restore-mark --nfmask 0x8000000 --ctmask 0x8000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x13000000 -j MARK --set-xmark 0x10000000/0x10000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000 -j CONNMARK --set-xmark 0x10000000/0x10000000
iptables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000 -j NFQUEUE --queue-num 7366 --queue-bypass
iptables-legacy -w -I OUTPUT 1 -j ZORV_FILTER
ip6tables-legacy -w -N ZORV_FILTER
ip6tables-legacy -w -A ZORV_FILTER -m mark ! --mark 0x0/0x3000000 -j CONNMARK --save-mark --nfmask 0xb000000 --ctmask 0xb000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m connmark --mark 0x1000000/0x3000000 -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p tcp ! --tcp-flags RST RST -m connmark --mark 0x2000000/0x3000000 -j REJECT --reject-with tcp-reset
ip6tables-legacy -w -A ZORV_FILTER -p udp -m connmark --mark 0x2000000/0x3000000 -j REJECT --reject-with icmp6-port-unreachable
ip6tables-legacy -w -A ZORV_FILTER -m mark --mark 0x4000000/0x4000000 -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p udp --dport 443 -m u32 --u32 "0x30>>0x18&0xc0=0xc0" -j NFQUEUE --queue-num 7366 --queue-bypass
ip6tables-legacy -w -A ZORV_FILTER -m conntrack --ctdir REPLY -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m tcp --dport 80 --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark 0x0/0x3000000 -j CONNMARK --set-xmark 0x3000000/0x3000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m tcp --dport 443 --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark 0x0/0x3000000 -j CONNMARK --set-xmark 0x3000000/0x3000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark 0x0/0x3000000 -j CONNMARK --set-xmark 0x1000000/0x3000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctstate NEW -m connmark --mark 0x1000000/0x3000000 -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m tcp ! --tcp-option 34 --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW --ctdir ORIGINAL -m tcp ! --tcp-option 254 -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m tcp --tcp-flags SYN NONE -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0xb000000 -m u32 --u32 "0x4>>0x10=0x14&&0x4>>0x8&0xff=0x6&&0x34>>0x1c=0x5" -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m tcp --tcp-flags SYN NONE -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0xb000000 -m u32 --u32 "0x4>>0x10=0x20&&0x4>>0x8&0xff=0x6&&0x34>>0x1c=0x8" -j RETURN
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000 -j CONNMARK --restore-mark --nfmask 0x8000000 --ctmask 0x8000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x13000000 -j MARK --set-xmark 0x10000000/0x10000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000 -j CONNMARK --set-xmark 0x10000000/0x10000000
ip6tables-legacy -w -A ZORV_FILTER -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark 0x3000000/0x3000000 -j NFQUEUE --queue-num 7366 --queue-bypass
ip6tables-legacy -w -I OUTPUT 1 -j ZORV_FILTER
)";

// Splits a text at its newlines and keeps the nonblank lines in order. The raw string above opens
// with a newline straight after its bracket, so its first line is empty. If that line were kept,
// the expected lines would all sit one place later than the installed ones and no comparison would
// line up.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline also returns a last line that has no newline at its end. Only truly empty lines are
  // dropped: one holding just spaces would stay and be compared as a rule, so the listing must not
  // be indented.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Compares line by line and in order, since iptables tries the rules of a chain from the top and a
// rule that moves can change what a packet meets first. A deliberate change to the rules has to be
// written into the listing by hand, for IPv4 and for IPv6, before this passes again.
TEST(QueueRulesListing, InstallsExactlyTheWrittenOutRules) {
  const auto expected = linesOf(expectedRules);
  // The number has to be the one written after --queue-num in the listing. It shows in four lines:
  // the UDP port 443 rule and the last rule of the chain, once for each tool.
  const auto installed = QueueRules::install(7366);
  // Gives a placeholder for an index past the end, so that lists of different length can be
  // compared without reading outside either one. No real line has this text, so a line that only
  // one list has is reported as a difference.
  const auto at = [](const std::vector<std::string>& lines, std::size_t i) {
    return i < lines.size() ? lines[i] : std::string("(no line)");
  };
  for (std::size_t i = 0; i < std::max(expected.size(), installed.size()); ++i)
    EXPECT_EQ(at(installed, i), at(expected, i)) << "line " << i + 1;
}

}  // namespace
}  // namespace zorv
