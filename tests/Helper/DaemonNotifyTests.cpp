// The real daemon as systemd runs it (Type=notify, a watchdog), heard on a notify socket
// of the test's own: ready once its socket listens, then alive from its state queue at the
// pace the watchdog asks, silent while the process is stopped, alive again once it goes on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "DaemonProcess.hpp"
#include "DaemonTestRoot.hpp"
#include "NotifySocket.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::NotifySocket;

// A watchdog of 0.6 s: a ping every 0.2 s.
constexpr auto watchdog = 600ms;
// Generous: a loaded machine may start the daemon many times slower than a quiet one.
constexpr auto patience = 30s;

bool connects(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

class DaemonNotify : public testing::DaemonTestRoot {
 protected:
  void SetUp() override {
    DaemonTestRoot::SetUp();
    prepareForADaemonProcess();
  }
};

TEST_F(DaemonNotify, ReadyOnceItListensThenAliveFromItsQueueUntilStoppedAndAgainAfter) {
  NotifySocket notify(dir / "io/notify");
  ASSERT_TRUE(notify.bound());
  DaemonProcess daemon(dir, dir / "io/daemon.log");
  ASSERT_TRUE(daemon.start({"NOTIFY_SOCKET=" + notify.path().string(),
                            "WATCHDOG_USEC=" + std::to_string(watchdog / 1us)}));

  const auto ready = notify.awaitLine("READY=1", patience);
  ASSERT_TRUE(ready) << daemon.logText();
  EXPECT_EQ(ready->sender, daemon.pid()) << "only the main process may speak for the unit";
  EXPECT_TRUE(connects(dir / "var/run/app.zorv.lockdownd.sock"))
      << "ready before its socket listened";

  for (int ping = 0; ping < 3; ++ping) {
    const auto alive = notify.awaitLine("WATCHDOG=1", patience);
    ASSERT_TRUE(alive) << "ping " << ping;
    EXPECT_EQ(alive->sender, daemon.pid());
  }

  // Stopped, it says nothing: three watchdog periods pass in silence.
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  ASSERT_TRUE(testing::eventually([&] { return testing::isStopped(daemon.pid()); }, patience));
  notify.drain();
  EXPECT_FALSE(notify.awaitLine("WATCHDOG=1", 3 * watchdog))
      << "a stopped daemon said it was alive";

  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
  EXPECT_TRUE(notify.awaitLine("WATCHDOG=1", patience)) << "no ping after it went on";
}

// Where no service manager asked for one, the daemon sends nothing and runs as ever.
TEST_F(DaemonNotify, WithoutAWatchdogItSaysOnlyThatItIsReady) {
  NotifySocket notify(dir / "io/notify");
  ASSERT_TRUE(notify.bound());
  DaemonProcess daemon(dir, dir / "io/daemon.log");
  ASSERT_TRUE(daemon.start({"NOTIFY_SOCKET=" + notify.path().string()}));
  ASSERT_TRUE(notify.awaitLine("READY=1", patience)) << daemon.logText();
  EXPECT_FALSE(notify.awaitLine("WATCHDOG=1", 3 * watchdog));
}

// A test that itself runs under a service manager (systemd-nspawn, a service, a container
// runtime) has that manager's variables in its environment. The daemon must hear only the
// test's: its ready and its pings reach the test's socket, none the manager's, and a
// manager's WATCHDOG_PID naming another process does not silence the test's watchdog.
TEST_F(DaemonNotify, TheServiceManagerOfTheTestItselfHearsNothingFromTheDaemon) {
  NotifySocket managers(dir / "io/manager-notify");
  ASSERT_TRUE(managers.bound());
  const std::vector<std::pair<const char*, std::string>> inherited = {
      {"NOTIFY_SOCKET", managers.path().string()},
      {"WATCHDOG_USEC", "1"},
      {"WATCHDOG_PID", "1"},
      {"LISTEN_FDS", "3"},
      {"LISTEN_PID", std::to_string(::getpid())},
      {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& [name, value] : inherited) ::setenv(name, value.c_str(), 1);
  struct Forget {
    ~Forget() { testing::forgetServiceManagerVariables(); }
  } forget;

  NotifySocket notify(dir / "io/notify");
  ASSERT_TRUE(notify.bound());
  DaemonProcess daemon(dir, dir / "io/daemon.log");
  ASSERT_TRUE(daemon.start({"NOTIFY_SOCKET=" + notify.path().string(),
                            "WATCHDOG_USEC=" + std::to_string(watchdog / 1us)}));
  const auto ready = notify.awaitLine("READY=1", patience);
  ASSERT_TRUE(ready) << daemon.logText();
  EXPECT_EQ(ready->sender, daemon.pid());
  EXPECT_TRUE(notify.awaitLine("WATCHDOG=1", patience)) << "the test's watchdog went unpinged";
  const auto stray = managers.next(3 * watchdog);
  EXPECT_FALSE(stray) << "the test's own manager heard: " << stray->text;
}

}  // namespace
}  // namespace zorv
