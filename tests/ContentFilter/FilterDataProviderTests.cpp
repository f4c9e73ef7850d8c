/*
 * Drives a FilterDataProvider through its callbacks, new flows and outbound bytes, and checks its
 * verdicts against a policy file and an older configuration file in a temporary directory. A test
 * writes the files, starts a provider and asks for verdicts; a file changed later must show at the
 * next decision. Sessions run on clocks moved by hand, so they end by an advance and not by
 * waiting. Most cases sit in tables that feed parameterised fixtures, and the later tests count
 * file opens to pin down when a file is read again and when a look at its times is enough.
 */
#include "CaseNames.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "../ZorvBlockCore/support/RestampedFileSystem.hpp"
#include "../ZorvBlockCore/support/StorageTestSupport.hpp"
#include "ClientHellos.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using platform::FilterDataVerdict;
using platform::FilterFlow;
using platform::FilterNewFlowVerdict;
using platform::FlowEndpoint;
using platform::LegacyEndpoint;
using test::Bytes;
using test::bytesOf;

// The wall time the fixture's clocks begin at. Session and configuration ends are written as
// offsets from it, so start + 600 is ten minutes ahead.
constexpr double start = 1.8e9;
// Asks for up to 4096 outbound bytes and no inbound ones: the name looked for is in what the
// client sends first.
const FilterNewFlowVerdict peek = FilterNewFlowVerdict::filterDataVerdict(
    /*filterInbound=*/false, 0, /*filterOutbound=*/true, 4096);
const FilterNewFlowVerdict allow = FilterNewFlowVerdict::allowVerdict();
const FilterNewFlowVerdict drop = FilterNewFlowVerdict::dropVerdict();

// The session began a minute before `start`, so it is already running; a `secondsLeft` of 600 puts
// its end at start + 600.
LockdownState session(std::vector<std::string> domains, double secondsLeft) {
  LockdownState state;
  state.endsAt = Date::fromSecondsSince1970(start + secondsLeft);
  state.startedAt = Date::fromSecondsSince1970(start - 60);
  state.domains = std::move(domains);
  return state;
}

// `allowUntil` is on the scale of the fixture clocks' 5000, not of `start`: 9999 is a break still
// running, 0 is none. The boot name is the one those clocks carry, so the break belongs to the
// current boot.
std::string policy(std::vector<std::string> domains, bool enforcing = true,
                   double secondsLeft = 3600, double allowUntil = 0) {
  return FilterPolicy{session(std::move(domains), secondsLeft), enforcing, "boot-1", allowUntil}
      .encoded();
}

// Carries the remote address in both endpoint forms and sets no name or URL, so a test can take
// one form away and see which of them the provider reads. Protocol 6 is TCP and 17 is UDP.
FilterFlow socketFlow(int port, int protocol = 6) {
  FilterFlow flow;
  flow.isSocketFlow = true;
  flow.socketProtocol = protocol;
  flow.remoteFlowEndpoint =
      FlowEndpoint{FlowEndpoint::Kind::hostPort, "192.0.2.7", static_cast<std::uint16_t>(port)};
  flow.remoteEndpoint = LegacyEndpoint{true, "192.0.2.7", std::to_string(port)};
  return flow;
}

// Changes its own copy of the flow. Both fields are overwritten, so a call without `url` also
// clears a URL the flow already had.
FilterFlow named(FilterFlow flow, std::optional<std::string> hostname,
                 std::optional<std::string> url = std::nullopt) {
  flow.remoteHostname = std::move(hostname);
  flow.url = std::move(url);
  return flow;
}

FilterFlow urlFlow(std::string url) {
  FilterFlow flow;
  flow.url = std::move(url);
  return flow;
}

// Gives a test its own directory, clocks and paths. Neither file exists until the test writes it,
// so a test that writes none runs without policy and configuration.
class ProviderTest : public ::testing::Test {
 protected:
  // Comes before the two paths because they are built from it, and members are initialised in the
  // order they are declared.
  zorv::testing::TemporaryDirectory dir;
  ManualClocks clocks{Date::fromSecondsSince1970(start), 5000, "boot-1"};
  fs::path policyFile = dir / "group/filter-policy.json";
  fs::path vendorFile = dir / "vendor.json";

  // The provider comes back started, which loads the configuration; the policy is first read by a
  // decision. A configuration that should be there from the start must be written before this
  // call.
  std::unique_ptr<FilterDataProvider> provider(bool flowEndpoints = true) {
    auto p = std::make_unique<FilterDataProvider>(
        clocks, FilterDataProvider::Paths{policyFile, vendorFile}, flowEndpoints);
    p->startFilter();
    return p;
  }
  void writePolicy(const std::string& bytes) {
    // The policy lies one directory deeper than the configuration. On later writes the directory
    // is there already and this does nothing.
    fs::create_directories(policyFile.parent_path());
    testing::writeText(policyFile, bytes);
  }
  void writeVendor(const std::string& json) { testing::writeText(vendorFile, json); }
  FilterDataVerdict outbound(FilterDataProvider& p, const Bytes& bytes) {
    // Offset 0 makes these the first bytes of the flow. The port is 443 for the plain HTTP cases
    // too, so the bytes alone tell the two protocols apart.
    return p.handleOutboundData(socketFlow(443), 0, bytes);
  }
};

