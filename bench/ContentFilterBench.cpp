// The content filter's per-flow costs: reading the server name from a real ClientHello,
// and one whole outbound-data decision (both files re-read, the policy resolved, the
// host looked up) against a policy of 1,000 domains.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ClientHellos.hpp"
#include "zorv/FilterPolicy.hpp"
#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/HostNameParsers.hpp"
#include "zorv/platform/Clocks.hpp"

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
  platform::SystemClocks clocks;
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
