/*
 * Drives a native messaging host through a pipe and real files in a temporary home, checking the
 * frames it sends, the event lines it appends and how the frame writer copes with slow, closed and
 * non-blocking pipes. The fixture ties one host to its file paths, a manual clock and a frame
 * reader; a test changes a file, calls the host on its own thread and then looks at the pipe or
 * the events file. State tests take each frame off the pipe before the next call, so that an empty
 * pipe proves that a check sent nothing. The writer tests use no host and read large frames from a
 * second thread.
 */
#include "zorv/nmhost/NativeMessagingHost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "HostTestSupport.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FrameReader;
using testing::Pipe;

const std::string runningState =
    R"({"active":true,"endsAtEpoch":1700003600,"startedAtEpoch":1700000000,"domains":["a.com"]})";
// The running state as the host should frame it: keys in alphabetical order, whole seconds written
// with ".0" and a type added. Tests compare exact text, so a new key order or number format fails
// them even if the JSON means the same.
const std::string runningMessage =
    R"({"active":true,"domains":["a.com"],"endsAtEpoch":1700003600.0,)"
    R"("startedAtEpoch":1700000000.0,"type":"desktopState"})";

void setModificationTime(const fs::path& path, timespec time) {
  const timespec times[2] = {time, time};
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modificationTime(const fs::path& path) {
  struct stat info {};
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. If stat
  // fails, the zeroed struct yields time zero.
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mtim;
}

// A host over a group container in a temporary home, writing its frames to a pipe the test
// reads without waiting: every frame the host sends is already in the pipe when it returns.
class HostFixture : public ::testing::Test {
 protected:
  // The order of these members matters, since they are built from top to bottom: files needs the
  // home's path, the host needs files, output and clocks, and frames needs output.
  testing::TemporaryDirectory home;
  NativeMessagingHostFiles files = NativeMessagingHostFiles::under(home.path().string());
  // The half second shows that event stamps keep their fraction.
  ManualClocks clocks{Date::fromSecondsSince1970(1700000000.5), 100, "boot"};
  Pipe output;
  NativeMessagingHost host{files, output.writer(), clocks};
  FrameReader frames{output.reader()};

  // Makes the folder but no state file, so each test starts with the state missing.
  void SetUp() override { fs::create_directories(files.stateFile.parent_path()); }

  std::optional<std::string> sentNow() { return frames.next(0ms); }
  // The name is pasted into the JSON unescaped, so pass no quotes or backslashes.
  void receiveEvent(const std::string& hostName) {
    host.receive(
        NativeMessageFraming::frame(R"({"type":"blockEvent","host":")" + hostName + "\"}"));
  }
};

TEST_F(HostFixture, TheFilesLieInTheGroupContainerUnderTheHome) {
  const fs::path dir = home.path() / "Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown";
  EXPECT_EQ(files.stateFile, dir / "bridge-state.json");
  EXPECT_EQ(files.eventsFile, dir / "bridge-events.jsonl");
}

TEST_F(HostFixture, SendsTheIdleStateWhenTheStateFileIsMissingOrNotARegularFile) {
  EXPECT_EQ(host.sendState(), OutputResult::written);
  EXPECT_EQ(sentNow(), testing::idleDesktopState);
  // Opening a FIFO that has no writer blocks by default, so this send also shows that the host
  // does not wait on one.
  ASSERT_EQ(::mkfifo(files.stateFile.c_str(), 0600), 0);
  EXPECT_EQ(host.sendState(), OutputResult::written);
  EXPECT_EQ(sentNow(), testing::idleDesktopState);
}

TEST_F(HostFixture, SendsTheStateFileAsItIs) {
  testing::writeFile(files.stateFile, runningState);
  EXPECT_EQ(host.sendState(), OutputResult::written);
  EXPECT_EQ(sentNow(), runningMessage);
}

TEST_F(HostFixture, WithNoStateFileTheChecksSendNothingUntilOneAppears) {
  // The result is "written" even though no frame goes out: a file missing from the start is no
  // change to report.
  EXPECT_EQ(host.checkState(), OutputResult::written);
  EXPECT_EQ(sentNow(), std::nullopt);
  testing::writeFile(files.stateFile, runningState);
  host.checkState();
  EXPECT_EQ(sentNow(), runningMessage);
  host.checkState();
  EXPECT_EQ(sentNow(), std::nullopt);
}