struct NewFlowCase {
  const char* name;
  // False writes a policy whose break is still running, not a missing or lifted one, so the
  // blocked names are present and must be ignored.
  bool enforcing;
  FilterFlow flow;
  FilterNewFlowVerdict expected;
};

class NewFlowVerdicts : public ProviderTest, public ::testing::WithParamInterface<NewFlowCase> {};

TEST_P(NewFlowVerdicts, Verdict) {
  const auto& c = GetParam();
  // A break that has not ended yet, in this boot, is what "not enforcing" looks like.
  writePolicy(c.enforcing ? policy({"blocked.example", "youtube.com"})
                          : policy({"blocked.example", "youtube.com"}, false, 3600, 9999));
  EXPECT_EQ(provider()->handleNewFlow(c.flow), c.expected);
}

// The rows fix the order of judgement. A blocked URL host drops the flow, and an allowed one does
// not settle it: the remote host name is judged too. A flow with a name that is not blocked is
// allowed without a peek; an empty name counts as none. Only then does the port matter: TCP 80 and
// 443 and UDP 443 are peeked, while TCP 8080 and UDP 80 are let through. Matching goes by whole
// labels, so "notblocked.example" is not under "blocked.example".
INSTANTIATE_TEST_SUITE_P(
    Table, NewFlowVerdicts,
    ::testing::Values(
        NewFlowCase{"notEnforcingAllowsBlockedUrl", false, urlFlow("https://blocked.example/x"),
                    allow},
        NewFlowCase{"notEnforcingDoesNotPeek", false, socketFlow(443), allow},
        NewFlowCase{"urlHostBlocked", true, urlFlow("https://blocked.example/x"), drop},
        NewFlowCase{"urlHostUnderBlocked", true, urlFlow("http://a.b.BLOCKED.example./"), drop},
        NewFlowCase{"urlHostAllowedNotSocket", true, urlFlow("https://fine.example/"), allow},
        NewFlowCase{"urlAllowedRemoteHostBlocked", true,
                    named(socketFlow(443), "blocked.example", "https://fine.example/"), drop},
        NewFlowCase{"serviceDomainOfBlockedService", true, named(socketFlow(443), "i.ytimg.com"),
                    drop},
        NewFlowCase{"remoteHostAllowedIsNotPeeked", true, named(socketFlow(443), "fine.example"),
                    allow},
        NewFlowCase{"sharedLettersOnly", true, named(socketFlow(443), "notblocked.example"), allow},
        NewFlowCase{"emptyRemoteHostIsPeeked", true, named(socketFlow(443), ""), peek},
        NewFlowCase{"tls443", true, socketFlow(443), peek},
        NewFlowCase{"http80", true, socketFlow(80), peek},
        NewFlowCase{"tcp8080", true, socketFlow(8080), allow},
        NewFlowCase{"quic443IsPeeked", true, socketFlow(443, 17), peek},
        NewFlowCase{"udp80", true, socketFlow(80, 17), allow},
        NewFlowCase{"quicNotEnforcing", false, socketFlow(443, 17), allow},
        NewFlowCase{"otherEndpointKind", true,
                    [] {
                      auto f = socketFlow(443);
                      // The port still reads 443 here, but an endpoint that is not a host and port
                      // is not judged by it.
                      f.remoteFlowEndpoint->kind = FlowEndpoint::Kind::other;
                      return f;
                    }(),
                    allow},
        NewFlowCase{"noEndpoint", true,
                    [] {
                      auto f = socketFlow(443);
                      // The older endpoint form still says 443. The expected allow shows that it
                      // is no fallback when the provider works with flow endpoints.
                      f.remoteFlowEndpoint.reset();
                      return f;
                    }(),
                    allow}),
    CaseNames::byName);

struct DataCase {
  const char* name;
  bool enforcing;
  Bytes bytes;
  FilterDataVerdict::Kind expected;
};

// GREASE values and the long extension list bring the hello close to a browser's, so the name has
// to be found by walking the extensions and not at a fixed place.
Bytes helloFor(std::string name) {
  return test::clientHello({TLS1_3_VERSION, std::move(name), true, true});
}

class DataVerdicts : public ProviderTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataVerdicts, Verdict) {
  const auto& c = GetParam();
  writePolicy(c.enforcing ? policy({"blocked.example"})
                          : policy({"blocked.example"}, false, 3600, 9999));
  // Only the kind is compared; whatever else a data verdict carries is not pinned down here.
  EXPECT_EQ(outbound(*provider(), c.bytes).kind, c.expected);
}

using Kind = FilterDataVerdict::Kind;

