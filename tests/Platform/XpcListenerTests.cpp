#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SocketTestSupport.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/platform/XpcConnection.hpp"
#include "zorv/platform/XpcListener.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryRoot;
using Texts = std::vector<std::string>;

class FixedCheck final : public ClientCheck {
 public:
  explicit FixedCheck(bool admit) : admit_(admit) {}
  bool admits(pid_t) const override { return admit_; }

 private:
  bool admit_;
};

// Polls `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Whether the other side has closed `fd` (or sent something), looking without waiting.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The header of a frame that announces `length` bytes.
std::string announcing(std::size_t length) {
  return {static_cast<char>(length), static_cast<char>(length >> 8),
          static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
}

// Whether the listener has taken every byte sent on each of `connections`, or closed it.
bool allTakenOrClosed(const std::vector<UniqueFd>& connections) {
  for (const auto& connection : connections) {
    if (closedByPeer(connection.get())) continue;
    int unread = 0;
    if (::ioctl(connection.get(), SIOCOUTQ, &unread) != 0 || unread > 0) return false;
  }
  return true;
}

std::size_t stillOpen(const std::vector<UniqueFd>& connections) {
  std::size_t open = 0;
  for (const auto& connection : connections) open += !closedByPeer(connection.get());
  return open;
}

// A runner that keeps each body until the test lets it run, so that a test decides when a
// call's body runs and can count the calls out at once.
class HeldBodies {
 public:
  XpcCallRunner runner() {
    return [this](std::function<void()> body) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(std::move(body));
      ++handedOut_;
    };
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  std::size_t handedOut() const {
    std::lock_guard lock(mutex_);
    return handedOut_;
  }
  // Runs the oldest body held, on this thread; false when none is.
  bool runOne() {
    std::function<void()> body;
    {
      std::lock_guard lock(mutex_);
      if (bodies_.empty()) return false;
      body = std::move(bodies_.front());
      bodies_.pop_front();
    }
    body();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> bodies_;
  std::size_t handedOut_ = 0;
};

// A process of the test's making that connects to a socket and does as it is told over a
// pipe. Forked, so the child makes only system calls, with everything prepared before.
class ClientProcess {
 public:
  // Connects `count` times as `uid` (when given) and hands each connection to the test,
  // sending `request` on each first; then waits until told to end.
  ClientProcess(const std::filesystem::path& socket, int count, const std::string& request = {},
                std::optional<uid_t> uid = std::nullopt) {
    int channel[2], control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
        ::pipe2(control, O_CLOEXEC) != 0)
      throw std::runtime_error("no channel to the client");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's but the two ends it talks through: a copy of a listener's
      // connection here would keep that connection open after the listener closed it.
      const int talk = 0, told = 1;
      if (::dup2(channel[1], talk) < 0 || ::dup2(control[0], told) < 0 ||
          ::syscall(SYS_close_range, 3, ~0U, 0) != 0)
        ::_exit(127);
      if (uid && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                  ::syscall(SYS_setresgid, *uid, *uid, *uid) != 0 ||
                  ::syscall(SYS_setresuid, *uid, *uid, *uid) != 0))
        ::_exit(126);
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
          ::_exit(125);
        if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char one = 'c';
        iovec vector{&one, 1};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = room;
        message.msg_controllen = sizeof room;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        __builtin_memcpy(CMSG_DATA(header), &fd, sizeof fd);
        if (::sendmsg(talk, &message, 0) != 1) ::_exit(124);
        ::close(fd);
      }
      char end;
      while (::read(told, &end, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(channel[1]);
    ::close(control[0]);
    control_ = UniqueFd(control[1]);
    const UniqueFd from(channel[0]);
    for (int i = 0; i < count; ++i) {
      char one;
      iovec vector{&one, 1};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = room;
      message.msg_controllen = sizeof room;
      if (::recvmsg(from.get(), &message, MSG_CMSG_CLOEXEC) != 1) break;
      int fd = -1;
      __builtin_memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
      connections.emplace_back(fd);
    }
  }
  ~ClientProcess() { end(); }

  pid_t pid() const { return pid_; }
  // Lets the child end, and reaps it: its pid may now name any other process.
  void end() {
    if (pid_ <= 0) return;
    control_ = UniqueFd();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::vector<UniqueFd> connections;

 private:
  pid_t pid_ = -1;
  UniqueFd control_;
};

const std::string statusRequest = frame(R"({"selector":"statusWithReply:","arguments":[]})");
constexpr uid_t nobodyUid = 65534;

// A listener in a temporary root whose dispatcher answers status calls with a fixed
// reply and every other call with the selector's name, counting what it ran. Each test
// runs twice: with the listener's own I/O thread, and served on a serial queue's context
// as the daemon serves it.
class XpcListenerTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { listener_.reset(); }

  void startListener(XpcListenerOptions options = {}, bool admit = true) {
    if (onQueue()) options.context = &queue_.context();
    check_ = std::make_unique<FixedCheck>(admit);
    listener_ = std::make_unique<XpcListener>(
        XpcListener::socketPath(RootPrefix(root_.path())),
        [this](const XpcCall& call) { return dispatch(call); }, *check_, log_, options);
    listener_->start();
  }

  std::optional<WireValues> dispatch(const XpcCall& call) {
    ++dispatched_;
    if (behaviour_ == Behaviour::noReply) return std::nullopt;
    if (behaviour_ == Behaviour::throws) throw std::runtime_error("boom");
    if (behaviour_ == Behaviour::wrongTypes) return WireValues{std::int64_t{1}};
    if (behaviour_ == Behaviour::largeReply)
      return WireValues{true, 10.0, 5.0, Texts(10000, "a-site-name.example")};
    if (call.method->selector == "statusWithReply:")
      return WireValues{true, 10.0, 5.0, Texts{"a.com"}};
    return WireValues{std::string(call.method->selector)};
  }

  XpcCallResult status(std::chrono::milliseconds timeout = 10s) const {
    return XpcConnection(RootPrefix(root_.path())).call("statusWithReply:", {}, timeout);
  }
  std::filesystem::path socket() const { return XpcListener::socketPath(RootPrefix(root_.path())); }

  bool onQueue() const { return GetParam(); }

  enum class Behaviour { normal, noReply, throws, wrongTypes, largeReply };
  std::atomic<Behaviour> behaviour_ = Behaviour::normal;
  TemporaryRoot root_;
  RecordingLog log_;
  SerialQueue queue_{"test.listener"};
  std::unique_ptr<FixedCheck> check_;
  std::unique_ptr<XpcListener> listener_;
  std::atomic<int> dispatched_ = 0;
};

TEST_P(XpcListenerTest, AnswersOneCallPerConnectionOnASocketAnyoneMayOpen) {
  // The directories it makes are closed to others even under a permissive umask.
  const mode_t umask = ::umask(0);
  startListener();
  ::umask(umask);
  EXPECT_EQ(socket(), root_.path() / "var/run/app.zorv.lockdownd.sock");
  struct stat st {};
  for (const char* directory : {"var", "var/run"}) {
    ASSERT_EQ(::lstat((root_.path() / directory).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << directory;
  }
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  const auto first = status();
  ASSERT_EQ(first.status, XpcCallStatus::replied);
  EXPECT_EQ(first.reply, (WireValues{true, 10.0, 5.0, Texts{"a.com"}}));
  const auto add =
      XpcConnection(socket()).call("addDomains:reply:", {Texts{"b.com"}}, std::chrono::seconds(10));
  ASSERT_EQ(add.status, XpcCallStatus::replied);
  EXPECT_EQ(add.reply, (WireValues{std::string("addDomains:reply:")}));

  // The connection is closed after the reply: nothing more comes on it.
  auto raw = testing::connectRaw(socket());
  ASSERT_TRUE(raw);
  ASSERT_TRUE(
      testing::sendRaw(raw.get(), frame(R"({"selector":"statusWithReply:","arguments":[]})") +
                                      frame(R"({"selector":"statusWithReply:","arguments":[]})")));
  const auto bytes = testing::readToEnd(raw.get());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, frame(R"({"reply":[true,10.0,5.0,["a.com"]]})"));
  EXPECT_EQ(dispatched_, 3);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_P(XpcListenerTest, BadFramesAreClosedWithoutAReplyAndServingGoesOn) {
  startListener();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a truncated header", std::string("\x05\x00", 2)},
      {"a truncated body", std::string("\x64\x00\x00\x00{\"selector\"", 15)},
      {"a length above the cap", std::string("\x01\x00\x10\x00", 4) + std::string(64, 'x')},
      {"the largest length", std::string("\xff\xff\xff\xff", 4)},
      {"an empty frame", frame("")},
      {"malformed JSON", frame(R"({"selector":"statusWithReply:",)")},
      {"not an object", frame(R"(["statusWithReply:",[]])")},
      {"text that is not UTF-8",
       frame("{\"selector\":\"addDomains:reply:\",\"arguments\":[[\"\xc3\"]]}")},
      {"an unknown selector", frame(R"({"selector":"terminateWithReply:","arguments":[]})")},
      {"a missing selector", frame(R"({"arguments":[]})")},
      {"a number for a list", frame(R"({"selector":"addDomains:reply:","arguments":[7]})")},
      {"a list holding a number",
       frame(R"({"selector":"addDomains:reply:","arguments":[["a.com",7]]})")},
      {"a real for an integer",
       frame(
           R"({"selector":"startLockdownWithDomains:durationSeconds:reply:","arguments":[["a.com"],2.5]})")},
      {"a flag for an integer",
       frame(
           R"({"selector":"startLockdownWithDomains:durationSeconds:reply:","arguments":[["a.com"],true]})")},
      {"nil for a buffer",
       frame(R"({"selector":"adoptSyncSessionWithData:reply:","arguments":[null]})")},
      {"a buffer not in base64",
       frame(R"({"selector":"adoptSyncSessionWithData:reply:","arguments":["{}"]})")},
      {"one argument too many", frame(R"({"selector":"statusWithReply:","arguments":[null]})")},
  };
  for (const auto& [what, bytes] : cases) {
    auto raw = testing::connectRaw(socket());
    ASSERT_TRUE(raw) << what;
    testing::sendRaw(raw.get(), bytes);
    ::shutdown(raw.get(), SHUT_WR);
    const auto reply = testing::readToEnd(raw.get());
    ASSERT_TRUE(reply) << what << ": the connection was left open";
    EXPECT_EQ(*reply, "") << what;
  }
  EXPECT_EQ(dispatched_, 0);
  EXPECT_EQ(status().status, XpcCallStatus::replied);

  // A client gone before its reply: the write fails quietly, without a SIGPIPE that
  // would end the process.
  for (int i = 0; i < 20; ++i) {
    auto raw = testing::connectRaw(socket());
    testing::sendRaw(raw.get(), frame(R"({"selector":"statusWithReply:","arguments":[]})"));
  }
  EXPECT_EQ(status().status, XpcCallStatus::replied);
}

TEST_P(XpcListenerTest, ACallWithoutAReplyIsClosedAndAFailingCallIsLogged) {
  startListener();
  const std::vector<std::pair<Behaviour, bool>> cases = {
      {Behaviour::noReply, false}, {Behaviour::throws, true}, {Behaviour::wrongTypes, true}};
  for (const auto& [behaviour, logged] : cases) {
    log_.clear();
    behaviour_ = behaviour;
    EXPECT_EQ(status().status, XpcCallStatus::closedWithoutReply);
    EXPECT_EQ(log_.lines().size(), logged ? 1u : 0u);
    if (logged) {
      EXPECT_NE(log_.lines()[0].find("statusWithReply:"), std::string::npos);
    }
  }
  behaviour_ = Behaviour::normal;
  EXPECT_EQ(status().status, XpcCallStatus::replied);
}

TEST_P(XpcListenerTest, AStalledClientHoldsNoOneElseAndIsDroppedAtItsDeadline) {
  startListener({.requestTimeout = 300ms});
  auto halfFrame = testing::connectRaw(socket());
  auto silent = testing::connectRaw(socket());
  ASSERT_TRUE(halfFrame && silent);
  const std::string request = frame(R"({"selector":"statusWithReply:","arguments":[]})");
  testing::sendRaw(halfFrame.get(), request.substr(0, request.size() / 2));

  for (int i = 0; i < 5; ++i) EXPECT_EQ(status().status, XpcCallStatus::replied);
  // On a queue, those five were read, run and answered on the very thread the stalled
  // clients would hold if anything there waited for them.
  EXPECT_EQ(dispatched_, 5) << "a half-read request must never reach the dispatcher";

  for (int fd : {halfFrame.get(), silent.get()}) {
    const auto reply = testing::readToEnd(fd, 5s);
    ASSERT_TRUE(reply) << "still open long after the deadline";
    EXPECT_EQ(*reply, "");
  }
  EXPECT_EQ(dispatched_, 5);
}

TEST_P(XpcListenerTest, TwoHundredClientsAtOnceAllGetTheirReplies) {
  // The second run caps the connections served at once, so most clients wait their turn
  // in the backlog.
  for (std::size_t cap : {std::size_t{512}, std::size_t{8}}) {
    // One user may take every place here: the cap is what is tried.
    startListener({.maxConnections = cap, .maxConnectionsPerUser = cap});
    dispatched_ = 0;
    std::atomic<int> replied = 0;
    std::atomic<bool> go = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
      clients.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (status(30s).status == XpcCallStatus::replied) ++replied;
      });
    go = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(replied, 200) << "cap " << cap;
    EXPECT_EQ(dispatched_, 200);
    listener_.reset();
  }
}

