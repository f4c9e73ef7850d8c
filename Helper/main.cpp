// ZorvLockdownHelper: the root daemon that owns the lockdown. It reconciles what it finds
// at launch, then keeps the machine's blocking in line with the stored session (once a
// second while there is anything to watch over; at rest, on a change to the files it reads)
// and serves its clients, for ever.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "zorv/helper/AppReaper.hpp"
#include "zorv/helper/DaemonOptions.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/helper/HelperListener.hpp"
#include "zorv/helper/SelfCleanupWatch.hpp"
#include "zorv/helper/TickSchedule.hpp"
#include "zorv/helper/Uninstaller.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ClientCheck.hpp"
#include "zorv/platform/CommandRunner.hpp"
#include "zorv/platform/ConsoleUsers.hpp"
#include "zorv/platform/FolderWatch.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/platform/ServiceNotifier.hpp"
#include "zorv/platform/XpcListener.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace {

// Set by the uninstaller's last step, on the state queue; the main thread then ends the
// process, so the queue never has to tear itself down.
std::mutex unloadMutex;
std::condition_variable unloadRequested;
bool unloading = false;

void requestUnload() {
  std::lock_guard lock(unloadMutex);
  unloading = true;
  unloadRequested.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  // Every block of 128 KiB or more is a mapping of its own, unmapped when freed. Left to
  // itself, glibc raises that threshold to the largest block freed so far, and the buffers
  // of each later large request then stay in the heap, resident for good.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::string error;
  const auto options = zorv::DaemonOptions::parse({argv + 1, argv + argc}, error);
  if (!options) {
    std::cerr << error << "\n";
    return 2;
  }
  if (!options->root && ::geteuid() != 0) {
    // The machine's own blocking needs root; a throwaway installation does not. A root
    // that resolves to "/" is the machine and has no root here.
    std::cerr << "ZorvLockdownHelper must run as root (or with --root DIR for an installation "
                 "inside DIR)\n";
    return 1;
  }

  static zorv::SystemClocks clocks(options->bootIdPath());
  const zorv::platform::RootPrefix root =
      options->root ? zorv::platform::RootPrefix(*options->root) : zorv::platform::RootPrefix();
  // Confined to the root: under --root no machine job, process or file outside it is hit.
  static zorv::platform::SystemCommandRunner commands(root);
  static zorv::platform::StandardErrorLog log;
  if (!root.isMachineRoot())
    log.line("Zorv helper: running the installation inside " + root.root().string() +
             "; the machine's DNS cache is not flushed and no command reaches outside it");
  static zorv::platform::ProcProcessTable processes;
  static zorv::platform::ApplicationBundles bundles;
  static zorv::AppReaper reaper(processes, clocks, root, bundles);
  static zorv::platform::SerialQueue queue(zorv::HelperConstants::stateQueueLabel);

  zorv::Enforcer::Environment environment;
  environment.root = root;
  environment.clocks = &clocks;
  environment.commands = &commands;
  environment.log = &log;
  environment.reap = [](const std::vector<std::string>& domains) { reaper.reap(domains); };
  // Every second while there is anything to watch over; at rest, on a change to the
  // folders the tick reads (and once a minute).
  static std::unique_ptr<zorv::TickSchedule> schedule;
  static zorv::Enforcer* enforcing = nullptr;
  environment.startTicking = [](std::function<void()> tick) {
    schedule = std::make_unique<zorv::TickSchedule>(
        queue,
        std::make_unique<zorv::platform::FolderWatch>(queue.context(), enforcing->watchedFolders()),
        std::move(tick), [] { return enforcing->mayWaitForChange(); }, &log,
        zorv::TickSchedule::Timing{});
    schedule->start();
  };
  environment.wakeTicking = [] {
    if (schedule) schedule->wake();
  };
  environment.homeDirectory = zorv::processHomeDirectory();
  environment.queue = &queue;
  static zorv::Enforcer enforcer(std::move(environment));
  enforcing = &enforcer;

  // Inside a root prefix the person who started the daemon is the one at the machine.
  static zorv::platform::LogindConsoleUsers logindUsers(commands);
  static zorv::platform::ProcessUserConsoleUsers processUser;
  zorv::platform::ConsoleUsers& consoleUsers =
      root.isMachineRoot() ? static_cast<zorv::platform::ConsoleUsers&>(logindUsers) : processUser;
  static const std::filesystem::path socketPath = zorv::platform::XpcListener::socketPath(root);
  static zorv::Uninstaller uninstaller(enforcer,
                                       zorv::Uninstaller::Dependencies{
                                           .consoleUsers = &consoleUsers,
                                           .processes = &processes,
                                           .queue = &queue,
                                           .unloadDaemon = requestUnload,
                                           // Only the name: the listener's own stop would wait for
                                           // calls that wait for this very queue.
                                           .closeSocket = [] { ::unlink(socketPath.c_str()); },
                                       });
  static zorv::SelfCleanupWatch watch(enforcer, uninstaller, std::string(argv[0]),
                                      zorv::SelfCleanupWatch::timing(options->selfCleanupGrace));

  queue.sync([] { enforcer.reconcileOnLaunch(); });
  queue.sync([] {
    watch.start([](std::chrono::seconds interval, std::function<void()> handler) {
      queue.scheduleRepeating(interval, std::move(handler));
    });
  });

  static zorv::HelperListener helper(
      enforcer, queue,
      zorv::HelperListener::Uninstall{
          .lockdownBlocksRemoval = [] { return uninstaller.lockdownBlocksRemoval(); },
          .performRemoval =
              [] {
                const auto outcome =
                    uninstaller.performRemoval(zorv::Uninstaller::UserFiles::launchAgentOnly);
                return zorv::HelperListener::Uninstall::Result{outcome.message,
                                                               outcome.enforcementStillActive};
              },
          .finalStep =
              [] {
                uninstaller.sweepOrphanedHelpers();
                uninstaller.unloadDaemon();
              },
          // A throwaway installation is its starter's own: that user stands in for root.
          .permittedCaller = root.isMachineRoot() ? 0 : ::geteuid(),
      });

  static const auto listener = zorv::daemonListener(
      socketPath, helper, queue, zorv::platform::BundleClientCheck::helper(), log);
  try {
    listener->start();
  } catch (const std::exception& error) {
    std::cerr << "ZorvLockdownHelper: cannot listen: " << error.what() << "\n";
    return 1;
  }

  // Started once the socket listens. From then on the state queue itself says the daemon is
  // alive, a job among its ticks and calls: a queue that stops running stops saying it, and
  // systemd ends the daemon and starts it again as after a death.
  static const zorv::platform::ServiceNotifier notifier;
  notifier.ready();
  if (const auto every = notifier.aliveInterval()) {
    notifier.alive();
    queue.scheduleRepeating(*every, [] { notifier.alive(); });
  }

  // From here on the queue and the listener do all the work; this thread only waits for an
  // uninstall to unload the daemon.
  std::unique_lock lock(unloadMutex);
  unloadRequested.wait(lock, [] { return unloading; });
  std::fflush(nullptr);
  ::_exit(0);
}