// Bytes that are neither TLS nor HTTP, and no bytes at all, are allowed, as is a whole hello
// without a name. A hello that stops before its name is dropped even when the name would have been
// harmless. For HTTP, any blocked name among the request target and the Host lines is enough to
// drop, wherever the others point. The cut at 40 falls before the hello's extensions (4 + 2 + 32 +
// 1 bytes of header, version, random and session id length come first), so the name lies in the
// second record.
INSTANTIATE_TEST_SUITE_P(
    Table, DataVerdicts,
    ::testing::Values(
        DataCase{"helloBlocked", true, helloFor("blocked.example"), Kind::drop},
        DataCase{"helloSubdomain", true, helloFor("Www.Blocked.Example"), Kind::drop},
        DataCase{"helloOther", true, helloFor("fine.example"), Kind::allow},
        DataCase{"helloBlockedNotEnforcing", false, helloFor("blocked.example"), Kind::allow},
        DataCase{"helloWithoutName", true, test::clientHello({TLS1_2_VERSION}), Kind::allow},
        DataCase{"emptyServerName", true,
                 test::handmadeHello(test::extension(0, test::serverNameList({{0, ""}}))),
                 Kind::allow},
        DataCase{"httpHostBlocked", true,
                 bytesOf("GET / HTTP/1.1\r\nHost: blocked.example:80\r\n\r\n"), Kind::drop},
        DataCase{"httpHostOther", true, bytesOf("GET / HTTP/1.1\r\nHost: fine.example\r\n\r\n"),
                 Kind::allow},
        DataCase{"httpBinaryBodyBlocked", true,
                 [] {
                   Bytes b = bytesOf("POST / HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
                   // These bytes are not valid UTF-8 and include a zero. Reading the whole request
                   // as text, or stopping on a decoding error, would lose the Host line in front
                   // of them.
                   b.insert(b.end(), {0xFF, 0xC3, 0x00, 0xE2, 0x82});
                   return b;
                 }(),
                 Kind::drop},
        DataCase{"helloBlockedInTwoRecords", true,
                 test::inRecords(helloFor("blocked.example"), {40}), Kind::drop},
        DataCase{"helloBlockedAfterAnEmptyRecord", true,
                 test::inRecords(helloFor("blocked.example"), {}, true), Kind::drop},
        DataCase{"helloOtherInTwoRecords", true, test::inRecords(helloFor("fine.example"), {40}),
                 Kind::allow},
        // Its server would wait for the rest: a peek that ends there cannot be let through.
        DataCase{"helloCutShortOfItsName", true,
                 [] {
                   Bytes b = test::inRecords(helloFor("fine.example"), {40});
                   // The first record takes 5 + 40 bytes and the second record's header 5 more, so
                   // 60 bytes leave 50 of the message: a whole first record and a second one
                   // broken off after 10.
                   b.resize(60);
                   return b;
                 }(),
                 Kind::drop},
        DataCase{"helloCutShortNotEnforcing", false,
                 [] {
                   Bytes b = helloFor("fine.example");
                   // The same kind of cut in a single record. With the break running, the missing
                   // name must not cause a drop.
                   b.resize(60);
                   return b;
                 }(),
                 Kind::allow},
        DataCase{"httpBareLineFeedsBlocked", true,
                 bytesOf("GET / HTTP/1.1\nHost: blocked.example\nConnection: close\n\n"),
                 Kind::drop},
        DataCase{"httpAbsoluteTargetBlocked", true,
                 bytesOf("GET http://blocked.example/ HTTP/1.1\r\nHost: fine.example\r\n\r\n"),
                 Kind::drop},
        DataCase{"httpSecondHostBlocked", true,
                 bytesOf("GET / HTTP/1.1\r\nHost: fine.example\r\nHost: blocked.example\r\n\r\n"),
                 Kind::drop},
        DataCase{"httpHeadersCutIsJudgedOnWhatCame", true,
                 bytesOf("GET / HTTP/1.1\r\nAccept: */*\r\nHost: blocked.example\r\nX-Pad: aa"),
                 Kind::drop},
        DataCase{"neitherTlsNorHttp", true, bytesOf("SSH-2.0-OpenSSH_9.2\r\n"), Kind::allow},
        DataCase{"nothing", true, Bytes{}, Kind::allow}),
    CaseNames::byName);

TEST_F(ProviderTest, BlockedDomainsAfterACallbackAreTheDecisionsExpanded) {
  writePolicy(policy({"YouTube.com.", "blocked.example"}));
  auto p = provider();
  // Any flow would do, even one let through by its port: it is the decision that reads the policy,
  // and before it the list would not be filled from there.
  p->handleNewFlow(socketFlow(8080));
  // The written "YouTube.com." comes back in lower case without its final dot, followed by the
  // other domains of that service; a name that belongs to no service stays alone.
  EXPECT_EQ(p->blockedDomains(),
            (std::vector<std::string>{"youtube.com", "googlevideo.com", "ytimg.com",
                                      "youtubei.googleapis.com", "youtu.be", "blocked.example"}));
}

TEST_F(ProviderTest, PolicyChangesAreSeenOnTheNextCallback) {
  writePolicy(policy({"first.example"}));
  auto p = provider();
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "second.example")), allow);
  // The same provider is asked again, with no restart in between, so the new list can only have
  // come from the file.
  writePolicy(policy({"first.example", "second.example"}));
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "second.example")), drop);
  // A policy without a session is a valid one and replaces the old at once. Deleting the file
  // would not have this effect: the last verified policy would go on deciding.
  writePolicy(FilterPolicy{std::nullopt, false, "boot-1", 0}.encoded());  // lifted
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "first.example")), allow);
}

