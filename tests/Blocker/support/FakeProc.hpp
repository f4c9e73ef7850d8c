#pragma once

// A /proc tree of the test's own: each process a directory with its exe link, cwd link,
// cmdline and status, as the kernel lays them out, and a browser profile beside it.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "zorv/blocker/BrowserProcesses.hpp"

namespace zorv::testing {

namespace fs = std::filesystem;

inline constexpr uid_t user = 1000;
inline constexpr const char* chromiumExecutable = "/usr/lib/chromium/chromium";

// Profile files the case may want, relative to the profile directory "profile".
enum class ActivePort { none, file, link, fifo, relativeProfile };

struct Process {
  pid_t pid = 100;
  std::string executable = chromiumExecutable;
  std::vector<std::string> arguments;  // after argv[0]
  uid_t realUid = user;
  uid_t effectiveUid = user;
  std::optional<std::string> title = std::nullopt;  // written over the whole command line
};

class FakeProc {
 public:
  fs::path root() const { return dir_ / "proc"; }
  fs::path profile() const { return dir_ / "profile"; }

  void add(const Process& p) { write(root() / std::to_string(p.pid), p); }

  // The process runs another program now, as after an exec: the same pid and entry.
  void exec(pid_t pid, const std::string& executable, const std::vector<std::string>& arguments) {
    const fs::path at = root() / std::to_string(pid);
    fs::remove(at / "exe");
    fs::create_symlink(executable, at / "exe");
    writeCommandLine(at, {pid, executable, arguments});
  }

  // The process wrote other arguments over its own, as a title.
  void rewriteArguments(pid_t pid, const std::vector<std::string>& arguments) {
    const fs::path at = root() / std::to_string(pid);
    writeCommandLine(at, {pid, fs::read_symlink(at / "exe").string(), arguments});
  }

  void setOwner(pid_t pid, uid_t realUid, uid_t effectiveUid) {
    writeStatus(root() / std::to_string(pid), realUid, effectiveUid);
  }

  // The pid belongs to a new process: a new entry, as the kernel makes one. Both entries
  // exist for a moment, so the new one cannot get the old one's inode.
  void replace(const Process& p) {
    const fs::path staged = dir_ / "staged";
    write(staged, p);
    const fs::path at = root() / std::to_string(p.pid);
    fs::remove_all(at);
    fs::rename(staged, at);
  }

  void remove(pid_t pid) { fs::remove_all(root() / std::to_string(pid)); }

  void writeActivePort(ActivePort kind, const std::string& content = "41234\n/devtools/browser/x") {
    fs::create_directories(profile());
    const fs::path file = profile() / "DevToolsActivePort";
    switch (kind) {
      case ActivePort::none:
        return;
      case ActivePort::file:
      case ActivePort::relativeProfile:
        std::ofstream(file) << content;
        return;
      case ActivePort::link:
        std::ofstream(dir_ / "elsewhere") << content;
        fs::create_symlink(dir_ / "elsewhere", file);
        return;
      case ActivePort::fifo:
        ::mkfifo(file.c_str(), 0600);
        return;
    }
  }

  std::vector<BrowserProcess> scan(BrowserProcessLimits limits = {}) const {
    return BrowserProcesses(root(), user, limits).scan();
  }

 private:
  void write(const fs::path& at, const Process& p) {
    fs::create_directories(at);
    fs::create_symlink(p.executable, at / "exe");
    fs::create_directory_symlink(dir_.path(), at / "cwd");
    writeCommandLine(at, p);
    writeStatus(at, p.realUid, p.effectiveUid);
  }

  static void writeCommandLine(const fs::path& at, const Process& p) {
    std::string line = p.executable;
    line.push_back('\0');
    for (const auto& argument : p.arguments) line += argument + '\0';
    if (p.title) line = *p.title;
    std::ofstream(at / "cmdline", std::ios::binary | std::ios::trunc) << line;
  }

  static void writeStatus(const fs::path& at, uid_t realUid, uid_t effectiveUid) {
    std::ofstream(at / "status") << "Name:\tchromium\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t"
                                 << realUid << '\t' << effectiveUid << '\t' << realUid << '\t'
                                 << realUid << "\nGid:\t1000\t1000\t1000\t1000\n";
  }

  TemporaryDirectory dir_;
};

}  // namespace zorv::testing
