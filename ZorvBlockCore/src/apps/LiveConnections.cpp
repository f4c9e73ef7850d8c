/*
 * Turns lsof field output into connections, each with a command, a remote address and a port, and
 * offers checks on commands and addresses. parseLsof walks the lines and leaves each name to
 * parseRemote; a name that cannot be read is skipped without an error. The browser and /24 checks
 * keep no state and work on a single string.
 */
#include "zorv/apps/LiveConnections.hpp"

#include <algorithm>
#include <charconv>

namespace zorv {
namespace {

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign and decimal digits that fit in 64 bits.
[[nodiscard]] std::optional<std::int64_t> signedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only digits may follow the one sign, so an empty text, "-" and "+-5" are all refused.
  if (!allDigits(text)) return std::nullopt;
  // Read with the sign so that the most negative value fits.
  std::string digits = negative ? "-" : "";
  // A plus sign is left out because from_chars does not accept one.
  digits += text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::set<std::int64_t>& LiveConnections::severablePorts() {
  static const std::set<std::int64_t> ports = {80, 443};
  return ports;
}

const std::vector<std::string>& LiveConnections::browserCommands() {
  static const std::vector<std::string> commands = {
      "com.apple.WebKit.Networking",
      "Safari",
      "Google Chrome",
      "Chromium",
      "Brave Browser",
      "Microsoft Edge",
      "Vivaldi",
      "Opera",
      "Arc",
      "Dia",
      "Orion",
      "Sidekick",
      "Zen",
      "firefox",
      "Firefox",
  };
  return commands;
}

std::vector<LiveConnection> LiveConnections::parseLsof(std::string_view output) {
  std::vector<LiveConnection> connections;
  std::string command;
  std::size_t begin = 0;
  while (begin < output.size()) {
    const std::size_t end = std::min(output.find('\n', begin), output.size());
    const std::string_view line = output.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    // A command line applies to all name lines after it until the next command line. Names that
    // come before any command are skipped, as are lines with other field letters.
    if (line[0] == 'c') {
      command = line.substr(1);
    } else if (line[0] == 'n' && !command.empty()) {
      if (auto remote = parseRemote(line.substr(1)))
        connections.push_back({command, std::move(remote->ip), remote->port});
    }
  }
  return connections;
}

std::optional<LiveConnections::Remote> LiveConnections::parseRemote(std::string_view name) {
  const auto arrow = name.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  std::string_view remote = name.substr(arrow + 2);
  // Cuts off what follows the address, such as a state: "a:5000->[::1]:443 (ESTABLISHED)" leaves
  // "[::1]:443", which ends up as ::1 and port 443.
  remote = remote.substr(0, remote.find_first_of(" \t"));
  // Searches from the right because an IPv6 address has colons of its own.
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = signedDecimal(remote.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view address = remote.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (address.empty()) return std::nullopt;
  return Remote{std::string(address), *port};
}

bool LiveConnections::isBrowser(std::string_view command) {
  const auto& names = browserCommands();
  // A name matches exactly or when a space follows it, so "Google Chrome Helper" counts as a
  // browser while "Arcade" does not match "Arc".
  return std::any_of(names.begin(), names.end(), [command](const std::string& name) {
    return command == name || (command.size() > name.size() && command.starts_with(name) &&
                               command[name.size()] == ' ');
  });
}

std::optional<std::string> LiveConnections::slash24(std::string_view address) {
  std::vector<std::string_view> octets;
  std::size_t begin = 0;
  while (begin <= address.size()) {
    const std::size_t end = std::min(address.find('.', begin), address.size());
    if (end > begin) octets.push_back(address.substr(begin, end - begin));
    if (octets.size() > 4) return std::nullopt;
    begin = end + 1;
  }
  if (octets.size() != 4) return std::nullopt;
  for (const std::string_view octet : octets) {
    // from_chars stops at the first character that is no digit and would read "12x" as 12, so the
    // whole octet is checked first.
    if (!allDigits(octet)) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (error != std::errc() || value > 255) return std::nullopt;
  }
  return std::string(octets[0]) + "." + std::string(octets[1]) + "." + std::string(octets[2]);
}

std::vector<std::string> LiveConnections::severableIPs(const std::vector<std::string>&,
                                                       const std::vector<LiveConnection>&) {
  // Cutting a shared address (a CDN serves many sites from one) would break sites that
  // are not blocked; the filter and the hosts block stop new connections instead.
  return {};
}

}  // namespace zorv
