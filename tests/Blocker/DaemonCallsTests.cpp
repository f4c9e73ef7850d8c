#include "zorv/blocker/DaemonCalls.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ReactorThread.hpp"
#include "zorv/blocker/MainQueue.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/XpcListener.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using platform::XpcCallResult;
using platform::XpcCallStatus;

class AdmitAll final : public platform::ClientCheck {
 public:
  bool admits(pid_t) const override { return true; }
};

// A daemon whose status calls wait until the test opens the gate, so calls can be held out.
class HeldDaemon {
 public:
  explicit HeldDaemon(const platform::RootPrefix& root)
      : listener_(
            platform::XpcListener::socketPath(root),
            [this](const platform::XpcCall&) { return answer(); }, check_, log_,
            platform::XpcListenerOptions{.callThreads = 8}) {
    listener_.start();
  }
  ~HeldDaemon() {
    open();
    listener_.stop();
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::optional<platform::WireValues> answer() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    opened_.wait_for(lock, 10s, [this] { return open_; });
    return platform::WireValues{true, 10.0, 5.0, std::vector<std::string>{"a.com"}};
  }

  AdmitAll check_;
  platform::RecordingLog log_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int waiting_ = 0;
  platform::XpcListener listener_;
};

class DaemonCallsTest : public ::testing::Test {
 protected:
  bool status(std::vector<XpcCallResult>& results) {
    return calls.call("statusWithReply:", {}, 5s,
                      [&results](XpcCallResult result) { results.push_back(std::move(result)); });
  }

  testing::TemporaryDirectory dir;
  platform::RootPrefix root{dir.path()};
  ManualClocks clocks{Date::fromSecondsSince1970(1800000000), 100, "boot"};
  testing::ManualMainQueue queue{clocks};
  testing::ReactorThread reactor;
  XpcDaemonCalls calls{platform::XpcConnection(root), queue, reactor.context()};
};

TEST_F(DaemonCallsTest, HoldsAtMostFiveCallsOutAndHandsEachResultToTheMainQueue) {
  HeldDaemon daemon(root);
  std::vector<XpcCallResult> results;
  for (std::size_t i = 0; i < XpcDaemonCalls::maxInFlight; ++i) ASSERT_TRUE(status(results));
  EXPECT_FALSE(status(results)) << "a sixth call while five are out";
  ASSERT_TRUE(queue.runPostedUntil([&] { return daemon.waiting() == 5; }));
  EXPECT_TRUE(results.empty()) << "a result ran before the main queue ran it";

  daemon.open();
  ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 5; }));
  for (const auto& result : results) {
    ASSERT_EQ(result.status, XpcCallStatus::replied);
    EXPECT_EQ(result.reply.size(), 4u);
  }
  EXPECT_TRUE(queue.runPostedUntil([&] { return calls.inFlightForTesting() == 0; }));
  EXPECT_TRUE(status(results)) << "the slots come back once the calls are done";
  EXPECT_TRUE(queue.runPostedUntil([&] { return results.size() == 6; }));
}

TEST_F(DaemonCallsTest, NoDaemonAndAnUnknownSelectorEndAsFailuresOnTheMainQueue) {
  std::vector<XpcCallResult> results;
  ASSERT_TRUE(status(results));
  ASSERT_TRUE(calls.call("noSuchMethod:", {}, 5s,
                         [&](XpcCallResult result) { results.push_back(std::move(result)); }));
  ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 2; }));
  std::vector<XpcCallStatus> statuses = {results[0].status, results[1].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses,
            (std::vector<XpcCallStatus>{XpcCallStatus::noConnection, XpcCallStatus::invalidReply}));
}

TEST_F(DaemonCallsTest, AResultThatComesAfterItsOwnerWentIsDropped) {
  HeldDaemon daemon(root);
  bool ran = false;
  {
    XpcDaemonCalls shortLived(platform::XpcConnection(root), queue, reactor.context());
    ASSERT_TRUE(shortLived.call("statusWithReply:", {}, 5s, [&](XpcCallResult) { ran = true; }));
    ASSERT_TRUE(queue.runPostedUntil([&] { return daemon.waiting() == 1; }));
  }
  daemon.open();
  // The call's thread finishes after its owner; had it posted, the queue would run it here.
  std::this_thread::sleep_for(200ms);
  queue.runPosted();
  EXPECT_FALSE(ran);
}

TEST_F(DaemonCallsTest, ACallOutPastItsTimeoutEndsTimedOutWhileTheOthersGoOn) {
  HeldDaemon daemon(root);
  std::vector<XpcCallResult> results;
  ASSERT_TRUE(calls.call("statusWithReply:", {}, 300ms,
                         [&](XpcCallResult result) { results.push_back(std::move(result)); }));
  ASSERT_TRUE(status(results));
  ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 1; }));
  EXPECT_EQ(results[0].status, XpcCallStatus::timedOut);
  daemon.open();
  ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 2; }));
  EXPECT_EQ(results[1].status, XpcCallStatus::replied);
}

