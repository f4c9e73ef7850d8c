// Reading a property list of up to a megabyte, the largest Info.plist the daemon reads, in
// the shapes a hostile user can give it: nested as deep as the bytes allow, as wide as they
// allow, and one object referred to as often as a list may hold values; binary and XML. Beside
// them, the floor: one pass over the same bytes. Parsing must stay within a small multiple of it,
// since the reaper and the client check parse on the daemon's state queue.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HandMadePropertyLists.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace {

constexpr std::size_t megabyte = 1 << 20;

std::string wideBinary() {
  zorv::PropertyList::Array items;
  for (std::size_t i = 0; zorv::PropertyList(items).binary().size() < megabyte - 40000;) {
    for (std::size_t j = 0; j < 10000; ++j, ++i) items.emplace_back("item-" + std::to_string(i));
  }
  return zorv::PropertyList(items).binary();
}

// An array whose every reference is to the same object, as many as a list may hold: the
// most values a byte can ask for.
std::string sharedBinary() {
  const std::size_t count = (1 << 16) - 1;
  return zorv::testing::binaryPropertyList(
      {"\xAF\x12" + zorv::testing::bigEndian(count, 4) + std::string(count, '\x01'), "\x09"}, 0, 1,
      4);
}

std::string deepXml() {
  std::string xml;
  while (xml.size() < megabyte / 2 - 8) xml += "<array>";
  while (xml.size() < megabyte - 8) xml += "</array>";
  return xml;
}

std::string wideXml() {
  std::string xml = "<plist><array>";
  while (xml.size() < megabyte - 64) xml += "<integer>1</integer>";
  return xml + "</array></plist>";
}

const std::string& sample(std::int64_t shape) {
  static const std::vector<std::string> shapes = {
      zorv::testing::deepBinaryPropertyList(megabyte, "com.tinyspeck.slackmacgap"), wideBinary(),
      sharedBinary(), deepXml(), wideXml()};
  return shapes.at(static_cast<std::size_t>(shape));
}

void setLabel(benchmark::State& state) {
  static const char* const names[] = {"deep binary", "wide binary", "shared binary", "deep XML",
                                      "wide XML"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample(state.range(0)).size()));
}

void BM_PropertyListParse(benchmark::State& state) {
  const std::string& bytes = sample(state.range(0));
  bool read = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(zorv::PropertyList::parse(bytes));
      read = true;
    } catch (const zorv::PropertyListError&) {
      read = false;
    }
  }
  setLabel(state);
  // The deep ones are refused at the depth bound; the others are read whole.
  state.counters["read"] = read ? 1 : 0;
}
BENCHMARK(BM_PropertyListParse)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The floor: every byte looked at once.
void BM_PropertyListFloorReadTheBytes(benchmark::State& state) {
  const std::string& bytes = sample(state.range(0));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const char c : bytes) sum = sum * 31 + static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(sum);
  }
  setLabel(state);
}
BENCHMARK(BM_PropertyListFloorReadTheBytes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