TEST_P(XpcListenerTest, ARefusedClientIsLoggedWithItsPidAndGetsNothing) {
  startListener({}, false);
  EXPECT_EQ(status().status, XpcCallStatus::closedWithoutReply);
  EXPECT_EQ(dispatched_, 0);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"Zorv helper: rejected untrusted XPC client pid=" +
                                      std::to_string(::getpid())}));
}

TEST_P(XpcListenerTest, StartReplacesAStaleSocketButNotALiveOneOrAnythingElse) {
  // A socket left by a run that ended without cleaning up.
  std::filesystem::create_directories(socket().parent_path());
  {
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket().native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  startListener();
  EXPECT_EQ(status().status, XpcCallStatus::replied);

  FixedCheck admit(true);
  XpcListener second(
      socket(), [](const XpcCall&) { return std::nullopt; }, admit, log_);
  EXPECT_THROW(second.start(), std::system_error);
  EXPECT_EQ(status().status, XpcCallStatus::replied) << "the live listener keeps its socket";

  listener_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_EQ(status().status, XpcCallStatus::noConnection);
  listener_->stop();  // twice is harmless

  std::filesystem::create_directory(socket());
  XpcListener third(
      socket(), [](const XpcCall&) { return std::nullopt; }, admit, log_);
  EXPECT_THROW(third.start(), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(socket()));
}

TEST_P(XpcListenerTest, WaitReturnsOnceStopped) {
  startListener();
  std::atomic<bool> returned = false;
  std::thread waiter([&] {
    listener_->wait();
    returned = true;
  });
  EXPECT_EQ(status().status, XpcCallStatus::replied);
  EXPECT_FALSE(returned);
  listener_->stop();
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST_P(XpcListenerTest, ARequestHoldsOnlyTheBytesItSentAndAllTogetherStayInTheirBudget) {
  startListener({.requestTimeout = 2s, .maxBufferedBytes = 256 * 1024});
  // Headers that claim the largest frame, followed by a few bytes: were the claims taken
  // at their word, the first would exhaust the budget.
  std::vector<UniqueFd> claims;
  for (int i = 0; i < 3; ++i) {
    claims.push_back(testing::connectRaw(socket()));
    const std::size_t n = maxFrameBytes;
    const std::string header = {static_cast<char>(n), static_cast<char>(n >> 8),
                                static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    ASSERT_TRUE(testing::sendRaw(claims.back().get(), header + "{\"selector\""));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status().status, XpcCallStatus::replied);
  for (const auto& claim : claims) {
    pollfd p{claim.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a claim was refused before its bytes came";
  }

  // A request larger than the whole budget is closed without reaching the dispatcher.
  const auto large = XpcConnection(socket()).call(
      "addDomains:reply:", {Texts(40000, "a-long-enough-site-name.example")}, 10s);
  EXPECT_EQ(large.status, XpcCallStatus::closedWithoutReply);
  EXPECT_EQ(dispatched_, 3);
  claims.clear();
  EXPECT_EQ(status().status, XpcCallStatus::replied);
}

TEST_P(XpcListenerTest, AReplyPastTheBudgetIsDroppedAndLogged) {
  startListener({.maxBufferedBytes = 64 * 1024});
  behaviour_ = Behaviour::largeReply;
  EXPECT_EQ(status().status, XpcCallStatus::closedWithoutReply);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("statusWithReply:"), std::string::npos);
  behaviour_ = Behaviour::normal;
  EXPECT_EQ(status().status, XpcCallStatus::replied);
}

TEST_P(XpcListenerTest, BodiesRunWhereTheRunnerSaysAndStopWaitsForThem) {
  std::atomic<int> ran = 0;
  std::vector<std::thread> runners;
  std::mutex runnersMutex;
  startListener({.runCall = [&](std::function<void()> body) {
    std::lock_guard lock(runnersMutex);
    runners.emplace_back([&, body = std::move(body)] {
      std::this_thread::sleep_for(50ms);
      ++ran;
      body();
    });
  }});
  EXPECT_EQ(status().status, XpcCallStatus::replied);
  EXPECT_EQ(ran, 1);
  // A call still with its runner when the listener stops is waited for, not cut off.
  auto raw = testing::connectRaw(socket());
  ASSERT_TRUE(
      testing::sendRaw(raw.get(), frame(R"({"selector":"statusWithReply:","arguments":[]})")));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(runnersMutex);
      if (runners.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  listener_->stop();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(dispatched_, 2);
  for (auto& runner : runners) runner.join();
}

// The client against servers that misbehave in each way it must tell apart.
TEST(XpcConnectionTest, TellsEachWayACallCanEndWithoutAReply) {
  TemporaryRoot root;
  const auto path = root.path() / "raw.sock";
  EXPECT_EQ(XpcConnection(path).call("statusWithReply:", {}, 1s).status,
            XpcCallStatus::noConnection);
  EXPECT_THROW((void)XpcConnection(path).call("noSuchSelector:", {}, 1s), WireError);
  EXPECT_THROW((void)XpcConnection(path).call("addDomains:reply:", {std::string("a.com")}, 1s),
               WireError);

  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server.get(), 8), 0);

  // Accepted by the kernel, never answered.
  EXPECT_EQ(XpcConnection(path).call("statusWithReply:", {}, 200ms).status,
            XpcCallStatus::timedOut);
  UniqueFd(::accept(server.get(), nullptr, nullptr));

  const std::vector<std::pair<std::string, XpcCallStatus>> answers = {
      {"", XpcCallStatus::closedWithoutReply},
      {std::string("\x10\x00", 2), XpcCallStatus::closedWithoutReply},
      {frame("{\"reply\":[false,0,0,[]]}").substr(0, 10), XpcCallStatus::invalidReply},
      {std::string("\xff\xff\xff\xff", 4), XpcCallStatus::invalidReply},
      {frame("garbage"), XpcCallStatus::invalidReply},
      {frame(R"({"reply":[false,0,0]})"), XpcCallStatus::invalidReply},
      {frame(R"({"reply":[false,0,0,[]]})"), XpcCallStatus::replied},
  };
  for (const auto& [answer, expected] : answers) {
    std::thread peer([&, answer = answer] {
      UniqueFd client(::accept(server.get(), nullptr, nullptr));
      char request[256];
      (void)::recv(client.get(), request, sizeof request, 0);
      testing::sendRaw(client.get(), answer);
    });
    EXPECT_EQ(XpcConnection(path).call("statusWithReply:", {}, 5s).status, expected)
        << "an answer of " << answer.size() << " bytes";
    peer.join();
  }
}

// Stopped and gone, the listener leaves no connection open and nothing on a context not
// its own that still points at it: that context, and the queue running it, go on.
TEST_P(XpcListenerTest, StoppedAndGoneItLeavesNoConnectionOpen) {
  startListener();
  auto halfFrame = testing::connectRaw(socket());
  auto silent = testing::connectRaw(socket());
  ASSERT_TRUE(halfFrame && silent);
  const std::string request = frame(R"({"selector":"statusWithReply:","arguments":[]})");
  testing::sendRaw(halfFrame.get(), request.substr(0, request.size() / 2));
  EXPECT_EQ(status().status, XpcCallStatus::replied);
  listener_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  listener_.reset();
  for (int fd : {halfFrame.get(), silent.get()}) {
    const auto reply = testing::readToEnd(fd, 5s);
    ASSERT_TRUE(reply) << "left open";
    EXPECT_EQ(*reply, "");
  }
  EXPECT_EQ(queue_.sync([] { return 7; }), 7);
}

TEST_P(XpcListenerTest, NeverServesMoreConnectionsAtOnceThanItsCap) {
  HeldBodies held;
  startListener({.maxConnections = 4, .runCall = held.runner(), .maxConnectionsPerUser = 4});
  // Six whole requests; only four are taken while their bodies wait.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(testing::connectRaw(socket()));
    ASSERT_TRUE(testing::sendRaw(clients.back().get(), statusRequest));
  }
  ASSERT_TRUE(eventually([&] { return held.handedOut() == 4; }));
  EXPECT_FALSE(eventually([&] { return held.handedOut() > 4; }, 300ms))
      << "a fifth connection was served while four were";
  // Each body that ends frees one place, and one more comes in; never more than four out.
  std::size_t ran = 0;
  while (ran < 6) {
    ASSERT_TRUE(eventually([&] { return held.waiting() > 0; })) << ran << " ran";
    EXPECT_LE(held.handedOut() - ran, 4u);
    ASSERT_TRUE(held.runOne());
    ++ran;
  }
  for (const auto& client : clients) {
    const auto reply = testing::readToEnd(client.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, frame(R"({"reply":[true,10.0,5.0,["a.com"]]})"));
  }
}

// A client gone by the time its body would run may have its pid taken by any process; the
// body is not run for it.
TEST_P(XpcListenerTest, ACallFromAClientThatHasExitedIsNotRun) {
  HeldBodies held;
  startListener({.runCall = held.runner()});
  ClientProcess client(socket(), 1, statusRequest);
  ASSERT_EQ(client.connections.size(), 1u);
  // Checked and read while the client ran: its body waits for the test.
  ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
  client.end();
  ASSERT_TRUE(held.runOne());
  const auto reply = testing::readToEnd(client.connections[0].get());
  ASSERT_TRUE(reply) << "left open";
  EXPECT_EQ(*reply, "");
  EXPECT_EQ(dispatched_, 0);

  // The same, with the client still there: answered.
  ClientProcess running(socket(), 1, statusRequest);
  ASSERT_TRUE(eventually([&] { return held.waiting() == 1; }));
  ASSERT_TRUE(held.runOne());
  const auto answered = testing::readToEnd(running.connections[0].get());
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, frame(R"({"reply":[true,10.0,5.0,["a.com"]]})"));
  EXPECT_EQ(dispatched_, 1);
}

