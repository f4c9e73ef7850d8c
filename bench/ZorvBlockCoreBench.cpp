// Speed of the record codec and of domain normalisation at the sizes a heavy user
// reaches: the record of a thousand-site session (two thousand names with the "www."
// forms), a pasted list of ten thousand sites. And what a bounded command adds to a
// program that ends at once, beside a bare spawn and wait of the same program. And what the
// bounds checked before a parse add to the parse.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/ZorvBlockCore.hpp"

extern char** environ;

namespace {

zorv::LockdownState pomodoroSessionOfSites(std::size_t count) {
  auto record = zorv::bench::sessionOfSites(count);
  record.pomodoroCycles = 4;
  record.pomodoroTiming = zorv::PomodoroTiming(25, 5);
  return record;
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

void BM_EncodeRecord1000Sites(benchmark::State& state) {
  const auto record = pomodoroSessionOfSites(1000);
  for (auto _ : state) benchmark::DoNotOptimize(zorv::LockdownState::encoder().encode(record));
}
BENCHMARK(BM_EncodeRecord1000Sites)->Unit(benchmark::kMicrosecond);

void BM_DecodeRecord1000Sites(benchmark::State& state) {
  const std::string text = zorv::LockdownState::encoder().encode(pomodoroSessionOfSites(1000));
  for (auto _ : state) benchmark::DoNotOptimize(zorv::LockdownState::decoder().decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord1000Sites)->Unit(benchmark::kMicrosecond);

// The bounds check before every parse of outside text, beside the parse alone: the record
// of a thousand-site session is the largest text a call or a file of ours carries often.
void BM_ParseRecordTextWithItsBounds(benchmark::State& state) {
  const std::string text = zorv::LockdownState::encoder().encode(pomodoroSessionOfSites(1000));
  for (auto _ : state) benchmark::DoNotOptimize(zorv::parseJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRecordTextWithItsBounds)->Unit(benchmark::kMicrosecond);

void BM_ParseRecordTextFloor(benchmark::State& state) {
  const std::string text = zorv::LockdownState::encoder().encode(pomodoroSessionOfSites(1000));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRecordTextFloor)->Unit(benchmark::kMicrosecond);

void BM_NormalizeAll10000Sites(benchmark::State& state) {
  const auto sites = typedSites(10000);
  for (auto _ : state) benchmark::DoNotOptimize(zorv::Domain::normalizeAll(sites));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sites.size()));
}
BENCHMARK(BM_NormalizeAll10000Sites)->Unit(benchmark::kMillisecond);

// The filter's rules are loaded by about two dozen such commands while connections go
// uninspected, so what each costs beyond the program itself matters.
void BM_BoundedCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto result = zorv::BoundedCommand::run("/bin/true", {}, 5.0, true, 65536);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BoundedCommandTrue)->Unit(benchmark::kMicrosecond);

// The floor: the same program spawned and waited for, nothing else.
void BM_SpawnAndWaitTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}
BENCHMARK(BM_SpawnAndWaitTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
