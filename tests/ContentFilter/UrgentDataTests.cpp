// TCP urgent data in a flow not yet judged. Which byte, if any, a server takes out of the
// stream for it is the server's to say, so while any name is blocked such a flow is
// stopped, whatever its bytes; while none is, it is judged as any other flow.

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "ClientHellos.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/ProviderJudge.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using platform::FilterDataVerdict;
using platform::FilterFlow;
using platform::FilterNewFlowVerdict;
using test::Bytes;
using test::bytesOf;
using Verdict = FlowTracker::Verdict;

constexpr std::uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08, URG = 0x20, FIN = 0x01;

struct Segment {
  std::uint32_t sequence = 1000;
  std::uint8_t flags = ACK | PSH;
  std::uint16_t urgentPointer = 0;
  Bytes payload;
  bool ipv6 = false;
};

// The IP packet as the queue hands it over, from 40000 to 443.
Bytes packetBytes(const Segment& s) {
  Bytes tcp(20, 0);
  tcp[0] = 0x9c, tcp[1] = 0x40, tcp[2] = 0x01, tcp[3] = 0xbb;
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(s.sequence >> (24 - 8 * i));
  tcp[12] = 5 << 4;
  tcp[13] = s.flags;
  tcp[18] = static_cast<std::uint8_t>(s.urgentPointer >> 8);
  tcp[19] = static_cast<std::uint8_t>(s.urgentPointer);
  test::append(tcp, s.payload);
  Bytes ip;
  if (s.ipv6) {
    ip.assign(40, 0);
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(tcp.size() >> 8), ip[5] = tcp.size() & 0xFF;
    ip[6] = 6;
    ip[23] = 1, ip[39] = 1;  // ::1 to ::1
  } else {
    ip.assign(20, 0);
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>((20 + tcp.size()) >> 8), ip[3] = (20 + tcp.size()) & 0xFF;
    ip[9] = 6;
    ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 1;
  }
  test::append(ip, tcp);
  return ip;
}

TEST(UrgentData, TheUrgFlagIsReadFromTheSegmentsHeaderOverIPv4AndIPv6) {
  for (const bool ipv6 : {false, true}) {
    for (const std::uint8_t flags : {std::uint8_t(ACK), std::uint8_t(ACK | URG),
                                     std::uint8_t(ACK | PSH | URG | FIN), std::uint8_t(0xFF)}) {
      const Bytes bytes =
          packetBytes({.flags = flags, .urgentPointer = 1, .payload = bytesOf("X"), .ipv6 = ipv6});
      const auto packet = TcpPacket::parse(bytes);
      ASSERT_TRUE(packet);
      EXPECT_EQ(packet->urg, (flags & URG) != 0) << int(flags) << (ipv6 ? " over IPv6" : "");
      // The flag takes nothing from the others.
      EXPECT_EQ(packet->fin, (flags & FIN) != 0);
      EXPECT_EQ(packet->ack, (flags & ACK) != 0);
      EXPECT_EQ(packet->payload.size(), 1u);
    }
  }
}

// Inspects every flow, drops bytes that name "blocked", and answers urgent data with
// `urgent`, counting the questions.
class UrgentJudge final : public FlowJudge {
 public:
  FilterDataVerdict urgent = FilterDataVerdict::dropVerdict();
  int urgentAsked = 0;
  std::vector<Bytes> inspected;

  FilterNewFlowVerdict newFlow(const FilterFlow&) override {
    return FilterNewFlowVerdict::filterDataVerdict(false, 0, true, 4096);
  }
  FilterDataVerdict outboundData(const FilterFlow&, std::span<const std::uint8_t> bytes) override {
    inspected.emplace_back(bytes.begin(), bytes.end());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("blocked") != std::string_view::npos ? FilterDataVerdict::dropVerdict()
                                                          : FilterDataVerdict::allowVerdict();
  }
  FilterDataVerdict outboundUrgentData(const FilterFlow&) override {
    ++urgentAsked;
    return urgent;
  }
};