// Reads one request from `client` and answers it with `reply` as its frame's body.
void answerOne(int client, const std::string& reply) {
  std::uint8_t length[4];
  if (::recv(client, length, 4, MSG_WAITALL) != 4) return;
  std::string request(length[0] | length[1] << 8 | length[2] << 16 | length[3] << 24, '\0');
  (void)::recv(client, request.data(), request.size(), MSG_WAITALL);
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>(reply.size() >> shift));
  frame += reply;
  (void)::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// A listening socket at the daemon's path, and no more.
int listenAt(const platform::RootPrefix& root, int backlog) {
  const auto path = platform::XpcListener::socketPath(root);
  std::filesystem::create_directories(path.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// A connect to the daemon's path that does not wait: 0, or the errno it failed with.
int connectTo(const platform::RootPrefix& root, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                platform::XpcListener::socketPath(root).c_str());
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// Whatever listens on the daemon's socket answers one call with `reply` as its frame's body.
class RawDaemon {
 public:
  RawDaemon(const platform::RootPrefix& root, std::string reply)
      : reply_(std::move(reply)), listener_(listenAt(root, 4)) {
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~RawDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

 private:
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    answerOne(client, reply_);
    ::close(client);
  }

  std::string reply_;
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(DaemonCallsTest, AReplyNestedAMillionDeepIsNoReplyAndTheAgentGoesOn) {
  RawDaemon daemon(root,
                   "{\"reply\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}");
  std::vector<XpcCallResult> results;
  ASSERT_TRUE(status(results));
  ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 1; }));
  EXPECT_EQ(results[0].status, XpcCallStatus::invalidReply);
}

// The reactor held at a gate of the test's, so that work handed to it waits there.
class HeldReactor {
 public:
  explicit HeldReactor(asio::io_context& context) : context_(context) {
    asio::post(context_, [gate = gate_.get_future().share()] { gate.wait(); });
  }
  ~HeldReactor() { release(); }
  // Opens the gate and waits until the reactor has run everything handed to it before.
  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
    std::promise<void> drained;
    asio::post(context_, [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }

 private:
  asio::io_context& context_;
  std::promise<void> gate_;
  bool released_ = false;
};

// What a daemon would see of calls whose owner went while they were on their way: no
// connection made, no request sent, and no callback run afterwards.
TEST_F(DaemonCallsTest, ACallWhoseOwnerWentBeforeTheReactorTookItNeverConnects) {
  const int listener = listenAt(root, 4);
  ASSERT_GE(listener, 0);
  bool ran = false;
  HeldReactor held(reactor.context());
  {
    XpcDaemonCalls shortLived(platform::XpcConnection(root), queue, reactor.context());
    ASSERT_TRUE(shortLived.call("statusWithReply:", {}, 5s, [&](XpcCallResult) { ran = true; }));
  }
  held.release();
  queue.runPosted();
  EXPECT_FALSE(ran);
  // A connection would wait in the backlog, accepted or not.
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(client, 0) << "the call connected after its owner went";
  if (client >= 0) ::close(client);
  ::close(listener);
}

TEST_F(DaemonCallsTest, AResultAlreadyOnTheMainQueueWhenItsOwnerGoesIsDropped) {
  bool ran = false;
  {
    XpcDaemonCalls shortLived(platform::XpcConnection(root), queue, reactor.context());
    // No daemon: the call ends at once on the reactor, which posts its result.
    ASSERT_TRUE(shortLived.call("statusWithReply:", {}, 5s, [&](XpcCallResult) { ran = true; }));
    ASSERT_TRUE(queue.waitForPosted(1));
  }
  queue.runPosted();
  EXPECT_FALSE(ran);
}

// --- On the agent's own loop --------------------------------------------------------------

std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// As the agent has it: the real main queue is also the reactor that drives the calls, run
// on the test's thread.
class OnTheMainLoop : public ::testing::Test {
 protected:
  // Runs the loop until a test's work stops it, or a generous limit passes.
  void run() {
    main.after(20, [this] { main.stop(); });
    main.run();
  }

