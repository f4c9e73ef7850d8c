// The power-cut double itself: what it keeps and what it throws away, since every sweep
// of power cuts is only as good as this model of the disk.

#include "FaultInjectingFileSystem.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "StorageTestSupport.hpp"

namespace zorv {
namespace {

using testing::FaultInjectingFileSystem;
using Files = std::map<std::string, std::string>;

// What a case works with: the directory, the double over it, and shorthands that take bare file
// names.
struct Fixture {
  testing::TemporaryDirectory dir;
  // Borrowed, and null until the test has built the double; `create` and `syncDirectory` need it
  // set.
  FaultInjectingFileSystem* fs = nullptr;

  std::string at(const char* name) const { return (dir / name).string(); }
  // A new file holding `text`, flushed when `flush` says so.
  void create(const char* name, const std::string& text, bool flush) {
    // O_EXCL makes this fail for a name that already exists, so `create` cannot be used on "a". A
    // failed ASSERT here leaves only this helper: the case runs on, but the test is marked as
    // failed.
    const int fd = fs->open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs->write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (flush) {
      // Flushes the bytes only; the new name needs `syncDirectory` as well.
      ASSERT_EQ(fs->fsync(fd), 0);
    }
    fs->close(fd);
  }
  void syncDirectory() { ASSERT_EQ(fs->syncDirectory(dir.path().c_str()), 0); }
  // Reads the real directory rather than going through the double, so it shows what the cut left
  // on disk. Keys are bare file names, which keeps the expected maps free of the temporary path.
  Files files() const {
    Files found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      found[entry.path().filename().string()] = testing::readText(entry.path());
    return found;
  }
};

// `act` runs before the cut; `afterTheCut` lists the whole directory, so a leftover file fails a
// case just as a lost one does.
struct ModelCase {
  const char* name;
  std::function<void(Fixture&)> act;
  Files afterTheCut;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class FaultInjectingFileSystemModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FaultInjectingFileSystemModel, KeepsOnlyWhatTheSyncsMadeDurable) {
  Fixture f;
  // Written before the double is built, and so part of the durable state it starts from: the cases
  // get "old" back without ever flushing it.
  testing::writeText(f.dir / "a", "old");
  FaultInjectingFileSystem fs({f.dir.path()});
  f.fs = &fs;
  GetParam().act(f);
  fs.losePower();
  EXPECT_EQ(f.files(), GetParam().afterTheCut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultInjectingFileSystemModel,
    ::testing::Values(ModelCase{"aFlushedFileWhoseNameWasNotFlushedDisappears",
                                [](Fixture& f) { f.create("b", "new", true); },
                                {{"a", "old"}}},
                      ModelCase{"aFileAndItsNameBothFlushedStay",
                                [](Fixture& f) {
                                  f.create("b", "new", true);
                                  f.syncDirectory();
                                },
                                {{"a", "old"}, {"b", "new"}}},
                      ModelCase{"aNameFlushedWithoutItsBytesStaysEmpty",
                                [](Fixture& f) {
                                  f.create("b", "new", false);
                                  // Makes the name durable while the bytes are still unflushed, so
                                  // "b" comes back empty rather than missing.
                                  f.syncDirectory();
                                },
                                {{"a", "old"}, {"b", ""}}},
                      ModelCase{"aRenameNotYetFlushedIsUndoneAndTheOldTargetComesBack",
                                [](Fixture& f) {
                                  f.create("b", "new", true);
                                  // No directory flush follows, so neither name change lasts: "a"
                                  // gets its old file back, and "b", whose creation was not
                                  // flushed either, is gone.
                                  ASSERT_EQ(f.fs->rename(f.at("b").c_str(), f.at("a").c_str()), 0);
                                },
                                {{"a", "old"}}},
                      ModelCase{"aFlushedRenameStays",
                                [](Fixture& f) {
                                  f.create("b", "new", true);
                                  ASSERT_EQ(f.fs->rename(f.at("b").c_str(), f.at("a").c_str()), 0);
                                  // One directory flush settles both sides of the rename: "a"
                                  // holds the new bytes and "b" does not return.
                                  f.syncDirectory();
                                },
                                {{"a", "new"}}},
                      ModelCase{"anUnlinkNotYetFlushedIsUndone",
                                [](Fixture& f) { ASSERT_EQ(f.fs->unlink(f.at("a").c_str()), 0); },
                                {{"a", "old"}}},
                      ModelCase{"bytesWrittenOverAFileWithoutAFlushAreLost",
                                [](Fixture& f) {
                                  // O_TRUNC empties the file at once, yet that too is undone by
                                  // the cut, as no fsync of this file follows.
                                  const int fd =
                                      f.fs->open(f.at("a").c_str(), O_WRONLY | O_TRUNC, 0);
                                  ASSERT_GE(fd, 0);
                                  ASSERT_EQ(f.fs->write(fd, "torn", 4), 4);
                                  f.fs->close(fd);
                                  // Flushes names, not contents, so it cannot save "torn"; the cut
                                  // brings back "old".
                                  f.syncDirectory();
                                },
                                {{"a", "old"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One call is allowed. The unlink fails with -1 as the file does not exist, but it still uses up
// that call, so the next one throws and is missing from `calls()`.
TEST(FaultInjectingFileSystem, TheCallAfterTheCutThrowsAndRunsNothing) {
  testing::TemporaryDirectory dir;
  FaultInjectingFileSystem fs({dir.path()});
  fs.cutAfter(1);
  EXPECT_EQ(fs.unlink((dir / "missing").c_str()), -1);
  EXPECT_THROW(fs.syncDirectory(dir.path().c_str()), testing::PowerCut);
  EXPECT_THAT(fs.calls(), ::testing::ElementsAre("unlink missing"));
}

}  // namespace
}  // namespace zorv