class UrgentTracker : public ::testing::Test {
 protected:
  UrgentJudge judge;
  FlowTracker tracker{judge};
  std::uint32_t nextId = 1;
  std::vector<Bytes> keep;  // the packets' bytes outlive the parsed views

  std::vector<Verdict> send(const Segment& s, double now = 0) {
    keep.push_back(packetBytes(s));
    const auto packet = TcpPacket::parse(keep.back());
    EXPECT_TRUE(packet);
    return tracker.onPacket(nextId++, 0, *packet, now);
  }
  std::vector<Verdict> syn(Bytes payload = {}) {
    return send({.sequence = 999, .flags = SYN, .payload = std::move(payload)});
  }
  // `text` at `offset` into the stream; urgent, with the pointer just past the urgent
  // byte `urgentAt` bytes into the segment, when that is given.
  static Segment data(std::uint32_t offset, std::string_view text, int urgentAt = -1) {
    Segment s{.sequence = 1000 + offset, .payload = bytesOf(text)};
    if (urgentAt >= 0) {
      s.flags |= URG;
      s.urgentPointer = static_cast<std::uint16_t>(urgentAt + 1);
    }
    return s;
  }
  static std::vector<Verdict> dropped(std::vector<std::uint32_t> ids) {
    std::vector<Verdict> verdicts;
    for (const auto id : ids) verdicts.push_back({id, 0, FlowMark::drop});
    return verdicts;
  }
};

const std::string request = "GET / HTTP/1.1\r\nHost: fine.example\r\nAccept: */*\r\n\r\n";

// The urgent byte wherever it comes before the verdict: first, in a segment after held
// ones, or pointed at by a segment that carries nothing. Every held packet is dropped with
// it, no byte is judged, and the connection stays stopped.
TEST_F(UrgentTracker, UrgentDataBeforeTheVerdictStopsTheFlowWithEveryHeldPacket) {
  struct Case {
    const char* name;
    std::vector<Segment> before;  // held, undecided
    Segment urgent;
  };
  const std::vector<Case> cases = {
      {"an urgent byte first", {}, data(0, "X", 0)},
      {"an urgent byte before the request in one segment", {}, data(0, "X" + request, 0)},
      {"an urgent byte inside the host", {data(0, request.substr(0, 25))}, data(25, "X", 0)},
      {"an urgent byte in the middle of a segment",
       {data(0, request.substr(0, 10)), data(10, request.substr(10, 10))},
       data(20, request.substr(20, 10), 4)},
      {"a segment without bytes pointing ahead",
       {data(0, request.substr(0, 25))},
       {.sequence = 1025, .flags = ACK | URG, .urgentPointer = 3}},
  };
  for (const auto& c : cases) {
    UrgentJudge fresh;
    FlowTracker own(fresh);
    std::vector<Bytes> bytes;
    std::uint32_t id = 1;
    const auto feed = [&](const Segment& s) {
      bytes.push_back(packetBytes(s));
      return own.onPacket(id++, 0, *TcpPacket::parse(bytes.back()), 0);
    };
    EXPECT_EQ(feed({.sequence = 999, .flags = SYN}),
              (std::vector<Verdict>{{1, 0, FlowMark::inspect}}))
        << c.name;
    std::vector<std::uint32_t> held;
    for (const auto& s : c.before) {
      EXPECT_TRUE(feed(s).empty()) << c.name;
      held.push_back(id - 1);
    }
    held.push_back(id);
    EXPECT_EQ(feed(c.urgent), dropped(held)) << c.name;
    EXPECT_EQ(fresh.urgentAsked, 1) << c.name;
    EXPECT_TRUE(fresh.inspected.empty()) << c.name;
    EXPECT_EQ(own.flowCount(), 0u) << c.name;
    EXPECT_EQ(own.storedBytes(), 0u) << c.name;
    EXPECT_EQ(own.heldPackets(), 0u) << c.name;
    // What follows of the connection, the rest of its request included, is stopped too.
    const std::uint32_t rest = id;
    EXPECT_EQ(feed(data(25, request.substr(25))), dropped({rest})) << c.name;
  }
}

