#include "zorv/blocker/DaemonCalls.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/ManualMainQueue.hpp"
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
  XpcDaemonCalls calls{platform::XpcConnection(root), queue};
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
    XpcDaemonCalls shortLived(platform::XpcConnection(root), queue);
    ASSERT_TRUE(shortLived.call("statusWithReply:", {}, 5s, [&](XpcCallResult) { ran = true; }));
    ASSERT_TRUE(queue.runPostedUntil([&] { return daemon.waiting() == 1; }));
  }
  daemon.open();
  // The call's thread finishes after its owner; had it posted, the queue would run it here.
  std::this_thread::sleep_for(200ms);
  queue.runPosted();
  EXPECT_FALSE(ran);
}

std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(DaemonCallsTest, EveryCallRunsOnTheOneWorkerThread) {
  HeldDaemon daemon(root);
  daemon.open();
  std::vector<XpcCallResult> results;
  ASSERT_TRUE(status(results));
  ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 1; }));
  // The daemon stand-in's own threads are all there once it has served a few calls at once.
  for (std::size_t round = 1; round <= 5; ++round) {
    ASSERT_TRUE(status(results));
    ASSERT_TRUE(status(results));
    ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 1 + 2 * round; }));
  }
  results.erase(results.begin() + 1, results.end());
  const std::size_t threads = threadsOfThisProcess();
  for (std::size_t round = 1; round <= 40; ++round) {
    ASSERT_TRUE(status(results));
    ASSERT_TRUE(status(results));
    ASSERT_TRUE(queue.runPostedUntil([&] { return results.size() == 1 + 2 * round; }));
    EXPECT_LE(threadsOfThisProcess(), threads) << "round " << round;
  }
  for (const auto& result : results) EXPECT_EQ(result.status, XpcCallStatus::replied);
  EXPECT_EQ(calls.threadsStartedForTesting(), 1u);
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

// Whatever listens on the daemon's socket answers one call with `reply` as its frame's body.
class RawDaemon {
 public:
  RawDaemon(const platform::RootPrefix& root, std::string reply) : reply_(std::move(reply)) {
    const auto path = platform::XpcListener::socketPath(root);
    std::filesystem::create_directories(path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
      return;
    thread_ = std::thread([this] { serve(); });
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
    std::uint8_t length[4];
    if (::recv(client, length, 4, MSG_WAITALL) == 4) {
      std::string request(length[0] | length[1] << 8 | length[2] << 16 | length[3] << 24, '\0');
      (void)::recv(client, request.data(), request.size(), MSG_WAITALL);
      std::string frame;
      for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>(reply_.size() >> shift));
      frame += reply_;
      (void)::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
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

}  // namespace
}  // namespace zorv
