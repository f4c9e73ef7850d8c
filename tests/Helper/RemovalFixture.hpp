#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "zorv/blocking/Hosts.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/helper/Uninstaller.hpp"
#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/install/UninstallPlan.hpp"
#include "zorv/platform/ConsoleUsers.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/shared/HelperConstants.hpp"

namespace zorv::testing {

namespace fs = std::filesystem;

// Signals are recorded, never sent.
class FakeProcessTable final : public platform::ProcessTable {
 public:
  struct Sent {
    pid_t pid;
    int signal;
    std::string executable;
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  std::vector<pid_t> allPIDs() const override { return {}; }
  std::optional<std::string> executablePath(pid_t) const override { return std::nullopt; }
  bool signal(pid_t pid, int signal, const std::string& executable) override {
    sent.push_back({pid, signal, executable});
    return accepts ? accepts(pid, executable) : true;
  }

  std::function<bool(pid_t, const std::string&)> accepts;
  std::vector<Sent> sent;
};

// A whole installation in a temporary root: the hosts file, the daemon's root paths
// (with the filter's copy, the units and the logs) and its group container, and a console
// user's files (the agent's unit enabled by a link), with an Enforcer and an Uninstaller
// over it. The recorded "sudo … rm" deletes what it is given, as the user's rm would.
class RemovalFixture : public ::testing::Test {
 protected:
  static constexpr const char* home = "/Users/alice";
  // The daemon's own home, where it publishes the filter policy.
  static constexpr const char* daemonHome = "/var/root";
  const std::string daemonContainer = HelperConstants::phaseNoteDir(daemonHome);
  static constexpr const char* originalHosts = "127.0.0.1 localhost\n::1 localhost\n";

  void SetUp() override {
    write("/etc/hosts", originalHosts);
    plan = UninstallPlan::make(home);
    installRootPaths();
    installUserFiles(home);

    commands.setResponder([this](const platform::CommandInvocation& c) {
      if (c.program == "/usr/bin/sudo" && sudoDeletes)
        for (std::size_t i = 7; i < c.arguments.size(); ++i) fs::remove_all(c.arguments[i]);
      if (respond) return respond(c);
      return BoundedCommand::Result{0, {}, false};
    });
    users.set(platform::ConsoleUser{501, 20, "alice", home});
    makeDaemon();
  }

  void TearDown() override {
    uninstaller.reset();
    enforcer.reset();
  }

  void installRootPaths() {
    write("/Library/Application Support/Zorv/hosts.backup", originalHosts);
    write("/Library/PrivilegedHelperTools/app.zorv.lockdownd", "daemon");
    write("/Library/LaunchDaemons/app.zorv.lockdownd.plist", "plist");
    write(daemonContainer + "/filter-policy.json", "{}");
    write(std::string(LinuxInstallation::filterDestination), "filter");
    write(std::string(LinuxInstallation::daemonUnit), "[Service]\n");
    write(std::string(LinuxInstallation::filterUnit), "[Service]\n");
    write(std::string(LinuxInstallation::daemonLog), "daemon lines\n");
    write(std::string(LinuxInstallation::filterLog), "filter lines\n");
  }

  // Folders with something inside, and files where the installation writes files: the
  // launch-agent file, the agent's unit with the link that enables it (to the unit, as
  // systemd makes it), its autostart entry and the two manifests.
  void installUserFiles(const std::string& userHome) {
    const UninstallPlan userPlan = UninstallPlan::make(userHome);
    const std::string link = userHome + std::string(LinuxInstallation::agentUnitLink);
    for (const auto& path : userPlan.userPaths) {
      fs::remove_all(at(path));
      if (path == link) continue;
      if (path.ends_with(".plist") || path.ends_with(".service") || path.ends_with(".desktop") ||
          path.ends_with(".json"))
        write(path, "user file");
      else
        write(path + "/content", "user file");
    }
    fs::create_directories(at(link).parent_path());
    fs::create_symlink(at(userHome + std::string(LinuxInstallation::agentUnit)), at(link));
  }

  void makeDaemon(platform::SerialQueue* queue = nullptr) {
    uninstaller.reset();
    enforcer = std::make_unique<Enforcer>(Enforcer::Environment{platform::RootPrefix(root),
                                                                &clocks,
                                                                &commands,
                                                                &log,
                                                                {},
                                                                {},
                                                                daemonHome,
                                                                &PosixFileSystem::instance(),
                                                                queue});
    uninstaller = std::make_unique<Uninstaller>(
        *enforcer, Uninstaller::Dependencies{&users, &processes, queue,
                                             [this] { ++unloadRequests; }, ::getpid()});
  }

  fs::path at(const std::string& installationPath) const {
    return platform::RootPrefix(root).resolve(installationPath);
  }
  bool exists(const std::string& installationPath) const {
    struct stat info {};
    return ::lstat(at(installationPath).c_str(), &info) == 0;
  }
  void write(const std::string& installationPath, const std::string& text) {
    fs::create_directories(at(installationPath).parent_path());
    std::ofstream(at(installationPath), std::ios::binary) << text;
  }
  std::string read(const std::string& installationPath) const {
    std::ifstream in(at(installationPath), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A session that ends `seconds` from now (in the past when negative).
  void storeSession(double seconds) {
    const Date now = clocks.wall();
    LockdownState state;
    state.endsAt = now + seconds;
    state.domains = {"example.com"};
    state.startedAt = now + (seconds < 0 ? seconds - 60 : 0.0);
    state.anchor =
        ExpiryAnchor{*state.startedAt, clocks.continuous() + (seconds < 0 ? seconds - 60 : 0.0)};
    enforcer->ensureStateDir();
    enforcer->records().write(state);
  }
  static constexpr const char* recordFiles[] = {
      "/Library/Application Support/Zorv/lockdown.json",
      "/Library/Application Support/Zorv/lockdown.json.mirror",
      "/Library/Application Support/Zorv/lockdown.json.commit"};

  void clearRecord() {
    for (const char* file : recordFiles) fs::remove_all(at(file));
    makeDaemon();
  }
  // A record the daemon cannot read: directories where its files belong, and a daemon
  // that has not seen it intact.
  void breakRecord() {
    for (const char* file : recordFiles) {
      fs::remove_all(at(file));
      fs::create_directories(at(std::string(file) + "/x"));
    }
    makeDaemon();
  }

  std::vector<platform::CommandInvocation> commandsOf(const std::string& program) const {
    std::vector<platform::CommandInvocation> found;
    for (const auto& c : commands.commands())
      if (c.program == program) found.push_back(c);
    return found;
  }

  testing::TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  UninstallPlan plan;
  ManualClocks clocks{Date::fromSecondsSince1970(1.8e9), 5000.0,
                      std::optional<std::string>("boot-a")};
  platform::RecordingCommandRunner commands;
  platform::RecordingLog log;
  platform::FixedConsoleUsers users;
  FakeProcessTable processes;
  std::unique_ptr<Enforcer> enforcer;
  std::unique_ptr<Uninstaller> uninstaller;
  std::function<BoundedCommand::Result(const platform::CommandInvocation&)> respond;
  bool sudoDeletes = true;
  int unloadRequests = 0;
};

}  // namespace zorv::testing
