#include "zorv/contentfilter/FlowTracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ClientHellos.hpp"

namespace zorv {
namespace {

using platform::FilterDataVerdict;
using platform::FilterFlow;
using platform::FilterNewFlowVerdict;
using test::Bytes;
using test::bytesOf;
using Verdict = FlowTracker::Verdict;

struct Segment {
  std::uint16_t sourcePort = 40000;
  std::uint16_t destinationPort = 443;
  std::uint32_t sequence = 1000;
  std::uint8_t flags = 0x10;  // ACK
  Bytes payload;
  bool ipv6 = false;
};

constexpr std::uint8_t SYN = 0x02, ACK = 0x10, FIN = 0x01, RST = 0x04, PSH = 0x08;

// The IP packet as the queue hands it over.
Bytes packetBytes(const Segment& s) {
  Bytes tcp(20, 0);
  tcp[0] = s.sourcePort >> 8, tcp[1] = s.sourcePort & 0xFF;
  tcp[2] = s.destinationPort >> 8, tcp[3] = s.destinationPort & 0xFF;
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(s.sequence >> (24 - 8 * i));
  tcp[12] = 5 << 4;
  tcp[13] = s.flags;
  test::append(tcp, s.payload);
  Bytes ip;
  if (s.ipv6) {
    ip.assign(40, 0);
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(tcp.size() >> 8), ip[5] = tcp.size() & 0xFF;
    ip[6] = 6;
    ip[23] = 1;  // ::1
    ip[39] = 1;
  } else {
    ip.assign(20, 0);
    ip[0] = 0x45;
    const std::size_t total = 20 + tcp.size();
    ip[2] = static_cast<std::uint8_t>(total >> 8), ip[3] = total & 0xFF;
    ip[9] = 6;
    ip[12] = 127, ip[15] = 1;
    ip[16] = 192, ip[17] = 0, ip[18] = 2, ip[19] = 7;
  }
  test::append(ip, tcp);
  return ip;
}

class RecordingJudge final : public FlowJudge {
 public:
  FilterNewFlowVerdict next = FilterNewFlowVerdict::filterDataVerdict(false, 0, true, 4096);
  std::vector<FilterFlow> newFlows;
  std::vector<Bytes> inspected;

  FilterNewFlowVerdict newFlow(const FilterFlow& flow) override {
    newFlows.push_back(flow);
    return next;
  }
  FilterDataVerdict outboundData(const FilterFlow&, std::span<const std::uint8_t> bytes) override {
    inspected.emplace_back(bytes.begin(), bytes.end());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("blocked") != std::string_view::npos ? FilterDataVerdict::dropVerdict()
                                                          : FilterDataVerdict::allowVerdict();
  }
};

class Tracker : public ::testing::Test {
 protected:
  RecordingJudge judge;
  FlowTracker tracker{judge};
  std::uint32_t nextId = 1;
  std::vector<Bytes> keep;  // the packets' bytes outlive the parsed views

