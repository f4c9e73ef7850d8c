// Round trip of the agent's status call over the daemon's socket: connect, the client
// check (peer credentials, pidfd, the executable and its bundle read from disk), the
// request read and decoded, the body run on the state queue, the reply written and read
// back. This program is built inside a bundle with the agent's identifier, so it is the
// trusted client of a listener it runs itself. Beside it: the same trip with the check
// left out, the check alone, and the codec alone. And the daemon's own status call, its
// enforcer, listener and state queue wired as the daemon wires them, with no session and
// with a live 1,000-site session (just started, seen as just written on every call, and
// settled), each beside its floor: a connect and an echo of a message of the reply's size
// through a small server of our own; and the client's reading of the live session's
// reply, which no echo does.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "RestampedFileSystem.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/helper/HelperListener.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/platform/XpcConnection.hpp"
#include "zorv/platform/XpcListener.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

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
  platform::SerialQueue queue_{"bench.state"};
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

// The codec of a status call whose session holds `range(0)` sites, each with its "www."
// form.
void BM_StatusCodec(benchmark::State& state) {
  const auto* method = HelperProtocol::method("statusWithTimingWithReply:");
  const std::string request = frame(encodeRequest({method, {}}));
  StatusWithTimingReply status;
  status.active = true;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    status.domains.push_back("site-" + std::to_string(i) + ".example.com");
    status.domains.push_back("www.site-" + std::to_string(i) + ".example.com");
  }
  const WireValues values = statusWireValues(status, method->reply.size());
  for (auto _ : state) {
    auto call = decodeRequest(std::string_view(request).substr(frameHeaderBytes));
    auto reply = frame(encodeReply(*call.method, values));
    benchmark::DoNotOptimize(
        decodeReply(*method, std::string_view(reply).substr(frameHeaderBytes)));
  }
}
BENCHMARK(BM_StatusCodec)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond);

// An addDomains body of the frame's full size, of nothing but empty names: in the client's
// own form (read directly), or in a spelling only the parser reads.
std::string emptyNamesBody(bool clientsForm) {
  const std::string selector = R"("selector":"addDomains:reply:")";
  std::string body = clientsForm ? R"({"arguments":[[)" : "{" + selector + R"(,"arguments":[[)";
  const std::string tail = clientsForm ? "]]," + selector + "}" : "]]}";
  body.reserve(maxFrameBytes);
  body += "\"\"";
  while (body.size() + 3 + tail.size() <= maxFrameBytes) body += ",\"\"";
  return body + tail;
}

// What refusing such a frame costs once it is read (`range(0)` 1: the client's form, 0: the
// parser's spelling). It is refused once the names pass the bound, well before its end.
void BM_RefuseFrameOfEmptyNames(benchmark::State& state) {
  const std::string body = emptyNamesBody(state.range(0) == 1);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(decodeRequest(body));
      state.SkipWithError("the frame was taken");
    } catch (const WireError&) {
    }
  }
}
BENCHMARK(BM_RefuseFrameOfEmptyNames)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A temporary directory, removed with everything in it.
class BenchRoot {
 public:
  BenchRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorv-xpc-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchRoot() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every file's times read as this very moment, as they stand in the first tenth of a
// second after a write: no identity vouches for the record, so every read opens the
// journal and compares its bytes.
void justWritten(struct stat& info) {
  timespec time{};
  ::clock_gettime(CLOCK_REALTIME, &time);
  info.st_mtim = time;
  info.st_ctim = time;
}

// The daemon in a temporary root: its enforcer over real files, its listener and its
// state queue wired as the daemon wires them; commands are recorded, never run.
class RealDaemon {
 public:
  explicit RealDaemon(FileSystem* fileSystem = &PosixFileSystem::instance()) {
    const RootPrefix prefix(root_.path());
    std::filesystem::create_directories(prefix.resolve("/etc"));
    std::ofstream(prefix.resolve(Enforcer::hostsPath)) << "127.0.0.1\tlocalhost\n";
    enforcer_ = std::make_unique<Enforcer>(Enforcer::Environment{
        .root = prefix,
        .clocks = &clocks_,
        .commands = &commands_,
        .log = &log_,
        .reap = [](const std::vector<std::string>&) {},
        .startTicking = [](std::function<void()>) {},
        .homeDirectory = "/var/root",
        .fileSystem = fileSystem,
        .queue = &queue_,
    });
    helper_ = std::make_unique<HelperListener>(*enforcer_, queue_, HelperListener::Uninstall{});
    queue_.sync([&] { enforcer_->reconcileOnLaunch(); });
    listener_ = daemonListener(XpcListener::socketPath(prefix), *helper_, queue_,
                               BundleClientCheck::helper(), log_);
    listener_->start();
  }
  ~RealDaemon() { listener_.reset(); }

