// ZorvLockdownHelper: the root daemon that owns the lockdown. It reconciles what it finds
// at launch, then keeps the machine's blocking in line with the stored session once a
// second and serves its clients, for ever.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "zorv/helper/AppReaper.hpp"
#include "zorv/helper/DaemonOptions.hpp"
#include "zorv/helper/DaemonQueue.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/Clocks.hpp"
#include "zorv/platform/CommandRunner.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/shared/HelperConstants.hpp"

int main(int argc, char** argv) {
  std::string error;
  const auto options = zorv::DaemonOptions::parse({argv + 1, argv + argc}, error);
  if (!options) {
    std::cerr << error << "\n";
    return 2;
  }
  if (!options->root && ::geteuid() != 0) {
    // The machine's own blocking needs root; a throwaway installation does not.
    std::cerr << "ZorvLockdownHelper must run as root (or with --root DIR for an installation "
                 "inside DIR)\n";
    return 1;
  }

  static zorv::platform::SystemClocks clocks(options->bootIdPath());
  static zorv::platform::SystemCommandRunner commands;
  static zorv::platform::StandardErrorLog log;
  static zorv::platform::ProcProcessTable processes;
  static zorv::platform::ApplicationBundles bundles;
  const zorv::platform::RootPrefix root =
      options->root ? zorv::platform::RootPrefix(*options->root) : zorv::platform::RootPrefix();
  static zorv::AppReaper reaper(processes, clocks, root, bundles);
  zorv::DaemonQueue& queue = zorv::DaemonQueue::shared();

  zorv::Enforcer::Environment environment;
  environment.root = root;
  environment.clocks = &clocks;
  environment.commands = &commands;
  environment.log = &log;
  environment.reap = [](const std::vector<std::string>& domains) { reaper.reap(domains); };
  environment.startTicking = [&queue](std::function<void()> tick) {
    queue.scheduleRepeating(std::chrono::seconds(1), std::move(tick));
  };
  environment.homeDirectory = zorv::processHomeDirectory();
  static zorv::Enforcer enforcer(std::move(environment));

  queue.sync([] { enforcer.reconcileOnLaunch(); });

  // The state queue's thread does all the work from here on.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
