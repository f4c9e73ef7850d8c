// Speed of the record codec and of domain normalisation at the sizes a heavy user
// reaches: a record with a thousand blocked names, a pasted list of ten thousand sites.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"

namespace {

zorv::LockdownState recordWithDomains(std::size_t count) {
  std::vector<std::string> domains;
  domains.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    domains.push_back("site-" + std::to_string(i) + ".example.com");
  const auto start = zorv::Date::fromSecondsSince1970(1765000000.125);
  return zorv::LockdownState{
      .endsAt = start + 3600,
      .domains = std::move(domains),
      .startedAt = start,
      .anchor = zorv::ExpiryAnchor{start, 12345.678},
      .sessionId = "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E",
      .checkpoint = zorv::ExpiryCheckpoint(120.5, 12466.178, 3600, 0, 0,
                                           "8a3c5b2e-1f0d-4c9a-9e7b-2d6f4a1b0c3e"),
      .pomodoroCycles = 4,
      .pomodoroTiming = zorv::PomodoroTiming(25, 5),
  };
}

// Sites as people type them: schemes, paths, ports, case, "www." and some junk.
std::vector<std::string> typedSites(std::size_t count) {
  static const char* const forms[] = {
      "https://www.Site%zu.com/path?q=1",
      "  site%zu.org  ",
      "SITE%zu.net:8080",
      "www.site%zu.io.",
      "not a site %zu",
      "http://news.site%zu.co.uk/a/b",
  };
  std::vector<std::string> sites;
  sites.reserve(count);
  char buffer[128];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(buffer, sizeof buffer, forms[i % std::size(forms)], i);
    sites.emplace_back(buffer);
  }
  return sites;
}

void BM_EncodeRecord1000Domains(benchmark::State& state) {
  const auto record = recordWithDomains(1000);
  for (auto _ : state) benchmark::DoNotOptimize(zorv::LockdownState::encoder().encode(record));
}
BENCHMARK(BM_EncodeRecord1000Domains)->Unit(benchmark::kMicrosecond);

void BM_DecodeRecord1000Domains(benchmark::State& state) {
  const std::string text = zorv::LockdownState::encoder().encode(recordWithDomains(1000));
  for (auto _ : state) benchmark::DoNotOptimize(zorv::LockdownState::decoder().decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord1000Domains)->Unit(benchmark::kMicrosecond);

void BM_NormalizeAll10000Sites(benchmark::State& state) {
  const auto sites = typedSites(10000);
  for (auto _ : state) benchmark::DoNotOptimize(zorv::Domain::normalizeAll(sites));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sites.size()));
}
BENCHMARK(BM_NormalizeAll10000Sites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