  std::vector<Verdict> send(const Segment& s, double now = 0, std::uint32_t mark = 0) {
    keep.push_back(packetBytes(s));
    const auto packet = TcpPacket::parse(keep.back());
    EXPECT_TRUE(packet);
    return tracker.onPacket(nextId++, mark, *packet, now);
  }
  std::vector<Verdict> syn(double now = 0, Segment s = {}) {
    s.flags = SYN;
    s.sequence = 999;
    return send(s, now);
  }
  Segment data(std::uint32_t offset, std::string_view text) {
    return Segment{.sequence = 1000 + offset, .flags = ACK | PSH, .payload = bytesOf(text)};
  }
};

const std::string request = "GET / HTTP/1.1\r\nHost: blocked.example\r\nAccept: */*\r\n\r\n";

TEST_F(Tracker, AFlowAllowedOrDroppedAtOnceNeverWaits) {
  judge.next = FilterNewFlowVerdict::allowVerdict();
  EXPECT_EQ(syn(), (std::vector<Verdict>{{1, 0, FlowMark::allow}}));
  judge.next = FilterNewFlowVerdict::dropVerdict();
  EXPECT_EQ(syn(0, {.sourcePort = 40001}), (std::vector<Verdict>{{2, 0, FlowMark::drop}}));
  EXPECT_EQ(tracker.flowCount(), 0u);
  EXPECT_FALSE(tracker.nextDeadline());
}

TEST_F(Tracker, TheNewFlowIsTheConnectionsDestination) {
  syn(0, {.destinationPort = 80, .ipv6 = true});
  ASSERT_EQ(judge.newFlows.size(), 1u);
  const FilterFlow& flow = judge.newFlows[0];
  EXPECT_TRUE(flow.isSocketFlow);
  EXPECT_EQ(flow.socketProtocol, 6);
  EXPECT_FALSE(flow.remoteHostname);
  EXPECT_EQ(flow.remoteFlowEndpoint,
            (platform::FlowEndpoint{platform::FlowEndpoint::Kind::hostPort, "::1", 80}));
  EXPECT_EQ(flow.remoteEndpoint->port, "80");
}

TEST_F(Tracker, PayloadIsHeldUntilItCanBeJudgedThenEveryHeldPacketGetsTheVerdict) {
  EXPECT_EQ(syn(), (std::vector<Verdict>{{1, 0, FlowMark::inspect}}));
  // The handshake's last ACK carries nothing and passes as it is.
  EXPECT_EQ(send({.flags = ACK}), (std::vector<Verdict>{{2, 0, FlowMark::pass}}));
  EXPECT_TRUE(send(data(0, request.substr(0, 20)), 0, 0x11).empty());
  EXPECT_TRUE(send(data(20, request.substr(20, 10))).empty());
  EXPECT_EQ(send(data(30, request.substr(30))),
            (std::vector<Verdict>{
                {3, 0x11, FlowMark::drop}, {4, 0, FlowMark::drop}, {5, 0, FlowMark::drop}}));
  EXPECT_EQ(judge.inspected, std::vector<Bytes>{bytesOf(request)});
  EXPECT_EQ(tracker.flowCount(), 0u);
}

TEST_F(Tracker, OutOfOrderAndRepeatedSegmentsAreJoinedInSequence) {
  syn();
  EXPECT_TRUE(send(data(30, request.substr(30))).empty());
  EXPECT_TRUE(send(data(30, request.substr(30))).empty());  // a retransmission
  EXPECT_EQ(send(data(0, request.substr(0, 30))).size(), 3u);
  EXPECT_EQ(judge.inspected, std::vector<Bytes>{bytesOf(request)});
}

TEST_F(Tracker, AClientHelloInTwoSegmentsIsJudgedOnceTheNameIsIn) {
  const Bytes hello = test::clientHello({TLS1_3_VERSION, "blocked.example", true, true});
  syn();
  const std::string text(hello.begin(), hello.end());
  EXPECT_TRUE(send(data(0, text.substr(0, 60))).empty());
  const auto verdicts = send(data(60, text.substr(60)));
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0].mark, FlowMark::drop);
  EXPECT_EQ(judge.inspected[0], hello);
}

TEST_F(Tracker, ThePeekStopsAtItsLimit) {
  judge.next = FilterNewFlowVerdict::filterDataVerdict(false, 0, true, 64);
  syn();
  const std::string longRequest = "GET /" + std::string(100, 'x') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(send(data(0, longRequest)).size(), 1u);
  ASSERT_EQ(judge.inspected.size(), 1u);
  EXPECT_EQ(judge.inspected[0], bytesOf(longRequest.substr(0, 64)));
}

TEST_F(Tracker, HeldBytesAreJudgedOnWhatCameOnceTheyHaveWaitedLongEnough) {
  syn(10);
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\nHost: blocked.example\r\n"), 10.5).empty());
  ASSERT_EQ(tracker.nextDeadline(), 10.5 + FlowTracker::holdSeconds);
  EXPECT_TRUE(tracker.onTimer(11.4).empty());
  EXPECT_EQ(tracker.onTimer(11.5), (std::vector<Verdict>{{2, 0, FlowMark::drop}}));
  EXPECT_FALSE(tracker.nextDeadline());
}

TEST_F(Tracker, ClosingBeforeEnoughBytesJudgesWhatWasSent) {
  syn();
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\nHost: fine")).empty());
  Segment fin = data(26, "");
  fin.flags = FIN | ACK;
  EXPECT_EQ(send(fin), (std::vector<Verdict>{{2, 0, FlowMark::allow}, {3, 0, FlowMark::allow}}));
}

TEST_F(Tracker, ClosingWithoutAnyBytesIsAllowedWithoutAsking) {
  syn();
  EXPECT_EQ(send({.flags = RST}), (std::vector<Verdict>{{2, 0, FlowMark::allow}}));
  EXPECT_TRUE(judge.inspected.empty());
}

