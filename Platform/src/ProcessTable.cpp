/*
 * Reads process facts from a /proc-style tree under proc_ and sends a signal only after checking
 * what the target runs. Each read goes through readPrefix, a directory listing or a link, and a
 * strict parser turns the text into a value. Anything unreadable or malformed comes back as an
 * empty optional, so callers can tell "not known" from a real answer. The ProcessTable versions
 * are defaults that know nothing and refuse to signal. Signalling meets in signalChecked, which
 * reuses the same reads as its checks.
 */
#include "zorv/platform/ProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace zorv::platform {
namespace {

// Takes a name only if it is wholly decimal without a leading zero, so "self" and "loadavg" are
// passed over and 0 never results.
[[nodiscard]] std::optional<pid_t> parsePid(const char* name) {
  if (*name < '1' || *name > '9') return std::nullopt;
  long long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    // Checked after every digit, so value cannot overflow: "2147483648" is refused at its tenth
    // digit, and a longer name gets no further.
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// Returns -1 with errno set on failure; signalChecked relies on that errno.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

[[nodiscard]] int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The "Uid:" line comes within the first few hundred bytes; a user in thousands of groups
// makes the file long further down, and none of that is needed.
constexpr std::size_t statusPrefixBytes = 4096;

// Up to `limit` bytes from the start of a /proc file, read without waiting on anything but
// a regular file (a test's tree may hold anything).
std::optional<std::string> readPrefix(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. The type is checked on the open
  // descriptor, so it describes the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace(limit, '\0');
    std::size_t used = 0;
    // A read may return less than asked, so reading goes on to the end of the file or the limit.
    // At the limit the text may stop in the middle of a line.
    while (used < limit) {
      const ssize_t n = ::read(fd, text->data() + used, limit - used);
      if (n < 0 && errno == EINTR) continue;
      // A failure midway drops what was already read, so a partial text is never taken for the
      // whole.
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (text) text->resize(used);
  }
  ::close(fd);
  return text;
}

// The value of the line "key:\t..." of a status text, without the key.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    // A last line without a newline ends at the text's size; at then moves past the size and the
    // loop stops.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    // The colon must follow the key directly, so a longer key that merely begins with it does not
    // match.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return line.substr(key.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// The next whitespace-separated decimal of `text`, consumed.
std::optional<uid_t> nextId(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
  // Parsed in 64 bits so that a number too large for uid_t is refused instead of wrapping to some
  // other user's id.
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + end, value);
  if (error != std::errc() || stop != text.data() + end || end == 0 ||
      value > static_cast<uid_t>(-1))
    return std::nullopt;
  text.remove_prefix(end);
  return static_cast<uid_t>(value);
}

std::optional<ProcessStatus> parseStatus(std::string_view text) {
  auto ids = statusField(text, "Uid");
  if (!ids) return std::nullopt;
  ProcessStatus status;
  // Each call consumes its number from the same view, so the order matters: "\t1000\t0\t0\t0"
  // gives real 1000, effective 0 and saved 0, and the fourth number is left unread.
  const auto real = nextId(*ids);
  const auto effective = nextId(*ids);
  const auto saved = nextId(*ids);
  if (!real || !effective || !saved) return std::nullopt;
  status.realUser = *real;
  status.effectiveUser = *effective;
  status.savedUser = *saved;
  if (auto kernel = statusField(text, "Kthread")) {
    const std::size_t start = kernel->find_first_not_of(" \t");
    status.kernelThread = start != std::string_view::npos && kernel->substr(start) == "1";
  }
  return status;
}

}  // namespace

std::optional<ProcessStatus> ProcessTable::status(pid_t) const { return std::nullopt; }

// With inode 0 for every entry, ProcessLooks cannot notice a reused pid by its entry while the pid
// stays listed; it has to find a changed executable by rereading the link.
std::vector<ProcessEntry> ProcessTable::entries() const {
  std::vector<ProcessEntry> listed;
  for (const pid_t pid : allPIDs()) listed.push_back({pid, 0});
  return listed;
}

std::optional<std::uint64_t> ProcessTable::startTime(pid_t) const { return std::nullopt; }

