#include "CaseNames.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ClientHellos.hpp"
#include "zorv/contentfilter/HostNameParsers.hpp"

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
  FilterNewFlowVerdict next = FilterNewFlowVerdict::filterDataVerdict(
      /*filterInbound=*/false, 0, /*filterOutbound=*/true, 4096);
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
  // Urgent data has tests of its own (UrgentDataTests.cpp); none is sent here.
  FilterDataVerdict outboundUrgentData(const FilterFlow&) override {
    return FilterDataVerdict::allowVerdict();
  }
};

class Tracker : public ::testing::Test {
 protected:
  RecordingJudge judge;
  FlowTracker::Limits limits;
  FlowTracker tracker{judge, limits};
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
  EXPECT_TRUE(send(data(0, request.substr(0, 10))).empty());
  EXPECT_TRUE(send(data(30, request.substr(30))).empty());
  EXPECT_TRUE(send(data(30, request.substr(30))).empty());    // a retransmission
  EXPECT_TRUE(send(data(5, request.substr(5, 10))).empty());  // overlaps both sides
  EXPECT_EQ(send(data(15, request.substr(15, 15))).size(), 5u);
  EXPECT_EQ(judge.inspected, std::vector<Bytes>{bytesOf(request)});
  EXPECT_EQ(tracker.storedBytes(), 0u);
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

// A request's peek grows past the judge's for its head, and stops at the longest head.
TEST_F(Tracker, ThePeekStopsAtItsLimit) {
  judge.next = FilterNewFlowVerdict::filterDataVerdict(/*filterInbound=*/false, 0,
                                                       /*filterOutbound=*/true, 64);
  syn();
  const std::string longRequest = "GET /" + std::string(OutboundPeek::maxRequestHeadBytes, 'x') +
                                  " HTTP/1.1\r\nHost: a\r\n\r\n";
  constexpr std::size_t half = 40000;  // a segment's length must fit its IP header
  EXPECT_TRUE(send(data(0, longRequest.substr(0, half))).empty());
  EXPECT_EQ(send(data(half, longRequest.substr(half))).size(), 2u);
  ASSERT_EQ(judge.inspected.size(), 1u);
  EXPECT_EQ(judge.inspected[0], bytesOf(longRequest.substr(0, OutboundPeek::maxRequestHeadBytes)));
}

// A ClientHello whose name lies past the judge's peek: the peek grows for it, so the name
// is judged rather than the bytes before it; past the longest hello it stops growing.
TEST_F(Tracker, AClientHelloGetsThePeekItsNameNeeds) {
  judge.next = FilterNewFlowVerdict::filterDataVerdict(/*filterInbound=*/false, 0,
                                                       /*filterOutbound=*/true, 64);
  syn();
  const Bytes hello = test::clientHello({TLS1_3_VERSION, "blocked.example", true, true});
  const Bytes split = test::inRecords(hello, {20, 40, 60});
  std::vector<Verdict> verdicts;
  for (std::size_t at = 0; at < split.size(); at += 30) {
    const std::size_t end = std::min(split.size(), at + 30);
    verdicts = send(Segment{.sequence = static_cast<std::uint32_t>(1000 + at),
                            .flags = ACK | PSH,
                            .payload = Bytes(split.begin() + static_cast<std::ptrdiff_t>(at),
                                             split.begin() + static_cast<std::ptrdiff_t>(end))});
    if (!verdicts.empty()) break;
  }
  ASSERT_EQ(judge.inspected.size(), 1u);
  EXPECT_GT(judge.inspected[0].size(), 64u);
  ASSERT_FALSE(verdicts.empty());
  for (const auto& v : verdicts) EXPECT_EQ(v.mark, FlowMark::drop);

  // The longest hello, a byte a record with an empty record before each: judged once the
  // grown peek is full.
  judge.inspected.clear();
  syn(0, Segment{.sourcePort = 40001});
  Bytes endless = {22, 3, 1, 0, 4, 1, 0, 0x40, 0x00};
  const Bytes oneByte = {22, 3, 1, 0, 0, 22, 3, 1, 0, 1, 0x61};
  while (endless.size() < ClientHelloRecords::maxPeekBytes + 600) test::append(endless, oneByte);
  std::size_t at = 0;
  for (; at < endless.size() && judge.inspected.empty(); at += 600)
    send(Segment{.sourcePort = 40001,
                 .sequence = static_cast<std::uint32_t>(1000 + at),
                 .flags = ACK | PSH,
                 .payload = Bytes(endless.begin() + static_cast<std::ptrdiff_t>(at),
                                  endless.begin() + static_cast<std::ptrdiff_t>(at + 600))});
  ASSERT_EQ(judge.inspected.size(), 1u);
  EXPECT_EQ(judge.inspected[0].size(), ClientHelloRecords::maxPeekBytes);
}

// Paced writes: the client's kernel sends nothing more while its first segment is held,
// so a hold that runs out lets the batch go on undecided, and the rest joins the same peek.
struct PacedCase {
  const char* name;
  std::vector<std::string> writes;
  FlowMark verdict;
};

class PacedWrites : public Tracker, public ::testing::WithParamInterface<PacedCase> {};

std::vector<std::string> cut(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_P(PacedWrites, AreJudgedOnTheWholePeekWhateverTheHoldLetGo) {
  syn();
  const auto& writes = GetParam().writes;
  std::string sent;
  double now = 0;
  std::vector<Verdict> verdicts;
  for (const auto& write : writes) {
    verdicts = send(data(static_cast<std::uint32_t>(sent.size()), write), now);
    sent += write;
    if (!verdicts.empty()) break;
    now += FlowTracker::holdSeconds;
    // Let go still under inspection: the stream moves, the connection stays queued.
    EXPECT_EQ(tracker.onTimer(now), (std::vector<Verdict>{{nextId - 1, 0, FlowMark::released}}));
  }
  // Only the segment that made the peek decidable waited for the verdict.
  EXPECT_EQ(verdicts, (std::vector<Verdict>{{nextId - 1, 0, GetParam().verdict}}));
  ASSERT_EQ(judge.inspected.size(), 1u);
  EXPECT_EQ(textOf(judge.inspected[0]), sent);
  EXPECT_TRUE(OutboundPeek::isDecidable(judge.inspected[0]));
  EXPECT_EQ(tracker.flowCount(), 0u);
}

const std::string blockedHello =
    textOf(test::clientHello({TLS1_3_VERSION, "blocked.example", true, true}));
const std::string fineHello =
    textOf(test::clientHello({TLS1_3_VERSION, "fine.example", true, true}));
const std::string fineRequest = "GET / HTTP/1.1\r\nHost: fine.example\r\nAccept: */*\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PacedWrites,
    ::testing::Values(
        PacedCase{"helloInOneByteWrites", cut(blockedHello, 1), FlowMark::drop},
        PacedCase{"helloInTwentyByteWrites", cut(blockedHello, 20), FlowMark::drop},
        PacedCase{"allowedHelloInSixtyByteWrites", cut(fineHello, 60), FlowMark::allow},
        PacedCase{"hostLineInTheLastOfFiveWrites",
                  {"GET / HTTP/1.1\r\n", "Accept: */*\r\n", "User-Agent: x\r\n",
                   "Connection: close\r\n", "Host: blocked.example\r\n\r\n"},
                  FlowMark::drop},
        PacedCase{"allowedRequestInFiveWrites", cut(fineRequest, 11), FlowMark::allow}),
    CaseNames::byName);

TEST_F(Tracker, EachNewBatchHasAHoldOfItsOwn) {
  syn(10);
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\n"), 10).empty());
  ASSERT_EQ(tracker.nextDeadline(), 10 + FlowTracker::holdSeconds);
  EXPECT_TRUE(tracker.onTimer(10.9).empty());
  EXPECT_EQ(tracker.onTimer(11).size(), 1u);
  EXPECT_FALSE(tracker.nextDeadline());
  EXPECT_TRUE(send(data(16, "Accept: */*\r\n"), 30).empty());
  EXPECT_TRUE(send(data(29, "Host: x"), 30.5).empty());
  EXPECT_EQ(tracker.nextDeadline(), 30 + FlowTracker::holdSeconds);
  EXPECT_EQ(tracker.onTimer(31),
            (std::vector<Verdict>{{3, 0, FlowMark::released}, {4, 0, FlowMark::released}}));
  EXPECT_EQ(tracker.flowCount(), 1u);
}

TEST_F(Tracker, RetransmissionsOfReleasedBytesPassWithoutDisturbingThePeek) {
  syn();
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\nHo")).empty());
  tracker.onTimer(FlowTracker::holdSeconds);
  EXPECT_EQ(send(data(0, "GET / HTTP/1.1\r\nHo"), 1.2),
            (std::vector<Verdict>{{3, 0, FlowMark::pass}}));
  // A retransmission that also carries new bytes is held with them.
  EXPECT_EQ(send(data(11, "1.1\r\nHost: blocked.example\r\n\r\n"), 1.3),
            (std::vector<Verdict>{{4, 0, FlowMark::drop}}));
  EXPECT_EQ(textOf(judge.inspected.at(0)), "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
}

TEST_F(Tracker, ARetransmissionOfHeldBytesWaitsForTheVerdictWithThem) {
  syn();
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\n"), 0).empty());
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\n"), 0.2).empty());
  EXPECT_EQ(send(data(16, "Host: blocked.example\r\n\r\n"), 0.3).size(), 3u);
}

struct CloseCase {
  const char* name;
  std::uint8_t flags;
  std::string payload;
};

class ClosingFlows : public Tracker, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingFlows, AreJudgedOnWhatTheySentAndForgotten) {
  syn();
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\nHost: blocked")).empty());
  tracker.onTimer(FlowTracker::holdSeconds);
  Segment close = data(29, GetParam().payload);
  close.flags = GetParam().flags;
  EXPECT_EQ(send(close, 2), (std::vector<Verdict>{{3, 0, FlowMark::drop}}));
  EXPECT_EQ(tracker.flowCount(), 0u);
  EXPECT_EQ(tracker.storedBytes(), 0u);
  EXPECT_EQ(tracker.heldPackets(), 0u);
  EXPECT_FALSE(tracker.nextDeadline());
}

INSTANTIATE_TEST_SUITE_P(Table, ClosingFlows,
                         ::testing::Values(CloseCase{"fin", FIN | ACK, ""},
                                           CloseCase{"finWithBytes", FIN | ACK, ".example"},
                                           CloseCase{"reset", RST | ACK, ""}),
                         CaseNames::byName);

TEST_F(Tracker, AQuietUndecidedFlowIsNotForgotten) {
  syn();
  EXPECT_TRUE(send(data(0, std::string(1, '\x16'))).empty());
  tracker.onTimer(FlowTracker::holdSeconds);
  tracker.onTimer(100000);
  EXPECT_EQ(tracker.flowCount(), 1u);
  const std::string rest = blockedHello.substr(1);
  EXPECT_EQ(send(data(1, rest), 100001), (std::vector<Verdict>{{3, 0, FlowMark::drop}}));
}

TEST_F(Tracker, ConnectionsThatNeverSendBytesCostNothing) {
  for (std::uint16_t port = 1; port <= 1000; ++port) {
    EXPECT_EQ(syn(0, {.sourcePort = port}).at(0).mark, FlowMark::inspect);
  }
  EXPECT_EQ(tracker.flowCount(), 0u);
  EXPECT_FALSE(tracker.nextDeadline());
}

TEST_F(Tracker, OnlyTheBytesThatCameAreStored) {
  syn();
  send(data(0, "G"));
  EXPECT_GE(tracker.storedBytes(), 1u);
  EXPECT_LT(tracker.storedBytes(), 64u);
  send(data(100, "later"));  // beyond a gap
  EXPECT_LT(tracker.storedBytes(), 128u);
}

// Packets the client sent right after the one that decided its flow were queued before the
// verdict reached the connection's mark: they get the same verdict, not a fresh peek.
TEST_F(Tracker, PacketsQueuedBeforeTheVerdictTookHoldGetTheSameVerdict) {
  const std::uint32_t begun = FlowMarks::apply(0, FlowMark::released);
  for (const auto& [host, mark] :
       {std::pair{"fine.example", FlowMark::allow}, std::pair{"blocked.example", FlowMark::drop}}) {
    const std::string head = "POST / HTTP/1.1\r\nHost: ";
    const std::string rest = std::string(host) + "\r\nContent-Length: 4\r\n\r\n";
    syn();
    send(data(0, head));
    tracker.onTimer(FlowTracker::holdSeconds);  // let go: the peek has begun
    EXPECT_EQ(send(data(static_cast<std::uint32_t>(head.size()), rest), 1, begun).at(0).mark, mark);
    const auto body = data(static_cast<std::uint32_t>(head.size() + rest.size()), "GET ");
    EXPECT_EQ(send(body, 1, begun).at(0).mark, mark) << host;
    EXPECT_EQ(send({.flags = ACK}, 1, begun).at(0).mark, mark) << host;
  }
  // A new connection on the same ports starts afresh.
  syn();
  EXPECT_TRUE(send(data(0, "GET / HTTP/1.1\r\n")).empty());
}

TEST_F(Tracker, ALostFlowWhosePeekHadBegunIsStoppedAtItsNextBytes) {
  // Its earlier bytes went on undecided; this process does not know them any more.
  const std::uint32_t begun = FlowMarks::apply(0, FlowMark::released);
  EXPECT_EQ(send({.flags = ACK}, 0, begun), (std::vector<Verdict>{{1, begun, FlowMark::pass}}));
  EXPECT_EQ(send(data(40, "more bytes"), 0, begun),
            (std::vector<Verdict>{{2, begun, FlowMark::drop}}));
  Segment fin{.flags = FIN | ACK};
  EXPECT_EQ(send(fin, 0, begun).at(0).mark, FlowMark::pass);
  EXPECT_EQ(tracker.flowCount(), 0u);
}

// At the limits the oldest undecided flows are stopped: held packets dropped at once, and
// a flow that holds none dropped at its next bytes by the mark its connection carries.
struct LimitCase {
  const char* name;
  FlowTracker::Limits limits;
};

class AtTheLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  RecordingJudge judge;
  FlowTracker tracker{judge, GetParam().limits};
  std::uint32_t nextId = 1;
  std::vector<Bytes> keep;