TEST_F(ProviderTest, AVerifiedPolicyOutlivesItsFileOnlyUntilItsHorizon) {
  writePolicy(policy({"blocked.example"}, true, 600));
  auto p = provider();
  const auto blocked = named(socketFlow(443), "blocked.example");
  EXPECT_EQ(p->handleNewFlow(blocked), drop);
  fs::remove(policyFile);
  // 590 of the session's 600 seconds are gone, and the policy read earlier still decides although
  // its file is missing.
  clocks.advance(590);
  EXPECT_EQ(p->handleNewFlow(blocked), drop);
  // Corrupt bytes count as no file, and do not reset the horizon.
  writePolicy("{\"enforcing\": tru");
  EXPECT_EQ(p->handleNewFlow(blocked), drop);
  // Now 610 seconds have passed, beyond the end at 600, and the remembered policy lapses. There is
  // no configuration file either, so nothing blocks the name any more.
  clocks.advance(20);
  EXPECT_EQ(p->handleNewFlow(blocked), allow);
}

TEST_F(ProviderTest, ACorruptPolicyNeverVerifiedLeavesTheDecisionToTheLegacyList) {
  writePolicy("not json");
  writeVendor(R"({"domains": ["legacy.example"], "endsAtEpoch": )" + std::to_string(start + 600) +
              "}");
  auto p = provider();
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "legacy.example")), drop);
  // A policy that cannot be read does not block everything: with the configuration in charge, a
  // name outside its list passes.
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "blocked.example")), allow);
}

TEST_F(ProviderTest, APolicyPathThatIsADirectoryIsNoPolicy) {
  fs::create_directories(policyFile);
  auto p = provider();
  EXPECT_EQ(p->handleNewFlow(urlFlow("https://blocked.example/")), allow);
  // An allow could also come from a verified policy that does not cover the name, so the
  // resolver's own record is checked as well.
  EXPECT_FALSE(p->policyResolver().verified);
}

// What may be planted at either path in place of a file: each is read as no file, at
// once, and the last verified policy keeps deciding.
struct PlantedCase {
  const char* name;
  // Expects a free path: making a pipe or a link fails where a name already exists.
  std::function<void(const fs::path&)> plant;
};

// Nobody opens the other end, so an ordinary blocking open for reading would hang, and the test
// with it. The ASSERT macros return from the function they stand in, which has to be void for
// that.
void plantFifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }

// Here the path itself is a link, so the pipe shows only to a check that follows it.
void plantLinkToFifo(const fs::path& at) {
  const fs::path fifo = at.string() + ".fifo";
  plantFifo(fifo);
  fs::create_symlink(fifo, at);
}

// Sparse, so the test costs no disk: the size alone refuses it.
void plantOversized(const fs::path& at) {
  testing::writeText(at, "{");
  // One byte over the cap is the smallest size to be refused. A file of exactly the cap is still
  // read, which APolicyPaddedUpToTheCapIsStillRead checks.
  fs::resize_file(at, FilterDataProvider::maxInputBytes + 1);
}

class PlantedPolicy : public ProviderTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedPolicy, LeavesTheLastVerifiedPolicyInForceWithoutWaiting) {
  writePolicy(policy({"blocked.example"}));
  auto p = provider();
  const auto blocked = named(socketFlow(443), "blocked.example");
  // This decision is what gets the policy verified. Without it there would be nothing to remain in
  // force once the file is replaced.
  ASSERT_EQ(p->handleNewFlow(blocked), drop);
  fs::remove(policyFile);
  GetParam().plant(policyFile);
  EXPECT_EQ(p->handleNewFlow(blocked), drop);
  // Shows that the old list still decides, and that the unreadable file has not led to blocking
  // every name.
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "fine.example")), allow);
  EXPECT_EQ(p->blockedDomains(), std::vector<std::string>{"blocked.example"});
}

TEST_P(PlantedPolicy, AtTheConfigurationPathIsAnEmptyConfiguration) {
  writePolicy(policy({"blocked.example"}));
  // Planted before the provider is made, since starting it already reads this path. A read that
  // waits would hang in provider().
  GetParam().plant(vendorFile);
  auto p = provider();
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "blocked.example")), drop);
  // The distant past is the value for a configuration without an end; the policy's own end does
  // not show here.
  EXPECT_EQ(p->endsAt(), FilterPolicyResolver::distantPast);
}

// The entries fail a careless reader in different ways: opening a pipe waits for a writer, the
// oversized file is too long, and /dev/zero reports a size of 0 yet never stops giving bytes, so a
// size check alone would accept it.
INSTANTIATE_TEST_SUITE_P(
    Table, PlantedPolicy,
    ::testing::Values(PlantedCase{"fifo", plantFifo}, PlantedCase{"linkToFifo", plantLinkToFifo},
                      PlantedCase{"oversized", plantOversized},
                      PlantedCase{"characterDevice",
                                  [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }}),
    CaseNames::byName);

TEST_F(ProviderTest, APolicyPaddedUpToTheCapIsStillRead) {
  std::string bytes = policy({"blocked.example"});
  // Spaces after the closing brace leave the JSON valid, so the length is all that is tested, at
  // the largest size still accepted.
  bytes.resize(FilterDataProvider::maxInputBytes, ' ');
  writePolicy(bytes);
  auto p = provider();
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "blocked.example")), drop);
}

struct LegacyCase {
  const char* name;
  std::optional<std::string> vendor;  // absent: no file
  bool blocked;
  // What the provider lists right after its start. It is filled even when `blocked` is false,
  // because a list with a missing or unusable end is loaded but not enforced.
  std::vector<std::string> domainsAfterLoad;
  double endsAtAfterLoad;  // seconds since 1970; NaN for the distant past
};

