#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "zorv/helper/Enforcer.hpp"
#include "zorv/platform/CommandRunner.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv::testing {

// A daemon's world in a temporary directory: its own /etc/hosts, clocks the test moves,
// commands recorded instead of run, log lines kept.
class DaemonTestRoot : public ::testing::Test {
 protected:
  static constexpr const char* originalHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  static constexpr double startWall = 1800000000.0;
  static constexpr double startContinuous = 5000.0;

  void SetUp() override {
    std::filesystem::create_directories(dir / "etc");
    writeFile(dir / "etc/hosts", originalHosts);
    enforcer = makeEnforcer();
  }

  void TearDown() override { enforcer.reset(); }

  // A fresh daemon over the same root, as after the process was restarted.
  std::unique_ptr<Enforcer> makeEnforcer() {
    Enforcer::Environment env;
    env.root = platform::RootPrefix(dir);
    env.clocks = &clocks;
    env.commands = &commands;
    env.log = &log;
    env.reap = [this](const std::vector<std::string>& domains) { reaped.push_back(domains); };
    env.startTicking = [this](std::function<void()>) { ++tickStarts; };
    env.homeDirectory = "/var/root";
    env.queue = stateQueue;
    return std::make_unique<Enforcer>(std::move(env));
  }

  // What a real daemon run over the root needs besides its hosts file: a boot id of its
  // own, and a folder for the process's output.
  void prepareForADaemonProcess() {
    std::filesystem::create_directories(dir / "proc/sys/kernel/random");
    writeFile(dir / "proc/sys/kernel/random/boot_id", "boot-1\n");
    std::filesystem::create_directories(dir / "io");
  }

  static void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string hosts() const { return readFile(dir / "etc/hosts"); }
  bool hostsBlocked() const { return hosts().find("# >>> zorv-lockdown") != std::string::npos; }
  std::filesystem::path statePath(const std::string& name) const {
    return dir / "Library/Application Support/Zorv" / name;
  }
  std::filesystem::path policyPath() const {
    return dir / "var/root/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown" /
           "filter-policy.json";
  }

  testing::TemporaryDirectory temporary;
  const std::filesystem::path dir = temporary.path();
  ManualClocks clocks{Date::fromSecondsSince1970(startWall), startContinuous, "boot-A"};
  platform::RecordingCommandRunner commands;
  platform::RecordingLog log;
  std::vector<std::vector<std::string>> reaped;
  int tickStarts = 0;
  // Set before SetUp by a test that drives the enforcer through its state queue.
  const platform::SerialQueue* stateQueue = nullptr;
  std::unique_ptr<Enforcer> enforcer;
};

}  // namespace zorv::testing
