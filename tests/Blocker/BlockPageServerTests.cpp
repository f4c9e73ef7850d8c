// The block page server on real sockets. The port is fixed, so each test runs in a child
// process with a network namespace of its own, holding only its loopback: the port never
// meets another test or the machine's own agent.
#include <arpa/inet.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "support/Loopback.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int noNamespace = 77;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `body` in a forked child inside a fresh network namespace; its failures are
// reported on the child's output and fail the test here.
void inOwnNetwork(const std::function<void()>& body) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || !testing::bringLoopbackUp()) ::_exit(noNamespace);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the namespaced child died";
  if (WEXITSTATUS(status) == noNamespace)
    GTEST_SKIP() << "cannot make a network namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespaced part failed; see above";
}

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A client socket connected to the server, from `from` when given; -1 when it fails.
int connectToServer(const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    const auto local = address(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const auto server = address("127.0.0.1", BlockPageServer::port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

struct Reply {
  std::string bytes;
  bool endedCleanly = false;  // EOF, not a reset or the time running out
  int error = 0;
};

// Reads until the server's end of the connection, for at most `seconds`.
Reply readToEnd(int fd, double seconds = 3) {
  Reply reply;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      reply.bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    reply.endedCleanly = got == 0;
    reply.error = got < 0 ? errno : 0;
    break;
  }
  return reply;
}

Reply ask(std::string_view request, const char* from = nullptr) {
  const int fd = connectToServer(from);
  if (fd < 0) return {"", false, errno};
  sendAll(fd, request);
  Reply reply = readToEnd(fd);
  ::close(fd);
  return reply;
}

bool eventually(const std::function<bool()>& condition, double seconds = 3) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A listening socket that holds the port, as another program would.
class PortHolder {
 public:
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto local = address("127.0.0.1", BlockPageServer::port);
    held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

const std::string couldNotBind = "Zorv block page: could not create a listener on 17366; retrying";
const std::string servingLine = "Zorv block page: serving on 127.0.0.1:17366";
const std::string wentDown = "Zorv block page: listener on 17366 went down; rebinding";

std::size_t count(const platform::RecordingLog& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line == text;
  return n;
}

const std::string statusRequest = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:17366\r\n\r\n";
const std::string pageRequest =
    "GET /blocked?d=example%2Ecom HTTP/1.1\r\nHost: 127.0.0.1:17366\r\n\r\n";

// A started server on fixed clocks and a block message file that is not there.
struct Running {
  explicit Running(BlockPageServer::Environment extra = {}) {
    extra.clocks = &clocks;
    extra.log = &log;
    extra.blockMessagePath = (directory / "no-message.txt").string();
    server = std::make_unique<BlockPageServer>(std::move(extra));
    server->start();
  }
  // Waits for the next bind: the server serving and its log saying so once more.
  bool serving() {
    const bool bound =
        eventually([&] { return server->serving() && count(log, servingLine) > bindsSeen; });
    bindsSeen = count(log, servingLine);
    return bound;
  }
  std::string expected(const std::string& request) {
    return BlockPageRouter::respond(request, server->liveState(),
                                    [&](std::string_view d) { return server->page(d); });
  }

  testing::TemporaryDirectory directory;
  ManualClocks clocks{Date::fromSecondsSince1970(1700001800), 5000, "boot"};
  platform::RecordingLog log;
  std::unique_ptr<BlockPageServer> server;
  std::size_t bindsSeen = 0;
};

TEST(BlockPageServer, ARawClientGetsThePageAndTheStateByteForByte) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    running.server->publish({true, 1700003600, 1700000000, {"example.com"}});
    const std::string body =
        R"({"active":true,"domains":["example.com"],"endsAtEpoch":1700003600.0,"startedAtEpoch":1700000000.0})";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";

    const Reply state = ask(statusRequest);
    EXPECT_TRUE(state.endedCleanly) << state.error;
    EXPECT_EQ(state.bytes, head + "Connection: close\r\n\r\n" + body);

    const Reply extension = ask(
        "GET /state HTTP/1.1\r\nHost: localhost:17366\r\nOrigin: safari-web-extension://x\r\n\r\n");
    EXPECT_EQ(extension.bytes, head +
                                   "Access-Control-Allow-Origin: safari-web-extension://x\r\n"
                                   "Connection: close\r\n\r\n" +
                                   body);

    const Reply page = ask(pageRequest);
    EXPECT_TRUE(page.endedCleanly) << page.error;
    EXPECT_TRUE(
        page.bytes.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8"));
    EXPECT_EQ(page.bytes, running.expected(pageRequest));
  });
}

TEST(BlockPageServer, AClientFromAnotherLoopbackAddressIsClosedWithoutAByte) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    const int fd = connectToServer("127.0.0.2");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const Reply silent = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(silent.endedCleanly) << silent.error;
    EXPECT_EQ(silent.bytes, "");

    const Reply asked = ask(statusRequest, "127.0.0.2");
    EXPECT_EQ(asked.bytes, "");
    // Whoever was turned away, this machine's own client is still served.
    EXPECT_EQ(ask(statusRequest).bytes, running.expected(statusRequest));
  });
}