TEST_F(HostFixture, TheFirstCheckSendsAStateFileThatIsThere) {
  testing::writeFile(files.stateFile, runningState);
  host.sendState();
  EXPECT_EQ(sentNow(), runningMessage);
  // The explicit send above does not count as a check, so the first check sends the same file
  // again.
  host.checkState();
  EXPECT_EQ(sentNow(), runningMessage);
}

TEST_F(HostFixture, AFileRenamedOverTheStateWithTheSameTimeAndSizeIsSent) {
  testing::writeFile(files.stateFile, runningState);
  host.checkState();
  ASSERT_TRUE(sentNow());
  const fs::path replacement = files.stateFile.string() + ".new";
  std::string changed = runningState;
  // "b.com" is as long as the five characters it replaces, which keeps the file's size.
  changed.replace(changed.find("a.com"), 5, "b.com");
  testing::writeFile(replacement, changed);
  // The time has to be copied before the rename, which removes the file it is taken from.
  setModificationTime(replacement, modificationTime(files.stateFile));
  fs::rename(replacement, files.stateFile);

  host.checkState();
  EXPECT_EQ(sentNow(), R"({"active":true,"domains":["b.com"],"endsAtEpoch":1700003600.0,)"
                       R"("startedAtEpoch":1700000000.0,"type":"desktopState"})");
}