class LegacyConfiguration : public ProviderTest,
                            public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyConfiguration, WithNoPolicyEver) {
  const auto& c = GetParam();
  if (c.vendor) writeVendor(*c.vendor);
  auto p = provider();
  // Asked before any flow, so this and the end below show what the start loaded, before a decision
  // can change it.
  EXPECT_EQ(p->blockedDomains(), c.domainsAfterLoad);
  EXPECT_EQ(p->endsAt(), std::isnan(c.endsAtAfterLoad)
                             ? FilterPolicyResolver::distantPast
                             : Date::fromSecondsSince1970(c.endsAtAfterLoad));
  // Asks for a name under the listed one, so the configuration's list is held to the same
  // subdomain rule as a policy's.
  EXPECT_EQ(p->handleNewFlow(named(socketFlow(443), "www.legacy.example")),
            c.blocked ? drop : allow);
}

// std::to_string writes six decimals, here 1800000600.000000, which JSON reads as a number.
const std::string ahead600 = std::to_string(start + 600);
// NaN compares equal to nothing, itself included, so the test has to recognise it with isnan and
// not with ==.
const double distant = std::nan("");

// The list is enforced only when its end lies ahead, and by no more than a day: 86401 seconds is
// one second too many. List and end are loaded independently. One entry that is not text empties
// the whole list but leaves the end, and an end given as text is lost while the list stays. A
// document that is not an object, or not JSON, yields neither.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyConfiguration,
    ::testing::Values(
        LegacyCase{
            "listEndingAhead",
            R"({"domains": ["Legacy.example", "reddit.com"], "endsAtEpoch": )" + ahead600 + "}",
            true,
            {"legacy.example", "reddit.com", "redd.it", "redditmedia.com", "redditstatic.com"},
            start + 600},
        LegacyCase{
            "noEnd", R"({"domains": ["legacy.example"]})", false, {"legacy.example"}, distant},
        LegacyCase{"endOverADayAhead",
                   R"({"domains": ["legacy.example"], "endsAtEpoch": )" +
                       std::to_string(start + 86401) + "}",
                   false,
                   {"legacy.example"},
                   start + 86401},
        LegacyCase{
            "endInThePast",
            R"({"domains": ["legacy.example"], "endsAtEpoch": )" + std::to_string(start - 1) + "}",
            false,
            {"legacy.example"},
            start - 1},
        LegacyCase{"endAsText",
                   R"({"domains": ["legacy.example"], "endsAtEpoch": "soon"})",
                   false,
                   {"legacy.example"},
                   distant},
        LegacyCase{"mixedList",
                   R"({"domains": ["legacy.example", 7], "endsAtEpoch": )" + ahead600 + "}",
                   false,
                   {},
                   start + 600},
        LegacyCase{"listNotAList",
                   R"({"domains": "legacy.example", "endsAtEpoch": )" + ahead600 + "}",
                   false,
                   {},
                   start + 600},
        LegacyCase{"notAnObject", R"(["legacy.example"])", false, {}, distant},
        LegacyCase{"notJson", "{domains", false, {}, distant},
        LegacyCase{"noFile", std::nullopt, false, {}, distant}),
    CaseNames::byName);

struct PortCase {
  const char* name;
  std::string text;
  bool hostEndpoint;
  // The number as parsed, signed and 64 bits wide. The range of real ports is not applied at this
  // step, so "-443" gives -443; empty means the text was no number.
  std::optional<std::int64_t> port;
};

class LegacyPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(LegacyPorts, Parse) {
  FilterFlow flow = socketFlow(443);
  flow.remoteEndpoint = LegacyEndpoint{GetParam().hostEndpoint, "192.0.2.7", GetParam().text};
  EXPECT_EQ(FilterDataProvider::legacyRemotePort(flow), GetParam().port);
}

// One sign and leading zeros are accepted, but a space in front or a letter behind refuses the
// whole text, where strtol would skip the one and stop at the other. Both ends of the 64-bit range
// parse, and 9223372036854775808, one past the maximum, is refused instead of wrapping. An
// endpoint of another class has no port, whatever its text says.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyPorts,
    ::testing::Values(PortCase{"plain", "443", true, 443}, PortCase{"plus", "+80", true, 80},
                      PortCase{"minus", "-443", true, -443},
                      PortCase{"leadingZeros", "0443", true, 443},
                      PortCase{"empty", "", true, std::nullopt},
                      PortCase{"signOnly", "+", true, std::nullopt},
                      PortCase{"blank", " 443", true, std::nullopt},
                      PortCase{"letters", "44x", true, std::nullopt},
                      PortCase{"max", "9223372036854775807", true, INT64_MAX},
                      PortCase{"min", "-9223372036854775808", true, INT64_MIN},
                      PortCase{"overflow", "9223372036854775808", true, std::nullopt},
                      PortCase{"otherEndpointClass", "443", false, std::nullopt}),
    CaseNames::byName);

