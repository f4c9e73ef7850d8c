#include "CaseNames.hpp"
#include "zorv/contentfilter/QuicInitial.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "QuicPackets.hpp"
#include "zorv/contentfilter/QuicFlowTracker.hpp"

namespace zorv {
namespace {

using platform::FilterDataVerdict;
using platform::FilterFlow;
using platform::FilterNewFlowVerdict;
using test::append;
using test::Bytes;
using test::cryptoFrame;
using test::helloMessage;
using test::InitialOptions;
using test::sealInitial;
using Kind = QuicInitial::Kind;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The keys of the RFCs' worked examples (RFC 9001 A.1, RFC 9369 A.1).
TEST(QuicInitialKeys, AreTheOnesTheRfcsWorkOut) {
  const Bytes dcid = hex("8394c8f03e515708");
  const auto v1 = QuicInitial::clientKeys(QuicInitial::version1, dcid);
  EXPECT_EQ(v1.key, hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(v1.iv, hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(v1.hp, hex("9f50449e04a0e810283a1e9933adedd2"));
  const auto v2 = QuicInitial::clientKeys(QuicInitial::version2, dcid);
  EXPECT_EQ(v2.key, hex("8b1a0bc121284290a29e0971b5cd045d"));
  EXPECT_EQ(v2.iv, hex("91f73e2351d8fa91660e909f"));
  EXPECT_EQ(v2.hp, hex("45b95e15235d6f45a6b19cbcb0294ba9"));
  EXPECT_TRUE(QuicInitial::clientKeys(0xff00001d, dcid).key.empty());
}

std::optional<std::string> nameOf(const QuicInitial::Datagram& datagram) {
  QuicCryptoStream stream;
  for (const auto& piece : datagram.crypto) stream.add(piece.offset, piece.bytes);
  return SNIParser::serverName(stream.reading().record);
}

// Captures of real clients' first datagrams to a local server, each naming
// "quic.example": ngtcp2's client (GnuTLS) in both versions, and Chromium, whose
// post-quantum key share spreads its ClientHello over two Initials in two datagrams.
struct CaptureCase {
  const char* name;
  std::vector<const char*> files;
};

class RealInitials : public testing::TestWithParam<CaptureCase> {};

TEST_P(RealInitials, GiveTheirClientHellosName) {
  QuicCryptoStream stream;
  std::vector<std::uint8_t> connectionId;
  for (const char* file : GetParam().files) {
    if (!connectionId.empty()) {
      EXPECT_EQ(stream.reading().state, ClientHelloRecords::State::partial) << "before " << file;
    }
    const auto datagram = QuicInitial::read(test::capture(file));
    ASSERT_EQ(datagram.kind, Kind::initial) << file;
    if (connectionId.empty()) connectionId = datagram.destinationConnectionId;
    EXPECT_EQ(datagram.destinationConnectionId, connectionId) << file;
    for (const auto& piece : datagram.crypto) stream.add(piece.offset, piece.bytes);
  }
  const auto reading = stream.reading();
  EXPECT_EQ(reading.state, ClientHelloRecords::State::complete);
  EXPECT_EQ(SNIParser::serverName(reading.record), "quic.example");
}

INSTANTIATE_TEST_SUITE_P(
    Captures, RealInitials,
    testing::Values(CaptureCase{"ngtcp2V1", {"ngtcp2-v1-initial.bin"}},
                    CaptureCase{"chromium", {"chromium-initial-1.bin", "chromium-initial-2.bin"}}),
    CaseNames::byName);

const Bytes hello = helloMessage("blocked.example");

Bytes corrupted(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) append(out, part);
  return out;
}

// A long-header packet of another type, unprotected as far as the reader looks.
Bytes handshakePacket(std::uint32_t version = QuicInitial::version1) {
  Bytes p{static_cast<std::uint8_t>(version == QuicInitial::version2 ? 0xF1 : 0xE1)};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  append(p, {4, 1, 2, 3, 4, 0});
  p.push_back(0x40), p.push_back(30);
  p.resize(p.size() + 30, 0x77);
  return p;
}

struct ReadCase {
  const char* name;
  Bytes datagram;
  Kind kind;
  std::optional<std::string> serverName;
};

class InitialReading : public testing::TestWithParam<ReadCase> {};

TEST_P(InitialReading, Answer) {
  const auto datagram = QuicInitial::read(GetParam().datagram);
  EXPECT_EQ(datagram.kind, GetParam().kind);
  EXPECT_EQ(nameOf(datagram), GetParam().serverName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialReading,
    testing::Values(
        ReadCase{"version1", sealInitial(cryptoFrame(0, hello)), Kind::initial, "blocked.example"},
        ReadCase{"version2", sealInitial(cryptoFrame(0, hello), {.version = QuicInitial::version2}),
                 Kind::initial, "blocked.example"},
        ReadCase{"framesOutOfOrderAmongPings",
                 sealInitial(joined({Bytes{0x01}, cryptoFrame(100, Bytes(hello.begin() + 100, hello.end())),
                                     Bytes{0x01, 0x00},
                                     cryptoFrame(0, Bytes(hello.begin(), hello.begin() + 100))})),
                 Kind::initial, "blocked.example"},
        ReadCase{"ackAndClose",
                 sealInitial(joined({Bytes{0x02, 0x00, 0x00, 0x00, 0x00}, cryptoFrame(0, hello),
                                     Bytes{0x1c, 0x00, 0x00, 0x00}})),
                 Kind::initial, "blocked.example"},
        ReadCase{"coalescedWithAHandshakePacket",
                 joined({sealInitial(cryptoFrame(0, hello), {.padTo = 0}), handshakePacket()}),
                 Kind::initial, "blocked.example"},
        ReadCase{"zeroesAfterThePacket",
                 joined({sealInitial(cryptoFrame(0, hello), {.padTo = 0}), Bytes(300, 0)}),
                 Kind::initial, "blocked.example"},
        ReadCase{"aSecondInitialToAnotherConnectionIsIgnored",
                 joined({sealInitial(cryptoFrame(0, hello), {.padTo = 0}),
                         sealInitial(cryptoFrame(0, helloMessage("fine.example")),
                                     {.destinationConnectionId = {1, 2, 3, 4, 5, 6, 7, 8}})}),
                 Kind::initial, "blocked.example"},
        // Its third count (7) would read as a frame no Initial may carry.
        ReadCase{"ackEcnReadPastItsThreeCounts",
                 sealInitial(joined(
                     {Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x07}, cryptoFrame(0, hello)})),
                 Kind::initial, "blocked.example"},
        // A server drops the second: the first's end of a hello never gains its start.
        ReadCase{"aSecondInitialToAnotherConnectionLendsNoStart",
                 [] {
                   const Bytes other = helloMessage("fine.example");
                   const std::size_t cut = test::offsetOf(other, "fine.example") + 20;
                   return joined(
                       {sealInitial(cryptoFrame(cut, Bytes(hello.begin() + static_cast<std::ptrdiff_t>(cut),
                                                           hello.end())),
                                    {.padTo = 0}),
                        sealInitial(cryptoFrame(0, Bytes(other.begin(),
                                                         other.begin() + static_cast<std::ptrdiff_t>(cut))),
                                    {.destinationConnectionId = {1, 2, 3, 4, 5, 6, 7, 8}})});
                 }(),
                 Kind::initial, std::nullopt},
        ReadCase{"shortHeader", Bytes{0x41, 1, 2, 3, 4, 5, 6, 7, 8}, Kind::notLongHeader,
                 std::nullopt},
        ReadCase{"nothing", Bytes{}, Kind::notLongHeader, std::nullopt},
        ReadCase{"handshakeOnly", handshakePacket(), Kind::otherPacket, std::nullopt},
        ReadCase{"anotherVersion",
                 [] {
                   Bytes b = sealInitial(cryptoFrame(0, hello));
                   b[1] = 0xff, b[2] = 0x00, b[3] = 0x00, b[4] = 0x1d;
                   return b;
                 }(),
                 Kind::unreadable, std::nullopt},
        ReadCase{"tamperedPayload", corrupted(sealInitial(cryptoFrame(0, hello)), 600),
                 Kind::unreadable, std::nullopt},
        ReadCase{"tamperedConnectionId", corrupted(sealInitial(cryptoFrame(0, hello)), 7),
                 Kind::unreadable, std::nullopt},
        ReadCase{"cutShort",
                 [] {
                   Bytes b = sealInitial(cryptoFrame(0, hello));
                   b.resize(b.size() - 1);
                   return b;
                 }(),
                 Kind::unreadable, std::nullopt},
        ReadCase{"aStreamFrameNoInitialMayCarry",
                 sealInitial(joined({cryptoFrame(0, hello), Bytes{0x08, 0x00, 0x01, 0x41}})),
                 Kind::unreadable, std::nullopt},
        ReadCase{"cryptoLengthPastThePayload", sealInitial(Bytes{0x06, 0x00, 0x7f, 0xff, 0x01}),
                 Kind::unreadable, std::nullopt}),
    CaseNames::byName);

// Every cut of a hello into two CRYPTO frames, in either order and with repeats: the same
// name, and partial until both are in.
TEST(QuicCryptoStream, JoinsPiecesInAnyOrderUpToTheLongestHello) {
  for (std::size_t cut = 1; cut < hello.size(); cut += 7) {
    QuicCryptoStream stream;
    const Bytes first(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes second(hello.begin() + static_cast<std::ptrdiff_t>(cut), hello.end());
    stream.add(cut, second);
    ASSERT_EQ(stream.reading().state, ClientHelloRecords::State::partial) << cut;
    stream.add(0, first);
    stream.add(cut / 2, Bytes(hello.begin() + static_cast<std::ptrdiff_t>(cut / 2), hello.end()));
    const auto reading = stream.reading();
    ASSERT_EQ(reading.state, ClientHelloRecords::State::complete) << cut;
    ASSERT_EQ(SNIParser::serverName(reading.record), "blocked.example") << cut;
  }
  // A hello that declares more than the longest waited for is beyond reach; pieces past
  // that length are not kept.
  QuicCryptoStream huge;
  huge.add(0, Bytes{1, 0x01, 0x00, 0x00});
  EXPECT_EQ(huge.reading().state, ClientHelloRecords::State::beyondReach);
  huge.add(1u << 30, Bytes(1000, 0));
  EXPECT_LE(huge.storedBytes(), 4096u);
}

// A byte that comes again must be the byte it was; only then does the stream stay one
// reading. The first copy is what it reads either way.
struct OverlapCase {
  const char* name;
  std::vector<std::pair<std::size_t, Bytes>> pieces;  // offset, bytes
  bool conflicting;
};

class CryptoOverlaps : public testing::TestWithParam<OverlapCase> {};

TEST_P(CryptoOverlaps, AreConflictsOnlyWhereAByteDiffers) {
  QuicCryptoStream stream;
  for (const auto& [offset, bytes] : GetParam().pieces) stream.add(offset, bytes);
  EXPECT_EQ(stream.conflicting(), GetParam().conflicting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CryptoOverlaps,
    testing::Values(
        OverlapCase{"aWholeRepeat", {{0, {1, 2, 3, 4}}, {0, {1, 2, 3, 4}}}, false},
        OverlapCase{"aRepeatOfTheMiddle", {{0, {1, 2, 3, 4}}, {1, {2, 3}}}, false},
        OverlapCase{"aRepeatThatRunsOn", {{2, {3, 4}}, {0, {1, 2, 3, 4, 5}}}, false},
        OverlapCase{"piecesSideBySide", {{0, {1, 2}}, {2, {9, 9}}}, false},
        OverlapCase{"theSameOffsetOtherBytes", {{0, {1, 2, 3, 4}}, {0, {1, 2, 9, 4}}}, true},
        OverlapCase{"anOverlapDifferingInItsLastByte", {{0, {1, 2, 3}}, {2, {9, 4}}}, true},
        OverlapCase{
            "aLaterPieceDifferingUnderAnEarlierOne", {{4, {5, 6}}, {0, {1, 2, 3, 4, 7, 6}}}, true},
        OverlapCase{"aConflictThenAgreement", {{0, {1, 2}}, {0, {1, 9}}, {0, {1, 2}}}, true}),
    CaseNames::byName);

// The tracker, with a judge that inspects QUIC and drops what names "blocked", and while
// any name is blocked what names no host and is not whole.
class QuicJudge final : public FlowJudge {
 public:
  FilterNewFlowVerdict next = FilterNewFlowVerdict::filterDataVerdict(false, 0, true, 4096);
  bool anyBlocked = true;
  std::vector<Bytes> inspected;

  FilterNewFlowVerdict newFlow(const FilterFlow&) override { return next; }
  FilterDataVerdict outboundData(const FilterFlow&, std::span<const std::uint8_t> bytes) override {
    inspected.emplace_back(bytes.begin(), bytes.end());
    const auto name = SNIParser::serverName(bytes);
    const bool unfinished =
        ClientHelloRecords::read(bytes).state != ClientHelloRecords::State::complete;
    if ((name && name->find("blocked") != std::string::npos) || (!name && unfinished && anyBlocked))
      return FilterDataVerdict::dropVerdict();
    return FilterDataVerdict::allowVerdict();
  }
  FilterDataVerdict outboundUrgentData(const FilterFlow&) override {
    ADD_FAILURE() << "QUIC has no urgent data";
    return FilterDataVerdict::dropVerdict();
  }
};

Bytes udpPacket(const Bytes& payload, std::uint16_t sourcePort = 50000) {
  Bytes ip(28, 0);
  ip[0] = 0x45;
  const std::size_t total = 28 + payload.size();
  ip[2] = static_cast<std::uint8_t>(total >> 8), ip[3] = static_cast<std::uint8_t>(total);
  ip[9] = 17;
  ip[12] = 127, ip[15] = 1, ip[16] = 192, ip[17] = 0, ip[18] = 2, ip[19] = 7;
  ip[20] = static_cast<std::uint8_t>(sourcePort >> 8),
  ip[21] = static_cast<std::uint8_t>(sourcePort);
  ip[22] = 0x01, ip[23] = 0xbb;
  ip[24] = static_cast<std::uint8_t>((total - 20) >> 8),
  ip[25] = static_cast<std::uint8_t>(total - 20);
  append(ip, payload);
  return ip;
}

class QuicTracker : public ::testing::Test {
 protected:
  QuicJudge judge;
  QuicFlowTracker tracker{judge};
  std::uint32_t nextId = 1;
  std::vector<Bytes> keep;

  std::vector<FlowTracker::Verdict> send(const Bytes& payload, double now = 0,
                                         std::uint16_t sourcePort = 50000) {
    keep.push_back(udpPacket(payload, sourcePort));
    const auto datagram = UdpDatagram::parse(keep.back());
    EXPECT_TRUE(datagram);
    return tracker.onDatagram(nextId++, 0, *datagram, now);
  }
  static std::vector<FlowMark> marks(const std::vector<FlowTracker::Verdict>& verdicts) {
    std::vector<FlowMark> out;
    for (const auto& v : verdicts) out.push_back(v.mark);
    return out;
  }
};

// A hello over two Initials in two datagrams, the name in the second: the first waits
// for it, then both get the verdict, and a later Initial of the attempt gets it at once.
TEST_F(QuicTracker, AHelloOverTwoDatagramsIsJudgedOnceTheNameIsIn) {
  const std::size_t namedAt = test::offsetOf(hello, "blocked.example");
  const Bytes first(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(namedAt - 4));
  const Bytes second(hello.begin() + static_cast<std::ptrdiff_t>(namedAt - 4), hello.end());
  EXPECT_TRUE(send(sealInitial(cryptoFrame(0, first))).empty());
  EXPECT_EQ(tracker.heldPackets(), 1u);
  const auto verdicts = send(sealInitial(cryptoFrame(first.size(), second), {.packetNumber = 1}));
  EXPECT_EQ(marks(verdicts), (std::vector{FlowMark::drop, FlowMark::drop}));
  EXPECT_EQ(tracker.attemptCount(), 0u);
  EXPECT_EQ(tracker.storedBytes(), 0u);
  EXPECT_EQ(marks(send(sealInitial(Bytes{0x02, 0, 0, 0, 0}, {.packetNumber = 2}))),
            std::vector{FlowMark::drop});
  ASSERT_EQ(judge.inspected.size(), 1u);
}

TEST_F(QuicTracker, AnAllowedNameGoesOnAtOnceAndOtherPacketsPass) {
  EXPECT_EQ(marks(send(sealInitial(cryptoFrame(0, helloMessage("fine.example"))))),
            std::vector{FlowMark::allow});
  EXPECT_EQ(marks(send(handshakePacket())), std::vector{FlowMark::pass});
  EXPECT_EQ(marks(send(Bytes{0x41, 1, 2, 3})), std::vector{FlowMark::pass});
  // A second connection on the same socket is judged for itself.
  EXPECT_EQ(marks(send(sealInitial(cryptoFrame(0, hello),
                                   {.destinationConnectionId = {9, 9, 9, 9, 9, 9, 9, 9}}))),
            std::vector{FlowMark::drop});
}

TEST_F(QuicTracker, WhatCannotBeReadIsJudgedAsAHelloThatCannotBeCompleted) {
  EXPECT_EQ(marks(send(corrupted(sealInitial(cryptoFrame(0, hello)), 600))),
            std::vector{FlowMark::drop});
  judge.next = FilterNewFlowVerdict::allowVerdict();  // nothing enforced
  EXPECT_EQ(marks(send(corrupted(sealInitial(cryptoFrame(0, hello)), 600), 0, 50001)),
            std::vector{FlowMark::allow});
}

// Held a second, the datagram goes on while the attempt keeps gathering; an attempt
// still unfinished after its time is judged on what came.
TEST_F(QuicTracker, HoldsRunOutAndUnfinishedAttemptsAreJudged) {
  const Bytes part(hello.begin(), hello.begin() + 40);
  EXPECT_TRUE(send(sealInitial(cryptoFrame(0, part)), 0).empty());
  ASSERT_EQ(tracker.nextDeadline(), QuicFlowTracker::holdSeconds);
  EXPECT_EQ(marks(tracker.onTimer(QuicFlowTracker::holdSeconds)), std::vector{FlowMark::pass});
  EXPECT_EQ(tracker.heldPackets(), 0u);
  EXPECT_EQ(tracker.attemptCount(), 1u);
  EXPECT_EQ(tracker.nextDeadline(), QuicFlowTracker::attemptSeconds);
  EXPECT_TRUE(tracker.onTimer(QuicFlowTracker::attemptSeconds).empty());
  EXPECT_EQ(tracker.attemptCount(), 0u);
  EXPECT_EQ(marks(send(sealInitial(cryptoFrame(40, Bytes(hello.begin() + 40, hello.end()))), 11)),
            std::vector{FlowMark::drop});
}

// Many attempts that never finish: the oldest are stopped, and the held datagrams stay
// within their bound.
TEST_F(QuicTracker, AttemptsPastTheLimitStopTheOldest) {
  QuicFlowTracker small(judge, {.attempts = 8, .bytes = 1 << 20, .heldPackets = 8});
  const Bytes part(hello.begin(), hello.begin() + 40);
  std::size_t stopped = 0;
  for (std::uint16_t port = 1; port <= 40; ++port) {
    keep.push_back(udpPacket(sealInitial(cryptoFrame(0, part)), port));
    for (const auto& v : small.onDatagram(nextId++, 0, *UdpDatagram::parse(keep.back()), 0)) {
      EXPECT_EQ(v.mark, FlowMark::drop);
      ++stopped;
    }
    EXPECT_LE(small.attemptCount(), 8u);
    EXPECT_LE(small.heldPackets(), 8u);
  }
  EXPECT_EQ(stopped, 32u);
}

// The part of a hello that holds its name, sent once more at its own offset with the
// name's first letter changed: a server that keeps that copy reads another host.
Bytes decoyOf(const Bytes& message, const std::string& name, std::size_t& offset) {
  offset = test::offsetOf(message, name) - 4;
  Bytes decoy(message.begin() + static_cast<std::ptrdiff_t>(offset),
              message.begin() + static_cast<std::ptrdiff_t>(offset + 4 + name.size() + 4));
  decoy[4] = 'x';
  return decoy;
}

// CRYPTO bytes that say two things, in one datagram or across the ones held, are stopped
// while any name is blocked, whichever copy names the blocked host; the same bytes sent
// again are judged as the hello they make.
TEST_F(QuicTracker, BytesSentTwiceDifferentlyStopTheAttemptWhileANameIsBlocked) {
  std::size_t at = 0;
  const Bytes decoy = decoyOf(hello, "blocked.example", at);
  const Bytes fine = helloMessage("fine.example");
  std::size_t fineAt = 0;
  const Bytes fineDecoy = decoyOf(fine, "fine.example", fineAt);
  const Bytes same(fine.begin() + static_cast<std::ptrdiff_t>(fineAt),
                   fine.begin() + static_cast<std::ptrdiff_t>(fineAt + 40));
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;  // the last one decides
    FlowMark mark;
  };
  const std::vector<Case> cases = {
      {"a decoy before the hello",
       {sealInitial(joined({cryptoFrame(at, decoy), cryptoFrame(0, hello)}))},
       FlowMark::drop},
      {"a decoy after the hello",
       {sealInitial(joined({cryptoFrame(0, hello), cryptoFrame(at, decoy)}))},
       FlowMark::drop},
      {"a decoy between two allowed names",
       {sealInitial(joined({cryptoFrame(fineAt, fineDecoy), cryptoFrame(0, fine)}))},
       FlowMark::drop},
      {"a decoy in a datagram held before the hello",
       {sealInitial(cryptoFrame(at, decoy)),
        sealInitial(cryptoFrame(0, hello), {.packetNumber = 1})},
       FlowMark::drop},
      {"two copies that differ before the name is in",
       {sealInitial(cryptoFrame(at, decoy)),
        sealInitial(
            cryptoFrame(at, Bytes(hello.begin() + static_cast<std::ptrdiff_t>(at),
                                  hello.begin() + static_cast<std::ptrdiff_t>(at + decoy.size()))),
            {.packetNumber = 1})},
       FlowMark::drop},
      {"an identical repeat",
       {sealInitial(joined({cryptoFrame(fineAt, same), cryptoFrame(0, fine)}))},
       FlowMark::allow},
      {"an identical repeat in a held datagram",
       {sealInitial(cryptoFrame(fineAt, same)),
        sealInitial(cryptoFrame(0, fine), {.packetNumber = 1})},
       FlowMark::allow},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    ++port;
    std::vector<FlowMark> got;
    for (const auto& datagram : c.datagrams) got = marks(send(datagram, 0, port));
    EXPECT_EQ(got, std::vector<FlowMark>(c.datagrams.size(), c.mark)) << c.name;
  }
  // Nothing blocked: the decoy goes on, as everything does.
  judge.anyBlocked = false;
  EXPECT_EQ(marks(send(sealInitial(joined({cryptoFrame(fineAt, fineDecoy), cryptoFrame(0, fine)})),
                       0, ++port)),
            std::vector{FlowMark::allow});
}

// Once the server has answered, the client acknowledges under the connection ID the server
// chose, protected with the keys of its first Initial: those Initials get the verdict of
// the attempt their socket began, allowed or stopped, and on a socket that began none they
// are as unreadable as any.
TEST_F(QuicTracker, LaterInitialsUnderTheServersIdGetTheirAttemptsVerdict) {
  const Bytes firstId = InitialOptions{}.destinationConnectionId;
  const Bytes acknowledgement = sealInitial(Bytes{0x02, 0x00, 0x00, 0x00, 0x00},
                                            {.destinationConnectionId = {5, 5, 5, 5, 5, 5, 5, 5},
                                             .packetNumber = 1,
                                             .keyConnectionId = firstId});
  EXPECT_EQ(marks(send(sealInitial(cryptoFrame(0, helloMessage("fine.example"))), 0, 41000)),
            std::vector{FlowMark::allow});
  EXPECT_EQ(marks(send(acknowledgement, 0, 41000)), std::vector{FlowMark::allow});
  EXPECT_EQ(marks(send(sealInitial(cryptoFrame(0, hello)), 0, 41001)), std::vector{FlowMark::drop});
  EXPECT_EQ(marks(send(acknowledgement, 0, 41001)), std::vector{FlowMark::drop});
  EXPECT_EQ(marks(send(acknowledgement, 0, 41002)), std::vector{FlowMark::drop});
}

// Pieces far into the hello make the stream hold all the bytes before them: the byte
// limit stops the oldest attempts, however few they are.
TEST_F(QuicTracker, TheByteLimitStopsTheOldestAttempts) {
  constexpr std::size_t limit = 64 * 1024;
  QuicFlowTracker small(judge, {.attempts = 4096, .bytes = limit, .heldPackets = 4096});
  std::size_t stopped = 0;
  for (std::uint16_t port = 1; port <= 16; ++port) {
    keep.push_back(udpPacket(sealInitial(cryptoFrame(16000, Bytes(20, 0x42))), port));
    for (const auto& v : small.onDatagram(nextId++, 0, *UdpDatagram::parse(keep.back()), 0)) {
      EXPECT_EQ(v.mark, FlowMark::drop);
      ++stopped;
    }
    EXPECT_LE(small.storedBytes(), limit) << port;
  }
  EXPECT_GT(stopped, 0u);
  EXPECT_GT(small.attemptCount(), 0u);
}

TEST(UdpDatagram, ParseKeepsThePayloadInsideTheLengths) {
  const Bytes packet = udpPacket(Bytes{1, 2, 3, 4});
  const auto datagram = UdpDatagram::parse(packet);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->destinationPort, 443);
  EXPECT_EQ(Bytes(datagram->payload.begin(), datagram->payload.end()), (Bytes{1, 2, 3, 4}));
  Bytes longer = packet;
  longer.insert(longer.end(), 10, 0xEE);  // bytes past the IP length
  EXPECT_EQ(UdpDatagram::parse(longer)->payload.size(), 4u);
  Bytes tcp = packet;
  tcp[9] = 6;
  EXPECT_FALSE(UdpDatagram::parse(tcp));
  EXPECT_FALSE(UdpDatagram::parse(Bytes(packet.begin(), packet.begin() + 27)));
}

}  // namespace
}  // namespace zorv
