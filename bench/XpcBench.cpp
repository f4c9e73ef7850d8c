// Round trip of the agent's status call over the daemon's socket: connect, the client
// check (peer credentials, pidfd, the executable and its bundle read from disk), the
// request read and decoded, the body run on the state queue, the reply written and read
// back. This program is built inside a bundle with the agent's identifier, so it is the
// trusted client of a listener it runs itself. Beside it: the same trip with the check
// left out, the check alone, and the codec alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "zorv/helper/DaemonQueue.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/platform/XpcConnection.hpp"
#include "zorv/platform/XpcListener.hpp"

namespace {

using namespace zorv;
using namespace zorv::platform;

// A daemon with no session: every status call answers the no-session reply.
class IdleDaemon final : public HelperProtocol {
 public:
  void exchangeSyncSession(std::optional<ByteBuffer>, std::string, SnapshotReply r) override {
    r(std::nullopt, std::nullopt);
  }
  void syncSnapshot(std::string, SnapshotReply r) override { r(std::nullopt, std::nullopt); }
  void adoptSyncSession(ByteBuffer, ErrorReply r) override { r(std::nullopt); }
  void startLockdown(std::vector<std::string>, std::int64_t, ErrorReply r) override {
    r(std::nullopt);
  }
  void addDomains(std::vector<std::string>, ErrorReply r) override { r(std::nullopt); }
  void status(std::function<void(StatusReply)> r) override { r({}); }
  void statusWithAnchor(std::function<void(StatusWithAnchorReply)> r) override { r({}); }
  void startPomodoro(std::vector<std::string>, std::int64_t, ErrorReply r) override {
    r(std::nullopt);
  }
  void statusWithPlan(std::function<void(StatusWithPlanReply)> r) override { r({}); }
  void startPomodoroWithTiming(std::vector<std::string>, std::int64_t, std::int64_t, std::int64_t,
                               ErrorReply r) override {
    r(std::nullopt);
  }
  void statusWithTiming(std::function<void(StatusWithTimingReply)> r) override { r({}); }
  void uninstall(std::function<void(UninstallReply)> r) override { r({}); }
};

class AdmitAll final : public ClientCheck {
 public:
  bool admits(pid_t) const override { return true; }
};

// A listener in a temporary root, its bodies run on a state queue as the daemon runs them.
class BenchDaemon {
 public:
  explicit BenchDaemon(const ClientCheck& check) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorv-xpc-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    listener_ = std::make_unique<XpcListener>(
        XpcListener::socketPath(RootPrefix(root_)),
        [this](const XpcCall& call) {
          return queue_.sync([&] { return dispatchHelperCall(daemon_, call); });
        },
        check, log_);
    listener_->start();
  }
  ~BenchDaemon() {
    listener_.reset();
    std::filesystem::remove_all(root_);
  }
  RootPrefix root() const { return RootPrefix(root_); }
  const RecordingLog& log() const { return log_; }

 private:
  std::filesystem::path root_;
  DaemonQueue queue_{"bench.state"};
  IdleDaemon daemon_;
  RecordingLog log_;
  std::unique_ptr<XpcListener> listener_;
};

void roundTrip(benchmark::State& state, const ClientCheck& check, std::string_view selector) {
  BenchDaemon daemon(check);
  const XpcConnection connection(daemon.root());
  for (auto _ : state) {
    const auto result = connection.call(selector, {}, std::chrono::seconds(5));
    if (result.status != XpcCallStatus::replied) {
      state.SkipWithError(
          daemon.log().lines().empty()
              ? "no reply"
              : "refused: run this benchmark from its bundle (build/bin/ZorvXpcBench)");
      break;
    }
    benchmark::DoNotOptimize(result.reply);
  }
}

void BM_StatusRoundTrip(benchmark::State& state) {
  roundTrip(state, BundleClientCheck::helper(), "statusWithReply:");
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_StatusWithTimingRoundTrip(benchmark::State& state) {
  roundTrip(state, BundleClientCheck::helper(), "statusWithTimingWithReply:");
}
BENCHMARK(BM_StatusWithTimingRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_StatusRoundTripWithoutCheck(benchmark::State& state) {
  static const AdmitAll admitAll;
  roundTrip(state, admitAll, "statusWithReply:");
}
BENCHMARK(BM_StatusRoundTripWithoutCheck)->Unit(benchmark::kMicrosecond);

void BM_ClientCheck(benchmark::State& state) {
  const BundleClientCheck& check = BundleClientCheck::helper();
  const pid_t self = ::getpid();
  if (!check.admits(self)) state.SkipWithError("not run from its bundle");
  for (auto _ : state) benchmark::DoNotOptimize(check.admits(self));
}
BENCHMARK(BM_ClientCheck)->Unit(benchmark::kMicrosecond);

void BM_StatusCodec(benchmark::State& state) {
  const auto* method = HelperProtocol::method("statusWithTimingWithReply:");
  const std::string request = frame(encodeRequest({method, {}}));
  StatusWithTimingReply status;
  status.active = true;
  status.domains = {"a.example.com", "b.example.com", "c.example.com"};
  const WireValues values = statusWireValues(status, method->reply.size());
  for (auto _ : state) {
    auto call = decodeRequest(std::string_view(request).substr(frameHeaderBytes));
    auto reply = frame(encodeReply(*call.method, values));
    benchmark::DoNotOptimize(
        decodeReply(*method, std::string_view(reply).substr(frameHeaderBytes)));
  }
}
BENCHMARK(BM_StatusCodec)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
