#include "zorv/blocker/BrowserProcesses.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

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
    : ownTable_(std::make_shared<platform::ProcProcessTable>(proc)),
      looks_(std::make_shared<platform::ProcessLooks>(
          *ownTable_, platform::ProcessLooks::Options{.youngLooks = youngScans,
                                                      .rereadEvery = rereadEvery,
                                                      .maximumProcesses = limits.processes})),
      proc_(std::move(proc)),
      uid_(uid),
      limits_(limits) {}

BrowserProcesses::BrowserProcesses(std::shared_ptr<platform::ProcessLooks> looks,
                                   std::chrono::milliseconds lookAge, std::filesystem::path proc,
                                   uid_t uid, Limits limits)
    : looks_(std::move(looks)),
      lookAge_(lookAge),
      proc_(std::move(proc)),
      uid_(uid),
      limits_(limits) {}

std::vector<BrowserProcess> BrowserProcesses::scan() const {
  ++scans_;
  // Shared looks: while the agent enforces, its launch looks keep them young; at rest, the
  // last one stands while no process has started since (a browser's main process is
  // examined in full below at every scan, so one that ended is not reported).
  const auto snapshot =
      ownTable_ ? looks_->look(lookAge_) : looks_->lookUnlessNoneStarted(lookAge_);
  const std::size_t count = std::min(snapshot->processes.size(), limits_.processes);
  // The same look again (at rest, while no process starts): the same processes, so only
  // those that may answer otherwise are visited, and none has ended.
  const bool again = !ownTable_ && snapshot->look == lastLook_;
  std::vector<BrowserProcess> found;
  std::vector<std::size_t> revisit;
  const auto visit = [&](std::size_t i) {
    const platform::ProcessSighting& sighting = snapshot->processes[i];
    Known& known = update(sighting, snapshot->look, again);
    known.seenAt = scans_;
    if (known.browser || known.youngScansLeft > 0) revisit.push_back(i);
    if (!known.browser || known.helper) return;
    if (auto process = examine(sighting.pid, *known.browser, known)) found.push_back(*process);
  };
  if (again) {
    for (const std::size_t i : revisit_) visit(i);
  } else {
    for (std::size_t i = 0; i < count; ++i) visit(i);
    std::erase_if(known_, [this](const auto& entry) { return entry.second.seenAt != scans_; });
  }
  lastLook_ = snapshot->look;
  revisit_ = std::move(revisit);
  return found;
}

BrowserProcesses::Known& BrowserProcesses::update(const platform::ProcessSighting& sighting,
                                                  std::uint64_t look,
                                                  bool lookScannedBefore) const {
  const pid_t pid = sighting.pid;
  const auto [at, added] = known_.try_emplace(pid);
  Known& known = at->second;
  // A new process, a reused pid or an exec that the looks saw.
  const auto listed = [&]() -> std::optional<std::string> {
    if (!sighting.executable) return std::nullopt;
    return *sighting.executable;
  };
  if (added || known.since != sighting.since) return known = learn(sighting.since, listed());
  const bool young = known.youngScansLeft > 0;
  if (young) --known.youngScansLeft;
  if (known.browser && !known.helper) {
    // A browser's main process is looked at in full at every scan: an exec away shows at
    // once. A link the look has just read is not read again; a look scanned before is no
    // longer just read.
    std::optional<std::string> executable =
        sighting.readAt == look && !lookScannedBefore ? listed() : executableOf(pid);
    if (executable != known.executable) return known = learn(sighting.since, std::move(executable));
    return known;
  }
  if (known.helper && (young || (scans_ + static_cast<std::uint64_t>(pid)) % rereadEvery == 0))
    known.helper = isHelper(pid);
  return known;
}

BrowserProcesses::Known BrowserProcesses::learn(std::uint64_t since,
                                                std::optional<std::string> executable) {
  Known known;
  known.since = since;
  // The executable first: it rules out nearly every process with one read of a link.
  if (executable) {
    const auto identifier = platform::linuxApplicationBundleIdentifier(*executable);
    known.browser = identifier ? supportedBrowser(*identifier) : std::nullopt;
  }
  known.executable = std::move(executable);
  return known;
}

std::size_t BrowserProcesses::linksReadForTesting() const {
  return linksRead_ + looks_->linksReadForTesting();
}

std::optional<std::string> BrowserProcesses::executableOf(pid_t pid) const {
  ++linksRead_;
  return platform::ProcProcessTable(proc_).executablePath(pid);
}

std::optional<std::string> BrowserProcesses::arguments(pid_t pid, bool& tooLarge) const {
  tooLarge = false;
  try {
    return readRegularFileIfPresent(proc_ / std::to_string(pid) / "cmdline",
                                    limits_.commandLineBytes);
  } catch (const std::system_error& error) {
    tooLarge = error.code() == std::errc::file_too_large;
    return std::nullopt;
  }
}

// Only arguments that say so make a helper: unreadable, padded or empty ones (as in the
// midst of an exec) leave the process a main one, examined at every scan.
bool BrowserProcesses::isHelper(pid_t pid) const {
  bool tooLarge = false;
  const auto text = arguments(pid, tooLarge);
  return text && readBrowserCommandLine(*text).helper;
}

std::optional<BrowserProcess> BrowserProcesses::examine(pid_t pid, SupportedBrowser browser,
                                                        Known& known) const {
  if (!ownedByUser(pid)) return std::nullopt;
  bool tooLarge = false;
  const auto text = arguments(pid, tooLarge);
  // Arguments padded past the limit do not hide a running browser; they only leave its
  // endpoint unknown.
  if (tooLarge) return BrowserProcess{pid, browser, false, std::nullopt};
  if (!text) return std::nullopt;
  const BrowserCommandLine line = readBrowserCommandLine(*text);
  if (line.helper) {
    // A fork on its way to becoming a helper: from now on it is read in turns.
    known.helper = true;
    return std::nullopt;
  }
  BrowserProcess process{pid, browser, line.debuggingPort.has_value(), std::nullopt};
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
