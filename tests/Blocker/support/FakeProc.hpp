#pragma once

// A /proc tree of the test's own: each process a directory with its exe link, cwd link,
// cmdline and status, as the kernel lays them out, and a browser profile beside it; and the
// listening sockets of the reader's namespace (thread-self/net/tcp and tcp6), with the
// descriptors (PID/fd/N -> socket:[INODE]) of the processes that hold them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

  // A socket listening at `port` on `address` (an IPv4 text such as "127.0.0.1", or IPv6
  // such as "::1"), made by `owner`, as a line of the tables.
  void listen(std::uint16_t port, std::string_view address, uid_t owner, ino_t inode) {
    const bool v6 = address.find(':') != std::string_view::npos;
    unsigned char bytes[16] = {};
    ::inet_pton(v6 ? AF_INET6 : AF_INET, std::string(address).c_str(), bytes);
    char line[256];
    std::string local;
    for (int word = 0; word < (v6 ? 4 : 1); ++word) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes + 4 * word, 4);
      std::snprintf(line, sizeof line, "%08X", value);
      local += line;
    }
    const std::string remote(local.size(), '0');
    std::snprintf(line, sizeof line,
                  "%4d: %s:%04X %s:0000 0A 00000000:00000000 00:00000000 00000000 %5u        0 "
                  "%lu 1 0000000000000000 100 0 0 10 0\n",
                  listened_++, local.c_str(), port, remote.c_str(), owner,
                  static_cast<unsigned long>(inode));
    const fs::path table = root() / "thread-self/net" / (v6 ? "tcp6" : "tcp");
    std::ofstream(table, std::ios::app) << line;
  }

  // Descriptor `fd` of `pid` is the socket `inode`.
  void holdSocket(pid_t pid, int fd, ino_t inode) {
    const fs::path fds = root() / std::to_string(pid) / "fd";
    fs::create_directories(fds);
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", fds / std::to_string(fd));
  }

  // The real socket `socket` of the test, listening, held by `pid` as its descriptor `fd`
  // and listed as made by `owner`.
  void holdListeningSocket(pid_t pid, int socket, uid_t owner = user, int fd = 40) {
    struct stat info {};
    ::fstat(socket, &info);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    } else {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    }
    listen(port, text, owner, info.st_ino);
    holdSocket(pid, fd, info.st_ino);
  }

  std::vector<BrowserProcess> scan(BrowserProcessLimits limits = {}) const {
    return BrowserProcesses(root(), user, limits).scan();
  }

 private:
  void writeTables() {
    const fs::path net = root() / "thread-self/net";
    fs::create_directories(net);
    std::ofstream(net / "tcp") << "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                  "tm->when retrnsmt   uid  timeout inode\n";
    std::ofstream(net / "tcp6") << "  sl  local_address                         remote_address "
                                   "                       st tx_queue rx_queue tr tm->when "
                                   "retrnsmt   uid  timeout inode\n";
  }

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
  int listened_ = (writeTables(), 0);
};

}  // namespace zorv::testing