TEST_F(ProviderTest, WithoutFlowEndpointsThePortComesFromTheOlderForm) {
  writePolicy(policy({"blocked.example"}));
  // False makes the provider read the port from the older endpoint, where it is text.
  auto p = provider(false);
  auto flow = socketFlow(443);
  flow.remoteFlowEndpoint.reset();
  EXPECT_EQ(p->handleNewFlow(flow), peek);
  flow.remoteEndpoint->port = "8080";
  EXPECT_EQ(p->handleNewFlow(flow), allow);
  // 2^32 + 443 is no port: it must not wrap around into 443.
  flow.remoteEndpoint->port = "4294967739";
  EXPECT_EQ(p->handleNewFlow(flow), allow);
  // With neither form left there is no port to judge by, and the flow is let through without a
  // peek.
  flow.remoteEndpoint.reset();
  EXPECT_EQ(p->handleNewFlow(flow), allow);
}

TEST(FilterDataProviderPaths, PolicyLiesInTheGroupContainerUnderTheRoot) {
  const auto paths = FilterDataProvider::Paths::forInstallation(platform::RootPrefix("/tmp/r"));
  const std::string policyPath = paths.policyURL->string();
  // Only the two ends of the path are checked; the part between the root and Library is left open.
  EXPECT_TRUE(policyPath.starts_with("/tmp/r/")) << policyPath;
  EXPECT_TRUE(policyPath.ends_with(
      "/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown/filter-policy.json"))
      << policyPath;
  EXPECT_EQ(paths.vendorConfiguration, "/tmp/r/etc/zorv/filter-configuration.json");
}

// Holds the prepared set to the answers of the plain list search, which is the reference here. No
// expected values are written down, so a change to the matching rules has to reach both.
TEST(BlockedDomainSet, AnswersAsTheListDoes) {
  // Awkward entries on purpose: mixed case, blanks around a name, empty and blank names, empty
  // labels, a leading dot, and no entries at all. The literal with the two UTF-8 bytes is split
  // because a hex escape takes in every hex digit that follows, and the "c" after it is one.
  const std::vector<std::vector<std::string>> lists = {
      {"example.com"},
      {" Example.COM. ", "", "   ",
       "b\xC3\x9C"
       "cher.de"},
      {".com", "a..b", " a . ", "x"},
      {},
  };
  // Near misses for the lists above: "aexample.com" shares letters with a listed name but no label
  // boundary, "com" is a parent, and others differ by dots, blanks or the case of a letter outside
  // ASCII. These literals are split for the same reason as the list's.
  const std::vector<std::string> hosts = {"example.com",
                                          "EXAMPLE.COM.",
                                          "a.example.com",
                                          "aexample.com",
                                          "com",
                                          "x.com",
                                          "a..com",
                                          "a..b",
                                          "z.a..b",
                                          "a ",
                                          "a",
                                          "b\xC3\xBC"
                                          "cher.de",
                                          "www.B\xC3\x9C"
                                          "CHER.DE",
                                          "",
                                          " ",
                                          "x",
                                          "y.x",
                                          ".x",
                                          "example.com..",
                                          "\texample.com\n"};
  for (const auto& list : lists) {
    const BlockedDomainSet set(list);
    for (const auto& host : hosts)
      EXPECT_EQ(set.isBlocked(host), ServiceDomains::isBlocked(host, list))
          << "host '" << host << "' list of " << list.size();
  }
}

// The two files are looked at by a stat on every decision and read only when the stat
// no longer shows the settled file last read. Times an hour older make every file
// written here long settled.
void anHourOlder(struct stat& info) {
  // Only whole seconds move, so the fraction, and with it any later change, still shows. The shift
  // is made in the stat result because a program cannot set a file's change time.
  info.st_mtim.tv_sec -= 3600;
  info.st_ctim.tv_sec -= 3600;
}

// What the file system stamps a change made now with has moved past `file`'s last
// change, so a change the test makes next shows in the file's times, as it would for a
// file that had really been still for an hour.
void waitUntilChangesAreStampedLaterThan(const fs::path& file, const fs::path& probe) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Measured on the steady clock, so a step of the system time can neither shorten nor prolong the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round changes the probe again and so gets a new stamp. The probe has to be on the same
    // file system as `file` for the two stamps to be comparable.
    testing::writeText(probe, "x");
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    // File systems may stamp from a clock that moves in ticks, so two changes close together can
    // carry the same time to the nanosecond. Any difference in either part means the tick has
    // passed.
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file system's clock did not move";
}

// A configuration whose legacy list, enforced while no policy was ever verified, is `site`.
std::string vendorNaming(const std::string& site) {
  return R"({"domains": [")" + site + R"("], "endsAtEpoch": )" + std::to_string(start + 600) + "}";
}

TEST_F(ProviderTest, SettledUnchangedFilesAreNotOpenedAgain) {
  writePolicy(policy({"first.example"}));
  writeVendor(vendorNaming("legacy.example"));
  // Declared before the provider, which goes on using it and is therefore destroyed first. It
  // counts the opens and passes each stat result through anHourOlder.
  testing::RestampedFileSystem files(anHourOlder);
  FilterDataProvider p(clocks, FilterDataProvider::Paths{policyFile, vendorFile}, true, files);
  p.startFilter();
  // The start opens the configuration only.
  EXPECT_EQ(files.opens, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.handleNewFlow(named(socketFlow(443), "first.example")), drop);
    EXPECT_EQ(outbound(p, helloFor("first.example")).kind, Kind::drop);
  }
  // The second open is the policy's, at the first of these six decisions. The other five were
  // content with a stat.
  EXPECT_EQ(files.opens, 2) << "each file is opened once";
  // The decision itself still runs on every callback: the clocks alone end the session.
  clocks.advance(3600);
  // The session was written with 3600 seconds left, so this advance reaches its end. The
  // configuration's list does not name this host and ended at 600 anyway.
  EXPECT_EQ(p.handleNewFlow(named(socketFlow(443), "first.example")), allow);
  EXPECT_EQ(files.opens, 2);
}