TEST(BlockPageServer, ASilentClientIsClosedAfterFiveSeconds) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    const int fd = connectToServer();
    ASSERT_GE(fd, 0);
    const auto connected = Clock::now();
    const Reply reply = readToEnd(fd, 8);
    const double lived = secondsSince(connected);
    ::close(fd);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_NEAR(lived, 5.0, 0.3);
  });
}

// A request longer than the one read is answered on its first 8,192 bytes, and the rest
// is read away so that closing does not reset the answer out of the client's hands.
TEST(BlockPageServer, ARequestLongerThanTheReadGetsItsWholeAnswer) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    const std::string request =
        "GET /state HTTP/1.1\r\nHost: 127.0.0.1:17366\r\nX-Pad: " + std::string(64 * 1024, 'p') +
        "\r\n\r\n";
    const int fd = connectToServer();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request));
    const Reply reply = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(reply.endedCleanly) << std::strerror(reply.error);
    EXPECT_EQ(reply.bytes, running.expected(statusRequest));
  });
}

TEST(BlockPageServer, TwoHundredClientsAtOnceAllGetWholeAnswers) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    constexpr int clients = 200;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      fds.push_back(connectToServer());
      ASSERT_GE(fds.back(), 0) << "client " << i << ": " << std::strerror(errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i)
      ASSERT_TRUE(sendAll(fds[i], i % 2 ? statusRequest : pageRequest));

    std::vector<Reply> replies(fds.size());
    std::vector<bool> done(fds.size(), false);
    const auto deadline = Clock::now() + 20s;
    for (std::size_t left = fds.size(); left > 0 && Clock::now() < deadline;) {
      std::vector<pollfd> polls;
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (!done[i]) polls.push_back({fds[i], POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (const auto& p : polls) {
        if (!p.revents) continue;
        const auto i =
            static_cast<std::size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
        char buffer[4096];
        const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          replies[i].bytes.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        replies[i].endedCleanly = got == 0;
        replies[i].error = got < 0 ? errno : 0;
        done[i] = true;
        ::close(p.fd);
        --left;
      }
    }
    const std::string page = running.expected(pageRequest);
    const std::string state = running.expected(statusRequest);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      EXPECT_TRUE(replies[i].endedCleanly)
          << "client " << i << ": " << std::strerror(replies[i].error);
      EXPECT_EQ(replies[i].bytes, i % 2 ? state : page) << "client " << i;
      if (!done[i]) ::close(fds[i]);
    }
  });
}

// With every slot held by a silent client, the next one waits in the backlog, and is
// served as soon as a slot frees.
TEST(BlockPageServer, ClientsBeyondTheCapWaitForAFreeSlot) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    std::vector<int> silent;
    for (std::size_t i = 0; i < BlockPageServer::maxConnections; ++i) {
      silent.push_back(connectToServer());
      ASSERT_GE(silent.back(), 0);
    }
    // The server has taken them all once a client that closed at once has its answer.
    const int next = connectToServer();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(sendAll(next, statusRequest));
    pollfd p{next, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "a client beyond the cap was served";
    ::close(silent.front());
    const Reply reply = readToEnd(next, 2);
    EXPECT_TRUE(reply.endedCleanly);
    EXPECT_EQ(reply.bytes, running.expected(statusRequest));
    ::close(next);
    for (std::size_t i = 1; i < silent.size(); ++i) ::close(silent[i]);
  });
}