  std::vector<Verdict> send(const Segment& s, double now, std::uint32_t mark = 0) {
    keep.push_back(packetBytes(s));
    return tracker.onPacket(nextId++, mark, *TcpPacket::parse(keep.back()), now);
  }
  std::vector<Verdict> start(std::uint16_t port, double now) {
    send({.sourcePort = port, .sequence = 999, .flags = SYN}, now);
    // The start of a ClientHello whose name has not come yet.
    Bytes hello = {22, 3, 1, 0x10, 0x00, 1, 0x00, 0x0f, 0xfc};
    hello.resize(30, 0);
    return send({.sourcePort = port, .flags = ACK | PSH, .payload = hello}, now);
  }
};

TEST_P(AtTheLimits, TheOldestUndecidedFlowsAreStoppedNeverANewOneAllowed) {
  EXPECT_TRUE(start(1, 0).empty());
  EXPECT_EQ(tracker.onTimer(FlowTracker::holdSeconds).size(), 1u);  // let go, undecided
  std::vector<Verdict> verdicts;
  for (std::uint16_t port = 2; port <= 4; ++port) {
    const auto more = start(port, 1.1);
    verdicts.insert(verdicts.end(), more.begin(), more.end());
    EXPECT_LE(tracker.flowCount(), GetParam().limits.flows);
    EXPECT_LE(tracker.storedBytes(), GetParam().limits.bytes);
    EXPECT_LE(tracker.heldPackets(), GetParam().limits.heldPackets);
  }
  ASSERT_FALSE(verdicts.empty());
  for (const auto& v : verdicts) EXPECT_EQ(v.mark, FlowMark::drop) << v.packetId;
  // The first flow was stopped after its packets were let go: its next bytes carry the
  // connection's mark and are dropped.
  const std::uint32_t begun = FlowMarks::apply(0, FlowMark::released);
  const std::uint32_t id = nextId;
  EXPECT_EQ(send({.sourcePort = 1, .sequence = 1030, .flags = ACK | PSH, .payload = bytesOf("x")},
                 2, begun),
            (std::vector<Verdict>{{id, begun, FlowMark::drop}}));
  EXPECT_TRUE(judge.inspected.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AtTheLimits,
                         ::testing::Values(LimitCase{"flows", {.flows = 2}},
                                           LimitCase{"bytes", {.bytes = 64}},
                                           LimitCase{"heldPackets", {.heldPackets = 1}}),
                         CaseNames::byName);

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
  // The new connection's bytes start a peek of their own.
  EXPECT_TRUE(send({.sequence = 5001, .flags = ACK | PSH, .payload = bytesOf("GE")}).empty());
}

