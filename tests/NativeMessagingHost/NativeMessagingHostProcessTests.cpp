// The host as a browser runs it: its own process, HOME in a temporary directory, pipes on
// its standard input and output, the caller's origin as its argument.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/nmhost/NativeMessagingHost.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FrameReader;
using testing::Pipe;

#ifdef ZORV_SANITIZED
// Sanitizers use memory of their own, so the limit on the host's peak memory is checked only when
// this is false.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// One running zorv-nm-host; killed and reaped if a test leaves it running.
class HostProcess {
 public:
  HostProcess(const fs::path& home, const fs::path& errorFile) {
    // A host that has exited must not take the test with it when the test writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the host keeps just
    // descriptors 0 and 1. If it also inherited the write end of its own input, it would never see
    // that input end.
    posix_spawn_file_actions_adddup2(&actions, input_.reader(), 0);
    posix_spawn_file_actions_adddup2(&actions, output_.writer(), 1);
    // Appending lets two hosts of one test share the file without overwriting each other's output.
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // posix_spawn takes pointers to mutable characters, so these strings are non-const locals that
    // must live until the call returns.
    std::string program = ZORV_NM_HOST;
    std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
    std::string window = "--parent-window=0";
    char* argv[] = {program.data(), origin.data(), window.data(), nullptr};
    std::string homeVariable = "HOME=" + home.string();
    std::string pathVariable = "PATH=/usr/bin:/bin";
    // The host gets these two variables and nothing from the test's own environment.
    char* envp[] = {homeVariable.data(), pathVariable.data(), nullptr};
    const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // The destructor does not run when the constructor throws, but the Pipe members are still
    // destroyed and close their ends.
    if (failed != 0) throw std::runtime_error("cannot start " + program);
    // The parent must drop the host's ends: with its own copy of the output writer open, a read
    // would never report the end after the host exits, and with the input reader open, writes to a
    // dead host would not fail.
    input_.closeReader();
    output_.closeWriter();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    // waitForExit sets pid_ to -1 once the process is reaped. The check matters because kill with
    // -1 signals every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  void send(std::string_view bytes) {
    // A write to a pipe can take fewer bytes than asked, so the rest is sent again. A failed
    // write, as when the host has exited, ends the call quietly.
    while (!bytes.empty()) {
      const ssize_t written = ::write(input_.writer(), bytes.data(), bytes.size());
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  void closeInput() { input_.closeWriter(); }
  void closeOutput() { output_.closeReader(); }
  FrameReader& frames() { return frames_; }

  // The next frame equal to `expected` within `limit`; frames before it are passed over.
  bool sendsWithin(std::string_view expected, std::chrono::milliseconds limit) {
    // One deadline covers all the frames, so unwanted ones cannot stretch the wait: with a limit
    // of 600 ms, a frame passed over at 250 ms leaves 350 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto frame = frames_.next(std::max(left, 0ms));
      if (!frame) return false;
      if (*frame == expected) return true;
    }
  }

  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The body runs before the deadline is checked, so even a zero limit polls once. A host killed
    // by a signal gives 128 plus its number, for example 137 for SIGKILL; absent means it is still
    // running.
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // The most memory the process has held resident, in KiB (VmHWM), while it still runs.
  long peakResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // substr(6) drops the six characters of the label; stol then skips the padding and stops
    // before the unit.
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }

 private:
  Pipe input_;
  Pipe output_;
  // This must be declared after output_, since members are initialized in declaration order and
  // this one takes its descriptor.
  FrameReader frames_{output_.reader()};
  pid_t pid_ = -1;
};

const std::string runningState =
    R"({"active":true,"endsAtEpoch":1700003600,"startedAtEpoch":1700000000,"domains":["a.com"]})";
// The message differs from the state text in member order, in the .0 on the epochs and in the
// added type, so it is spelled out rather than derived.
std::string runningMessage(const std::string& domain = "a.com") {
  return R"({"active":true,"domains":[")" + domain +
         R"("],"endsAtEpoch":1700003600.0,"startedAtEpoch":1700000000.0,"type":"desktopState"})";
}
std::string stateFor(const std::string& domain) {
  std::string state = runningState;
  return state.replace(state.find("a.com"), 5, domain);
}

