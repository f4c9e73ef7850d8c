#include "zorv/blocker/BrowserProcesses.hpp"

#include <sys/stat.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ProcessTable.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {
namespace {

// A small /proc or profile file, or nothing when it is missing, unreadable or too large.
std::optional<std::string> readSmall(const std::filesystem::path& path, std::size_t limit) {
  try {
    return readRegularFileIfPresent(path, limit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> port(std::string_view text) {
  const auto value = decimal<std::uint32_t>(text);
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The "Uid:" line's real and effective ids are both `uid`.
bool statusShowsUser(std::string_view status, uid_t uid) {
  constexpr std::string_view key = "\nUid:";
  const std::size_t at = ("\n" + std::string(status)).find(key);
  if (at == std::string::npos) return false;
  std::string_view rest = status.substr(at + key.size() - 1);
  rest = rest.substr(0, rest.find('\n'));
  for (int field = 0; field < 2; ++field) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    if (decimal<uid_t>(rest.substr(0, end)) != uid) return false;
    rest.remove_prefix(end);
  }
  return true;
}

}  // namespace

BrowserCommandLine readBrowserCommandLine(std::string_view arguments) {
  BrowserCommandLine line;
  bool first = true;
  while (!arguments.empty()) {
    const std::size_t end = std::min(arguments.find('\0'), arguments.size());
    std::string_view argument = arguments.substr(0, end);
    arguments.remove_prefix(std::min(end + 1, arguments.size()));
    // A helper may write its title over its arguments, all in one.
    if (argument.find(" --type=") != std::string_view::npos) line.helper = true;
    if (std::exchange(first, false)) continue;
    if (argument == "--") break;
    if (argument.starts_with("--"))
      argument.remove_prefix(2);
    else if (argument.starts_with("-"))
      argument.remove_prefix(1);
    else
      continue;
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : argument.substr(equals + 1);
    if (name == "type")
      line.helper = true;
    else if (name == "remote-debugging-port")
      line.debuggingPort = std::string(value);
    else if (name == "user-data-dir")
      line.userDataDir = std::string(value);
  }
  return line;
}

std::optional<std::uint16_t> portInDevToolsActivePort(std::string_view content) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return port(first);
}

BrowserProcesses::BrowserProcesses(std::filesystem::path proc, uid_t uid, Limits limits)
    : proc_(std::move(proc)), uid_(uid), limits_(limits) {}

std::vector<BrowserProcess> BrowserProcesses::scan() const {
  std::vector<BrowserProcess> found;
  std::vector<pid_t> pids = platform::ProcProcessTable(proc_).allPIDs();
  if (pids.size() > limits_.processes) pids.resize(limits_.processes);
  for (const pid_t pid : pids)
    if (auto process = examine(pid)) found.push_back(*process);
  return found;
}

std::optional<BrowserProcess> BrowserProcesses::examine(pid_t pid) const {
  // The executable first: it rules out nearly every process with one read of a link.
  const auto executable = platform::ProcProcessTable(proc_).executablePath(pid);
  if (!executable) return std::nullopt;
  const auto identifier = platform::linuxApplicationBundleIdentifier(*executable);
  const auto browser = identifier ? supportedBrowser(*identifier) : std::nullopt;
  if (!browser || !ownedByUser(pid)) return std::nullopt;
  std::optional<std::string> arguments;
  try {
    arguments =
        readRegularFileIfPresent(proc_ / std::to_string(pid) / "cmdline", limits_.commandLineBytes);
  } catch (const std::system_error& error) {
    // Arguments padded past the limit do not hide a running browser; they only leave its
    // endpoint unknown.
    if (error.code() == std::errc::file_too_large)
      return BrowserProcess{pid, *browser, false, std::nullopt};
  }
  if (!arguments) return std::nullopt;
  const BrowserCommandLine line = readBrowserCommandLine(*arguments);
  if (line.helper) return std::nullopt;
  BrowserProcess process{pid, *browser, line.debuggingPort.has_value(), std::nullopt};
  if (line.debuggingPort == "0") {
    if (line.userDataDir && !line.userDataDir->empty())
      process.port = activePort(pid, *line.userDataDir);
  } else if (line.debuggingPort) {
    process.port = port(*line.debuggingPort);
  }
  return process;
}

bool BrowserProcesses::ownedByUser(pid_t pid) const {
  const auto status = readSmall(proc_ / std::to_string(pid) / "status", limits_.statusBytes);
  return status && statusShowsUser(*status, uid_);
}

std::optional<std::uint16_t> BrowserProcesses::activePort(pid_t pid,
                                                          const std::string& userDataDir) const {
  // A relative directory is the browser's, from where it was started.
  const std::filesystem::path directory = userDataDir.starts_with('/')
                                              ? std::filesystem::path(userDataDir)
                                              : proc_ / std::to_string(pid) / "cwd" / userDataDir;
  const auto file = directory / "DevToolsActivePort";
  // The browser writes a plain file; a link there was put by someone else.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto content = readSmall(file, limits_.activePortBytes);
  return content ? portInDevToolsActivePort(*content) : std::nullopt;
}

}  // namespace zorv