// Bytes let go on the timer still undecided have reached the server: urgent data after
// them stops the flow all the same, and the rest stays stopped.
TEST_F(UrgentTracker, UrgentDataAfterAHoldRanOutStillStopsTheFlow) {
  syn();
  EXPECT_TRUE(send(data(0, request.substr(0, 20)), 0).empty());
  EXPECT_EQ(tracker.onTimer(FlowTracker::holdSeconds),
            (std::vector<Verdict>{{2, 0, FlowMark::released}}));
  EXPECT_EQ(send(data(20, "X", 0), 2), dropped({3}));
  EXPECT_EQ(send(data(21, request.substr(20)), 2), dropped({4}));
  EXPECT_TRUE(judge.inspected.empty());
}

// Urgent data on a Fast Open SYN, the first bytes of its connection.
TEST_F(UrgentTracker, UrgentDataOnAFastOpenSynStopsTheFlow) {
  EXPECT_EQ(
      send({.sequence = 999, .flags = SYN | URG, .urgentPointer = 1, .payload = bytesOf("X")}),
      dropped({1}));
  EXPECT_EQ(tracker.flowCount(), 0u);
}

// Once a flow is judged its packets leave the queue; those queued before the verdict took
// hold get the verdict, urgent or not, and nobody is asked again.
TEST_F(UrgentTracker, UrgentDataAfterTheVerdictGetsThatVerdict) {
  syn();
  EXPECT_EQ(send(data(0, request)), (std::vector<Verdict>{{2, 0, FlowMark::allow}}));
  EXPECT_EQ(send(data(static_cast<std::uint32_t>(request.size()), "X", 0)),
            (std::vector<Verdict>{{3, 0, FlowMark::allow}}));
  EXPECT_EQ(judge.urgentAsked, 0);
}

// While no name is blocked the judge lets urgent data be: every segment, urgent or not,
// gets exactly the verdicts the same segments without the flag get.
TEST_F(UrgentTracker, UrgentDataTheJudgeLetsBeIsJudgedAsIfItWereNone) {
  const std::string blocked = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
  const std::vector<std::pair<const char*, std::vector<Segment>>> flows = {
      {"an allowed request",
       {data(0, "X", 0), data(1, request.substr(0, 30)), data(31, request.substr(30), 2)}},
      {"a request naming blocked",
       {data(0, blocked.substr(0, 20)), data(20, "X", 0), data(21, blocked.substr(20))}},
      {"a hello behind an urgent byte",
       {data(0, "X", 0),
        {.sequence = 1001, .payload = test::clientHello({.serverName = "fine.example"})}}},
  };
  for (const auto& [name, segments] : flows) {
    std::vector<std::vector<Verdict>> verdicts[2];
    std::vector<Bytes> inspected[2];
    for (const bool urgent : {false, true}) {
      UrgentJudge fresh;
      fresh.urgent = FilterDataVerdict::allowVerdict();
      FlowTracker own(fresh);
      std::vector<Bytes> bytes;
      std::uint32_t id = 1;
      const auto feed = [&](Segment s) {
        if (!urgent) s.flags &= static_cast<std::uint8_t>(~URG);
        bytes.push_back(packetBytes(s));
        return own.onPacket(id++, 0, *TcpPacket::parse(bytes.back()), 0);
      };
      verdicts[urgent].push_back(feed({.sequence = 999, .flags = SYN}));
      for (const auto& s : segments) verdicts[urgent].push_back(feed(s));
      inspected[urgent] = fresh.inspected;
      EXPECT_EQ(fresh.urgentAsked, urgent ? 1 : 0) << name;
    }
    EXPECT_EQ(verdicts[true], verdicts[false]) << name;
    EXPECT_EQ(inspected[true], inspected[false]) << name;
    EXPECT_FALSE(inspected[true].empty()) << name;
  }
}