TEST_P(XpcListenerTest, OneUserAtItsShareGivesUpItsOwnOldestWaitingConnectionsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ::chmod(root_.path().c_str(), 0755);  // so that nobody reaches the socket
  // Only a newer connection closes a waiting one here, never the clock.
  startListener({.requestTimeout = 60s,
                 .maxConnections = 16,
                 .maxConnectionsPerUser = 2,
                 .requestBaseTime = 60s});
  // Root waits with half a request; nobody opens four such, one after another, at a
  // share of two.
  auto rootsOwn = testing::connectRaw(socket());
  ASSERT_TRUE(testing::sendRaw(rootsOwn.get(), statusRequest.substr(0, 6)));
  ASSERT_EQ(status().status, XpcCallStatus::replied);  // root's is taken before nobody's
  ClientProcess nobody(socket(), 4, statusRequest.substr(0, 6), nobodyUid);
  ASSERT_EQ(nobody.connections.size(), 4u);
  const auto& theirs = nobody.connections;
  for (int oldest : {0, 1}) {
    const auto reply = testing::readToEnd(theirs[oldest].get(), 10s);
    ASSERT_TRUE(reply) << "nobody's connection " << oldest << " still holds a place";
    EXPECT_EQ(*reply, "");
  }
  // Connections are taken in order, so once this call is answered every decision about
  // those before it has been made.
  ASSERT_EQ(status().status, XpcCallStatus::replied);
  EXPECT_FALSE(closedByPeer(theirs[2].get()));
  EXPECT_FALSE(closedByPeer(theirs[3].get()));
  EXPECT_FALSE(closedByPeer(rootsOwn.get())) << "another user's connection was closed";
  // The survivors still finish their requests and are answered.
  for (int fd : {theirs[3].get(), rootsOwn.get()}) {
    ASSERT_TRUE(testing::sendRaw(fd, statusRequest.substr(6)));
    EXPECT_EQ(testing::readToEnd(fd), frame(R"({"reply":[true,10.0,5.0,["a.com"]]})"))
        << (fd == rootsOwn.get() ? "root's" : "nobody's");
  }
}