// Every way a settled file can change under the filter is seen at the next decision.
struct ChangeCase {
  const char* name;
  bool policy;  // which file changes: the policy, else the configuration (with no policy)
  // `at` is the file, `other` its text naming other.example instead of first.example.
  std::function<void(const fs::path& at, const std::string& other)> change;
  // Whether first.example, the name in force before the change, is still blocked after it.
  bool firstBlocked;
  bool otherBlocked;
};

class SettledFileChange : public ProviderTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SettledFileChange, IsSeenAtTheNextDecision) {
  const auto& c = GetParam();
  const fs::path at = c.policy ? policyFile : vendorFile;
  // Of equal length, so that a rewrite in place keeps the size.
  const std::string first = c.policy ? policy({"first.example"}) : vendorNaming("first.example");
  const std::string other = c.policy ? policy({"other.example"}) : vendorNaming("other.example");
  // Guards the in-place case: with unequal lengths the size alone would give the change away and
  // the times would go untested.
  ASSERT_EQ(first.size(), other.size());
  if (c.policy)
    writePolicy(first);
  else
    writeVendor(first);
  testing::RestampedFileSystem files(anHourOlder);
  FilterDataProvider p(clocks, FilterDataProvider::Paths{policyFile, vendorFile}, true, files);
  p.startFilter();
  const auto blocked = [&p](const char* host) {
    return p.handleNewFlow(named(socketFlow(443), host)) == drop;
  };
  ASSERT_TRUE(blocked("first.example"));
  ASSERT_FALSE(blocked("other.example"));
  // Taken after both names were asked, when each file present has been read. The next decision
  // must leave the count as it is, or the change below would be seen merely because the file is
  // read every time.
  const int opens = files.opens;
  ASSERT_TRUE(blocked("first.example"));
  ASSERT_EQ(files.opens, opens) << "the settled file is not read again before the change";

  // Without this wait the change could get the same stamp as the first write, and the stat would
  // look the same. The hour taken off applies before and after alike, so it does not hide the
  // difference.
  waitUntilChangesAreStampedLaterThan(at, dir / "probe");
  c.change(at, other);
  EXPECT_EQ(blocked("first.example"), c.firstBlocked);
  EXPECT_EQ(blocked("other.example"), c.otherBlocked);
}

void renameOver(const fs::path& at, const std::string& text) {
  // Kept in the same directory, because a rename cannot cross file systems. It swaps in another
  // file in one step, with no moment at which the path is missing.
  const fs::path next = at.string() + ".new";
  testing::writeText(next, text);
  fs::rename(next, at);
}

// The same bytes count, the same size and a modification time in the same second: only
// the times' fractions (and the change time) tell the file changed.
void rewriteInPlace(const fs::path& at, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(at.c_str(), &before), 0);
  // Opened without O_TRUNC, so the file keeps its identity and is not emptied first.
  const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The new text is as long as the old and covers it completely from offset 0, so no old bytes are
  // left and the size stays.
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // The write has set the modification time to now; this puts it back next to the old one.
  // UTIME_OMIT leaves the access time alone.
  timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  // One nanosecond on, wrapping within the second: 999,999,999 becomes 0 and tv_sec is not
  // touched, so the fraction differs in every case.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(at.c_str(), &after), 0);
  // Checks that the disguise worked. If the size or the second had moved, the case would pass
  // without testing the fraction.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

void linkToAnother(const fs::path& at, const std::string& text) {
  const fs::path target = at.string() + ".target";
  testing::writeText(target, text);
  // The link can only be made once the name is free. Its target is complete by then, so following
  // the link finds the whole new text.
  fs::remove(at);
  fs::create_symlink(target, at);
}

// A replaced file brings in the other name and drops the first, for the policy and the
// configuration alike. The rows where neither name stays blocked are the configuration's: once it
// is gone, a pipe or too large, it counts as empty and nothing of it is remembered, whereas a
// verified policy would stay in force.
INSTANTIATE_TEST_SUITE_P(
    Table, SettledFileChange,
    ::testing::Values(
        ChangeCase{"policyRenamedOver", true, renameOver, false, true},
        ChangeCase{"policyRewrittenInPlace", true, rewriteInPlace, false, true},
        ChangeCase{"policyReplacedByALink", true, linkToAnother, false, true},
        ChangeCase{"configurationRenamedOver", false, renameOver, false, true},
        ChangeCase{"configurationRewrittenInPlace", false, rewriteInPlace, false, true},
        ChangeCase{"configurationReplacedByALink", false, linkToAnother, false, true},
        ChangeCase{"configurationReplacedByAFifo", false,
                   [](const fs::path& at, const std::string&) {
                     fs::remove(at);
                     plantFifo(at);
                   },
                   false, false},
        ChangeCase{"configurationReplacedByALinkToAFifo", false,
                   [](const fs::path& at, const std::string&) {
                     fs::remove(at);
                     plantLinkToFifo(at);
                   },
                   false, false},
        ChangeCase{"configurationGrownPastTheCap", false,
                   [](const fs::path& at, const std::string&) {
                     fs::resize_file(at, FilterDataProvider::maxInputBytes + 1);
                   },
                   false, false},
        ChangeCase{"configurationRemoved", false,
                   [](const fs::path& at, const std::string&) { fs::remove(at); }, false, false}),
    CaseNames::byName);

