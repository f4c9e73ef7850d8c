// Speed of the rules that run on every poll or tick against everything running: the
// daemon's reaper asks about every process each second, the agent's watcher judges every
// open tab every 0.4 seconds, against a session of a thousand blocked names.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"

namespace {

std::vector<std::string> blockedDomains(std::size_t count) {
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < count; ++i) {
    domains.push_back("site-" + std::to_string(i) + ".example.com");
    domains.push_back("www.site-" + std::to_string(i) + ".example.com");
  }
  domains.push_back("slack.com");
  domains.push_back("www.slack.com");
  return domains;
}

// A machine's processes: most outside any known application, some browsers, a few
// blocked applications.
std::vector<std::string> runningBundleIDs(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 50 == 0)
      ids.push_back("com.tinyspeck.slackmacgap");
    else if (i % 10 == 0)
      ids.push_back("com.google.Chrome");
    else
      ids.push_back("com.example.tool" + std::to_string(i));
  }
  return ids;
}

void BM_ShouldKill500Processes1000Sites(benchmark::State& state) {
  const auto domains = blockedDomains(1000);
  const auto ids = runningBundleIDs(500);
  for (auto _ : state) {
    int kills = 0;
    for (const auto& id : ids) kills += zorv::AppKillDecision::shouldKill(id, domains);
    benchmark::DoNotOptimize(kills);
  }
}
BENCHMARK(BM_ShouldKill500Processes1000Sites)->Unit(benchmark::kMicrosecond);

std::vector<zorv::BrowserTab> twoHundredTabs() {
  std::vector<zorv::BrowserTab> tabs;
  for (std::int64_t i = 0; i < 200; ++i) {
    const std::string host = i % 4 == 0 ? "www.site-" + std::to_string(i * 3) + ".example.com"
                                        : "docs.unrelated-" + std::to_string(i) + ".org";
    tabs.push_back({"com.google.Chrome", i / 20, i % 20,
                    "https://" + host + "/articles/" + std::to_string(i) + "?ref=feed#top"});
  }
  return tabs;
}

// The domains made into a set on every call, as a caller without a set of its own does.
void BM_ConfirmedBlocked200Tabs1000Sites(benchmark::State& state) {
  const auto domains = blockedDomains(1000);
  const auto tabs = twoHundredTabs();
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::BrowserWatchPlan::confirmedBlocked(tabs, tabs, domains));
}
BENCHMARK(BM_ConfirmedBlocked200Tabs1000Sites)->Unit(benchmark::kMicrosecond);

// What the watcher pays per poll: the set built once for its configuration.
void BM_ConfirmedBlocked200Tabs1000SitesBuiltSet(benchmark::State& state) {
  const zorv::BlockedHostSet blocked(blockedDomains(1000));
  const auto tabs = twoHundredTabs();
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::BrowserWatchPlan::confirmedBlocked(tabs, tabs, blocked));
}
BENCHMARK(BM_ConfirmedBlocked200Tabs1000SitesBuiltSet)->Unit(benchmark::kMicrosecond);

// The floor: reading the addresses of both polls, which any judgement of a tab does.
void BM_FloorParse200TabAddressesTwice(benchmark::State& state) {
  const auto tabs = twoHundredTabs();
  for (auto _ : state)
    for (int poll = 0; poll < 2; ++poll)
      for (const auto& tab : tabs) benchmark::DoNotOptimize(zorv::Url::parse(tab.url));
}
BENCHMARK(BM_FloorParse200TabAddressesTwice)->Unit(benchmark::kMicrosecond);

// Asked of every status the agent applies (every 2 s): the same 2,002 names as last time,
// in the same order (as the daemon sends them), and the same set shuffled.
zorv::MacSyncPlan::LocalStatus localStatus(std::vector<std::string> domains) {
  return {true, 1000, 100, std::move(domains), true};
}

void BM_ImmediateAnnounceSame2002Names(benchmark::State& state) {
  const std::optional previous = localStatus(blockedDomains(1000));
  const auto current = localStatus(blockedDomains(1000));
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::ImmediateAnnounce::isWarranted(previous, current));
}
BENCHMARK(BM_ImmediateAnnounceSame2002Names)->Unit(benchmark::kMicrosecond);

void BM_ImmediateAnnounceSame2002NamesReordered(benchmark::State& state) {
  auto reordered = blockedDomains(1000);
  std::reverse(reordered.begin(), reordered.end());
  const std::optional previous = localStatus(blockedDomains(1000));
  const auto current = localStatus(std::move(reordered));
  for (auto _ : state)
    benchmark::DoNotOptimize(zorv::ImmediateAnnounce::isWarranted(previous, current));
}
BENCHMARK(BM_ImmediateAnnounceSame2002NamesReordered)->Unit(benchmark::kMicrosecond);

// The floor: one copy of the names, which handing a status over costs anyway.
void BM_FloorCopy2002Names(benchmark::State& state) {
  const auto domains = blockedDomains(1000);
  for (auto _ : state) {
    auto copy = domains;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FloorCopy2002Names)->Unit(benchmark::kMicrosecond);

void BM_ParseLsof10000Connections(benchmark::State& state) {
  std::string output;
  for (int p = 0; p < 100; ++p) {
    output += "p" + std::to_string(1000 + p) + "\ncGoogle Chrome Helper\n";
    for (int f = 0; f < 100; ++f)
      output += "f" + std::to_string(f) + "\nn192.168.1.20:" + std::to_string(50000 + f) +
                "->142.250." + std::to_string(p) + "." + std::to_string(f) + ":443\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(zorv::LiveConnections::parseLsof(output));
}
BENCHMARK(BM_ParseLsof10000Connections)->Unit(benchmark::kMicrosecond);

void BM_EffectiveDomains20Lists500Sites(benchmark::State& state) {
  zorv::BlocklistDoc doc;
  for (int l = 0; l < 20; ++l) {
    std::vector<std::string> domains;
    for (int d = 0; d < 500; ++d)
      domains.push_back("Site-" + std::to_string((l * 250 + d) % 6000) + ".example.com");
    const std::string id = "list-" + std::to_string(l);
    doc.lists.emplace_back(id, "List", "#7C5CFF", std::move(domains));
    doc.composition.push_back(zorv::BlockItem::list(id));
  }
  for (auto _ : state) benchmark::DoNotOptimize(doc.effectiveDomains());
}
BENCHMARK(BM_EffectiveDomains20Lists500Sites)->Unit(benchmark::kMicrosecond);

}  // namespace
