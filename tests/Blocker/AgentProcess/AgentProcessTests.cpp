// The agent program beside the real daemon, both inside a throwaway root, in a network
// namespace of the test's own (the block page's port 17366 meets no other test there): a
// lockdown started with zorvctl reaches the agent, which stops a blocked application as it
// starts and serves the session on "/state"; once the daemon is gone the agent lets go
// within its lease, and SIGTERM ends it with status 0. While nobody holds thousands of slow
// connections to the daemon's socket, the agent keeps its lease.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildEnvironment.hpp"
#include "DaemonProcess.hpp"
#include "NobodysClients.hpp"
#include "OwnNetworkNamespace.hpp"
#include "TemporaryDirectory.hpp"

namespace zorv::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Starts `argv` with stdout and stderr appended to `log` and the environment changed by
// `overrides` ("NAME=value"); the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
            const std::vector<std::string>& overrides = {}) {
  ChildEnvironment environment(overrides);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed =
      ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The exit status of `pid` once it ends within `limit`; absent if it has not.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

// GET /state from the block page, as the page itself asks; absent when nothing answers
// with a JSON body.
std::optional<nlohmann::json> blockPageState() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(17366);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:17366\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n = 0;
      while (received.size() < (1 << 20) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = received.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  auto state = nlohmann::json::parse(received.substr(body + 4), nullptr, false);
  if (state.is_discarded()) return std::nullopt;
  return state;
}

bool stateIsActive(const std::optional<nlohmann::json>& state) {
  return state && state->is_object() && state->value("active", false);
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/hosts") << "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    std::filesystem::create_directories(home);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(eventually([&] { return zorvctl({"status"}) == 0; }, 10s)) << daemon.logText();
  }

  void TearDown() override {
    for (pid_t pid : apps) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : {agent, attacker}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    daemon.kill(SIGKILL);
  }

  int zorvctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {ZORV_ZORVCTL, "--root", root.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawn(argv, dir / "zorvctl.log");
    const auto status = pid > 0 ? waitForExit(pid, 20s) : std::nullopt;
    return status.value_or(-1);
  }

  // The agent as a user starts it, its home and settings inside the test's directory, its
  // server address on loopback where nothing listens.
  void startAgent() {
    agent = spawn(
        {ZORV_AGENT_BINARY, "--root", root.string(), "--api-base", "http://127.0.0.1:9/"},
        dir / "agent.log",
        {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(), "DISPLAY="});
    ASSERT_GT(agent, 0);
  }

  // A copy of the marker program inside "<name>.app", whose Info.plist names `identifier`.
  std::filesystem::path makeApplication(const std::string& name, const std::string& identifier) {
    const auto bundle = root / "Applications" / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleName</key><string>" << name << "</string></dict></plist>\n";
    const auto executable = bundle / "Contents/MacOS" / name;
    std::filesystem::copy_file(ZORV_SIGTERM_MARKER, executable,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(executable.c_str(), 0755);
    return executable;
  }

  pid_t startApplication(const std::filesystem::path& executable,
                         const std::filesystem::path& marker) {
    const pid_t pid = spawn({executable.string(), marker.string()}, dir / "apps.log");
    if (pid > 0) apps.push_back(pid);
    return pid;
  }

  TemporaryDirectory dir;
  std::filesystem::path root = dir / "root";
  std::filesystem::path home = dir / "home";
  DaemonProcess daemon{root, dir / "daemon.log"};
  pid_t agent = -1;
  pid_t attacker = -1;
  std::vector<pid_t> apps;
};

TEST_F(AgentProcess, StopsABlockedApplicationWhileTheDaemonAnswersAndLetsGoAfter) {
  OwnNetworkNamespace namespace_;
  if (!namespace_.problem().empty()) GTEST_SKIP() << namespace_.problem();
  const auto slack = makeApplication("Slack", "com.tinyspeck.slackmacgap");
  startAgent();
  ASSERT_TRUE(eventually([] { return blockPageState().has_value(); }, 10s))
      << readFile(dir / "agent.log");
  EXPECT_FALSE(stateIsActive(blockPageState()));

  // Running before the lockdown: the agent's first sweep races the daemon's reaper.
  const auto earlyMarker = dir / "early.marker";
  const pid_t early = startApplication(slack, earlyMarker);
  ASSERT_GT(early, 0);

  const auto started = Clock::now();
  ASSERT_EQ(zorvctl({"start", "60", "slack.com"}), 0) << readFile(dir / "zorvctl.log");
  ASSERT_TRUE(eventually([] { return stateIsActive(blockPageState()); }, 10s))
      << readFile(dir / "agent.log");
  const double published = secondsSince(started);
  const auto state = blockPageState();
  ASSERT_TRUE(state);
  EXPECT_NE(state->dump().find("slack.com"), std::string::npos) << state->dump();

  const auto earlyExit = waitForExit(early, 5s);
  const double earlyGone = secondsSince(started);
  EXPECT_TRUE(earlyExit) << "the application running at the start was not stopped";
  std::erase(apps, early);
  const std::string earlySender = readFile(earlyMarker);
  const std::string earlyBy = earlySender.empty() ? "SIGKILL, the daemon's"
                              : earlySender == std::to_string(agent) + "\n"
                                  ? "SIGTERM, the agent's"
                                  : "SIGTERM, pid " + earlySender;

  // Started while the session runs: the agent, not the reaper (2 s grace), stops it.
  const auto lateMarker = dir / "late.marker";
  const auto launched = Clock::now();
  const pid_t late = startApplication(slack, lateMarker);
  ASSERT_GT(late, 0);
  ASSERT_TRUE(eventually([&] { return !readFile(lateMarker).empty(); }, 3s))
      << readFile(dir / "agent.log");
  const double lateStopped = secondsSince(launched);
  EXPECT_EQ(readFile(lateMarker), std::to_string(agent) + "\n");
  // Well under a second on a quiet machine (the figure below); what must hold on a busy one
  // is that the agent acts inside the grace the reaper leaves.
  EXPECT_LT(lateStopped, 2.0);
  EXPECT_TRUE(waitForExit(late, 2s));
  std::erase(apps, late);

  // The daemon gone, the lease lapses: "/state" idle within about 12 s.
  daemon.kill(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(eventually([] { return !stateIsActive(blockPageState()); }, 16s));
  const double lapsed = secondsSince(killed);
  EXPECT_GE(lapsed, 7.0);
  EXPECT_LE(lapsed, 13.0);

  // And a blocked application started now is left alone.
  const auto afterMarker = dir / "after.marker";
  const pid_t after = startApplication(slack, afterMarker);
  ASSERT_GT(after, 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(waitForExit(after, 0ms)) << "stopped after the lease lapsed";
  EXPECT_TRUE(readFile(afterMarker).empty());

  ::kill(agent, SIGTERM);
  const auto asked = Clock::now();
  const auto status = waitForExit(agent, 5s);
  const double ended = secondsSince(asked);
  ASSERT_TRUE(status);
  agent = -1;
  EXPECT_EQ(*status, 0);
  EXPECT_LT(ended, 1.0);

  std::printf(
      "figures: session on /state %.2f s after the start; the application already running gone "
      "%.2f s after the start (%s); one launched during the session stopped %.3f s after its "
      "start; /state idle %.2f s after the daemon's kill; SIGTERM to exit %.3f s\n",
      published, earlyGone, earlyBy.c_str(), lateStopped, lapsed, ended);
}

// Nobody holds three thousand slow connections to the daemon's socket, each announcing a
// 1,000-byte request and sending one byte of it, renewed as the daemon closes them, for
// longer than the agent's lease: the agent's status calls still come back within their
// 5 seconds, so its lease never lapses and "/state" says the lockdown is on all along.
TEST_F(AgentProcess, KeepsItsLeaseWhileNobodyHoldsThousandsOfSlowConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as nobody needs root";
  OwnNetworkNamespace namespace_;
  if (!namespace_.problem().empty()) GTEST_SKIP() << namespace_.problem();
  namespace fs = std::filesystem;
  for (const auto& folder : {dir.path(), root})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(zorvctl({"start", "600", "example.com"}), 0) << readFile(dir / "zorvctl.log");
  startAgent();
  ASSERT_TRUE(eventually([] { return stateIsActive(blockPageState()); }, 15s))
      << readFile(dir / "agent.log");

  const NobodysFrameClients clients(ZORV_FRAME_CLIENT);
  const auto report = dir / "attack.out";
  attacker = spawnAsNobody({clients.trusted.string(),
                            (root / "var/run/app.zorv.lockdownd.sock").string(), "hold", "3000"},
                           report, 3000 + 64);
  ASSERT_GT(attacker, 0);
  ASSERT_TRUE(eventually([&] { return readFile(report).starts_with("holding 3000\n"); }, 30s))
      << readFile(report);
  // Half as long again as the lease.
  const auto began = Clock::now();
  int looks = 0;
  while (secondsSince(began) < 15.0) {
    ASSERT_TRUE(stateIsActive(blockPageState()))
        << "idle " << secondsSince(began) << " s into the attack\n"
        << readFile(dir / "agent.log");
    ++looks;
    std::this_thread::sleep_for(250ms);
  }
  const std::string attack = readFile(report);
  ASSERT_EQ(::waitpid(attacker, nullptr, WNOHANG), 0) << "the attacker stopped: " << attack;
  const auto last = attack.rfind("opened ");
  const std::string opened =
      last == std::string::npos ? "?" : attack.substr(last + 7, attack.find('\n', last) - last - 7);
  std::printf(
      "figures: /state active on all %d looks through 15 s of nobody's attack (%s "
      "connections opened)\n",
      looks, opened.c_str());
}

}  // namespace
}  // namespace zorv::testing