// A file is believed unchanged by its times only once it has been still long enough that
// a later write must move them: a tenth of a second where the file system keeps
// fractions of a second, three seconds where it keeps whole seconds. Until then it is
// read on every decision.
struct StillnessCase {
  const char* name;
  // Negative when the file's time lies ahead of the look, as with a clock that was set back.
  std::chrono::milliseconds age;  // how long before the look the file last changed
  bool wholeSeconds;              // times without a fraction, as coarse file systems keep
  bool readAgain;
};

class PolicyStillness : public ProviderTest, public ::testing::WithParamInterface<StillnessCase> {};

TEST_P(PolicyStillness, DecidesWhetherAnUnchangedPolicyIsReadAgain) {
  const auto& c = GetParam();
  writePolicy(policy({"first.example"}));
  // Both the file's times and the clock they are judged by held still, a fixed span apart.
  const auto lookedAt = std::chrono::system_clock::now();
  // Split below into the two parts of a timespec: 1,500,000,000 ns would become 1 s and
  // 500,000,000 ns.
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>((lookedAt - c.age).time_since_epoch());
  timespec stamp{static_cast<time_t>(since.count() / 1'000'000'000),
                 static_cast<long>(since.count() % 1'000'000'000)};
  // A fraction of zero is what marks times as whole seconds, so the other cases must not happen to
  // have one. Cutting the fraction off makes a file look up to a second older: the 1000 ms case
  // stays under 2 seconds, short of three, and the 3000 ms case is never below three.
  if (c.wholeSeconds)
    stamp.tv_nsec = 0;
  else if (stamp.tv_nsec == 0)
    stamp.tv_nsec = 1;
  testing::RestampedFileSystem files(
      [stamp](struct stat& info) { info.st_mtim = info.st_ctim = stamp; });
  // The last argument is the clock that file ages are measured against. Fixed at `lookedAt`, it
  // keeps a slow run from letting a fresh file grow old between decisions.
  FilterDataProvider p(clocks, FilterDataProvider::Paths{policyFile, vendorFile}, true, files,
                       [lookedAt] { return lookedAt; });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(p.handleNewFlow(named(socketFlow(443), "first.example")), drop);
  // No configuration file exists here, so the opens are the policy's alone: one for each of the
  // three decisions, or just the first.
  EXPECT_EQ(files.opens, c.readAgain ? 3 : 1);
}

// 99 and 100 milliseconds stand on either side of the limit, which itself counts as still. A time
// in the future is never taken as settled, since its age is negative.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyStillness,
    ::testing::Values(
        StillnessCase{"justChanged", std::chrono::milliseconds(0), false, true},
        StillnessCase{"changedInTheLastTenth", std::chrono::milliseconds(99), false, true},
        StillnessCase{"stillForATenth", std::chrono::milliseconds(100), false, false},
        StillnessCase{"wholeSecondsStillForOne", std::chrono::milliseconds(1000), true, true},
        StillnessCase{"wholeSecondsStillForThree", std::chrono::milliseconds(3000), true, false},
        StillnessCase{"changedInTheFuture", std::chrono::milliseconds(-60000), false, true}),
    CaseNames::byName);

// Decisions on several threads while the daemon keeps replacing the policy: every
// decision must come from one whole refresh. Without the lock the shared state is
// replaced under a running decision, which the sanitizer build catches.
TEST_F(ProviderTest, ConcurrentCallbacksDecideOneAtATime) {
  const std::string blockingA = policy({"a.example"});
  const std::string blockingB = policy({"b.example"});
  writePolicy(blockingA);
  auto p = provider();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Goes on until the deciders are done. The first round writes the policy for b.example, so the
    // change begins at once.
    for (int i = 0; !stop; ++i) {
      const auto temporary = policyFile.string() + ".new";
      testing::writeText(temporary, i % 2 ? blockingA : blockingB);
      // The rename keeps a half-written policy from being read, so a mixed list could come only
      // from the provider.
      fs::rename(temporary, policyFile);
    }
  });
  // Made once and only read by the threads; building a hello in every round would leave less time
  // for decisions to overlap.
  const Bytes helloA = helloFor("a.example");
  std::vector<std::thread> deciders;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    deciders.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Either policy blocks one of the two names, never both and never neither.
        const bool a = outbound(*p, helloA).kind == Kind::drop;
        // Another thread may refresh between the verdict and this call, so the two can belong to
        // different policies. The list is therefore checked by itself: it must be exactly one of
        // the two, never empty or mixed.
        const auto blockedDomains = p->blockedDomains();
        const bool consistent = blockedDomains == std::vector<std::string>{"a.example"} ||
                                blockedDomains == std::vector<std::string>{"b.example"};
        if (!consistent) ++wrong;
        (void)a;
      }
    });
  }
  // The deciders are joined before `stop` is set, so the policy keeps changing for as long as any
  // of them runs. The writer must then be joined too, as destroying a joinable std::thread ends
  // the program.
  for (auto& d : deciders) d.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zorv