TEST_F(Tracker, TheSameSynAgainKeepsTheFlowAndANewOneReplacesIt) {
  syn();
  EXPECT_TRUE(send(data(0, "GE")).empty());
  EXPECT_EQ(syn(), (std::vector<Verdict>{{3, 0, FlowMark::inspect}}));
  EXPECT_EQ(judge.newFlows.size(), 1u);
  // Same ports, new initial sequence: a new connection; the old one's packets are let go.
  Segment again{.sequence = 5000, .flags = SYN};
  EXPECT_EQ(send(again),
            (std::vector<Verdict>{{2, 0, FlowMark::allow}, {4, 0, FlowMark::inspect}}));
  EXPECT_EQ(judge.newFlows.size(), 2u);
}

TEST_F(Tracker, AConnectionMarkedBeforeARestartStartsItsPeekAtItsNextBytes) {
  // No SYN seen: the connection was marked for inspection by an earlier process.
  EXPECT_EQ(send({.flags = ACK}), (std::vector<Verdict>{{1, 0, FlowMark::pass}}));
  EXPECT_EQ(send(data(0, request)), (std::vector<Verdict>{{2, 0, FlowMark::drop}}));
}

TEST_F(Tracker, IdleFlowsAreForgotten) {
  syn(0);
  EXPECT_EQ(tracker.flowCount(), 1u);
  tracker.onTimer(FlowTracker::idleSeconds + 1);
  EXPECT_EQ(tracker.flowCount(), 0u);
}

TEST_F(Tracker, FastOpenDataOnTheSynIsTheStartOfThePeek) {
  Segment s{.sequence = 999, .flags = SYN, .payload = bytesOf(request)};
  EXPECT_EQ(send(s), (std::vector<Verdict>{{1, 0, FlowMark::drop}}));
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  bool parses;
};

class TcpPacketParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TcpPacketParse, Parse) {
  const auto& b = GetParam().bytes;
  auto exact = std::make_unique<std::uint8_t[]>(b.size() + 1);
  std::copy(b.begin(), b.end(), exact.get());
  EXPECT_EQ(TcpPacket::parse({exact.get(), b.size()}).has_value(), GetParam().parses);
}

Bytes changed(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

Bytes truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

const Bytes v4 = packetBytes({.payload = bytesOf("hello")});
const Bytes v6 = packetBytes({.payload = bytesOf("hello"), .ipv6 = true});

INSTANTIATE_TEST_SUITE_P(
    Table, TcpPacketParse,
    ::testing::Values(ParseCase{"ipv4", v4, true}, ParseCase{"ipv6", v6, true},
                      ParseCase{"empty", {}, false}, ParseCase{"udp", changed(v4, 9, 17), false},
                      ParseCase{"laterFragment", changed(v4, 7, 0x10), false},
                      ParseCase{"headerLengthTooSmall", changed(v4, 0, 0x44), false},
                      ParseCase{"headerLengthPastEnd", changed(v4, 0, 0x4F), false},
                      ParseCase{"tcpHeaderCut", truncated(v4, 30), false},
                      ParseCase{"tcpDataOffsetPastEnd", changed(v4, 32, 0xF0), false},
                      ParseCase{"totalLengthBelowHeaders", changed(changed(v4, 2, 0), 3, 30),
                                false},
                      ParseCase{"ipv6Cut", truncated(v6, 39), false},
                      ParseCase{"ipv6NotTcp", changed(v6, 6, 17), false},
                      ParseCase{"version5", changed(v4, 0, 0x55), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpPacket, PayloadEndsAtTheIpLengthNotAtTheBuffer) {
  Bytes b = packetBytes({.payload = bytesOf("hello")});
  b.insert(b.end(), {0xAA, 0xBB});  // padding after the datagram
  const auto packet = TcpPacket::parse(b);
  ASSERT_TRUE(packet);
  EXPECT_EQ(std::string(packet->payload.begin(), packet->payload.end()), "hello");
  EXPECT_EQ(packet->destinationAddress(), "192.0.2.7");
  EXPECT_EQ(packet->destinationPort, 443);
}

TEST(FlowMarks, TheFiltersBitsReplaceOnlyTheirOwn) {
  const std::uint32_t other = 0x00FF00F0;
  const std::uint32_t marked = FlowMarks::apply(other | FlowMarks::stateMask, FlowMark::allow);
  EXPECT_EQ(marked & ~(FlowMarks::stateMask | FlowMarks::judged), other);
  EXPECT_EQ(marked & FlowMarks::stateMask, FlowMarks::value(FlowMark::allow));
  EXPECT_TRUE(marked & FlowMarks::judged);
  EXPECT_EQ(FlowMarks::apply(0, FlowMark::pass) & FlowMarks::stateMask, 0u);
}

}  // namespace
}  // namespace zorv
