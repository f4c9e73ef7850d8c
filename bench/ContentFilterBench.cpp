// The content filter's per-flow costs: reading the server name from a real ClientHello,
// one whole outbound-data decision (both files re-read, the policy resolved, the host
// looked up) against a policy of 1,000 domains, and a whole inspected connection through
// the flow tracker.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ClientHellos.hpp"
#include "QuicPackets.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/FlowTracker.hpp"
#include "zorv/contentfilter/HostNameParsers.hpp"
#include "zorv/contentfilter/ProviderJudge.hpp"
#include "zorv/contentfilter/QuicFlowTracker.hpp"
#include "zorv/record/Clocks.hpp"

namespace {

using namespace zorv;

const test::Bytes& realHello() {
  static const test::Bytes hello =
      test::clientHello({TLS1_3_VERSION, "www.site999.example.com", true, true});
  return hello;
}

void BM_SNIParseOfAClientHello(benchmark::State& state) {
  const auto& hello = realHello();
  for (auto _ : state) benchmark::DoNotOptimize(SNIParser::serverName(hello));
  state.SetLabel(std::to_string(hello.size()) + " bytes");
}
BENCHMARK(BM_SNIParseOfAClientHello);

void BM_HTTPHostOfARequest(benchmark::State& state) {
  const std::string request =
      "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
      "Host: www.site999.example.com\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(HTTPHostParser::host(request));
}
BENCHMARK(BM_HTTPHostOfARequest);

struct PolicyOnDisk {
  std::filesystem::path dir;
  SystemClocks clocks;
  std::unique_ptr<FilterDataProvider> provider;

