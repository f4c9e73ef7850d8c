/*
 * Drives a folder watch with real inotify events on real folders and checks what it reports. The
 * usual round is to arm the watch, touch the file system and read the news with take(): `changed`
 * tells that something happened to the folders, `rearm` that arm() has to be called again. The
 * folders are laid out before a watch is armed, because arming follows what exists at that moment.
 * Refused kernel calls are played by replaced functions, waits run on the fixture's io_context,
 * and a record cut short goes straight to classify().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TemporaryDirectory.hpp"
#include "zorv/platform/FolderWatch.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using News = platform::FolderWatch::News;

// The temporary stream is destroyed at the end of the statement, so the file is written and
// closed, and its events are queued, before the caller goes on. An existing file is truncated and
// rewritten in place, not replaced.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Two folders under a temporary directory: `state`, which exists and holds a record, and
// `awaited`, which does not exist yet, nor its parent.
class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { layOut(); }

  // Starts over from whatever an earlier case left behind. It removes the very folders a watch may
  // be set on, so it has to run before the watch is armed.
  void layOut() {
    fs::remove_all(top);
    fs::create_directories(state);
    write(state / "record", "one");
  }

  // The watch comes back unarmed, so the caller must arm() it. `calls` lets a test put its own
  // functions in place of the kernel's.
  std::unique_ptr<platform::FolderWatch> watch(
      platform::FolderWatch::Calls calls = platform::FolderWatch::inotify()) {
    return std::make_unique<platform::FolderWatch>(context, std::vector<fs::path>{state, awaited},
                                                   calls);
  }

  // The order of these members matters: each path is built from the one declared before it, and
  // the work guard needs the context to exist first and to outlive it.
  testing::TemporaryDirectory temporary;
  const fs::path top = temporary.path() / "top";
  const fs::path state = top / "mid/state";
  const fs::path awaited = top / "missing/awaited";
  asio::io_context context;
  // As on the daemon's queue, the context does not stop whenever it runs out of work.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning =
      asio::make_work_guard(context);
};

TEST_F(FolderWatchTest, WhatHappensAroundTheFoldersIsNewsOnlyWhenItCanChangeThem) {
  struct Case {
    const char* name;
    std::function<void()> act;
    News expected;
  };
  // The expected pair is {changed, rearm}. A change inside `state` leaves its path leading to the
  // same folder, so it is {true, false}; once a step of the path itself goes or appears, as when
  // `mid` is renamed, the watches no longer fit and it is {true, true}.
  const Case cases[] = {
      {"the record rewritten in place", [&] { write(state / "record", "two"); }, {true, false}},
      {"the record replaced by rename",
       [&] {
         write(state / ".new", "two");
         fs::rename(state / ".new", state / "record");
       },
       {true, false}},
      {"the record removed", [&] { fs::remove(state / "record"); }, {true, false}},
      {"a file created beside it", [&] { write(state / "other", "x"); }, {true, false}},
      {"the record's mode changed",
       [&] { fs::permissions(state / "record", fs::perms::owner_read); },
       {true, false}},
      {"the record read", [&] { (void)read(state / "record"); }, {false, false}},
      {"the folder listed and looked at",
       [&] {
         // Looking must not count as a change, or a reader that goes through the folder after some
         // news would cause the next news itself.
         for (const auto& entry : fs::directory_iterator(state)) (void)entry.status();
       },
       {false, false}},
      {"another name beside the folder", [&] { write(top / "mid/other", "x"); }, {false, false}},
      {"another name beside the missing one",
       [&] { fs::create_directories(top / "elsewhere"); },
       {false, false}},
      {"the folder renamed away", [&] { fs::rename(state, top / "mid/state.old"); }, {true, true}},
      {"the folder removed", [&] { fs::remove_all(state); }, {true, true}},
      {"a folder renamed into its place",
       [&] {
         // When the news is read, the path leads to a folder again, but to a different one.
         // Checking that the path exists would miss this.
         fs::create_directories(top / "mid/state.new");
         fs::remove_all(state);
         fs::rename(top / "mid/state.new", state);
       },
       {true, true}},
      {"an ancestor renamed", [&] { fs::rename(top / "mid", top / "mid.old"); }, {true, true}},
      {"the missing folder's next name created",
       [&] { fs::create_directories(top / "missing"); },
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh layout and then a new watch, since several cases move or remove the
    // folders.
    layOut();
    const auto watching = watch();
    ASSERT_TRUE(watching->arm()) << watching->errorText();
    // Shows that the layout and the arming left no news of their own, so what is read after act()
    // comes from act().
    EXPECT_FALSE(watching->take().changed);
    c.act();
    const News news = watching->take();
    EXPECT_EQ(news.changed, c.expected.changed);
    EXPECT_EQ(news.rearm, c.expected.rearm);
  }
}

TEST_F(FolderWatchTest, ArmedAgainItFollowsTheFoldersAsTheyNowAre) {
  const auto watching = watch();
  ASSERT_TRUE(watching->arm());
  // The missing folder arrives in one go, deeper than the name awaited.
  fs::create_directories(awaited);
  ASSERT_TRUE(watching->take().rearm);
  // The same watch is armed a second time, now two levels deeper: the write below is seen only if
  // arm() looks at the disk afresh and finds `awaited` itself.
  ASSERT_TRUE(watching->arm());
  write(awaited / "record", "x");
  EXPECT_TRUE(watching->take().changed);

  // The state folder moves away and a new one takes its place: the old one is no longer
  // what is watched.
  fs::rename(state, top / "mid/state.old");
  fs::create_directories(state);
  ASSERT_TRUE(watching->take().rearm);
  ASSERT_TRUE(watching->arm());
  // An inotify watch stays with the folder it was set on, not with the path. Had the old watch
  // survived the second arming, this write would still be reported.
  write(top / "mid/state.old/record", "stale");
  EXPECT_FALSE(watching->take().changed);
  write(state / "record", "fresh");
  EXPECT_TRUE(watching->take().changed);
}

TEST_F(FolderWatchTest, AnOverflowedQueueIsAChangeThatAsksForNewWatches) {
  const int queued = std::stoi(read("/proc/sys/fs/inotify/max_queued_events"));
  // The test has to write more events than the queue holds, which would take too long with a large
  // limit.
  if (queued > 200000) GTEST_SKIP() << "the kernel queues too many events to overflow quickly";
  const auto watching = watch();
  ASSERT_TRUE(watching->arm());
  // Writes to two files in turn: the kernel merges an event only with the one before it.
  const int a = ::open((state / "record").c_str(), O_WRONLY);
  const int b = ::open((state / "other").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The loop runs queued + 1 times: with a limit of 16384 it makes 16385 writes, one more than
  // fit, and nothing is read in between.
  for (int i = 0; i <= queued; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  ::close(a);
  ::close(b);
  const News news = watching->take();
  // The kernel drops the events that do not fit, and one of them could have been a folder moving
  // away. So the news has to claim both a change and the need for new watches.
  EXPECT_TRUE(news.changed);
  EXPECT_TRUE(news.rearm);
}

TEST_F(FolderWatchTest, AWatchTheKernelRefusesLeavesNothingArmed) {
  struct Case {
    const char* name;
    platform::FolderWatch::Calls calls;
    const char* says;
  };
  // Each case makes one of the two calls fail with its errno and leaves the other one real, so
  // both steps of arming are covered.
  const Case cases[] = {
      {"no inotify instance left",
       {[](int) {
          errno = EMFILE;
          return -1;
        },
        platform::FolderWatch::inotify().addWatch},
       "inotify: Too many open files"},
      {"the watch limit reached",
       {platform::FolderWatch::inotify().init,
        [](int, const char*, std::uint32_t) {
          errno = ENOSPC;
          return -1;
        }},
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto watching = watch(c.calls);
    EXPECT_FALSE(watching->arm());
    EXPECT_FALSE(watching->armed());
    EXPECT_NE(watching->errorText().find(c.says), std::string::npos) << watching->errorText();
    // Taking news from a watch that failed to arm must be harmless and report no change.
    const News news = watching->take();
    EXPECT_FALSE(news.changed);
  }
}

TEST_F(FolderWatchTest, AWaitHandsOnABurstOnceAndAFloodOfNoiseAsOneChange) {
  const auto watching = watch();
  ASSERT_TRUE(watching->arm());
  int calls = 0;
  News last;
  // A wait hands on its news once, so the test calls this again for each further wait.
  const auto await = [&] {
    watching->await([&](News news) {
      ++calls;
      last = news;
    });
  };

  await();
  for (int i = 0; i < 50; ++i) write(state / ("burst-" + std::to_string(i)), "x");
  // poll() runs the handlers that are ready and returns without blocking. All 50 files are written
  // before it, so the wait finds them together.
  context.poll();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(last.changed);
  EXPECT_FALSE(watching->take().changed) << "the burst was read whole";

  // Names beside the missing folder wake the wait, but only a flood of them is handed on.
  await();
  // With a bound of 4, for example, three names pass without a call and "noise-last" is the
  // fourth, which is handed on. The poll after each name lets the wait read them one by one
  // instead of as a single burst.
  for (int i = 1; i < platform::FolderWatch::noiseBound; ++i) {
    fs::create_directories(top / ("noise-" + std::to_string(i)));
    context.poll();
  }
  EXPECT_EQ(calls, 1);
  fs::create_directories(top / "noise-last");
  context.poll();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(last.changed);
  // The noise did not touch the path to either folder, so the watches still fit.
  EXPECT_FALSE(last.rearm);

  // A cancelled wait calls nothing, and what it read is kept for the next look.
  await();
  write(state / "record", "late");
  watching->cancelWait();
  context.poll();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(watching->take().changed);
}

TEST(FolderWatchRecordsTest, ARecordCutShortIsAChangeThatAsksForNewWatches) {
  // The kernel writes whole records; a short one would mean the reading went wrong.
  alignas(inotify_event) char bytes[sizeof(inotify_event) + 16] = {};
  // The record is a 16-byte header followed by 16 bytes of name, 32 in all. The name bytes stay
  // zero, so they do not match "other", the name this watch lists, and the whole record is no
  // change.
  inotify_event event{};
  event.wd = 1;
  event.mask = IN_CREATE;
  event.len = 16;
  std::memcpy(bytes, &event, sizeof event);
  const std::vector<platform::FolderWatch::Watch> watches = {{1, false, {"other"}}};
  const News whole = platform::FolderWatch::classify(bytes, sizeof bytes, watches);
  EXPECT_FALSE(whole.changed);
  // The header still announces 16 bytes of name, but only 15 follow.
  const News cut = platform::FolderWatch::classify(bytes, sizeof bytes - 1, watches);
  EXPECT_TRUE(cut.changed);
  EXPECT_TRUE(cut.rearm);
}

}  // namespace
}  // namespace zorv
