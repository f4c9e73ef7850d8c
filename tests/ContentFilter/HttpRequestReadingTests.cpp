// A plain HTTP request read as servers read it: the request line split on every byte some
// server splits on, empty lines before it skipped, and the whole header block waited for,
// up to a bound, before the request is judged.

#include "CaseNames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "ClientHellos.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/HostNameParsers.hpp"
#include "zorv/contentfilter/ProviderJudge.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using platform::FilterDataVerdict;
using test::Bytes;
using test::bytesOf;
using State = HTTPRequestLine::State;

// Turns the target's bytes into a string, zero bytes included, so that a failing case prints
// readable text.
std::string textOf(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The target is checked in each state: a partial reading gives what has come of it so far, and one
// that is not a request gives an empty target.
struct LineCase {
  const char* name;
  std::string bytes;
  State state;
  std::string target;
};

class RequestLineReading : public ::testing::TestWithParam<LineCase> {};

TEST_P(RequestLineReading, Answer) {
  const auto bytes = bytesOf(GetParam().bytes);
  const auto reading = HTTPRequestLine::read(bytes);
  EXPECT_EQ(reading.state, GetParam().state);
  EXPECT_EQ(textOf(reading.target), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLineReading,
    ::testing::Values(
        LineCase{"spaces", "GET /a HTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"tabs", "GET\t/a\tHTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"verticalTabs", "GET\v/a\vHTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"formFeeds", "GET\f/a\fHTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"bareCarriageReturns", "GET\r/a\rHTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"runsOfEverySeparator", "PUT \t\v\f\r /a\r\f\v\t HTTP/1.1 \r\n", State::complete,
                 "/a"},
        LineCase{"bareLineFeedEnd", "POST /a HTTP/1.1\n", State::complete, "/a"},
        LineCase{"noVersion", "GET /a\n", State::complete, "/a"},
        LineCase{"emptyLinesBefore", "\r\n\n\r\nGET /a HTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"bareCarriageReturnsBefore", "\r\rGET /a HTTP/1.1\r\n", State::complete, "/a"},
        LineCase{"otherMethods", "CONNECT\tb.example:443\tHTTP/1.1\r\n", State::complete,
                 "b.example:443"},
        // A server compares bytes: a combining mark after the blank joins nothing.
        LineCase{"markAfterTheBlank", "GET \xCC\x81/ HTTP/1.1\r\n", State::complete, "\xCC\x81/"},
        LineCase{"lowerCaseMethod", "get /a HTTP/1.1\r\n", State::notARequest, ""},
        LineCase{"mixedCaseMethod", "Get /a HTTP/1.1\r\n", State::notARequest, ""},
        LineCase{"longerToken", "GETS /a HTTP/1.1\r\n", State::notARequest, ""},
        LineCase{"unknownMethod", "BREW /a HTTP/1.1\r\n", State::notARequest, ""},
        LineCase{"blankBeforeTheMethod", " GET /a HTTP/1.1\r\n", State::notARequest, ""},
        LineCase{"lineFeedAfterTheMethod", "GET\n/a HTTP/1.1\r\n", State::notARequest, ""},
        LineCase{"tls", "\x16\x03\x01", State::notARequest, ""},
        LineCase{"nothing", "", State::partial, ""},
        LineCase{"emptyLinesOnly", "\r\n\r\n\n", State::partial, ""},
        LineCase{"methodCut", "OPTIO", State::partial, ""},
        LineCase{"methodWithoutItsSeparator", "GET", State::partial, ""},
        LineCase{"targetCut", "GET\thttp://b.exa", State::partial, "http://b.exa"},
        LineCase{"versionCut", "GET /a HTTP/1.", State::partial, "/a"}),
    CaseNames::byName);

// The expected hosts stand in the order of the request, with the target's own before those of the
// headers.
struct HostsCase {
  const char* name;
  std::string request;
  std::vector<std::string> hosts;
};

class RequestHostsAsServersSplit : public ::testing::TestWithParam<HostsCase> {};

TEST_P(RequestHostsAsServersSplit, Answer) {
  EXPECT_EQ(HTTPRequestHosts::hosts(GetParam().request), GetParam().hosts);
}

// These cases join the splitting of the request line to the gathering of hosts. If a separator
// were missed, the line would not be taken for a request and its Host header would be lost with
// it. The absolute targets show that a separator also ends the host's URL, and the empty result
// after leading empty lines shows that the real end of the head still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHostsAsServersSplit,
    ::testing::Values(
        HostsCase{
            "tabsThenAHostHeader", "GET\t/\tHTTP/1.1\r\nHost: b.example\r\n\r\n", {"b.example"}},
        HostsCase{
            "formFeedsThenAHostHeader", "GET\f/\fHTTP/1.1\nHost: b.example\n\n", {"b.example"}},
        HostsCase{"absoluteTargetAfterARun",
                  "GET  \thttp://b.example/  HTTP/1.1\r\nHost: a.example\r\n\r\n",
                  {"b.example", "a.example"}},
        HostsCase{"absoluteTargetEndedByAVerticalTab",
                  "GET http://b.example/\vHTTP/1.1\r\n\r\n",
                  {"b.example"}},
        HostsCase{
            "emptyLinesBefore", "\r\n\nGET / HTTP/1.1\r\nHost: b.example\r\n\r\n", {"b.example"}},
        // The empty lines before the request end no header block.
        HostsCase{
            "emptyLinesBeforeAreNoEnd", "\r\n\r\nGET / HTTP/1.1\r\n\r\nHost: b.example\r\n", {}},
        // Bytes, not characters: the mark begins the target, read as an authority.
        HostsCase{"markAfterTheBlank",
                  "GET \xCC\x81/ HTTP/1.1\r\nHost: b.example\r\n\r\n",
                  {"\xCC\x81/", "b.example"}},
        HostsCase{"lowerCaseMethodIsNoRequest", "get / HTTP/1.1\r\nHost: b.example\r\n\r\n", {}}),
    CaseNames::byName);

// Here ended holds the expected answer for two functions, the end of the head and whether the peek
// can be judged, so a case where the two should differ does not belong in this table.
struct HeadCase {
  const char* name;
  std::string bytes;
  bool ended;
};

class RequestHeadEnd : public ::testing::TestWithParam<HeadCase> {};

// Whether the head has ended, and so whether the peek can be judged: both must agree,
// checked on the bytes at once and as a peek growing a byte at a time, with its progress
// kept, then three at a time.
TEST_P(RequestHeadEnd, Answer) {
  const auto bytes = bytesOf(GetParam().bytes);
  EXPECT_EQ(HTTPRequestHosts::headEnded(bytes), GetParam().ended);
  EXPECT_EQ(OutboundPeek::isDecidable(bytes), GetParam().ended);
  // Steps of one stop the peek between the bytes of each line end. Steps of three carry the kept
  // progress over several bytes at once, so that a line end may begin in one peek and finish in
  // the next.
  for (const std::size_t step : {1u, 3u}) {
    // Progress belongs to one growing peek, so each step size starts with a fresh one.
    OutboundPeek::Progress progress;
    // The loop has no condition of its own and leaves by the break below. The min shortens the
    // last peek: 10 bytes in steps of 3 are seen as 3, 6, 9 and 10.
    for (std::size_t length = step;; length += step) {
      const std::span<const std::uint8_t> peek(bytes.data(), std::min(length, bytes.size()));
      const bool decidable = OutboundPeek::isDecidable(peek, progress);
      // The answer with progress must equal the one worked out from nothing on the same bytes, at
      // each length and not just at the end.
      ASSERT_EQ(decidable, OutboundPeek::isDecidable(peek)) << peek.size() << " by " << step;
      if (decidable || peek.size() == bytes.size()) {
        EXPECT_EQ(decidable, GetParam().ended) << "by " << step;
        break;
      }
    }
  }
}

// An end needs an empty line after the request line. Empty lines before it do not count, and
// "\r\n\r" is still one line feed short. The header of 5,000 bytes shows that length alone does
// not end a head.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadEnd,
    ::testing::Values(
        HeadCase{"crLf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        HeadCase{"bareLineFeeds", "GET / HTTP/1.1\nHost: a\n\n", true},
        HeadCase{"mixed", "GET / HTTP/1.1\nHost: a\n\r\n", true},
        HeadCase{"noHeaders", "GET\t/\tHTTP/1.1\r\n\r\n", true},
        HeadCase{"afterEmptyLines", "\n\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        HeadCase{"emptyLinesOnly", "\r\n\r\n\r\n\n\n", false},
        HeadCase{"requestLineOnly", "\r\n\r\nGET / HTTP/1.1\r\n", false},
        HeadCase{"headersCut", "GET / HTTP/1.1\r\nHost: a\r\n\r", false},
        HeadCase{"longHeaderCut", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n", false},
        HeadCase{"methodCut", "DELE", false}),
    CaseNames::byName);

// The limit is chosen before the method can be known, so the first byte decides: one that begins a
// known method, or a line end that may stand before a request, raises it to the bound for heads.
// Other bytes, and no bytes at all, keep the limit passed in, and 0x16, which opens a TLS
// handshake record, gets the limit for hellos.
TEST(RequestHeadPeek, GrowsForWhatMayBeginARequestByItsFirstByteAlone) {
  constexpr std::size_t peek = 4096;
  const auto limit = [](const std::string& first) {
    return OutboundPeek::limitFor(bytesOf(first), peek);
  };
  for (const char* first : {"G", "GET / HTTP/1.1\r\n", "\r\n", "\n", "P", "C", "T", "O", "H", "D"})
    EXPECT_EQ(limit(first), OutboundPeek::maxRequestHeadBytes) << first;
  for (const char* first : {"", "g", "X", "SSH-2.0"}) EXPECT_EQ(limit(first), peek) << first;
  EXPECT_EQ(limit("\x16"), ClientHelloRecords::maxPeekBytes);
  // Bytes that turn out not to be a request are judged at once all the same.
  EXPECT_TRUE(OutboundPeek::isDecidable(bytesOf("GEX")));
}

// The provider, fed packets through the flow tracker as the filter feeds it, with a
// lockdown of "blocked.example".
class RequestThroughTheTracker : public ::testing::Test {
 protected:
  // The provider, judge and tracker are each built on the one before. Members are destroyed in
  // reverse order, so the tracker goes before the judge and the judge before the provider, and the
  // directory is the last to go.
  zorv::testing::TemporaryDirectory dir;
  ManualClocks clocks{Date::fromSecondsSince1970(1.8e9), 5000, "boot-1"};
  std::unique_ptr<FilterDataProvider> provider;
  std::unique_ptr<ProviderJudge> judge;
  std::unique_ptr<FlowTracker> tracker;
  // Holds the bytes of each packet sent until the test ends. When this vector grows, it moves the
  // inner ones, and their bytes stay at the same address.
  std::vector<Bytes> keep;
  std::uint32_t nextId = 1;

  void SetUp() override { start({"blocked.example"}); }

  // Writes a policy whose lockdown began a minute ago and lasts another hour, then builds the
  // three objects on it. The file is written before the provider starts, so that it is there to be
  // read. A later call replaces all three, so no flow from before carries over, and an empty list
  // of domains leaves nothing blocked.
  void start(std::vector<std::string> domains, FlowTracker::Limits limits = {}) {
    LockdownState state;
    state.endsAt = clocks.wall() + 3600;
    state.startedAt = clocks.wall() - 60;
    state.domains = std::move(domains);
    fs::create_directories(dir / "group");
    zorv::testing::writeText(dir / "group/filter-policy.json",
                             FilterPolicy{state, true, "boot-1", 0}.encoded());
    provider = std::make_unique<FilterDataProvider>(
        clocks, FilterDataProvider::Paths{dir / "group/filter-policy.json", dir / "vendor.json"});
    provider->startFilter();
    judge = std::make_unique<ProviderJudge>(*provider);
    tracker = std::make_unique<FlowTracker>(*judge, limits);
  }

  std::vector<FlowTracker::Verdict> send(std::uint16_t port, std::uint32_t offset,
                                         std::uint8_t flags, std::string_view payload) {
    // Twenty bytes of IPv4 header and twenty of TCP, both without options. That is why byte 0 is
    // 0x45, version 4 with five words, and why byte 32 holds 5 in its upper half.
    Bytes p(40, 0);
    p[0] = 0x45;
    const std::size_t total = p.size() + payload.size();
    // The total length is a 16-bit field, highest byte first. A segment of 1,400 bytes makes
    // 1,440, or 0x05A0, written as 0x05 and 0xA0.
    p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
    p[9] = 6;
    p[12] = 127, p[15] = 1, p[16] = 127, p[19] = 1;
    p[20] = static_cast<std::uint8_t>(port >> 8), p[21] = static_cast<std::uint8_t>(port);
    p[23] = 80;
    // The first payload byte has the number 1000. The opening packet passes -1 as its offset,
    // which wraps to 999 and leaves room for the one number that a SYN takes up.
    const std::uint32_t sequence = 1000 + offset;
    for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    p[32] = 5 << 4;
    p[33] = flags;
    p.insert(p.end(), payload.begin(), payload.end());
    keep.push_back(std::move(p));
    // The parse result is dereferenced without a check, so the header bytes above must stay a
    // packet that TcpPacket accepts. Each packet gets an id of its own.
    return tracker->onPacket(nextId++, 0, *TcpPacket::parse(keep.back()), 0);
  }
  // The connection's first packet, then `bytes` in segments of `segment` bytes; the marks
  // of every verdict given.
  std::vector<FlowMark> connection(std::uint16_t port, const std::string& bytes,
                                   std::size_t segment = 1400, bool closes = false) {
    std::vector<FlowMark> marks;
    // A single packet may bring no verdict, or several at once when held ones are released, so the
    // marks are gathered in one list across the whole connection.
    const auto note = [&marks](const std::vector<FlowTracker::Verdict>& verdicts) {
      for (const auto& v : verdicts) marks.push_back(v.mark);
    };
    note(send(port, static_cast<std::uint32_t>(-1), 0x02, {}));
    // The flags 0x18 are PSH and ACK. The last segment may be shorter, since substr stops at the
    // end of the text.
    for (std::size_t at = 0; at < bytes.size(); at += segment)
      note(send(port, static_cast<std::uint32_t>(at), 0x18,
                std::string_view(bytes).substr(at, segment)));
    // The closing packet, FIN and ACK, takes the number right after the last byte, so it leaves no
    // gap in the stream.
    if (closes) note(send(port, static_cast<std::uint32_t>(bytes.size()), 0x11, {}));
    return marks;
  }
  // The mark the bytes' held packets got, or pass while they are still held.
  FlowMark verdictOn(std::uint16_t port, const std::string& bytes, std::size_t segment = 1400,
                     bool closes = false) {
    const auto marks = connection(port, bytes, segment, closes);
    // The opening packet has its own verdict, which comes first. If the list holds no more than
    // that, the data is still held. Otherwise the last mark is the answer for the bytes.
    return marks.size() <= 1 ? FlowMark::pass : marks.back();
  }
};

// Pads the head so that "Host:" begins exactly at offset. The start takes 23 bytes and the line
// end 2, so 4,000 needs 3,975 bytes of padding. The offset must be at least 25, or the subtraction
// wraps around.
std::string headWithHostAt(std::size_t offset, const std::string& host) {
  std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  head += std::string(offset - head.size() - 2, 'p') + "\r\n";
  return head + "Host: " + host + "\r\nAccept: */*\r\n\r\n";
}

// Where the Host header lies in the head plays no part, up to the bound; past it the
// request is stopped while a name is blocked, whatever it names.
TEST_F(RequestThroughTheTracker, TheWholeHeadIsJudgedWhereverTheHostLies) {
  struct Case {
    const char* name;
    std::string bytes;
    FlowMark mark;
  };
  // After the Host offset, "fine.example" makes the rest of the head 35 bytes long: 20 for the
  // Host line, 13 for Accept and 2 for the empty line. A Host at the bound less 35 therefore ends
  // the head exactly on it and is allowed, while one at the bound makes the head 35 bytes too long
  // and is dropped, though its name is not blocked.
  const std::vector<Case> cases = {
      {"host at 4,000 bytes", headWithHostAt(4000, "blocked.example"), FlowMark::drop},
      {"host at 4,200 bytes", headWithHostAt(4200, "www.blocked.example"), FlowMark::drop},
      {"host at 40,000 bytes", headWithHostAt(40000, "blocked.example"), FlowMark::drop},
      {"allowed host at 40,000 bytes", headWithHostAt(40000, "fine.example"), FlowMark::allow},
      {"host after a 4,200-byte target",
       "GET /" + std::string(4200, 't') + " HTTP/1.1\r\nHost: blocked.example\r\n\r\n",
       FlowMark::drop},
      {"head that ends at the bound",
       headWithHostAt(OutboundPeek::maxRequestHeadBytes - 35, "fine.example"), FlowMark::allow},
      {"head past the bound", headWithHostAt(OutboundPeek::maxRequestHeadBytes, "fine.example"),
       FlowMark::drop},
      {"tabs", "GET\t/\tHTTP/1.1\r\nHost: blocked.example\r\n\r\n", FlowMark::drop},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n",
       FlowMark::drop},
  };
  // Each case has a port of its own, so the tracker sees a new connection and no bytes of the case
  // before.
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    EXPECT_EQ(verdictOn(port++, c.bytes), c.mark) << c.name;
    // Once judged, a flow must be forgotten, whichever way the verdict went. A flow left here
    // would keep counting against the caps.
    EXPECT_EQ(tracker->flowCount(), 0u) << c.name;
  }
}

TEST_F(RequestThroughTheTracker, AHeadThatNeverEndsIsStoppedOnlyWhileANameIsBlocked) {
  // The 36 bytes in front put this past the bound by that much, with no empty line in it. The
  // other text stops after a whole header line, so what it lacks is just the end of the head.
  const std::string endless = "GET / HTTP/1.1\r\nHost: fine.example\r\n" +
                              std::string(OutboundPeek::maxRequestHeadBytes, 'x');
  const std::string cutShort = "GET / HTTP/1.1\r\nHost: fine.example\r\nX: y\r\n";
  EXPECT_EQ(verdictOn(40000, endless), FlowMark::drop) << "at the bound";
  // With the connection closing, the head can no longer end. It is decided on what is there, and a
  // blocked name somewhere makes that a drop although the Host seen is allowed.
  EXPECT_EQ(verdictOn(40001, cutShort, 1400, /*closes=*/true), FlowMark::drop) << "closed";
  EXPECT_EQ(verdictOn(40002, cutShort), FlowMark::pass) << "still held, waiting";
  // The same bytes are sent again with no domain blocked. There is then nothing for an unfinished
  // head to hide, and both must be let through.
  start({});
  EXPECT_EQ(verdictOn(40003, endless), FlowMark::allow) << "nothing blocked";
  EXPECT_EQ(verdictOn(40004, cutShort, 1400, /*closes=*/true), FlowMark::allow)
      << "nothing blocked, closed";
}

// A head that comes a few bytes at a time is judged once it has ended, and undecided heads
// stay within the byte cap: the oldest are stopped, never let through.
TEST_F(RequestThroughTheTracker, GrowingHeadsStayWithinTheCaps) {
  // In segments of 8 bytes this head of 20,035 bytes takes 2,505 packets, held until the last of
  // them ends it.
  EXPECT_EQ(verdictOn(40000, headWithHostAt(20000, "fine.example"), 8), FlowMark::allow);
  EXPECT_EQ(verdictOn(40001, headWithHostAt(20000, "blocked.example"), 8), FlowMark::drop);
  // The byte cap of 102,400 is the one meant to be reached. Each connection sends 40,019 bytes of
  // an unfinished head, so two fit and the third goes over, while four flows of 29 segments stay
  // far below the other two caps.
  start({"blocked.example"}, {.flows = 100, .bytes = 100 * 1024, .heldPackets = 4096});
  std::vector<FlowMark> marks;
  for (std::uint16_t port = 41000; port < 41004; ++port) {
    const auto more =
        connection(port, std::string("GET / HTTP/1.1\r\nX: ") + std::string(40000, 'x'));
    marks.insert(marks.end(), more.begin(), more.end());
    EXPECT_LE(tracker->storedBytes(), 100u * 1024);
  }
  // Fewer than four flows left means that at least one was given up for the newer ones.
  EXPECT_LT(tracker->flowCount(), 4u);
  // The opening packets are marked pass, so the check is that no mark is allow. The next line then
  // asks for at least one drop, without which held packets that got no verdict at all would also
  // satisfy this loop.
  for (const FlowMark mark : marks) EXPECT_NE(mark, FlowMark::allow);
  EXPECT_NE(std::find(marks.begin(), marks.end(), FlowMark::drop), marks.end());
}

}  // namespace
}  // namespace zorv
