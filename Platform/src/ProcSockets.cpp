/*
 * Lists the machine's listening TCP sockets from the kernel's proc tables and finds which
 * descriptor of a process holds a given one. The tables are read in chunks, cut into lines and
 * passed to a reader that stops at the first socket not listening. Sockets and descriptors are
 * matched by inode number, through the text of the links in a process's fd folder. Each table and
 * descriptor listing has limits, and exceeding one gives no result instead of a partial one.
 */
#include "zorv/platform/ProcSockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace zorv::platform {
namespace {

// The state column is compared as text, so it must be exactly these two characters.
constexpr std::string_view listenState = "0A";

// The whole text has to be a number within the type's range. "12x", an empty text or 70000 for a
// 16-bit port gives nothing.
template <class Number>
std::optional<Number> number(std::string_view text, int base) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whitespace-separated fields of a line, up to `count` of them.
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> found;
  while (found.size() < count) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    found.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return found;
}

// "0100007F:0CEA": the kernel prints each 32-bit word of the address as it lies in memory,
// read as a host integer, and the port as a host integer.
bool readLocal(std::string_view text, SocketFamily family, ListeningSocket& socket) {
  // An IPv4 address is one word of 8 hex digits, so the field is 8 + 5 = 13 characters with the
  // colon and four port digits. IPv6 has four words, which makes 37.
  const std::size_t words = family == SocketFamily::v4 ? 1 : 4;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = number<std::uint32_t>(text.substr(i * 8, 8), 16);
    if (!word) return false;
    std::memcpy(socket.address.data() + i * 4, &*word, 4);
  }
  const auto port = number<std::uint16_t>(text.substr(words * 8 + 1), 16);
  if (!port) return false;
  socket.port = *port;
  return true;
}

// "done" ends the reading with the sockets found so far, while "malformed" makes the callers
// discard them.
enum class LineVerdict { more, done, malformed };

// The lines of one table, heading first, as they come.
class TableReader {
 public:
  TableReader(SocketFamily family, const ProcSocketLimits& limits)
      : family_(family), limits_(limits) {}

  LineVerdict line(std::string_view text) {
    // The heading counts towards the line limit as well.
    if (++lines_ > limits_.tableLines || text.size() > limits_.lineBytes)
      return LineVerdict::malformed;
    if (lines_ == 1) return LineVerdict::more;  // the heading
    // Ten fields reach as far as the inode. Fields 1, 3, 7 and 9 are the local address, state,
    // owner and inode; what follows is not split.
    const auto parts = fields(text, 10);
    if (parts.empty()) return LineVerdict::more;
    if (parts.size() < 10 || !parts[0].ends_with(':')) return LineVerdict::malformed;
    // Listening sockets come first; the rest of the table is connections.
    if (parts[3] != listenState) return LineVerdict::done;
    ListeningSocket socket;
    socket.family = family_;
    const auto owner = number<uid_t>(parts[7], 10);
    const auto inode = number<ino_t>(parts[9], 10);
    if (!readLocal(parts[1], family_, socket) || !owner || !inode) return LineVerdict::malformed;
    socket.owner = *owner;
    socket.inode = *inode;
    sockets_.push_back(socket);
    return LineVerdict::more;
  }

  std::vector<ListeningSocket> take() { return std::move(sockets_); }

 private:
  SocketFamily family_;
  // A reference, so the limits must outlive the reader.
  const ProcSocketLimits& limits_;
  std::size_t lines_ = 0;
  std::vector<ListeningSocket> sockets_;
};

// Feeds `reader` the whole lines at the front of `bytes` and drops them; the last,
// unfinished line stays.
LineVerdict feedLines(TableReader& reader, std::string& bytes) {
  // The step to start = end + 1 runs even after the line that ends the loop, so that line is
  // dropped as well. Erasing once at the end avoids moving the rest of the buffer for each line.
  std::size_t start = 0;
  LineVerdict verdict = LineVerdict::more;
  for (std::size_t end;
       verdict == LineVerdict::more && (end = bytes.find('\n', start)) != std::string::npos;
       start = end + 1)
    verdict = reader.line(std::string_view(bytes).substr(start, end - start));
  bytes.erase(0, start);
  return verdict;
}

