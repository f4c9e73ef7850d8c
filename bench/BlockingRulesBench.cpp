// Speed of the blocking rules at the sizes a heavy user reaches: a ten-thousand-site
// block written into a megabyte hosts file, the content filter's host match against ten
// thousand names, and the filter's per-flow policy resolution.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"

namespace {

std::vector<std::string> siteNames(std::size_t count) {
  std::vector<std::string> domains;
  domains.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    domains.push_back("site-" + std::to_string(i) + ".example.com");
  return domains;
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

void BM_HostsApply10000DomainsOnto1MB(benchmark::State& state) {
  const auto stanza = zorv::Hosts::stanza(zorv::DoH::applied(siteNames(10000)));
  const auto text = megabyteHostsText(zorv::Hosts::stanza(siteNames(5000)));
  for (auto _ : state) benchmark::DoNotOptimize(zorv::Hosts::apply(text, stanza));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (text.size() + stanza.size())));
}
BENCHMARK(BM_HostsApply10000DomainsOnto1MB)->Unit(benchmark::kMillisecond);

// The worst case for the filter: a host that matches nothing, so every name is compared.
void BM_IsBlockedAgainst10000Domains(benchmark::State& state) {
  auto domains = siteNames(10000);
  for (std::size_t i = 0; i < domains.size(); i += 3)
    domains[i] = "WWW.Site-" + std::to_string(i) + ".Example.com.";
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zorv::ServiceDomains::isBlocked("static.cdn.unblocked-site.example.org", domains));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * domains.size()));
}
BENCHMARK(BM_IsBlockedAgainst10000Domains)->Unit(benchmark::kMicrosecond);

void BM_ExpandAndMatch1000Domains(benchmark::State& state) {
  const auto domains = siteNames(1000);
  for (auto _ : state) {
    const auto expanded = zorv::ServiceDomains::expand(domains);
    benchmark::DoNotOptimize(zorv::ServiceDomains::isBlocked("www.youtube.com", expanded));
  }
}
BENCHMARK(BM_ExpandAndMatch1000Domains)->Unit(benchmark::kMicrosecond);

// What one flow costs the filter while the policy file does not change.
void BM_ResolveUnchangedPolicy1000Domains(benchmark::State& state) {
  const auto start = zorv::Date::fromSecondsSince1970(1765000000);
  const zorv::FilterPolicy policy{zorv::LockdownState{.endsAt = start + 3600,
                                                      .domains = siteNames(1000),
                                                      .startedAt = start,
                                                      .anchor = zorv::ExpiryAnchor{start, 100}},
                                  true, "boot", 0};
  const std::optional<std::string> data = policy.encoded();
  zorv::FilterPolicyResolver resolver;
  double continuous = 100;
  for (auto _ : state) {
    continuous += 0.001;
    benchmark::DoNotOptimize(resolver.resolve(data, {}, start, start, continuous, "boot"));
  }
}
BENCHMARK(BM_ResolveUnchangedPolicy1000Domains)->Unit(benchmark::kMicrosecond);

}  // namespace