TEST_P(XpcListenerTest, OneUsersBytesLeaveTheRestOfTheBudgetToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ::chmod(root_.path().c_str(), 0755);
  startListener({.requestTimeout = 60s,
                 .maxBufferedBytes = 1024 * 1024,
                 .maxBufferedBytesPerUser = 256 * 1024,
                 .requestBaseTime = 60s});
  // Nobody claims the largest frame eight times and sends 128 KiB of each: together more
  // than the whole budget, were they let.
  const std::size_t n = maxFrameBytes;
  const std::string claim = std::string{static_cast<char>(n), static_cast<char>(n >> 8),
                                        static_cast<char>(n >> 16), static_cast<char>(n >> 24)} +
                            std::string(128 * 1024, 'x');
  ClientProcess nobody(socket(), 8, claim, nobodyUid);
  ASSERT_EQ(nobody.connections.size(), 8u);
  ASSERT_TRUE(eventually([&] {
    for (const auto& connection : nobody.connections)
      if (closedByPeer(connection.get())) return true;
    return false;
  })) << "nobody ran into no limit";
  // Root's request of some 170 KiB still finds room.
  const auto large = XpcConnection(socket()).call(
      "addDomains:reply:", {Texts(5000, "a-long-enough-site-name.example")}, 10s);
  EXPECT_EQ(large.status, XpcCallStatus::replied);
  EXPECT_EQ(status().status, XpcCallStatus::replied);
}