// Owns one file descriptor and closes it on every way out, unless release() has handed it on. A
// negative value, as from a failed open, is left alone.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string socketLink(ino_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// readlinkat adds no terminating zero, so the returned length sets the end. A longer link is cut
// at 64 bytes, but cannot match by that, since the expected text is at most 8 + 20 + 1 = 29
// characters.
bool linksTo(int directory, const char* name, std::string_view expected) {
  char target[64];
  const ssize_t n = ::readlinkat(directory, name, target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == expected;
}

}  // namespace

std::optional<std::vector<ListeningSocket>> listeningSocketsIn(std::string_view table,
                                                               SocketFamily family,
                                                               const ProcSocketLimits& limits) {
  if (table.size() > limits.tableBytes) return std::nullopt;
  TableReader reader(family, limits);
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const LineVerdict verdict = reader.line(table.substr(0, end));
    if (verdict == LineVerdict::malformed) return std::nullopt;
    if (verdict == LineVerdict::done) break;
    // The min covers a last line without a line feed, where end is already the table's size.
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return reader.take();
}

ProcSockets::ProcSockets(std::filesystem::path proc, Limits limits)
    : proc_(std::move(proc)), limits_(limits) {}

// Gives both families or nothing, so a caller never takes half a list for the whole.
std::optional<std::vector<ListeningSocket>> ProcSockets::listening() const {
  auto sockets = table("tcp", SocketFamily::v4);
  if (!sockets) return std::nullopt;
  auto v6 = table("tcp6", SocketFamily::v6);
  // A kernel without IPv6 has no tcp6 table, and no v6 socket to miss.
  if (!v6) {
    struct stat info {};
    const auto path = proc_ / "thread-self/net/tcp6";
    // Only a table that does not exist counts as "no IPv6". One that exists but could not be read,
    // or whose state is unknown, fails the whole call.
    if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
    return sockets;
  }
  sockets->insert(sockets->end(), v6->begin(), v6->end());
  return sockets;
}

std::optional<std::vector<ListeningSocket>> ProcSockets::table(const char* name,
                                                               SocketFamily family) const {
  const auto path = proc_ / "thread-self/net" / name;
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO, which the S_ISREG test then
  // turns away.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  TableReader reader(family, limits_);
  std::string pending;
  char chunk[16384];
  for (std::size_t total = 0;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limits_.tableBytes) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(n));
    // A chunk can end in the middle of a line. That piece stays in pending and is completed by the
    // next read.
    const LineVerdict verdict = feedLines(reader, pending);
    if (verdict == LineVerdict::malformed) return std::nullopt;
    if (verdict == LineVerdict::done) return reader.take();
    // What is left is one unfinished line, so this limit stops a line without end from filling
    // memory up to the table's limit.
    if (pending.size() > limits_.lineBytes) return std::nullopt;
  }
  // A last line without its line feed.
  if (!pending.empty() && reader.line(pending) == LineVerdict::malformed) return std::nullopt;
  return reader.take();
}

// Gives the lowest matching descriptor, whatever order the folder is listed in. The result is
// empty when none matches, when the folder cannot be opened and when it has too many entries.
std::optional<int> ProcSockets::descriptorOf(pid_t pid, ino_t inode) const {
  const auto path = proc_ / std::to_string(pid) / "fd";
  Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (directory.get() < 0) return std::nullopt;
  DIR* listing = ::fdopendir(directory.get());
  if (!listing) return std::nullopt;
  // From here closedir closes the descriptor. Keeping it in the wrapper as well would close it
  // twice.
  directory.release();
  const std::string expected = socketLink(inode);
  std::optional<int> lowest;
  std::size_t seen = 0;
  bool tooMany = false;
  while (const dirent* entry = ::readdir(listing)) {
    const auto fd = number<int>(entry->d_name, 10);
    // Skips "." and "..", which are not numbers.
    if (!fd || *fd < 0) continue;
    if (++seen > limits_.descriptors) {
      tooMany = true;
      break;
    }
    // The link is read only if this number could lower the result, which saves a system call for
    // the others.
    if ((!lowest || *fd < *lowest) && linksTo(::dirfd(listing), entry->d_name, expected))
      lowest = *fd;
  }
  ::closedir(listing);
  if (tooMany) return std::nullopt;
  return lowest;
}

// Checks one known descriptor without listing the folder. A process that has gone, a closed
// descriptor or a refused read all give false, and the answer holds for the moment of the call, as
// the process may close it right after.
bool ProcSockets::holds(pid_t pid, int fd, ino_t inode) const {
  const auto path = proc_ / std::to_string(pid) / "fd" / std::to_string(fd);
  char target[64];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == socketLink(inode);
}

}  // namespace zorv::platform
