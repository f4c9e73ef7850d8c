// Listening sockets and their holders as /proc tells them: the machine's own tables and
// descriptors for real sockets of the test, and tables of the test's own for what the kernel
// would not write.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/platform/ProcSockets.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

// A socket of the test listening on loopback at a port the kernel picks.
struct Listener {
  // On any failure `fd` ends as -1 and port and inode stay 0, so a test has to look at `fd` before
  // it uses the others.
  explicit Listener(SocketFamily family) {
    const bool v6 = family == SocketFamily::v6;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed storage large enough for either family. The port is left at 0, which asks the kernel
    // to choose a free one.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    }
    // The steps depend on one another, and the chain stops at the first that fails. getsockname()
    // comes last because it writes the chosen port back into `address`.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // The destructor skips a descriptor of -1, so a half-made socket must be closed here.
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
    struct stat info {};
    ::fstat(fd, &info);
    // The inode ties the pieces together: the kernel shows the same number in its socket tables
    // and in the "socket:[...]" links of a process's descriptors.
    inode = info.st_ino;
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  ino_t inode = 0;
};

TEST(ProcSocketsTest, FindsTheTestsOwnListeningSocketsAndTheDescriptorsThatHoldThem) {
  const ProcSockets sockets;
  for (const SocketFamily family : {SocketFamily::v4, SocketFamily::v6}) {
    const Listener listener(family);
    // A machine may lack IPv6, so only a missing IPv4 socket fails the test.
    if (listener.fd < 0) {
      EXPECT_EQ(family, SocketFamily::v6) << "no IPv4 loopback socket";
      continue;
    }
    const auto listening = sockets.listening();
    ASSERT_TRUE(listening);
    // The machine may have other listening sockets, so the test looks for its own by inode instead
    // of expecting a certain count.
    const auto found = std::find_if(listening->begin(), listening->end(),
                                    [&](const auto& s) { return s.inode == listener.inode; });
    ASSERT_NE(found, listening->end());
    EXPECT_EQ(found->family, family);
    EXPECT_EQ(found->port, listener.port);
    EXPECT_EQ(found->owner, ::geteuid());
    // Addresses of both families share 16 bytes in network order. An IPv4 address takes the first
    // four and leaves the rest zero.
    const std::array<std::uint8_t, 16> loopback =
        family == SocketFamily::v4
            ? std::array<std::uint8_t, 16>{127, 0, 0, 1}
            : std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(found->address, loopback);

    EXPECT_EQ(sockets.descriptorOf(::getpid(), listener.inode), listener.fd);
    EXPECT_TRUE(sockets.holds(::getpid(), listener.fd, listener.inode));
    // The descriptor is right but the inode is not: holds() must compare both, because a
    // descriptor number can be reused for another socket.
    EXPECT_FALSE(sockets.holds(::getpid(), listener.fd, listener.inode + 1));
    EXPECT_FALSE(sockets.descriptorOf(::getpid(), listener.inode + 1000000));
  }
  // A connection's socket is no listening one.
  const Listener server(SocketFamily::v4);
  ASSERT_GE(server.fd, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nobody accepts the connection. The kernel completes it within the listener's backlog, so
  // connect() returns all the same.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  struct stat info {};
  ::fstat(client, &info);
  const auto listening = sockets.listening();
  ASSERT_TRUE(listening);
  for (const auto& socket : *listening) EXPECT_NE(socket.inode, info.st_ino);
  ::close(client);
}

const std::string heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
const std::string listening =
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
    "0 4174 1 0000000000000000 100 0 0 10 0\n";
// State 01 marks an established connection, which must not be reported.
const std::string connected =
    "   1: 0100007F:E5FA 0100007F:C9C7 01 00000000:00000000 00:00000000 00000000     0        "
    "0 4207 2 0000000000000000 20 0 0 10 -1\n";

struct TableCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> listening;  // absent: no answer
};

class SocketTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(SocketTableTest, ReadsListeningEntriesOrGivesNoAnswer) {
  const TableCase& c = GetParam();
  // The limits are small so that short texts can exceed them.
  const ProcSocketLimits limits{.tableBytes = 4096, .tableLines = 8, .lineBytes = 256};
  const auto found = listeningSocketsIn(c.text, SocketFamily::v4, limits);
  // This must stop the test on a mismatch, because the count is read from both optionals below.
  ASSERT_EQ(found.has_value(), c.listening.has_value());
  if (found) {
    EXPECT_EQ(found->size(), *c.listening);
  }
}

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// An entry that cannot be read spoils the whole answer instead of being skipped, since a shorter
// list would look complete. In the second case the garbage does no harm because reading ends at
// the connection before it. Eight entries and the heading make nine lines against a limit of
// eight, and 300 spaces alone exceed the 256 bytes allowed for a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketTableTest,
    ::testing::Values(
        TableCase{"a heading alone", heading, 0},
        TableCase{"listening sockets then connections, which end the reading",
                  heading + listening + listening + connected + "garbage\n", 2},
        TableCase{"a last line without its line feed", heading + listening.substr(0, 140), 1},
        TableCase{"an address that is not hexadecimal",
                  heading + "   0: 0100007G:0CEA 00000000:0000 0A 0 0 0  1000 0 4174\n",
                  std::nullopt},
        TableCase{"a line of too few fields", heading + "   0: 0100007F:0CEA 0A\n", std::nullopt},
        TableCase{"an owner that is no number",
                  heading + "   0: 0100007F:0CEA 00000000:0000 0A 0 0 0  ann 0 4174\n",
                  std::nullopt},
        TableCase{"more lines than the limit", heading + repeated(listening, 8), std::nullopt},
        TableCase{"a line longer than the limit", heading + std::string(300, ' ') + listening,
                  std::nullopt},
        TableCase{"more bytes than the limit", heading + std::string(5000, '\n'), std::nullopt}),
    CaseNames::byName);

