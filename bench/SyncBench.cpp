// Speed of the sync exchange's work at the sizes a heavy user reaches: a synced session
// with a thousand blocked names read and written on every poll, its adoption into a
// live record of the same size, and the per-second sync plan.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"

namespace {

const zorv::Date start = zorv::Date::fromSecondsSince1970(1765000000.125);

std::vector<std::string> names(std::size_t count, const char* prefix) {
  std::vector<std::string> result;
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    result.push_back(prefix + std::to_string(i) + ".example.com");
  return result;
}

zorv::SyncSession sessionWithDomains(std::size_t count) {
  return zorv::SyncSession("5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E", start, start + 7200,
                           names(count, "site-"), "device-1", start + 7800,
                           zorv::SyncSchedule{1, 4, 25, 5});
}

void BM_SyncDateParse(benchmark::State& state) {
  const char* texts[] = {"2025-03-01T09:30:00.250Z", "2025-03-01T09:30:00.123456+02:00",
                         "2025-03-01T09:30:00Z"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zorv::SyncSession::parse(texts[i++ % 3]));
}
BENCHMARK(BM_SyncDateParse);

void BM_SyncSessionEncode1000Domains(benchmark::State& state) {
  const auto session = sessionWithDomains(1000);
  for (auto _ : state) benchmark::DoNotOptimize(session.encode());
}
BENCHMARK(BM_SyncSessionEncode1000Domains)->Unit(benchmark::kMicrosecond);

void BM_SyncSessionDecode1000Domains(benchmark::State& state) {
  // Decoding normalises every name, as every record from the server must be.
  const std::string text = sessionWithDomains(1000).encode();
  for (auto _ : state) benchmark::DoNotOptimize(zorv::SyncSession::decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SyncSessionDecode1000Domains)->Unit(benchmark::kMicrosecond);

void BM_AdoptIntoLiveRecord1000Domains(benchmark::State& state) {
  const auto session = sessionWithDomains(1000);
  auto live =
      zorv::DaemonSession::started(names(1000, "own-"), 3600, std::nullopt, start, 100, "boot");
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::DaemonSession::adoptingSyncSession(
        session, live, /*localRecordIsUnreadable=*/false, start + 60, 160, "boot"));
}
BENCHMARK(BM_AdoptIntoLiveRecord1000Domains)->Unit(benchmark::kMicrosecond);

void BM_MacSyncPlanTick1000Domains(benchmark::State& state) {
  const auto session = sessionWithDomains(1000);
  const zorv::MacSyncPlan::LocalStatus status{true, (start + 3600).secondsSince1970(),
                                              start.secondsSince1970(), names(1000, "site-"), true};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zorv::MacSyncPlan::tick(session, status, std::string("device-1"), start + 60, 160));
}
BENCHMARK(BM_MacSyncPlanTick1000Domains)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
