// Cost of the crash-safe storage: one session-record write (journal, record file and
// mirror, each flushed to stable storage) and one read, at a typical and a heavy record
// size, with an unflushed write of the same three files beside it to show what the
// flushing costs; and the daemon's 10-second ledger write of a 1,000-site session (its
// checkpoint file alone) beside one fsynced atomic write of the same bytes done by hand, and
// beside the three fsynced writes of the whole record it once was. Set ZORV_BENCH_DIR to
// measure another file system than the temporary directory's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRecords.hpp"
#include "zorv/ZorvBlockCore.hpp"
#include "zorv/record/SessionTransitions.hpp"

namespace {

using zorv::bench::recordWithDomains;

class BenchDirectory {
 public:
  BenchDirectory() { path_ = zorv::bench::makeBenchDirectory(); }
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

// A session as the daemon starts it from `siteCount` sites: each site and its "www." form.
zorv::LockdownState startedSession(std::size_t siteCount) {
  std::vector<std::string> sites;
  sites.reserve(siteCount);
  for (std::size_t i = 0; i < siteCount; ++i)
    sites.push_back("site-" + std::to_string(i) + ".example.com");
  const auto now = zorv::Date::fromSecondsSince1970(1765000000.125);
  auto session = zorv::DaemonSession::started(sites, 86400, std::nullopt, now, 12345.678,
                                              std::string("bench-boot"));
  if (!session) std::abort();
  return std::move(*session);
}

// The 10-second ledger write of a running session: the same record with its checkpoint
// moved on, stored as the tick stores it (a copy of the record handed over, as the ledger
// hands over the record it carried on).
void BM_LedgerWrite(benchmark::State& state) {
  BenchDirectory dir;
  zorv::RecoverableSessionRecord store(dir.path() / "lockdown.json",
                                       dir.path() / "lockdown.json.mirror");
  auto session = startedSession(static_cast<std::size_t>(state.range(0)));
  store.write(session);
  double elapsed = 0;
  for (auto _ : state) {
    elapsed += 10;
    session.checkpoint =
        zorv::ExpiryCheckpoint(elapsed, 12345.678 + elapsed, 86400, 0, 0, "bench-boot");
    store.writeProgress(zorv::LockdownState(session));
  }
  state.counters["names"] = static_cast<double>(session.domains.size());
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(store.checkpointFile()));
}
BENCHMARK(BM_LedgerWrite)->ArgName("sites")->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Its floor: the checkpoint's bytes written to a fresh file that is flushed and renamed over
// its target, with the directory flushed after the rename: one fsynced atomic write done by
// hand.
void BM_OneFsyncedAtomicWriteFloor(benchmark::State& state) {
  BenchDirectory dir;
  const std::string text = zorv::SessionCheckpoint::encode(
      zorv::ExpiryCheckpoint(600, 12945.678, 86400, 0, 0, "bench-boot"), std::string(64, 'a'));
  for (auto _ : state) {
    const auto temporary = dir.path() / zorv::AtomicRecordFile::temporaryName();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    std::filesystem::rename(temporary, dir.path() / "lockdown.json.checkpoint");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) std::abort();
    ::close(folder);
  }
}
BENCHMARK(BM_OneFsyncedAtomicWriteFloor)->Unit(benchmark::kMicrosecond);

// What the ledger write once was, rewriting the whole record: the journal, the record file
// and the mirror of that record (the journal holds the same bytes wrapped), each written to
// a fresh file that is flushed and renamed over its target, with the directory flushed
// after each rename: three fsynced atomic writes done by hand.
void BM_ThreeFsyncedAtomicWritesFloor(benchmark::State& state) {
  BenchDirectory dir;
  const std::string text = zorv::LockdownState::encoder().encode(
      startedSession(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    for (const char* name : {"lockdown.json.commit", "lockdown.json", "lockdown.json.mirror"}) {
      const auto temporary = dir.path() / zorv::AtomicRecordFile::temporaryName();
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
          ::fsync(fd) != 0)
        std::abort();
      ::close(fd);
      std::filesystem::rename(temporary, dir.path() / name);
      const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0 || ::fsync(folder) != 0) std::abort();
      ::close(folder);
    }
  }
}
BENCHMARK(BM_ThreeFsyncedAtomicWritesFloor)
    ->ArgName("sites")
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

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
