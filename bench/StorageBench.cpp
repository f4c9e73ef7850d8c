// Cost of the crash-safe storage: one session-record write (journal, record file and
// mirror, each flushed to stable storage with its directory) and one read, at a typical
// and a heavy record size, with an unflushed write of the same three files beside it to
// show what the flushing costs. Set ZORV_BENCH_DIR to measure another file system than
// the temporary directory's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/ZorvBlockCore.hpp"

namespace {

using zorv::bench::recordWithDomains;

class BenchDirectory {
 public:
  BenchDirectory() {
    const char* base = std::getenv("ZORV_BENCH_DIR");
    auto pattern = ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                    "zorv-bench-XXXXXX")
                       .string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_SessionRecordWrite(benchmark::State& state) {
  BenchDirectory dir;
  zorv::RecoverableSessionRecord store(dir.path() / "lockdown.json",
                                       dir.path() / "lockdown.json.mirror");
  const auto a = recordWithDomains(static_cast<std::size_t>(state.range(0)), "A");
  const auto b = recordWithDomains(static_cast<std::size_t>(state.range(0)), "B");
  bool flip = false;
  for (auto _ : state) {
    store.write(flip ? a : b);
    flip = !flip;
  }
}
BENCHMARK(BM_SessionRecordWrite)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SessionRecordRead(benchmark::State& state) {
  BenchDirectory dir;
  zorv::RecoverableSessionRecord writer(dir.path() / "lockdown.json",
                                        dir.path() / "lockdown.json.mirror");
  writer.write(recordWithDomains(static_cast<std::size_t>(state.range(0)), "A"));
  zorv::RecoverableSessionRecord reader(dir.path() / "lockdown.json",
                                        dir.path() / "lockdown.json.mirror");
  const auto now = zorv::Date::fromSecondsSince1970(1765000100);
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(now));
}
BENCHMARK(BM_SessionRecordRead)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same three files replaced by rename without any flush: the floor the flushed
// write is measured against.
void BM_UnflushedThreeFileWrite(benchmark::State& state) {
  BenchDirectory dir;
  const auto record = recordWithDomains(static_cast<std::size_t>(state.range(0)), "A");
  for (auto _ : state) {
    const std::string text = zorv::LockdownState::encoder().encode(record);
    for (const char* name : {"lockdown.json.commit", "lockdown.json", "lockdown.json.mirror"}) {
      const auto temporary = dir.path() / zorv::AtomicRecordFile::temporaryName();
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
      ::close(fd);
      std::filesystem::rename(temporary, dir.path() / name);
    }
  }
}
BENCHMARK(BM_UnflushedThreeFileWrite)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SharedFileStoreTransaction(benchmark::State& state) {
  BenchDirectory dir;
  zorv::SharedFileStore store(dir.path(), "prefs", true);
  std::int64_t n = 0;
  for (auto _ : state) {
    store.transaction(
        1.0, [] { return zorv::PropertyList::Dictionary{}; },
        [&](zorv::PropertyList::Dictionary& d) { d["count"] = ++n; }, [](const auto&) {});
  }
}
BENCHMARK(BM_SharedFileStoreTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