// The provider's answer to urgent data, from the policy it resolves.
class UrgentProvider : public ::testing::Test {
 protected:
  static constexpr double start = 1.8e9;
  zorv::testing::TemporaryDirectory dir;
  ManualClocks clocks{Date::fromSecondsSince1970(start), 5000, "boot-1"};
  fs::path policyFile = dir / "group/filter-policy.json";
  fs::path vendorFile = dir / "vendor.json";

  void writePolicy(std::vector<std::string> domains, bool enforcing, double allowUntil = 0) {
    LockdownState state;
    state.endsAt = Date::fromSecondsSince1970(start + 3600);
    state.startedAt = Date::fromSecondsSince1970(start - 60);
    state.domains = std::move(domains);
    fs::create_directories(policyFile.parent_path());
    testing::writeText(policyFile, FilterPolicy{state, enforcing, "boot-1", allowUntil}.encoded());
  }
  std::unique_ptr<FilterDataProvider> provider() {
    auto p = std::make_unique<FilterDataProvider>(
        clocks, FilterDataProvider::Paths{policyFile, vendorFile});
    p->startFilter();
    return p;
  }
};

TEST_F(UrgentProvider, UrgentDataIsStoppedExactlyWhileANameIsBlocked) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"a lockdown of a name", [&] { writePolicy({"blocked.example"}, true); }, true},
      {"a break that has not ended", [&] { writePolicy({"blocked.example"}, false, 9999); }, false},
      {"no policy and no configuration", [] {}, false},
      {"a legacy list in force",
       [&] {
         testing::writeText(vendorFile, "{\"domains\": [\"blocked.example\"], \"endsAtEpoch\": " +
                                            std::to_string(start + 600) + "}");
       },
       true},
      {"a legacy list that has ended",
       [&] {
         testing::writeText(vendorFile, "{\"domains\": [\"blocked.example\"], \"endsAtEpoch\": " +
                                            std::to_string(start - 600) + "}");
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove(policyFile);
    fs::remove(vendorFile);
    c.setUp();
    const auto verdict = provider()->handleOutboundUrgentData({});
    EXPECT_EQ(verdict.kind,
              c.stopped ? FilterDataVerdict::Kind::drop : FilterDataVerdict::Kind::allow)
        << c.name;
  }
}

// The whole path with the real provider: an urgent byte before a ClientHello for an
// allowed name, which the filter would read as no hello at all, over IPv6. A lockdown of
// a name stops it; one that names none lets it be judged on its bytes, and allowed.
TEST_F(UrgentProvider, AnUrgentByteBeforeAHelloIsStoppedOnlyWhileANameIsBlocked) {
  const Bytes hello = test::clientHello({.serverName = "fine.example"});
  for (const bool nameBlocked : {true, false}) {
    writePolicy(
        nameBlocked ? std::vector<std::string>{"blocked.example"} : std::vector<std::string>{},
        true);
    const auto p = provider();
    ProviderJudge judge(*p);
    FlowTracker tracker(judge);
    const FlowMark expected = nameBlocked ? FlowMark::drop : FlowMark::allow;
    // The first packet the rules queue carries the mark of a new connection.
    const Bytes urgent = packetBytes(
        {.flags = ACK | PSH | URG, .urgentPointer = 1, .payload = bytesOf("X"), .ipv6 = true});
    EXPECT_EQ(tracker.onPacket(1, FlowMarks::first, *TcpPacket::parse(urgent), 0),
              (std::vector<Verdict>{{1, FlowMarks::first, expected}}))
        << nameBlocked;
    const Bytes rest = packetBytes({.sequence = 1001, .payload = hello, .ipv6 = true});
    EXPECT_EQ(tracker.onPacket(2, 0, *TcpPacket::parse(rest), 0),
              (std::vector<Verdict>{{2, 0, expected}}))
        << nameBlocked;
  }
}

}  // namespace
}  // namespace zorv