TEST_P(XpcListenerTest, ARequestIsGivenATimeThatFitsItsLength) {
  // A quarter of a second and a kilobyte a second, within a minute.
  startListener({.requestTimeout = 60s, .requestBaseTime = 250ms, .requestBytesPerSecond = 1024});
  const auto announcing = [&](std::size_t length) {
    auto fd = testing::connectRaw(socket());
    const std::string head = {static_cast<char>(length), static_cast<char>(length >> 8),
                              static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
    EXPECT_TRUE(testing::sendRaw(fd.get(), head + "{"));
    return fd;
  };
  const auto silent = testing::connectRaw(socket());
  const auto small = announcing(1000);    // about 1.2 s
  const auto large = announcing(100000);  // the whole minute
  for (const int fd : {silent.get(), small.get()}) {
    const auto reply = testing::readToEnd(fd, 30s);
    ASSERT_TRUE(reply) << "a short request was given the whole minute";
    EXPECT_EQ(*reply, "");
  }
  EXPECT_FALSE(closedByPeer(large.get())) << "a long request was cut off at a short one's time";
  EXPECT_EQ(status().status, XpcCallStatus::replied);
}

// An uninstall takes the socket's name away; a newer daemon may then bind the same path
// before the old one has stopped. The old one must leave the newer one's socket in place.
TEST_P(XpcListenerTest, StoppingLeavesANewerListenersSocketAtTheSamePath) {
  startListener();
  ASSERT_EQ(::unlink(socket().c_str()), 0);
  FixedCheck admit(true);
  XpcListener newer(
      socket(),
      [](const XpcCall&) {
        return WireValues{false, 0.0, 0.0, Texts{}};
      },
      admit, log_);
  newer.start();
  listener_->stop();
  EXPECT_TRUE(std::filesystem::exists(socket()));
  const auto reply = status();
  ASSERT_EQ(reply.status, XpcCallStatus::replied) << "the newer listener cannot be reached";
  EXPECT_EQ(reply.reply, (WireValues{false, 0.0, 0.0, Texts{}}));
  newer.stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

// The shares below are the daemon's own; only the request's time is stretched, so that
// nothing is closed for being slow while a test looks.
XpcListenerOptions daemonsSharesUnhurried() {
  return {.requestTimeout = 60s, .requestBaseTime = 60s};
}
constexpr std::size_t MiB = 1024 * 1024;

TEST_P(XpcListenerTest, WithTheDaemonsSharesOneUserLeavesMostOfTheBuffersToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ::chmod(root_.path().c_str(), 0755);
  startListener(daemonsSharesUnhurried());
  // Nobody takes every place one user may hold, each with a request that would need its
  // part of the whole budget, all of it sent but the last byte.
  const XpcListenerOptions daemons;
  const std::size_t places = daemons.maxConnections / 4;
  const std::size_t each = daemons.maxBufferedBytes / places - 4096;
  ClientProcess nobody(socket(), static_cast<int>(places),
                       announcing(each) + std::string(each - 1, 'x'), nobodyUid);
  ASSERT_EQ(nobody.connections.size(), places);
  ASSERT_TRUE(eventually([&] { return allTakenOrClosed(nobody.connections); }, 60s));
  EXPECT_LT(stillOpen(nobody.connections), places / 2) << "nobody held most of the buffers";
  // Root's call of a megabyte still finds room.
  const auto large = XpcConnection(socket()).call(
      "addDomains:reply:", {Texts(30000, "a-long-enough-site-name.example")}, 20s);
  EXPECT_EQ(large.status, XpcCallStatus::replied);
}

TEST_P(XpcListenerTest, AUserWhoseCallsAreOverMayHoldItsWholeShareAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ::chmod(root_.path().c_str(), 0755);
  struct Case {
    const char* name;
    std::size_t option;  // 0: the daemon's
    std::size_t share;
  };
  const Case cases[] = {
      {"the daemon's share", 0, XpcListenerOptions{}.maxConnections / 4},
      {"a share of one", 1, 1},
  };
  for (const auto& c : cases) {
    XpcListenerOptions options = daemonsSharesUnhurried();
    options.maxConnectionsPerUser = c.option;
    startListener(options);
    for (int call = 0; call < 2; ++call) {
      ClientProcess caller(socket(), 1, statusRequest, nobodyUid);
      ASSERT_EQ(caller.connections.size(), 1u);
      EXPECT_EQ(testing::readToEnd(caller.connections[0].get()),
                frame(R"({"reply":[true,10.0,5.0,["a.com"]]})"))
          << c.name << ": nobody's call " << call;
    }
    ClientProcess waiting(socket(), static_cast<int>(c.share), statusRequest.substr(0, 6),
                          nobodyUid);
    ASSERT_EQ(waiting.connections.size(), c.share);
    // Taken in order: once this is answered, every one of nobody's has been decided.
    ASSERT_EQ(status().status, XpcCallStatus::replied);
    EXPECT_EQ(stillOpen(waiting.connections), c.share)
        << c.name << ": the places of calls that ended were not all given back";
    listener_.reset();
  }
}

TEST_P(XpcListenerTest, NoRequestIsGivenLongerThanTheLimitHoweverLongItSaysItIs) {
  // Two seconds at most, however long the length would make it at a kilobyte a second.
  startListener({.requestTimeout = 2s, .requestBaseTime = 250ms, .requestBytesPerSecond = 1024});
  std::vector<UniqueFd> claims;
  for (const std::size_t length : {std::size_t{100000}, maxFrameBytes}) {
    claims.push_back(testing::connectRaw(socket()));
    ASSERT_TRUE(testing::sendRaw(claims.back().get(), announcing(length) + "{"));
  }
  for (const auto& claim : claims) {
    const auto reply = testing::readToEnd(claim.get(), 30s);
    ASSERT_TRUE(reply) << "a request was given more than its limit";
    EXPECT_EQ(*reply, "");
  }
}

// A request's time runs from the connection, not from its header: a client that keeps its
// header back to the last moment holds its place no longer than one that sends nothing.
TEST_P(XpcListenerTest, AHeaderSentLateGainsNoTime) {
  constexpr auto base = 4s;
  startListener({.requestTimeout = 60s, .requestBaseTime = base});
  auto silent = testing::connectRaw(socket());
  auto late = testing::connectRaw(socket());
  ASSERT_TRUE(silent && late);
  ASSERT_EQ(status().status, XpcCallStatus::replied);  // both taken by now
  std::this_thread::sleep_for(base - 1s);
  (void)testing::sendRaw(late.get(), announcing(1000) + "{");  // a millisecond's more
  // When each was closed, seen by one poll of both; generous on a loaded machine, and still
  // well short of the three seconds a header that restarted the time would gain.
  pollfd watched[2] = {{silent.get(), POLLIN, 0}, {late.get(), POLLIN, 0}};
  std::optional<std::chrono::steady_clock::time_point> closed[2];
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while ((!closed[0] || !closed[1]) && std::chrono::steady_clock::now() < limit) {
    if (::poll(watched, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i)
      if (watched[i].revents != 0) {
        closed[i] = std::chrono::steady_clock::now();
        watched[i].fd = -1;
      }
  }
  ASSERT_TRUE(closed[0] && closed[1]) << "still open long after the deadline";
  EXPECT_LT(*closed[1] - *closed[0], 1500ms) << "the late header bought more time";
}

TEST_P(XpcListenerTest, AUsersRefusedRequestsLeaveTheWholeBudgetOnceItsCallsAreGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ::chmod(root_.path().c_str(), 0755);
  startListener(daemonsSharesUnhurried());
  {
    // Nobody holds a megabyte, then sends sixteen frames of the largest size: each goes
    // past its share part way and is refused.
    ClientProcess holder(socket(), 1, announcing(maxFrameBytes) + std::string(MiB, 'x'), nobodyUid);
    ASSERT_EQ(holder.connections.size(), 1u);
    ASSERT_TRUE(eventually([&] { return allTakenOrClosed(holder.connections); }, 60s));
    ASSERT_EQ(stillOpen(holder.connections), 1u);
    ClientProcess flood(socket(), 16, announcing(maxFrameBytes) + std::string(maxFrameBytes, 'x'),
                        nobodyUid);
    ASSERT_EQ(flood.connections.size(), 16u);
    ASSERT_TRUE(eventually([&] { return stillOpen(flood.connections) == 0; }, 60s));
  }
  // Then nobody and root each need 14 MiB at once: together well within the budget.
  const std::size_t large = 14 * MiB;
  ClientProcess again(socket(), 1, announcing(large) + std::string(large - 1, 'x'), nobodyUid);
  ASSERT_EQ(again.connections.size(), 1u);
  ASSERT_TRUE(eventually([&] { return allTakenOrClosed(again.connections); }, 60s));
  EXPECT_EQ(stillOpen(again.connections), 1u) << "nobody's request found no room";
  const auto call = XpcConnection(socket()).call(
      "addDomains:reply:", {Texts(8000, std::string(1700, 'a') + ".example")}, 20s);
  EXPECT_EQ(call.status, XpcCallStatus::replied) << "root's request found no room";
}

// Where a file system hands a freed inode number to the socket a newer daemon makes at the
// same path, only the change time tells the two apart.
TEST(XpcListenerSocketFileTest, OnlyTheVeryFileBoundIsTakenForTheListenersOwn) {
  TemporaryRoot root;
  const auto path = root.path() / "bound.sock";
  UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct stat made {};
  ASSERT_EQ(::lstat(path.c_str(), &made), 0);
  const auto with = [&](auto change) {
    struct stat seen = made;
    change(seen);
    return seen;
  };
  struct Case {
    const char* name;
    struct stat seen;
    bool ours;
  };
  const Case cases[] = {
      {"the file bound", made, true},
      {"another inode", with([](struct stat& s) { ++s.st_ino; }), false},
      {"the same inode number on another file system", with([](struct stat& s) { ++s.st_dev; }),
       false},
      {"its inode number, made a second later", with([](struct stat& s) { ++s.st_ctim.tv_sec; }),
       false},
      {"its inode number, made a nanosecond later",
       with([](struct stat& s) { ++s.st_ctim.tv_nsec; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTheSocketBound(made, c.seen), c.ours) << c.name;
}

INSTANTIATE_TEST_SUITE_P(OwnThreadOrQueue, XpcListenerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnAQueue" : "OwnThread"; });

}  // namespace
}  // namespace zorv::platform