  // A plain lockdown of `count` sites, started as a client starts one.
  void start(std::size_t count) {
    std::vector<std::string> sites;
    for (std::size_t i = 0; i < count; ++i)
      sites.push_back("site-" + std::to_string(i) + ".example.com");
    const auto error = queue_.sync([&] { return enforcer_->start(sites, 3600); });
    if (error) throw std::runtime_error(*error);
  }
  // The session read a status call makes, on the state queue.
  bool readLive() {
    return queue_.sync([&] {
      return enforcer_->liveSharedState(enforcer_->nowWall(), enforcer_->nowContinuous());
    }) != nullptr;
  }
  RootPrefix root() const { return RootPrefix(root_.path()); }
  const RecordingLog& log() const { return log_; }

 private:
  BenchRoot root_;
  ManualClocks clocks_{Date::fromSecondsSince1970(1800000000), 5000, "bench-boot"};
  RecordingCommandRunner commands_;
  RecordingLog log_;
  platform::SerialQueue queue_{"bench.daemon"};
  std::unique_ptr<Enforcer> enforcer_;
  std::unique_ptr<HelperListener> helper_;
  std::unique_ptr<XpcListener> listener_;
};

// The same frame sent to the daemon as it serves its socket, during a lockdown, from the
// connect to the daemon's close: the reading, the counting and the refusal, all of it on the
// state queue's thread. What a status call behind it waits at most.
void BM_DaemonRefusesFrameOfEmptyNames(benchmark::State& state) {
  RealDaemon daemon;
  daemon.start(1);
  const std::string request = frame(emptyNamesBody(state.range(0) == 1));
  const std::string path = XpcListener::socketPath(daemon.root()).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("no connection");
      break;
    }
    // The daemon may close before the last bytes: they then have nowhere to go.
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    ::close(fd);
    if (got > 0) {
      state.SkipWithError(daemon.log().lines().empty()
                              ? "a reply came"
                              : "refused: run this benchmark as build/bin/ZorvXpcBench");
      break;
    }
  }
}
BENCHMARK(BM_DaemonRefusesFrameOfEmptyNames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

constexpr std::string_view statusSelector = "statusWithTimingWithReply:";

// The size of the framed reply the daemon gave to one status call.
std::size_t replyFrameBytes(const XpcCallResult& result) {
  return frame(encodeReply(*HelperProtocol::method(statusSelector), result.reply)).size();
}

// Longer than the store and the client check wait before they trust a file's identity.
constexpr auto settleTime = std::chrono::milliseconds(3500);

enum class RecordFiles { asWritten, justWritten, settled };

void statusCalls(benchmark::State& state, std::size_t sites,
                 RecordFiles files = RecordFiles::asWritten) {
  testing::RestampedFileSystem justWrittenFiles(justWritten);
  RealDaemon daemon(files == RecordFiles::justWritten ? static_cast<FileSystem*>(&justWrittenFiles)
                                                      : &PosixFileSystem::instance());
  if (sites > 0) daemon.start(sites);
  // The record's files as they stand through nearly all of a session: settled, so that
  // the store trusts their identities and a read opens none of them.
  if (files == RecordFiles::settled) std::this_thread::sleep_for(settleTime);
  const XpcConnection connection(daemon.root());
  const auto call = [&] { return connection.call(statusSelector, {}, std::chrono::seconds(5)); };
  // The reply's size, learnt before the clock starts: encoding it again is no part of a call.
  {
    const auto first = call();
    if (first.status != XpcCallStatus::replied) {
      state.SkipWithError(daemon.log().lines().empty()
                              ? "no reply"
                              : "refused: run this benchmark as build/bin/ZorvXpcBench");
      return;
    }
    state.counters["replyBytes"] = static_cast<double>(replyFrameBytes(first));
  }
  for (auto _ : state) {
    const auto result = call();
    if (result.status != XpcCallStatus::replied) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(result.reply);
  }
}

void BM_DaemonStatusNoSession(benchmark::State& state) { statusCalls(state, 0); }
BENCHMARK(BM_DaemonStatusNoSession)->Unit(benchmark::kMicrosecond);

// Calls from the moment the session was started: the record's files are read afresh for
// the first tenth of a second, and are trusted by their identities from then on.
void BM_DaemonStatusLiveSession(benchmark::State& state) {
  statusCalls(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_DaemonStatusLiveSession)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same as in the first tenth of a second after each write of the record: the journal
// read and compared on every call.
void BM_DaemonStatusJustWrittenSession(benchmark::State& state) {
  statusCalls(state, static_cast<std::size_t>(state.range(0)), RecordFiles::justWritten);
}
BENCHMARK(BM_DaemonStatusJustWrittenSession)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same once the session's files have settled, as they stand for all but the first
// moments after each write.
void BM_DaemonStatusSettledSession(benchmark::State& state) {
  statusCalls(state, static_cast<std::size_t>(state.range(0)), RecordFiles::settled);
}
BENCHMARK(BM_DaemonStatusSettledSession)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The client's part of a live-session call that no echo has: reading the reply's body into
// its values.
void BM_StatusReplyReadLiveSession(benchmark::State& state) {
  std::string body;
  {
    RealDaemon daemon;
    daemon.start(static_cast<std::size_t>(state.range(0)));
    const auto result =
        XpcConnection(daemon.root()).call(statusSelector, {}, std::chrono::seconds(5));
    body = encodeReply(*HelperProtocol::method(statusSelector), result.reply);
  }
  const auto* method = HelperProtocol::method(statusSelector);
  for (auto _ : state) benchmark::DoNotOptimize(decodeReply(*method, body));
  state.counters["replyBytes"] = static_cast<double>(body.size() + frameHeaderBytes);
}
BENCHMARK(BM_StatusReplyReadLiveSession)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The part of the live-session call that reads the session: what a cached decode of the
// record takes away.
void BM_DaemonLiveStateRead(benchmark::State& state) {
  RealDaemon daemon;
  daemon.start(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (!daemon.readLive()) state.SkipWithError("no live session");
}
BENCHMARK(BM_DaemonLiveStateRead)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The floor: a server that reads one frame and sends it back, then closes, as the
// listener serves one call per connection.
class EchoServer {
 public:
  EchoServer() : path_(root_.path() / "echo.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path_);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0)
      throw std::runtime_error("echo server cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  static sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }
  // Connects, sends `message`, reads as many bytes back; false when any step failed.
  bool echo(const std::string& message, std::string& back) const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path_);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return false;
    return sendAll(fd.get(), message) && receive(fd.get(), back, message.size());
  }

 private:
  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static bool receive(int fd, std::string& bytes, std::size_t size) {
    bytes.resize(size);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::recv(fd, bytes.data() + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void serve() {
    std::string body;
    for (;;) {
      UniqueFd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      unsigned char header[frameHeaderBytes];
      std::string head;
      if (!receive(client.get(), head, frameHeaderBytes)) continue;
      std::copy(head.begin(), head.end(), header);
      if (!receive(client.get(), body, frameBodyLength(header))) continue;
      sendAll(client.get(), head);
      sendAll(client.get(), body);
    }
  }

  BenchRoot root_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread thread_;
};

// An echo of a frame as long as the reply the daemon gives in the same state.
void echoOfReply(benchmark::State& state, std::size_t sites) {
  std::size_t bytes = 0;
  {
    RealDaemon daemon;
    if (sites > 0) daemon.start(sites);
    bytes = replyFrameBytes(
        XpcConnection(daemon.root()).call(statusSelector, {}, std::chrono::seconds(5)));
  }
  const EchoServer server;
  const std::string message = frame(std::string(bytes - frameHeaderBytes, 'x'));
  std::string back;
  for (auto _ : state) {
    if (!server.echo(message, back)) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}

void BM_SocketEchoNoSession(benchmark::State& state) { echoOfReply(state, 0); }
BENCHMARK(BM_SocketEchoNoSession)->Unit(benchmark::kMicrosecond);

void BM_SocketEchoLiveSession(benchmark::State& state) {
  echoOfReply(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_SocketEchoLiveSession)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
