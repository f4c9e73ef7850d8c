// ZorvContentFilter: drops the machine's outbound TCP connections to blocked hosts. It
// consumes the netfilter queue that the rules of `--print-rules` feed, and judges each
// new connection by its first outbound bytes when it carries no host name. Its service
// loads those rules with `--load-rules` before it starts and removes them with
// `--remove-rules --keep-after-failure` after it is stopped (after a death they stay).
// SIGHUP (its unit's reload, a reinstall's way to bring in a new program) makes it run its
// installed program afresh in the same process: the service never stops, so nothing takes
// its rules away.

#include <limits.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "zorv/contentfilter/FilterDataProvider.hpp"
#include "zorv/contentfilter/NetfilterQueue.hpp"
#include "zorv/contentfilter/QueueRules.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/ServiceNotifier.hpp"
#include "zorv/record/Clocks.hpp"

namespace {

constexpr std::uint16_t defaultQueue = 7366;

int usage() {
  std::cerr << "usage: ZorvContentFilter [--root DIR] [--queue N]\n"
               "       ZorvContentFilter --load-rules [--queue N]\n"
               "       ZorvContentFilter --remove-rules [--keep-after-failure]\n"
               "       ZorvContentFilter --print-rules [--queue N]\n"
               "       ZorvContentFilter --print-rule-removal\n";
  return 2;
}

// IPv6 rules where the kernel has IPv6 here at all (without it ip6tables cannot even open
// its table, and no IPv6 connection can be made) and its tool is installed. Without the
// tool the IPv4 rules still load: refusing them would leave every connection uninspected.
zorv::QueueRules::Families familiesHere(const zorv::SystemRuleRunner& runner, bool loading) {
  struct stat info {};
  const bool kernelHasIpv6 = ::stat("/proc/net/if_inet6", &info) == 0;
  const bool toolInstalled = runner.toolPath(zorv::QueueRules::ipv6Tool).has_value();
  if (loading && kernelHasIpv6 && !toolInstalled)
    std::cerr << "Zorv filter: " << zorv::QueueRules::ipv6Tool
              << " is not installed in /usr/sbin or /sbin: IPv6 connections are not inspected\n";
  return {true, kernelHasIpv6 && toolInstalled};
}

int loadRules(std::uint16_t queue) {
  const zorv::SystemRuleRunner runner;
  const auto outcome = zorv::QueueRules::load(queue, runner, familiesHere(runner, true));
  if (outcome.ok) return 0;
  std::cerr << "Zorv filter: cannot load the packet rules: " << outcome.error << '\n';
  return 1;
}

int removeRules(bool keepAfterFailure) {
  // Between a death and the restart its service makes at once, rules left in place keep
  // the connections of the gap tracked from their first packet; taken away, the kernel
  // may stop tracking, and such a connection (or a later one on its port) escapes the
  // queue once the new filter runs.
  if (const char* result = std::getenv("SERVICE_RESULT");
      keepAfterFailure && zorv::QueueRules::keptAfter(result)) {
    std::cerr << "Zorv filter: the packet rules stay: the filter ended (" << result
              << ") and its service starts it again at once, so connections stay tracked\n";
    return 0;
  }
  const zorv::SystemRuleRunner runner;
  const auto outcome = zorv::QueueRules::unload(runner, familiesHere(runner, false));
  if (outcome.ok) return 0;
  std::cerr << "Zorv filter: the packet rules could not all be removed: " << outcome.error << '\n';
  return 1;
}

// The signal that ended the packet loop, read from the signalfd it was waiting on.
int stopSignal(int stopFd) {
  signalfd_siginfo info{};
  if (::read(stopFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

// Runs the program installed where this one was started from, with the same arguments, in
// this process: a reinstall renamed the new file over the one running, which /proc then
// names with " (deleted)" after it. Returns only when that cannot be done.
int runAfresh(char** argv, zorv::platform::Log& log) {
  char target[PATH_MAX + 1];
  const ssize_t length = ::readlink("/proc/self/exe", target, PATH_MAX);
  if (length <= 0) {
    log.line(std::string("Zorv filter: cannot find its own program: ") + std::strerror(errno));
    return 1;
  }
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  log.line("Zorv filter: reloading: running " + path + " afresh; its packet rules stay");
  // The stop signals stay blocked across exec, so one that comes meanwhile waits for the new
  // program's signalfd instead of ending it before it has cleaned up.
  // A file still open for writing somewhere (the copy that made it, inherited by a process
  // forked meanwhile) refuses to run for a moment: wait for it a little, not for ever, since
  // no filter reads the queue while this one waits.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ::execv(path.c_str(), argv);
    if (errno != ETXTBSY) break;
    ::usleep(20'000);
  }
  log.line("Zorv filter: cannot run " + path + " afresh: " + std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::uint16_t queue = defaultQueue;
  enum class Mode { filter, printRules, printRemoval, loadRules, removeRules } mode = Mode::filter;
  bool keepAfterFailure = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--queue" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), queue);
      if (error != std::errc{} || end != text.data() + text.size()) return usage();
    } else if (arg == "--print-rules") {
      mode = Mode::printRules;
    } else if (arg == "--print-rule-removal") {
      mode = Mode::printRemoval;
    } else if (arg == "--load-rules") {
      mode = Mode::loadRules;
    } else if (arg == "--remove-rules") {
      mode = Mode::removeRules;
    } else if (arg == "--keep-after-failure") {
      keepAfterFailure = true;
    } else {
      return usage();
    }
  }
  if (keepAfterFailure && mode != Mode::removeRules) return usage();
  if (mode == Mode::loadRules) return loadRules(queue);
  if (mode == Mode::removeRules) return removeRules(keepAfterFailure);
  if (mode != Mode::filter) {
    const auto lines =
        mode == Mode::printRules ? zorv::QueueRules::install(queue) : zorv::QueueRules::remove();
    for (const auto& line : lines) std::cout << line << '\n';
    return 0;
  }

  zorv::platform::StandardErrorLog log;
  zorv::platform::RootPrefix prefix;
  try {
    if (!root.empty()) prefix = zorv::platform::RootPrefix(root);
  } catch (const std::exception& error) {
    log.line(std::string("Zorv filter: ") + error.what());
    return 2;
  }

  // Stop on SIGTERM or SIGINT, reload on SIGHUP, between packets, never in the middle of a
  // decision.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) {
    log.line(std::string("Zorv filter: signalfd: ") + std::strerror(errno));
    return 1;
  }

  zorv::SystemClocks clocks;
  zorv::FilterDataProvider provider(clocks,
                                    zorv::FilterDataProvider::Paths::forInstallation(prefix));
  provider.startFilter();
  const zorv::platform::ServiceNotifier notifier;
  zorv::NetfilterQueueDriver driver(provider, queue, log, clocks, notifier);
  const int status = driver.run(stopFd);
  provider.stopFilter();
  const bool reload = status == 0 && stopSignal(stopFd) == SIGHUP;
  close(stopFd);
  if (!reload) return status;
  notifier.reloading();
  return runAfresh(argv, log);
}