  PolicyOnDisk() {
    char pattern[] = "/tmp/zorv-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    LockdownState session;
    const Date now = clocks.wall();
    session.endsAt = now + 3600;
    session.startedAt = now;
    session.anchor = ExpiryAnchor{now, clocks.continuous()};
    for (int i = 0; i < 1000; ++i)
      session.domains.push_back("site" + std::to_string(i) + ".example.com");
    std::ofstream(dir / "filter-policy.json")
        << FilterPolicy{session, true, clocks.bootId(), 0}.encoded();
    std::ofstream(dir / "vendor.json") << R"({"domains": ["legacy.example"], "endsAtEpoch": 0})";
    provider = std::make_unique<FilterDataProvider>(
        clocks, FilterDataProvider::Paths{dir / "filter-policy.json", dir / "vendor.json"});
    provider->startFilter();
  }
  ~PolicyOnDisk() { std::filesystem::remove_all(dir); }
};

void BM_OutboundDecisionWith1000Domains(benchmark::State& state) {
  static PolicyOnDisk disk;
  const test::Bytes hello =
      state.range(0) ? realHello()
                     : test::clientHello({TLS1_3_VERSION, "www.allowed.example.org", true, true});
  const auto expected = state.range(0) ? platform::FilterDataVerdict::dropVerdict()
                                       : platform::FilterDataVerdict::allowVerdict();
  for (auto _ : state) {
    const auto verdict = disk.provider->handleOutboundData({}, 0, hello);
    if (verdict != expected) state.SkipWithError("wrong verdict");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetLabel(state.range(0) ? "blocked name" : "allowed name");
}
BENCHMARK(BM_OutboundDecisionWith1000Domains)->Arg(1)->Arg(0);

// The same decision for a plain HTTP request as curl sends it, for a blocked and an
// allowed host, and for a head of 40,000 bytes whose Host header comes last.
void BM_OutboundDecisionOfARequestWith1000Domains(benchmark::State& state) {
  static PolicyOnDisk disk;
  const std::string host = state.range(0) == 1 ? "www.site999.example.com" : "www.allowed.example";
  const std::string pad = state.range(0) == 2 ? "X-Pad: " + std::string(40000, 'p') + "\r\n" : "";
  const std::string request = "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\n" + pad +
                              "Accept: */*\r\nHost: " + host + "\r\n\r\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                            request.size());
  const auto expected = state.range(0) == 1 ? platform::FilterDataVerdict::dropVerdict()
                                            : platform::FilterDataVerdict::allowVerdict();
  for (auto _ : state) {
    const auto verdict = disk.provider->handleOutboundData({}, 0, bytes);
    if (verdict != expected) state.SkipWithError("wrong verdict");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetLabel(state.range(0) == 1   ? "blocked host"
                 : state.range(0) == 2 ? "allowed host, 40,000-byte head"
                                       : "allowed host");
}
BENCHMARK(BM_OutboundDecisionOfARequestWith1000Domains)->Arg(1)->Arg(0)->Arg(2);

// The floor under every decision: opening, checking and reading the two files it re-reads
// (one read each, of the size fstat gives), and nothing else. Where system calls are slow
// this alone outweighs the rest.
void BM_FloorReadingBothFiles(benchmark::State& state) {
  static PolicyOnDisk disk;
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    for (const char* name : {"vendor.json", "filter-policy.json"}) {
      const int fd = ::open((disk.dir / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat info {};
      ::fstat(fd, &info);
      benchmark::DoNotOptimize(::read(fd, buffer.data(), static_cast<std::size_t>(info.st_size)));
      ::close(fd);
    }
  }
}
BENCHMARK(BM_FloorReadingBothFiles);

// The floor under a decision while both files are settled and unchanged: a stat of each,
// the look that tells the filter it need not read them again.
void BM_FloorLookingAtBothFiles(benchmark::State& state) {
  static PolicyOnDisk disk;
  for (auto _ : state) {
    for (const char* name : {"vendor.json", "filter-policy.json"}) {
      struct stat info {};
      benchmark::DoNotOptimize(::stat((disk.dir / name).c_str(), &info));
    }
  }
}
BENCHMARK(BM_FloorLookingAtBothFiles);

// An IPv4 TCP packet from 127.0.0.1:port to 127.0.0.1:443.
test::Bytes tcpPacket(std::uint16_t port, std::uint32_t sequence, std::uint8_t flags,
                      const test::Bytes& payload) {
  test::Bytes p(40 + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  p[0] = 0x45;
  const std::size_t total = 40 + payload.size();
  p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
  p[9] = 6;
  p[12] = 127, p[15] = 1, p[16] = 127, p[19] = 1;
  p[20] = static_cast<std::uint8_t>(port >> 8), p[21] = static_cast<std::uint8_t>(port);
  p[22] = 0x01, p[23] = 0xbb;
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  p[32] = 5 << 4;
  p[33] = flags;
  return p;
}

// A whole inspected connection as the queue driver sees it: the SYN judged as a new flow,
// then the ClientHello's segment held and judged, each callback re-reading the policy.
void BM_InspectedConnectionThroughTheTracker(benchmark::State& state) {
  static PolicyOnDisk disk;
  ProviderJudge judge(*disk.provider);
  FlowTracker tracker(judge);
  const auto syn = tcpPacket(40000, 999, 0x02, {});
  const auto hello = tcpPacket(40000, 1000, 0x18, realHello());
  const auto synPacket = TcpPacket::parse(syn);
  const auto helloPacket = TcpPacket::parse(hello);
  std::uint32_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.onPacket(++id, 0, *synPacket, 0));
    const auto verdicts = tracker.onPacket(++id, 0, *helloPacket, 0);
    if (verdicts.size() != 1 || verdicts[0].mark != FlowMark::drop)
      state.SkipWithError("wrong verdict");
  }
}
BENCHMARK(BM_InspectedConnectionThroughTheTracker);

// The same whole decision for a ClientHello cut into three records.
void BM_OutboundDecisionOfAHelloInRecords(benchmark::State& state) {
  static PolicyOnDisk disk;
  const auto hello = test::inRecords(realHello(), {40, 120});
  for (auto _ : state) benchmark::DoNotOptimize(disk.provider->handleOutboundData({}, 0, hello));
}
BENCHMARK(BM_OutboundDecisionOfAHelloInRecords);

// A QUIC connection's first Initial as the queue driver sees it: the datagram decrypted,
// its ClientHello gathered and judged, each callback re-reading the policy.
void BM_QuicInitialThroughTheTracker(benchmark::State& state) {
  static PolicyOnDisk disk;
  ProviderJudge judge(*disk.provider);
  const test::Bytes message(realHello().begin() + 5, realHello().end());
  std::vector<test::Bytes> packets;
  for (std::uint8_t i = 0; i < 64; ++i) {
    test::InitialOptions options;
    options.destinationConnectionId = {i, 1, 2, 3, 4, 5, 6, 7};
    const auto initial = test::sealInitial(test::cryptoFrame(0, message), options);
    test::Bytes ip(28, 0);
    ip[0] = 0x45, ip[9] = 17;
    ip[2] = static_cast<std::uint8_t>((28 + initial.size()) >> 8);
    ip[3] = static_cast<std::uint8_t>(28 + initial.size());
    ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 1;
    ip[20] = 0x9c, ip[21] = i, ip[22] = 0x01, ip[23] = 0xbb;
    ip[24] = static_cast<std::uint8_t>((8 + initial.size()) >> 8);
    ip[25] = static_cast<std::uint8_t>(8 + initial.size());
    ip.insert(ip.end(), initial.begin(), initial.end());
    packets.push_back(std::move(ip));
  }
  std::uint32_t id = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    // A tracker of its own each round, so that the Initial is judged, not answered from
    // the verdicts remembered for its connection.
    state.PauseTiming();
    QuicFlowTracker fresh(judge);
    state.ResumeTiming();
    const auto datagram = UdpDatagram::parse(packets[next++ % packets.size()]);
    const auto verdicts = fresh.onDatagram(++id, 0, *datagram, 0);
    if (verdicts.size() != 1 || verdicts[0].mark != FlowMark::drop)
      state.SkipWithError("wrong verdict");
  }
}
BENCHMARK(BM_QuicInitialThroughTheTracker);

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// For comparison: the same decision taken step by step as the provider's rules read,
// copying the decision's domains, expanding them again and walking the whole list for
// each host, with no index and nothing kept between calls but the resolver.
void BM_OutboundDecisionWithoutIndex(benchmark::State& state) {
  static PolicyOnDisk disk;
  const auto& hello = realHello();
  FilterPolicyResolver resolver;
  for (auto _ : state) {
    const auto vendor = readFile(disk.dir / "vendor.json");
    const auto legacy = ServiceDomains::expand({"legacy.example"});
    const auto data = readFile(disk.dir / "filter-policy.json");
    const auto decision =
        resolver.resolve(data, legacy, Date::fromSecondsSince1970(0), disk.clocks.wall(),
                         disk.clocks.continuous(), disk.clocks.bootId());
    const auto blocked = ServiceDomains::expand(decision.domains);
    const auto host = SNIParser::serverName(hello);
    benchmark::DoNotOptimize(decision.enforcing && host &&
                             ServiceDomains::isBlocked(*host, blocked));
    benchmark::DoNotOptimize(vendor);
  }
}
BENCHMARK(BM_OutboundDecisionWithoutIndex);

}  // namespace

BENCHMARK_MAIN();