TEST_F(Tracker, AConnectionMarkedBeforeARestartStartsItsPeekAtItsNextBytes) {
  // No SYN seen: the connection was marked for inspection by an earlier process.
  EXPECT_EQ(send({.flags = ACK}), (std::vector<Verdict>{{1, 0, FlowMark::pass}}));
  EXPECT_EQ(send(data(0, request)), (std::vector<Verdict>{{2, 0, FlowMark::drop}}));
}

// The kernel marks a connection for inspection at its SYN; the filter meets it at its first
// queued packet and judges the new flow there, as it would have at the SYN. An earlier
// connection on the same addresses and ports (a client may bind the same source port
// again at once) lends it nothing: not its remembered verdict, not its peek.
TEST_F(Tracker, AConnectionMarkedInTheKernelIsANewFlowAtItsFirstQueuedPacket) {
  const std::uint32_t first = FlowMarks::first;
  const auto inspect = judge.next;
  // Each case on ports of its own.
  const auto on = [](std::uint16_t port, Segment s) {
    s.sourcePort = port;
    return s;
  };
  const auto bytes = [&](std::uint16_t port, std::uint32_t sequence, const std::string& text) {
    return on(port, {.sequence = sequence, .flags = ACK | PSH, .payload = bytesOf(text)});
  };
  const std::string allowed = "GET / HTTP/1.1\r\nHost: fine.example\r\n\r\n";
  struct Case {
    const char* name;
    std::function<void(std::uint16_t port)> earlier;  // on the same ports before
    FilterNewFlowVerdict judged;                      // the judge's answer for the new flow
    std::vector<FlowMark> marks;                      // the handshake's ACK, then the request
  };
  const std::vector<Case> cases = {
      {"nothing before", [](std::uint16_t) {}, inspect, {FlowMark::pass, FlowMark::drop}},
      {"an allowed connection judged a moment ago",
       [&](std::uint16_t port) {
         send(on(port, {.sequence = 999, .flags = SYN}));
         send(bytes(port, 1000, allowed));
       },
       inspect,
       {FlowMark::pass, FlowMark::drop}},
      {"an allowed connection marked in the kernel too",
       [&](std::uint16_t port) {
         send(on(port, {.sequence = 1000, .flags = ACK}), 0, first);
         send(bytes(port, 1000, allowed));
       },
       inspect,
       {FlowMark::pass, FlowMark::drop}},
      {"a connection still being peeked at",
       [&](std::uint16_t port) {
         send(on(port, {.sequence = 999, .flags = SYN}));
         send(bytes(port, 1000, "GET / HTTP/1.1\r\nHost: fi"));
       },
       inspect,
       {FlowMark::pass, FlowMark::drop}},
      {"no policy in force",
       [](std::uint16_t) {},
       FilterNewFlowVerdict::allowVerdict(),
       {FlowMark::allow}},
  };
  std::uint16_t port = 41000;
  for (const auto& c : cases) {
    ++port;
    judge.next = inspect;
    c.earlier(port);
    const std::size_t newFlows = judge.newFlows.size();
    judge.next = c.judged;
    // A new connection on the same ports: another initial sequence number.
    const auto ack = send(on(port, {.sequence = 70001, .flags = ACK}), 2, first);
    ASSERT_FALSE(ack.empty()) << c.name;
    EXPECT_EQ(ack.back().mark, c.marks.at(0)) << c.name;
    EXPECT_EQ(judge.newFlows.size(), newFlows + 1) << c.name << ": not judged as a new flow";
    if (c.marks.size() < 2) continue;
    const auto verdicts = send(bytes(port, 70001, request), 2);
    EXPECT_EQ(verdicts, (std::vector<Verdict>{{nextId - 1, 0, c.marks[1]}})) << c.name;
  }
}