TEST_F(HostFixture, ARewriteInPlaceOfAnotherSizeOrTimeIsSent) {
  testing::writeFile(files.stateFile, runningState);
  host.checkState();
  ASSERT_TRUE(sentNow());
  const timespec before = modificationTime(files.stateFile);
  testing::writeFile(files.stateFile, std::string(testing::idleDesktopState.size(), ' '));
  testing::writeFile(files.stateFile, std::string(testing::idleDesktopState.size(), ' ') + " ");
  // With the old time back in place, a check that compared modification times alone would miss the
  // rewrite. The blanks are no JSON, so the idle state is expected.
  setModificationTime(files.stateFile, before);
  host.checkState();
  EXPECT_EQ(sentNow(), testing::idleDesktopState);

  // Moves the time by one nanosecond and wraps at a billion to stay valid: 999,999,999 becomes 0,
  // which still differs. The content is the same as before, yet a frame is expected, so the check
  // goes by the file and not by its text.
  setModificationTime(files.stateFile, {before.tv_sec, (before.tv_nsec + 1) % 1'000'000'000});
  host.checkState();
  EXPECT_EQ(sentNow(), testing::idleDesktopState);
}

TEST_F(HostFixture, ADeletedStateFileSendsTheIdleStateOnce) {
  testing::writeFile(files.stateFile, runningState);
  host.checkState();
  ASSERT_TRUE(sentNow());
  fs::remove(files.stateFile);
  host.checkState();
  EXPECT_EQ(sentNow(), testing::idleDesktopState);
  host.checkState();
  EXPECT_EQ(sentNow(), std::nullopt);
}

TEST_F(HostFixture, BlockEventsAreAppendedWithTheWallClockAndEverythingElseIsDropped) {
  receiveEvent("a.com");
  // 1700000000.5 plus 1.5 gives the 1700000002.0 expected on the second line.
  clocks.advance(1.5);
  // Three frames arrive in one call: another type, a host that is not a string, and no JSON. The
  // event after them shows that a dropped message does not stop later ones.
  host.receive(NativeMessageFraming::frame(R"({"type":"desktopState","host":"x"})") +
               NativeMessageFraming::frame(R"({"type":"blockEvent","host":7})") +
               NativeMessageFraming::frame("not json"));
  receiveEvent("b.com");

  EXPECT_EQ(testing::fileText(files.eventsFile),
            "{\"host\":\"a.com\",\"tsEpoch\":1700000000.5}\n"
            "{\"host\":\"b.com\",\"tsEpoch\":1700000002.0}\n");
  struct stat info {};
  ASSERT_EQ(::stat(files.eventsFile.c_str(), &info), 0);
  // The mask leaves out the file type bits. The host made this file itself, so 0600 is the mode it
  // gives.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(sentNow(), std::nullopt) << "the host never answers a message";
}

TEST_F(HostFixture, AnEventsFileThereIsAppendedToAndKeepsItsMode) {
  testing::writeFile(files.eventsFile, "{\"host\":\"old\",\"tsEpoch\":1.0}\n");
  ::chmod(files.eventsFile.c_str(), 0640);
  receiveEvent("new");
  EXPECT_EQ(testing::fileText(files.eventsFile),
            "{\"host\":\"old\",\"tsEpoch\":1.0}\n{\"host\":\"new\",\"tsEpoch\":1700000000.5}\n");
  struct stat info {};
  ASSERT_EQ(::stat(files.eventsFile.c_str(), &info), 0);
  // 0640 differs from the 0600 of a file the host makes, so a host that reset the mode would show
  // here.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(HostFixture, AFifoOrAFolderAtTheEventsPathTakesNoLineAndDoesNotHoldTheHost) {
  // A blocking open of a FIFO for writing waits for a reader, and there is none; the test would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo(files.eventsFile.c_str(), 0600), 0);
  receiveEvent("a.com");
  fs::remove(files.eventsFile);
  fs::create_directory(files.eventsFile);
  receiveEvent("a.com");
  EXPECT_TRUE(fs::is_directory(files.eventsFile));
  fs::remove(files.eventsFile);
  // Works only because the folder is empty by now: fs::remove does not delete a folder with
  // content.
  fs::remove(files.eventsFile.parent_path());
  receiveEvent("a.com");
  EXPECT_FALSE(fs::exists(files.eventsFile)) << "no folder is made for the file";
}

TEST_F(HostFixture, ReadInputHandlesWhatArrivedAndReturnsAtTheEndMidMessage) {
  Pipe input;
  // The second part announces ten bytes, lowest byte first, but brings three. The explicit length
  // 7 is needed because the text would otherwise end at its first zero byte.
  const std::string bytes = NativeMessageFraming::frame(R"({"type":"blockEvent","host":"a"})") +
                            std::string("\x0A\0\0\0abc", 7);
  ASSERT_EQ(::write(input.writer(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  // Without the close the host would see no end of input and readInput would keep waiting.
  input.closeWriter();
  host.readInput(input.reader());
  EXPECT_EQ(testing::fileText(files.eventsFile), "{\"host\":\"a\",\"tsEpoch\":1700000000.5}\n");
}

TEST(WriteFully, AFrameLargerThanThePipeGoesWholeToASlowReader) {
  Pipe pipe;
  // About a million bytes, far beyond the usual 64 KiB of a Linux pipe, so the write cannot finish
  // before the reader has drained much of it.
  const std::string frame = NativeMessageFraming::frame(std::string(1 << 20, 'x'));
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t count;
    while ((count = ::read(pipe.reader(), chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(count));
      // Pauses when the total is a multiple of 262,144 bytes, so that the writer runs into a full
      // pipe.
      if (received.size() % (64 * 4096) == 0) std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(writeFully(pipe.writer(), frame), OutputResult::written);
  // The reader's loop ends at end of file, so the writer must be closed before the join or both
  // would wait forever.
  pipe.closeWriter();
  reader.join();
  EXPECT_EQ(received, frame);
}

TEST(WriteFully, AClosedReaderIsReportedAsGone) {
  // As in the host: a closed reader must show as EPIPE, not end the process.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeReader();
  EXPECT_EQ(writeFully(pipe.writer(), "abc"), OutputResult::readerGone);
  // A bad descriptor is reported apart from a reader that has gone.
  EXPECT_EQ(writeFully(-1, "abc"), OutputResult::failed);
  ::signal(SIGPIPE, previous);
}

TEST(WriteFully, ANonBlockingDescriptorIsWaitedOnRatherThanGivenUp) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
  // Larger than the usual pipe, so the writer can meet EAGAIN partway and must wait for room
  // instead of returning.
  const std::string frame = NativeMessageFraming::frame(std::string(300'000, 'y'));
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t count;
    while ((count = ::read(pipe.reader(), chunk, sizeof chunk)) > 0)
      received.append(chunk, static_cast<std::size_t>(count));
  });
  EXPECT_EQ(writeFully(pipe.writer(), frame), OutputResult::written);
  pipe.closeWriter();
  reader.join();
  EXPECT_EQ(received.size(), frame.size());
}

}  // namespace
}  // namespace zorv