std::string blockEvent(const std::string& host) {
  // The host goes into the JSON unescaped, so pass only names without quotes, backslashes or
  // control characters.
  return NativeMessageFraming::frame(R"({"type":"blockEvent","host":")" + host + "\"}");
}

std::vector<std::string> linesOf(const fs::path& path) {
  // A file that does not exist yet gives no lines, which lets a test poll before the host has
  // written any.
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HostProcessTest : public ::testing::Test {
 protected:
  // Declared first because the next two members are built from its path.
  testing::TemporaryDirectory home;
  fs::path errorFile = home / "host-stderr";
  NativeMessagingHostFiles files = NativeMessagingHostFiles::under(home.path().string());

  std::unique_ptr<HostProcess> start() {
    return std::make_unique<HostProcess>(home.path(), errorFile);
  }
  void writeState(const std::string& text) {
    fs::create_directories(files.stateFile.parent_path());
    testing::writeFile(files.stateFile, text);
  }
  // A host started on a state file, past its first frame and its first tick's.
  std::unique_ptr<HostProcess> startOnState() {
    writeState(runningState);
    auto host = start();
    // Both frames are consumed here so that later checks see what the test's own changes cause.
    // EXPECT is used because a fatal assertion needs a function that returns void.
    EXPECT_EQ(host->frames().next(), runningMessage());
    EXPECT_EQ(host->frames().next(), runningMessage());
    return host;
  }

  void TearDown() override {
    // The test body's hosts are gone by now, so the file is complete.
    EXPECT_EQ(testing::fileText(errorFile), "") << "the host writes nothing to standard error";
  }
};

TEST_F(HostProcessTest, TheFirstFrameComesBeforeAnyInputEvenWithNoStateFile) {
  auto host = start();
  EXPECT_EQ(host->frames().next(), testing::idleDesktopState);
  // The 800 ms of silence outlasts the 600 ms that these tests allow for a tick.
  EXPECT_EQ(host->frames().next(800ms), std::nullopt) << "no file: nothing at the first tick";
  writeState(runningState);
  EXPECT_TRUE(host->sendsWithin(runningMessage(), 600ms));
}

TEST_F(HostProcessTest, AStateFileThereAtTheStartIsSentAgainAtTheFirstTick) {
  writeState(runningState);
  auto host = start();
  EXPECT_EQ(host->frames().next(), runningMessage());
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(host->frames().next(), runningMessage());
  // A gap above 200 ms rules out two frames sent back to back at the start.
  EXPECT_GT(std::chrono::steady_clock::now() - first, 200ms) << "not at once: at the tick";
}

TEST_F(HostProcessTest, ARewriteAndARenameWithTheSameTimeAndSizeAreEachSentWithinATick) {
  auto host = startOnState();
  // The file is truncated and rewritten in place, so a tick could meet a partial text; sendsWithin
  // passes over whatever frame that causes.
  writeState(stateFor("b.com"));
  EXPECT_TRUE(host->sendsWithin(runningMessage("b.com"), 600ms));

  const fs::path replacement = files.stateFile.string() + ".new";
  testing::writeFile(replacement, stateFor("c.com"));
  struct stat current {};
  ASSERT_EQ(::stat(files.stateFile.c_str(), &current), 0);
  // The first entry is the access time and the second the modification time, copied to the
  // nanosecond. The domains are equally long, so neither time nor size shows the change, but the
  // rename puts a different file at the path.
  const timespec times[2] = {current.st_mtim, current.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
  fs::rename(replacement, files.stateFile);
  EXPECT_TRUE(host->sendsWithin(runningMessage("c.com"), 600ms));
}

TEST_F(HostProcessTest, ADeletedStateFileSendsTheIdleStateOnce) {
  auto host = startOnState();
  fs::remove(files.stateFile);
  EXPECT_TRUE(host->sendsWithin(testing::idleDesktopState, 600ms));
  // The wait spans two 600 ms tick allowances, so an idle state repeated at each tick would show
  // up.
  EXPECT_EQ(host->frames().next(1200ms), std::nullopt);
}

TEST_F(HostProcessTest, TwoHostsAppendingAtOnceLeaveEveryLineWhole) {
  fs::create_directories(files.eventsFile.parent_path());
  constexpr int eventsEach = 1000;
  auto first = start();
  auto second = start();
  const auto eventsOf = [](const std::string& prefix) {
    std::string bytes;
    for (int i = 0; i < eventsEach; ++i)
      bytes += blockEvent(prefix + std::to_string(i) + "." + std::string(100, 'x') + ".com");
    return bytes;
  };
  const std::string firstEvents = eventsOf("first-");
  const std::string secondEvents = eventsOf("second-");
  // Two threads are needed because send blocks while a pipe is full; one thread would feed the
  // hosts in turn. Closing the input afterwards lets each host finish and exit.
  std::thread sendFirst([&] { first->send(firstEvents), first->closeInput(); });
  std::thread sendSecond([&] { second->send(secondEvents), second->closeInput(); });
  sendFirst.join();
  sendSecond.join();
  // The file is read after both exits, when no more lines can be added.
  EXPECT_EQ(first->waitForExit(10s), 0);
  EXPECT_EQ(second->waitForExit(10s), 0);

  const auto lines = linesOf(files.eventsFile);
  ASSERT_EQ(lines.size(), 2u * eventsEach);
  std::set<std::string> hosts;
  for (const auto& line : lines) {
    // With exceptions off, a torn line parses to a discarded value, which fails the is_object
    // check and prints the line instead of throwing.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object() && event.size() == 2) << line;
    ASSERT_TRUE(event["host"].is_string() && event["tsEpoch"].is_number_float()) << line;
    hosts.insert(event["host"].get<std::string>());
  }
  // Each host name is unique through its prefix and number, so 2000 distinct names show that no
  // event was lost or written twice.
  EXPECT_EQ(hosts.size(), 2u * eventsEach);
}

TEST_F(HostProcessTest, AFrameOverTheCapIsSkippedInLittleMemoryAndTheNextIsHandled) {
  fs::create_directories(files.eventsFile.parent_path());
  auto host = start();
  const std::size_t oversized = NativeMessageReader::defaultMaxPayloadBytes + 1;
  // Only the four-byte length header is sent here; the body follows in chunks.
  host->send(NativeMessageFraming::frame(std::string(oversized, 'a')).substr(0, 4));
  const std::string chunk(64 * 1024, 'a');
  // The last chunk is trimmed so that the body has exactly the announced length. One byte more or
  // less would shift where the next frame begins.
  for (std::size_t sent = 0; sent < oversized; sent += chunk.size())
    host->send(std::string_view(chunk).substr(0, std::min(chunk.size(), oversized - sent)));
  host->send(blockEvent("after.com"));

  ASSERT_TRUE(eventually([&] { return linesOf(files.eventsFile).size() == 1; }, 5s));
  EXPECT_TRUE(linesOf(files.eventsFile)[0].starts_with(R"({"host":"after.com","tsEpoch":)"));
  // The peak is read before the input is closed, because a host that has exited no longer reports
  // it.
  const long peak = host->peakResidentKiB();
  RecordProperty("peakResidentKiB", std::to_string(peak));
  if (!sanitized) {
    EXPECT_LT(peak, 16 * 1024);
  }
  host->closeInput();
  EXPECT_EQ(host->waitForExit(3s), 0);
}

TEST_F(HostProcessTest, TheEndOfInputInTheMiddleOfAFrameExitsWithZero) {
  auto host = start();
  EXPECT_EQ(host->frames().next(), testing::idleDesktopState);
  // The header announces 10 bytes in little-endian order and 3 follow. The size 7 is given because
  // the literal holds zero bytes that would otherwise end the string early.
  host->send(std::string("\x0A\0\0\0abc", 7));
  host->closeInput();
  EXPECT_EQ(host->waitForExit(3s), 0);
}

TEST_F(HostProcessTest, AHostWhoseReaderHasClosedExitsWithZeroAtItsNextFrame) {
  auto host = start();
  EXPECT_EQ(host->frames().next(), testing::idleDesktopState);
  host->closeOutput();
  // The new state gives the host something to send, and that write fails because the pipe has no
  // reader.
  writeState(runningState);
  EXPECT_EQ(host->waitForExit(3s), 0) << "its input is still open";
}

}  // namespace
}  // namespace zorv
