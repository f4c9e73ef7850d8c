#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// One open connection of a process, as lsof reports it.
struct LiveConnection {
  std::string process;   // the command name
  std::string remoteIP;  // without brackets
  std::int64_t remotePort = 0;

  friend bool operator==(const LiveConnection&, const LiveConnection&) = default;
};

// Finds the browser connections already open when a lockdown starts. It deliberately
// selects nothing to cut: `severableIPs` is always empty.
struct LiveConnections {
  struct Remote {
    std::string ip;
    std::int64_t port = 0;
    friend bool operator==(const Remote&, const Remote&) = default;
  };

  static const std::set<std::int64_t>& severablePorts();
  static const std::vector<std::string>& browserCommands();

  // lsof's field output ("-F cn"): one field per line, the first character naming it.
  // "n" lines belong to the last non-empty "c" line before them.
  static std::vector<LiveConnection> parseLsof(std::string_view output);
  // "local->remote:port", perhaps followed by a blank and a state.
  [[nodiscard]] static std::optional<Remote> parseRemote(std::string_view name);
  // A listed name, alone or followed by a blank and more words ("Google Chrome Helper").
  static bool isBrowser(std::string_view command);
  // The first three parts of a dotted IPv4 address ("10.1.2.3" gives "10.1.2").
  static std::optional<std::string> slash24(std::string_view address);
  static std::vector<std::string> severableIPs(const std::vector<std::string>& resolved,
                                               const std::vector<LiveConnection>& live);
};

}  // namespace zorv