// Another user at the machine, as nobody: opens the next wave of connections to the server
// each time the test asks, and holds them all (sending nothing) until it goes. Forked
// before the server exists, so that it holds none of the server's sockets.
class Crowd {
 public:
  explicit Crowd(std::vector<std::size_t> waves) {
    int go[2];
    int ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(ready[0]);
      run(go[0], ready[1], waves);
    }
    ::close(go[0]);
    ::close(ready[1]);
    go_ = go[1];
    ready_ = ready[0];
  }
  ~Crowd() {
    if (go_ >= 0) ::close(go_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Opens the next wave; true once every connection of it is made.
  bool wave() {
    char answer = 0;
    return ::write(go_, "g", 1) == 1 && ::read(ready_, &answer, 1) == 1 && answer == '1';
  }

 private:
  [[noreturn]] static void run(int go, int ready, const std::vector<std::size_t>& waves) {
    std::size_t total = 64;
    for (const std::size_t wave : waves) total += wave;
    const rlimit enough{total, total};
    if (::setrlimit(RLIMIT_NOFILE, &enough) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(2);
    std::vector<int> held;
    for (std::size_t wave = 0; wave < waves.size(); ++wave) {
      char byte;
      if (::read(go, &byte, 1) != 1) break;
      bool all = true;
      for (std::size_t i = 0; i < waves[wave] && all; ++i) {
        const int fd = connectToServer();
        all = fd >= 0;
        held.push_back(fd);
      }
      if (::write(ready, all ? "1" : "0", 1) != 1) break;
    }
    char end;
    while (::read(go, &end, 1) > 0) {
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int go_ = -1;
  int ready_ = -1;
};

// Whether the server still holds this client's connection open: nothing to read, no end.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Another user's 10,000 silent connections once kept this user's request in the kernel's
// backlog behind them for seconds. Every client is now taken at once, and the places go to
// the users holding fewer: the crowd loses its own connections, never this user's.
TEST(BlockPageServer, AnotherUsersTenThousandSilentConnectionsDoNotKeepAUserFromItsPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the crowd runs as nobody, which needs root";
  inOwnNetwork([] {
    Crowd crowd({10'000, 500});
    Running running;
    ASSERT_TRUE(running.serving());
    ASSERT_TRUE(crowd.wave()) << "nobody could not open its connections";

    const auto asked = Clock::now();
    const Reply reply = ask(statusRequest);
    const double took = secondsSince(asked);
    EXPECT_EQ(reply.bytes, running.expected(statusRequest));
    // The crowd's connections live 5 s each: an answer before then did not wait for them.
    EXPECT_LT(took, 4.0);
    std::printf("answered beside nobody's 10,000 connections in %.3f s\n", took);

    // This user's silent connections keep their places while the crowd grows again.
    std::vector<int> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(connectToServer());
    ASSERT_TRUE(crowd.wave());
    for (const int fd : mine) {
      EXPECT_TRUE(stillOpen(fd)) << "the server closed this user's connection for the crowd";
      ASSERT_TRUE(sendAll(fd, statusRequest));
      EXPECT_EQ(readToEnd(fd).bytes, running.expected(statusRequest));
      ::close(fd);
    }
  });
}

// Tests, unlike the agent, end their servers: nothing may keep one alive for its timers.
TEST(BlockPageServer, AServerThatGoesAwayClosesItsClientsAndLetsTheNextBindAtOnce) {
  inOwnNetwork([] {
    auto running = std::make_unique<Running>();
    ASSERT_TRUE(running->serving());
    const int silent = connectToServer();
    ASSERT_GE(silent, 0);
    ASSERT_EQ(ask(statusRequest).bytes, running->expected(statusRequest));
    const auto stopping = Clock::now();
    running.reset();
    EXPECT_LT(secondsSince(stopping), 1.0);
    EXPECT_TRUE(readToEnd(silent, 1).endedCleanly);
    ::close(silent);
    // Its closed connections linger in TIME_WAIT; the next server binds past them.
    Running next;
    ASSERT_TRUE(next.serving());
    EXPECT_EQ(count(next.log, couldNotBind), 0u);
  });
}

// Were the listener's port shareable, another process of the same user could bind it
// too and take a share of the block page's clients.
TEST(BlockPageServer, NoOtherSocketCanShareThePort) {
  inOwnNetwork([] {
    Running running;
    ASSERT_TRUE(running.serving());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const auto local = address("127.0.0.1", BlockPageServer::port);
    EXPECT_NE(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(fd);
  });
}

// Delays the server asks for, fired only when the test says.
class SteppedRebinds {
 public:
  BlockPageServer::Environment environment() {
    BlockPageServer::Environment e;
    e.rebindTimer = [this](std::chrono::duration<double> delay, std::function<void()> rebind) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay.count());
      pending_.push_back(std::move(rebind));
    };
    return e;
  }
  std::vector<double> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  // Waits for the server to ask for its `n`-th delay.
  bool asked(std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return delays_.size() >= n;
    });
  }
  void fire() {
    std::function<void()> rebind;
    {
      std::lock_guard lock(mutex_);
      rebind = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    rebind();
  }

 private:
  std::mutex mutex_;
  std::vector<double> delays_;
  std::vector<std::function<void()>> pending_;
};

// Fills the descriptor table but for `spare` slots; emptied again when it goes.
class DescriptorFlood {
 public:
  explicit DescriptorFlood(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = ::dup(0); fd >= 0; fd = -1) {
      highest = fd;
      ::close(fd);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorFlood() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Shuts the server's listening socket down under it, as a failing network stack would:
// its pending accept then fails.
bool shutDownTheListener() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != BlockPageServer::port)
      continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST(BlockPageServer, RebindsBackOffByDoublingToThirtySecondsAndStartOverOnceServing) {
  inOwnNetwork([] {
    SteppedRebinds rebinds;
    PortHolder holder;
    ASSERT_TRUE(holder.held());
    Running running(rebinds.environment());
    const std::vector<double> expected = {0.5, 1, 2, 4, 8, 16, 30, 30};
    for (std::size_t n = 1; n < expected.size(); ++n) {
      ASSERT_TRUE(rebinds.asked(n));
      rebinds.fire();
    }
    ASSERT_TRUE(rebinds.asked(expected.size()));
    EXPECT_EQ(rebinds.delays(), expected);
    EXPECT_EQ(count(running.log, couldNotBind), expected.size());
    EXPECT_FALSE(running.server->serving());

    holder.release();
    rebinds.fire();
    ASSERT_TRUE(running.serving());

    // A listener that breaks under the server goes down and is rebuilt, and the delay
    // starts over at half a second.
    ASSERT_TRUE(shutDownTheListener());
    ASSERT_TRUE(rebinds.asked(expected.size() + 1));
    EXPECT_FALSE(running.server->serving());
    EXPECT_EQ(rebinds.delays().back(), 0.5);
    EXPECT_EQ(count(running.log, wentDown), 1u);
    rebinds.fire();
    ASSERT_TRUE(running.serving());
    EXPECT_EQ(ask(statusRequest).bytes, running.expected(statusRequest));
  });
}

TEST(BlockPageServer, AnAcceptOutOfDescriptorsRebindsInsteadOfSpinning) {
#ifdef ZORV_SANITIZED
  // The sanitizers' runtime opens a pipe to check memory it reads; with no descriptor
  // left it reports its own failure as the program's.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  inOwnNetwork([] {
    SteppedRebinds rebinds;
    Running running(rebinds.environment());
    ASSERT_TRUE(running.serving());
    {
      DescriptorFlood flood(1);
      const int client = connectToServer();
      ASSERT_GE(client, 0);
      ASSERT_TRUE(rebinds.asked(1));
      EXPECT_FALSE(running.server->serving());
      // Nothing more happens until the delay is up: no second accept, no second line.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(rebinds.delays(), std::vector<double>{0.5});
      ::close(client);
    }
    EXPECT_EQ(count(running.log, wentDown), 1u);
    rebinds.fire();
    ASSERT_TRUE(running.serving());
    EXPECT_EQ(ask(statusRequest).bytes, running.expected(statusRequest));
  });
}

// The one test that waits the back-off out on the real timer.
TEST(BlockPageServer, WhileThePortIsTakenRetriesComeAfterHalfOneAndTwoSeconds) {
  inOwnNetwork([] {
    class StampedLog : public platform::Log {
     public:
      void line(std::string_view text) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(Clock::now(), std::string(text));
      }
      std::size_t size() {
        std::lock_guard lock(mutex);
        return lines.size();
      }
      std::mutex mutex;
      std::vector<std::pair<Clock::time_point, std::string>> lines;
    } log;
    PortHolder holder;
    ASSERT_TRUE(holder.held());
    BlockPageServer::Environment environment;
    environment.log = &log;
    BlockPageServer server(environment);
    server.start();
    ASSERT_TRUE(eventually([&] { return log.size() >= 3; }, 5));
    holder.release();
    ASSERT_TRUE(eventually([&] { return log.size() >= 4; }, 5));
    EXPECT_TRUE(server.serving());

    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log.lines[i].second, couldNotBind);
    EXPECT_EQ(log.lines[3].second, servingLine);
    const double expected[] = {0.5, 1, 2};
    for (std::size_t i = 0; i < 3; ++i) {
      const double gap =
          std::chrono::duration<double>(log.lines[i + 1].first - log.lines[i].first).count();
      EXPECT_GE(gap, expected[i] - 0.02) << "retry " << i + 1;
      EXPECT_LE(gap, expected[i] + 0.4) << "retry " << i + 1;
    }
    EXPECT_EQ(ask(statusRequest).bytes.substr(0, 15), "HTTP/1.1 200 OK");
  });
}

}  // namespace
}  // namespace zorv
