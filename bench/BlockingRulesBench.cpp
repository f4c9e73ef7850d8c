// Speed of the blocking rules at the sizes a heavy user reaches: the block of a
// ten-thousand-site session (twenty thousand names with the "www." forms) written into a
// megabyte hosts file, the content filter's host match against ten thousand names, and the
// filter's per-flow policy resolution for a thousand-site session.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/ZorvBlockCore.hpp"

namespace {

using zorv::bench::plainSites;
using zorv::bench::sessionOfSites;

// The block the daemon writes for a session: its names, then the resolvers they lack.
std::string blockOf(const std::vector<std::string>& names) {
  return zorv::Hosts::stanza(names, zorv::DoH::missingFrom(names));
}

// About a megabyte of ordinary hosts lines with an earlier block in the middle, as the
// daemon finds the file when it widens a running session.
std::string megabyteHostsText(const std::string& earlierBlock) {
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  std::size_t i = 0;
  while (text.size() < (1u << 19)) text += "10.1.2.3 host-" + std::to_string(i++) + ".lan\n";
  text += earlierBlock;
  while (text.size() < (1u << 20)) text += "10.1.2.3 host-" + std::to_string(i++) + ".lan\n";
  return text;
}

void BM_HostsApply10000SitesOnto1MB(benchmark::State& state) {
  const auto stanza = blockOf(sessionOfSites(10000).domains);
  const auto text = megabyteHostsText(blockOf(sessionOfSites(5000).domains));
  for (auto _ : state) benchmark::DoNotOptimize(zorv::Hosts::apply(text, stanza));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (text.size() + stanza.size())));
}
BENCHMARK(BM_HostsApply10000SitesOnto1MB)->Unit(benchmark::kMillisecond);

// The worst case for the filter: a host that matches nothing, so every name is compared.
void BM_IsBlockedAgainst10000Domains(benchmark::State& state) {
  auto domains = plainSites(10000);
  for (std::size_t i = 0; i < domains.size(); i += 3)
    domains[i] = "WWW.Site-" + std::to_string(i) + ".Example.com.";
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zorv::ServiceDomains::isBlocked("static.cdn.unblocked-site.example.org", domains));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * domains.size()));
}
BENCHMARK(BM_IsBlockedAgainst10000Domains)->Unit(benchmark::kMicrosecond);

void BM_ExpandAndMatch1000Sites(benchmark::State& state) {
  const auto domains = sessionOfSites(1000).domains;
  for (auto _ : state) {
    const auto expanded = zorv::ServiceDomains::expand(domains);
    benchmark::DoNotOptimize(zorv::ServiceDomains::isBlocked("www.youtube.com", expanded));
  }
}
BENCHMARK(BM_ExpandAndMatch1000Sites)->Unit(benchmark::kMicrosecond);

// What one flow costs the filter while the policy file does not change.
void BM_ResolveUnchangedPolicy1000Sites(benchmark::State& state) {
  const auto session = sessionOfSites(1000);
  const auto start = *session.startedAt;
  const auto boot = session.checkpoint->bootId;
  const zorv::FilterPolicy policy{session, true, boot, 0};
  const std::optional<std::string> data = policy.encoded();
  zorv::FilterPolicyResolver resolver;
  double continuous = session.anchor->continuousStart;
  for (auto _ : state) {
    continuous += 0.001;
    benchmark::DoNotOptimize(resolver.resolve(data, {}, start, start, continuous, boot));
  }
  if (!resolver.resolve(data, {}, start, start, continuous, boot).enforcing)
    state.SkipWithError("the session was not enforced");
}
BENCHMARK(BM_ResolveUnchangedPolicy1000Sites)->Unit(benchmark::kMicrosecond);

}  // namespace
