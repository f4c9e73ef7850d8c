#pragma once

// Which of the user's browsers run, and where each one's DevTools endpoint is: read from
// /proc, never asked of the browser. Only the user's own processes count (real and
// effective uid the agent's), only a browser's main process (its helpers carry --type=),
// and a process is a browser only by its executable's install path
// (platform::linuxApplicationBundleIdentifier), never by what it calls itself.
//
//   BrowserProcesses processes;                   // this user, the real /proc
//   for (const BrowserProcess& p : processes.scan())
//     if (p.port) connect to 127.0.0.1:*p.port
//
// The endpoint is the port of --remote-debugging-port=N, or, for N = 0 (a port the browser
// chose), the first line of the DevToolsActivePort file in its --user-data-dir.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/blocker/SupportedBrowser.hpp"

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

  explicit BrowserProcesses(std::filesystem::path proc = "/proc", uid_t uid = ::getuid(),
                            Limits limits = {});

  // The user's browser main processes, in ascending process id.
  [[nodiscard]] std::vector<BrowserProcess> scan() const;

 private:
  [[nodiscard]] std::optional<BrowserProcess> examine(pid_t pid) const;
  [[nodiscard]] bool ownedByUser(pid_t pid) const;
  [[nodiscard]] std::optional<std::uint16_t> activePort(pid_t pid,
                                                        const std::string& userDataDir) const;

  std::filesystem::path proc_;
  uid_t uid_;
  Limits limits_;
};

}  // namespace zorv
