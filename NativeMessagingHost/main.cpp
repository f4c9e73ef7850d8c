// zorv-nm-host: the native-messaging host a browser starts for each connection of the
// blocking extension. It tells the extension the lockdown state at start and whenever the
// bridge state file changes, and appends the block events the extension reports. It reads
// no arguments (the browser passes the caller's origin, which the browser's manifest has
// already judged) and writes nothing but state frames.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "zorv/nmhost/NativeMessagingHost.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace {

constexpr std::chrono::milliseconds checkInterval{500};

// The timer thread: the only writer of standard output after the first frame. A closed
// reader ends the host, as the end of its input does.
[[noreturn]] void watchState(zorv::NativeMessagingHost& host) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next = std::max(next + checkInterval, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
    if (host.checkState() == zorv::OutputResult::readerGone) std::_Exit(0);
  }
}

}  // namespace

int main() {
  // A reader that has gone shows as EPIPE from write instead of killing the host.
  ::signal(SIGPIPE, SIG_IGN);
  zorv::NativeMessagingHost host(zorv::NativeMessagingHostFiles::under(zorv::userHomeDirectory()),
                                 STDOUT_FILENO, zorv::systemClocks());
  if (host.sendState() == zorv::OutputResult::readerGone) return 0;
  std::thread(watchState, std::ref(host)).detach();
  host.readInput(STDIN_FILENO);
  // Not a return: the timer thread may be inside a write to a reader that has stopped
  // reading, and neither it nor the host must outlive the exit's clean-up.
  std::_Exit(0);
}
