#pragma once

// Which of the user's browsers run, and where each one's DevTools endpoint is: read from
// /proc, never asked of the browser. Only the user's own processes count (real and
// effective uid the agent's), only a browser's main process (its helpers carry --type=),
// and a process is a browser only by its executable's install path
// (platform::linuxApplicationBundleIdentifier), never by what it calls itself.
//
//   BrowserProcesses processes;                   // this user, the real /proc
//   for (const BrowserProcess& p : processes.scan())
//     if (p.port) ...  // where it says it listens; DevToolsEndpoints tells whether it does
//
// The endpoint is the port of --remote-debugging-port=N, or, for N = 0 (a port the browser
// chose), the first line of the DevToolsActivePort file in its --user-data-dir. Either is
// only a claim: anyone may listen on a port the browser could not take.
//
// The watcher scans 2.5 times a second, and reading every process's executable link each
// time is most of what a scan would cost while no browser runs. So a scan takes its listing
// and the links from a `platform::ProcessLooks` (in the agent, the one its workspace's
// launch looks also use, so the watcher lists nothing of its own while they run), which
// reads a link once per process and then only what may have changed since; a scan
// remembers, per pid, what the link made of it (and, for a browser's helper, that it is
// one):
//  - a pid is known by its /proc entry's inode as well as its number: the kernel makes a new
//    entry for a new process, so a reused pid is examined afresh, never given the verdict of
//    the program that had it before;
//  - what a known pid runs changes only at an exec, and a launcher (a wrapper script, a fork
//    on its way to an exec) execs within moments of its start, so a pid's link is read again
//    at each of the `youngScans` scans after its first sight or after any change of it;
//  - a browser's main process is examined in full at every scan: link, owner, arguments and
//    port, so an exec away, a change of ids or a port file written late show at once;
//  - every other pid is read again (link, and a helper's arguments) once in a turn of the
//    looks (`rereadEvery` scans of looks of its own; 10 s with the agent's shared ones),
//    spread by pid. This bounds what any trick that the rules above miss can gain: a
//    long-lived process that execs a browser, another user's process (whose link the agent
//    cannot read) that takes the user's ids. Such a browser is found at most one turn late.
// The memory holds only the pids of the last scan, so it never exceeds Limits::processes.
// One object is not for several threads at once (the driver scans under its lock).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zorv/blocker/SupportedBrowser.hpp"
#include "zorv/platform/ProcWorkspace.hpp"

namespace zorv {

// What a process's command line (its NUL-separated arguments) says of it.
struct BrowserCommandLine {
  bool helper = false;                       // a --type= process, not the browser itself
  std::optional<std::string> debuggingPort;  // the switch's text, when given
  std::optional<std::string> userDataDir;    // as given, maybe relative to its cwd
  friend bool operator==(const BrowserCommandLine&, const BrowserCommandLine&) = default;
};

// Switches as the browser reads them: "--" or "-" before the name, the value after "=",
// the last of a repeated switch wins, and nothing after a lone "--" is a switch.
[[nodiscard]] BrowserCommandLine readBrowserCommandLine(std::string_view arguments);

// The port in a DevToolsActivePort file: its first line, a decimal 1…65535.
[[nodiscard]] std::optional<std::uint16_t> portInDevToolsActivePort(std::string_view content);

struct BrowserProcess {
  pid_t pid = 0;
  SupportedBrowser browser = SupportedBrowser::chromium;
  bool namesEndpoint = false;         // started with a debugging port
  std::optional<std::uint16_t> port;  // where it is, when that could be told
  friend bool operator==(const BrowserProcess&, const BrowserProcess&) = default;
};

struct BrowserProcessLimits {
  std::size_t processes = 1 << 16;         // processes looked at in one scan
  std::size_t commandLineBytes = 1 << 17;  // of one process's arguments
  std::size_t statusBytes = 1 << 14;
  std::size_t activePortBytes = 1 << 10;
};

class BrowserProcesses {
 public:
  using Limits = BrowserProcessLimits;

  // Scans after a pid's first sight, or after its executable changed, at which its link is
  // read again.
  static constexpr int youngScans = 5;
  // Every remembered pid is read again at least once in this many scans.
  static constexpr std::uint64_t rereadEvery = 5;

  // Over looks of its own, one at each scan.
  explicit BrowserProcesses(std::filesystem::path proc = "/proc", uid_t uid = ::getuid(),
                            Limits limits = {});
  // Over shared looks of the table /proc at `proc`: a scan takes one at most `lookAge` old,
  // or the last one however old while no process has started since it.
  BrowserProcesses(std::shared_ptr<platform::ProcessLooks> looks, std::chrono::milliseconds lookAge,
                   std::filesystem::path proc = "/proc", uid_t uid = ::getuid(),
                   Limits limits = {});

  // The user's browser main processes, in ascending process id. The first scan looks at
  // every process; later ones read only what may have changed (above).
  [[nodiscard]] std::vector<BrowserProcess> scan() const;

  const std::filesystem::path& proc() const { return proc_; }
  uid_t uid() const { return uid_; }

  // How many pids are remembered, and how many executable links have been read so far.
  std::size_t rememberedForTesting() const { return known_.size(); }
  std::size_t linksReadForTesting() const;

 private:
  struct Known {
    std::uint64_t since = 0;                  // the sighting's, which a new process renews
    std::optional<std::string> executable;    // what the link said; nothing when unreadable
    std::optional<SupportedBrowser> browser;  // by that executable's install path
    bool helper = false;  // a browser's helper, by its arguments at the last examination
    int youngScansLeft = youngScans;
    std::uint64_t seenAt = 0;  // the last scan that listed it
  };

  // What is known of `pid` after this scan, from memory or read afresh.
  Known& update(const platform::ProcessSighting& sighting, std::uint64_t look,
                bool lookScannedBefore) const;
  [[nodiscard]] static Known learn(std::uint64_t since, std::optional<std::string> executable);
  [[nodiscard]] std::optional<std::string> executableOf(pid_t pid) const;
  [[nodiscard]] std::optional<std::string> arguments(pid_t pid, bool& tooLarge) const;
  [[nodiscard]] bool isHelper(pid_t pid) const;
  // A browser's main process as it is now; marks `known` a helper when its arguments say so.
  [[nodiscard]] std::optional<BrowserProcess> examine(pid_t pid, SupportedBrowser browser,
                                                      Known& known) const;
  [[nodiscard]] bool ownedByUser(pid_t pid) const;
  [[nodiscard]] std::optional<std::uint16_t> activePort(pid_t pid,
                                                        const std::string& userDataDir) const;

  std::shared_ptr<platform::ProcProcessTable> ownTable_;  // null with shared looks
  std::shared_ptr<platform::ProcessLooks> looks_;
  std::chrono::milliseconds lookAge_{0};
  std::filesystem::path proc_;
  uid_t uid_;
  Limits limits_;
  // A cache of what the kernel would say again; scan() stays a question.
  mutable std::unordered_map<pid_t, Known> known_;
  // The look the last scan took, and the places in it of the processes a scan of the same
  // look must visit again: the browsers' and the young ones. The others answer as before.
  mutable std::uint64_t lastLook_ = 0;
  mutable std::vector<std::size_t> revisit_;
  mutable std::uint64_t scans_ = 0;
  mutable std::size_t linksRead_ = 0;
};

}  // namespace zorv