// Without a value, lookUnlessNoneStarted cannot take its shortcut and makes a full listing once
// the last look is too old.
std::optional<std::uint64_t> ProcessTable::lastCreatedPid() const { return std::nullopt; }

bool ProcessTable::signalOwnedBy(pid_t, int, const std::string&, uid_t) { return false; }

std::vector<pid_t> ProcProcessTable::allPIDs() const {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(proc_.c_str());
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<ProcessEntry> ProcProcessTable::entries() const {
  std::vector<ProcessEntry> listed;
  DIR* dir = ::opendir(proc_.c_str());
  if (!dir) return listed;
  while (const dirent* entry = ::readdir(dir)) {
    if (auto pid = parsePid(entry->d_name))
      listed.push_back({*pid, static_cast<std::uint64_t>(entry->d_ino)});
  }
  ::closedir(dir);
  // The order decides who stays when lookLocked cuts the list to its maximum: the highest pids are
  // dropped.
  std::sort(listed.begin(), listed.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return listed;
}

std::optional<std::uint64_t> ProcProcessTable::startTime(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  // The name in parentheses may hold anything, blanks and parentheses too: the fields are
  // counted from its last closing parenthesis.
  const auto text = readPrefix((proc_ / std::to_string(pid) / "stat").string(), statusPrefixBytes);
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // After the name: state (field 3) ... start time (field 22), the 20th of these.
  for (int field = 3; field < 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, value);
  if (error != std::errc() || stop != rest.data() + end || end == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ProcProcessTable::lastCreatedPid() const {
  // "0.52 0.58 0.59 2/834 12345\n": the last field.
  const auto text = readPrefix((proc_ / "loadavg").string(), 256);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  const std::size_t blank = rest.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(blank + 1);
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || stop != rest.data() + rest.size() || rest.empty())
    return std::nullopt;
  return value;
}

std::optional<std::string> ProcProcessTable::executablePath(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const std::string link = (proc_ / std::to_string(pid) / "exe").string();
  char buffer[PATH_MAX + 1];
  // readlink adds no terminator, so the length comes from n. A " (deleted)" ending is kept as part
  // of the path.
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n < 1) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<ProcessStatus> ProcProcessTable::status(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto text =
      readPrefix((proc_ / std::to_string(pid) / "status").string(), statusPrefixBytes);
  return text ? parseStatus(*text) : std::nullopt;
}

bool ProcProcessTable::signal(pid_t pid, int signal, const std::string& expectedExecutable) {
  return signalChecked(pid, signal, expectedExecutable, std::nullopt);
}

bool ProcProcessTable::signalOwnedBy(pid_t pid, int signal, const std::string& expectedExecutable,
                                     uid_t owner) {
  return signalChecked(pid, signal, expectedExecutable, owner);
}

bool ProcProcessTable::signalChecked(pid_t pid, int signal, const std::string& expectedExecutable,
                                     std::optional<uid_t> owner) {
  // To kill, zero or a negative pid means a whole group of processes, so these are refused before
  // anything else.
  if (pid <= 0) return false;
  const auto matches = [&] {
    // An unreadable link equals no path, so it refuses the signal. So does an executable replaced
    // on disk since the look, because its link text has changed.
    if (executablePath(pid) != expectedExecutable) return false;
    if (!owner) return true;
    const auto now = status(pid);
    return now && now->ownedBy(*owner);
  };
  // Opened before the checks: were it opened after them, the process could exit in between and the
  // descriptor would pin whoever got its pid.
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    // Kernels without pidfds: the check and the signal are as close as they can be.
    if (errno != ENOSYS || !matches()) return false;
    return ::kill(pid, signal) == 0;
  }
  // The pidfd refers to this very process now; if the identifier was reused before it
  // was opened, the executable (or the owner) no longer matches.
  bool sent = false;
  // If the process exits after matching, the send fails instead of reaching a later holder of the
  // pid.
  if (matches()) sent = pidfdSendSignal(pidfd, signal) == 0;
  ::close(pidfd);
  return sent;
}

}  // namespace zorv::platform