// Without its handshake's ACK (held back to go with the data), the first packet brings
// bytes: judged as a new flow, then peeked at.
TEST_F(Tracker, AFirstQueuedPacketWithBytesStartsThePeek) {
  const std::uint32_t first = FlowMarks::first;
  EXPECT_EQ(send(data(0, request), 0, first), (std::vector<Verdict>{{1, first, FlowMark::drop}}));
  EXPECT_EQ(judge.newFlows.size(), 1u);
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
    CaseNames::byName);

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
  // Let go undecided: still under inspection, and the peek is known to have begun.
  const std::uint32_t released = FlowMarks::apply(other, FlowMark::released);
  EXPECT_EQ(released & FlowMarks::stateMask, FlowMarks::value(FlowMark::inspect));
  EXPECT_TRUE(released & FlowMarks::peeking);
  EXPECT_FALSE(FlowMarks::apply(released, FlowMark::allow) & FlowMarks::peeking);
  // Whether a packet was its connection's first to the queue stays with that packet.
  EXPECT_FALSE(FlowMarks::apply(other | FlowMarks::first, FlowMark::pass) & FlowMarks::first);
  EXPECT_EQ(FlowMarks::first & (FlowMarks::saved | FlowMarks::judged), 0u);
}

}  // namespace
}  // namespace zorv