  testing::TemporaryDirectory dir;
  platform::RootPrefix root{dir.path()};
  AsioMainQueue main;
  std::optional<XpcDaemonCalls> calls{std::in_place, platform::XpcConnection(root), main,
                                      main.context()};
  const std::thread::id mainThread = std::this_thread::get_id();
};

TEST_F(OnTheMainLoop, EveryCallAndEveryResultRunOnTheMainThreadAndNoThreadIsStartedForThem) {
  HeldDaemon daemon(root);
  daemon.open();
  const std::size_t threads = threadsOfThisProcess();
  constexpr int rounds = 40;
  int round = 0;
  int answered = 0;
  bool elsewhere = false;
  std::size_t mostThreads = threads;
  std::vector<XpcCallStatus> statuses;
  // Two calls out at once each round; the next round starts from the result that ends one.
  std::function<void()> next = [&] {
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(calls->call("statusWithReply:", {}, 5s, [&](XpcCallResult result) {
        elsewhere |= std::this_thread::get_id() != mainThread;
        mostThreads = std::max(mostThreads, threadsOfThisProcess());
        statuses.push_back(result.status);
        if (++answered % 2) return;
        if (++round == rounds) return main.stop();
        next();
      }));
  };
  main.post(next);
  run();
  EXPECT_EQ(round, rounds);
  EXPECT_FALSE(elsewhere) << "a result ran off the main thread";
  EXPECT_EQ(mostThreads, threads) << "a thread was started for the calls";
  for (const auto status : statuses) EXPECT_EQ(status, XpcCallStatus::replied);
}

struct EndCase {
  const char* name;
  bool daemon;
  const char* selector;
  XpcCallStatus status;
};

void PrintTo(const EndCase& endCase, std::ostream* out) { *out << endCase.name; }

class EndsOnTheMainLoop : public OnTheMainLoop, public ::testing::WithParamInterface<EndCase> {};

// Whether the call is answered or fails at once (before any byte is sent, or at the
// connect), its result comes from the loop after `call` returned, never from within it.
TEST_P(EndsOnTheMainLoop, OnTheMainThreadAndNeverBeforeItsCallReturned) {
  std::optional<HeldDaemon> daemon;
  if (GetParam().daemon) {
    daemon.emplace(root);
    daemon->open();
  }
  bool returned = false;
  bool early = false;
  std::thread::id ranOn;
  std::optional<XpcCallResult> result;
  main.post([&] {
    ASSERT_TRUE(calls->call(GetParam().selector, {}, 5s, [&](XpcCallResult got) {
      early = !returned;
      ranOn = std::this_thread::get_id();
      result = std::move(got);
      main.stop();
    }));
    returned = true;
  });
  run();
  ASSERT_TRUE(result) << "no result";
  EXPECT_FALSE(early) << "the result ran within the call";
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_EQ(result->status, GetParam().status);
  if (result->status == XpcCallStatus::replied) {
    EXPECT_EQ(result->reply.size(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EndsOnTheMainLoop,
    ::testing::Values(EndCase{"AReply", true, "statusWithReply:", XpcCallStatus::replied},
                      EndCase{"NoDaemon", false, "statusWithReply:", XpcCallStatus::noConnection},
                      EndCase{"AnUnknownSelector", true,
                              "noSuchMethod:", XpcCallStatus::invalidReply}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnTheMainLoop, ACallTheDaemonHoldsEndsTimedOutAtItsTimeoutWhileAnotherGoesOn) {
  HeldDaemon daemon(root);
  const auto made = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration tookToTimeOut{};
  std::vector<XpcCallResult> results;
  main.post([&] {
    ASSERT_TRUE(calls->call("statusWithReply:", {}, 300ms, [&](XpcCallResult result) {
      tookToTimeOut = std::chrono::steady_clock::now() - made;
      results.push_back(std::move(result));
      daemon.open();
    }));
    ASSERT_TRUE(calls->call("statusWithReply:", {}, 10s, [&](XpcCallResult result) {
      results.push_back(std::move(result));
      main.stop();
    }));
  });
  run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, XpcCallStatus::timedOut);
  EXPECT_GE(tookToTimeOut, 300ms);
  EXPECT_EQ(results[1].status, XpcCallStatus::replied);
}

TEST_F(OnTheMainLoop, ACallMetByAFullBacklogConnectsOnceThereIsRoom) {
  const int listener = listenAt(root, 0);
  ASSERT_GE(listener, 0);
  // A client that never speaks fills the backlog, as a probe shows.
  int filler = -1;
  int probe = -1;
  ASSERT_EQ(connectTo(root, filler), 0);
  EXPECT_EQ(connectTo(root, probe), EAGAIN);
  ::close(probe);
  std::thread server;
  std::optional<XpcCallResult> result;
  main.post([&] {
    ASSERT_TRUE(calls->call("statusWithReply:", {}, 10s, [&](XpcCallResult got) {
      result = std::move(got);
      main.stop();
    }));
    // The call met the full backlog within `call`; now the filler is let in, which makes
    // room, and the call is answered when it is tried again.
    server = std::thread([listener] {
      const int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (first >= 0) ::close(first);
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      answerOne(client, R"({"reply":[true,10.0,5.0,["a.com"]]})");
      ::close(client);
    });
  });
  run();
  ::shutdown(listener, SHUT_RDWR);
  if (server.joinable()) server.join();
  ::close(listener);
  ::close(filler);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, XpcCallStatus::replied);
  EXPECT_EQ(result->reply.size(), 4u);
}

TEST_F(OnTheMainLoop, AResultThatComesAfterItsOwnerWentIsDropped) {
  HeldDaemon daemon(root);
  bool ran = false;
  main.post([&] {
    ASSERT_TRUE(calls->call("statusWithReply:", {}, 5s, [&](XpcCallResult) { ran = true; }));
  });
  // Once the daemon holds the call, its owner goes and the daemon answers; the loop then
  // runs on a while, as it would in the agent.
  std::function<void()> whenHeld = [&] {
    if (daemon.waiting() == 0) return main.after(0.005, whenHeld);
    calls.reset();
    daemon.open();
    main.after(0.2, [&] { main.stop(); });
  };
  main.post(whenHeld);
  run();
  EXPECT_EQ(daemon.waiting(), 1);
  EXPECT_FALSE(calls);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zorv