// Builds a small /proc of its own, with the tables under thread-self/net and the descriptors of a
// process 100, so that the bounds can be met exactly.
TEST(ProcSocketsTest, ATableOrADescriptorListBeyondItsBoundIsNoAnswer) {
  testing::TemporaryDirectory dir;
  const fs::path net = dir.path() / "thread-self/net";
  fs::create_directories(net);
  std::ofstream(net / "tcp") << heading << listening;
  std::ofstream(net / "tcp6") << heading;
  const fs::path fds = dir.path() / "100/fd";
  fs::create_directories(fds);
  // Ten descriptors, 0 to 9, of which only 7 leads to the socket in the table.
  for (int fd = 0; fd < 10; ++fd)
    fs::create_symlink(fd == 7 ? "socket:[4174]" : "/dev/null", fds / std::to_string(fd));

  // Ten descriptors against a bound of ten: reaching the bound is still allowed.
  const ProcSockets within(dir.path(), {.descriptors = 10});
  const auto found = within.listening();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().port, 0x0CEA);
  EXPECT_EQ(found->front().owner, 1000u);
  EXPECT_EQ(found->front().inode, 4174u);
  EXPECT_EQ(within.descriptorOf(100, 4174), 7);
  // With a bound of nine the same list is one too long, and the answer is withheld although
  // descriptor 7 is there.
  EXPECT_FALSE(ProcSockets(dir.path(), {.descriptors = 9}).descriptorOf(100, 4174));
  // The heading and one entry are two lines, one more than allowed.
  EXPECT_FALSE(ProcSockets(dir.path(), {.tableLines = 1}).listening());

  // A FIFO in a table's place is refused without waiting for a writer.
  fs::remove(net / "tcp6");
  ASSERT_EQ(::mkfifo((net / "tcp6").c_str(), 0600), 0);
  EXPECT_FALSE(within.listening());
  // A kernel without IPv6 has no table for it, and no such socket to miss.
  fs::remove(net / "tcp6");
  EXPECT_TRUE(within.listening());
  fs::remove(net / "tcp");
  // The IPv4 table is required. An empty list here would claim that nothing listens, when in fact
  // nothing could be read.
  EXPECT_FALSE(within.listening());
}

}  // namespace
}  // namespace zorv::platform
