/*
 * Checks how an executable's path is turned into an application identifier, either from the
 * Info.plist of the bundle around it or from known Linux install layouts. The fixture lays out
 * bundle trees in a temporary directory, and the tests ask both the free functions and an
 * ApplicationBundles object, whose read counter shows when an answer was remembered. What is
 * remembered depends on the clock the object is given, so tests choose between one far in the
 * future and the default. A second fixture needs root: it hands files to another user and expects
 * only what that user may read to count. The tests of the Linux layouts work on path text and need
 * no files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HandMadePropertyLists.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/apps/AppBlockPolicy.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

// The body goes in as it is, so it must be valid XML. It need not be a dictionary: one case passes
// an array to get a well-formed list of the wrong kind.
std::string xmlInfoPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Identifiers of equal length give files of equal size. The swap tests rely on this with
// com.example.nice and com.example.evil, sixteen characters each.
std::string xmlWithIdentifier(const std::string& identifier) {
  return xmlInfoPlist("<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier +
                      "</string>\n</dict>");
}

// Goes through PropertyList's own writer, while the XML variant is put together by hand, so
// between them the cases cover both formats.
std::string binaryWithIdentifier(const std::string& identifier) {
  PropertyList::Dictionary info;
  info["CFBundleIdentifier"] = identifier;
  info["CFBundleExecutable"] = "foo";
  return PropertyList(info).binary();
}

// An XML Info.plist of exactly `size` bytes, padded inside a string value.
std::string xmlOfSize(const std::string& identifier, std::size_t size) {
  const std::string head = "<dict>\n<key>CFBundleIdentifier</key><string>" + identifier +
                           "</string>\n<key>Padding</key><string>";
  const std::string tail = "</string>\n</dict>";
  // The size of the list with no padding. Each "x" adds one byte, so a frame of 300 and a size of
  // 1000 give 700 of them. The size must not be below the frame, because the unsigned subtraction
  // would wrap to a huge count.
  const std::size_t frame = xmlInfoPlist(head + tail).size();
  return xmlInfoPlist(head + std::string(size - frame, 'x') + tail);
}

class ApplicationBundlesTest : public ::testing::Test {
 protected:
  // Makes missing folders. A file already there is truncated and rewritten in place, so it keeps
  // its inode, which the test of a recent change depends on.
  void write(const std::string& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before a test asks for it.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  testing::TemporaryDirectory temporary_;
  // Initialised from temporary_ and therefore declared after it.
  const fs::path root_ = temporary_.path();
};

struct File {
  std::string path;
  std::string content;  // empty: a directory
};

struct BundleCase {
  const char* name;
  std::vector<File> files;
  // The path to search upwards from. It need not exist; the cases do not create a program there.
  std::string executable;
  std::optional<std::string> expected;
};

TEST_F(ApplicationBundlesTest, FindsTheNearestEnclosingBundleAndReadsItsIdentifier) {
  // The distance is counted in folders above the executable: for Deep.app/a/b/c/d/tool they are d,
  // c, b, a and Deep.app, five in all and still found, while one more folder makes six. The two
  // Big.app cases lie on either side of maximumInfoPlistBytes, so the limit itself is allowed. The
  // deeply nested list keeps within that limit but must still give no identifier.
  const std::vector<BundleCase> cases = {
      {"ordinary application, binary Info.plist",
       {{"Foo.app/Contents/Info.plist", binaryWithIdentifier("com.example.foo")}},
       "Foo.app/Contents/MacOS/foo",
       "com.example.foo"},
      {"ordinary application, XML Info.plist",
       {{"Foo.app/Contents/Info.plist", xmlWithIdentifier("com.example.foo")}},
       "Foo.app/Contents/MacOS/foo",
       "com.example.foo"},
      {"helper application nested in another: the inner one",
       {{"Outer.app/Contents/Info.plist", binaryWithIdentifier("com.example.outer")},
        {"Outer.app/Contents/Frameworks/Inner.app/Contents/Info.plist",
         xmlWithIdentifier("com.example.inner")}},
       "Outer.app/Contents/Frameworks/Inner.app/Contents/MacOS/inner",
       "com.example.inner"},
      {"bundle five levels up",
       {{"Deep.app/Contents/Info.plist", binaryWithIdentifier("com.example.deep")}},
       "Deep.app/a/b/c/d/tool",
       "com.example.deep"},
      {"bundle six levels up is too far",
       {{"Deep.app/Contents/Info.plist", binaryWithIdentifier("com.example.deep")}},
       "Deep.app/a/b/c/d/e/tool",
       std::nullopt},
      {"the executable itself is never taken for a bundle",
       {{"bin/Self.app/Contents/Info.plist", binaryWithIdentifier("com.example.self")}},
       "bin/Self.app",
       std::nullopt},
      {"the extension is exactly lower-case app",
       {{"Foo.APP/Contents/Info.plist", binaryWithIdentifier("com.example.foo")}},
       "Foo.APP/Contents/MacOS/foo",
       std::nullopt},
      {"an extension that merely starts with app",
       {{"Foo.apps/Contents/Info.plist", binaryWithIdentifier("com.example.foo")}},
       "Foo.apps/Contents/MacOS/foo",
       std::nullopt},
      {"the nearest bundle without Info.plist does not fall back to the outer one",
       {{"Outer.app/Contents/Info.plist", binaryWithIdentifier("com.example.outer")},
        {"Outer.app/Contents/Inner.app/Contents/MacOS", ""}},
       "Outer.app/Contents/Inner.app/Contents/MacOS/inner",
       std::nullopt},
      {"Info.plist is a directory",
       {{"Foo.app/Contents/Info.plist", ""}},
       "Foo.app/Contents/MacOS/foo",
       std::nullopt},
      {"Info.plist is not a property list",
       {{"Foo.app/Contents/Info.plist", "#!/bin/sh\nexit 0\n"}},
       "Foo.app/Contents/MacOS/foo",
       std::nullopt},
      {"Info.plist is a list, not a dictionary",
       {{"Foo.app/Contents/Info.plist", xmlInfoPlist("<array><string>com.x</string></array>")}},
       "Foo.app/Contents/MacOS/foo",
       std::nullopt},
      {"identifier that is not a text",
       {{"Foo.app/Contents/Info.plist",
         xmlInfoPlist("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>")}},
       "Foo.app/Contents/MacOS/foo",
       std::nullopt},
      {"no identifier",
       {{"Foo.app/Contents/Info.plist",
         xmlInfoPlist("<dict><key>CFBundleName</key><string>Foo</string></dict>")}},
       "Foo.app/Contents/MacOS/foo",
       std::nullopt},
      {"Info.plist at the size limit",
       {{"Big.app/Contents/Info.plist", xmlOfSize("com.example.big", maximumInfoPlistBytes)}},
       "Big.app/Contents/MacOS/big",
       "com.example.big"},
      {"Info.plist nested as deep as the size limit allows",
       {{"Evil.app/Contents/Info.plist",
         testing::deepBinaryPropertyList(maximumInfoPlistBytes, "com.tinyspeck.slackmacgap")}},
       "Evil.app/Contents/MacOS/evil",
       std::nullopt},
      {"Info.plist one byte over the size limit",
       {{"Big.app/Contents/Info.plist", xmlOfSize("com.example.big", maximumInfoPlistBytes + 1)}},
       "Big.app/Contents/MacOS/big",
       std::nullopt},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases reuse the same bundle name, so an Info.plist left over from one would answer for
    // the next.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const File& file : c.files) {
      // Lets a case put a folder where Info.plist should be, or make a bundle that has none.
      if (file.content.empty())
        fs::create_directories(root_ / file.path);
      else
        write(file.path, file.content);
    }
    // The test's own user made these files, so the rules on who may read them do not affect the
    // outcome here.
    EXPECT_EQ(bundleIdentifierForExecutable(path(c.executable), ::getuid()), c.expected);
  }
}

TEST_F(ApplicationBundlesTest, AFifoInPlaceOfInfoPlistIsRefusedWithoutWaiting) {
  fs::create_directories(root_ / "Foo.app/Contents");
  // A plain open for reading would wait for a writer that does not come, so a wrong implementation
  // hangs here instead of failing.
  ASSERT_EQ(::mkfifo(path("Foo.app/Contents/Info.plist").c_str(), 0600), 0);
  EXPECT_EQ(bundleIdentifierForExecutable(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
            std::nullopt);
}

TEST_F(ApplicationBundlesTest, TheBundleComesBeforeTheLinuxBuildsAndPlainProgramsHaveNone) {
  // An executable whose path also looks like the Linux Slack build.
  write("Spot.app/Contents/Info.plist", binaryWithIdentifier("com.spotify.client"));
  // A bundle whose Info.plist is missing: the Linux builds are still consulted.
  fs::create_directories(root_ / "Bare.app/usr/lib/slack");

  const ApplicationBundles bundles;
  // The end of this path alone would give Slack's identifier, so getting Spotify's proves that the
  // bundle is asked first.
  EXPECT_EQ(bundles.bundleIdentifier(path("Spot.app/usr/lib/slack/slack"), ::getuid()),
            "com.spotify.client");
  EXPECT_EQ(bundles.bundleIdentifier(path("Bare.app/usr/lib/slack/slack"), ::getuid()),
            "com.tinyspeck.slackmacgap");
  // Neither inside a bundle nor in a known layout, so there is no identifier.
  EXPECT_EQ(bundles.bundleIdentifier("/usr/bin/true", ::getuid()), std::nullopt);
}

// A clock far ahead of every file's change time, so every file read counts as settled.
const ManualClocks longAfterEveryChange(Date::fromSecondsSince1970(4e9), 0, "boot-1");

TEST_F(ApplicationBundlesTest, ASettledInfoPlistIsReadOnceAndRememberedByItsIdentity) {
  write("Foo.app/Contents/Info.plist", binaryWithIdentifier("com.example.foo"));
  write("Bar.app/Contents/Info.plist", binaryWithIdentifier("com.example.bar"));
  const ApplicationBundles bundles(longAfterEveryChange);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
              "com.example.foo");
    // A second executable of the same bundle. It must not cause another read, so the memory cannot
    // be keyed by the executable's path.
    EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/helper"), ::getuid()),
              "com.example.foo");
    EXPECT_EQ(bundles.bundleIdentifier(path("Bar.app/Contents/MacOS/bar"), ::getuid()),
              "com.example.bar");
  }
  // Nine calls but two reads, one for each Info.plist.
  EXPECT_EQ(bundles.infoPlistReads(), 2u);
}

// A user renames a harmless Info.plist over the one read before, with the same size and
// the old modification time: the new file is what counts.
TEST_F(ApplicationBundlesTest, AnInfoPlistSwappedInWithTheOldTimesIsReadAgain) {
  write("Foo.app/Contents/Info.plist", xmlWithIdentifier("com.example.nice"));
  write("new.plist", xmlWithIdentifier("com.example.evil"));
  // Makes sure the size cannot give the swap away; were the sizes different, the test would prove
  // less than it claims.
  ASSERT_EQ(fs::file_size(path("Foo.app/Contents/Info.plist")), fs::file_size(path("new.plist")));
  const ApplicationBundles bundles(longAfterEveryChange);
  EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
            "com.example.nice");

  struct stat old {};
  ASSERT_EQ(::stat(path("Foo.app/Contents/Info.plist").c_str(), &old), 0);
  // utimensat can set the access and modification times but not the change time. The new file
  // therefore still differs in its change time and its inode.
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("new.plist").c_str(), times, 0), 0);
  // The rename puts another inode at the path while its size and modification time match those of
  // the file read before.
  fs::rename(path("new.plist"), path("Foo.app/Contents/Info.plist"));
  EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
            "com.example.evil");
  // One read before the swap and one after it.
  EXPECT_EQ(bundles.infoPlistReads(), 2u);
}

// Rewritten in place with the same size and its modification time set back, a file may
// even keep its change time when both writes fall within one tick of the file system's
// clock; a file changed that recently is not remembered at all.
TEST_F(ApplicationBundlesTest, AnInfoPlistChangedJustNowIsReadAfreshEveryTime) {
  write("Foo.app/Contents/Info.plist", xmlWithIdentifier("com.example.nice"));
  struct stat old {};
  ASSERT_EQ(::stat(path("Foo.app/Contents/Info.plist").c_str(), &old), 0);
  // Uses the default clock, to which the file written a moment ago is too recent to be remembered.
  const ApplicationBundles bundles;
  EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
            "com.example.nice");

  // The same inode and the same length as before; with the modification time put back below, the
  // change time is the one stamp left that could tell the two contents apart.
  write("Foo.app/Contents/Info.plist", xmlWithIdentifier("com.example.evil"));
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("Foo.app/Contents/Info.plist").c_str(), times, 0), 0);
  EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
            "com.example.evil");
  // Asked again without a change in between: the file is still recent, so this call has to read it
  // as well.
  EXPECT_EQ(bundles.bundleIdentifier(path("Foo.app/Contents/MacOS/foo"), ::getuid()),
            "com.example.evil");
  // One read for each of the three calls.
  EXPECT_EQ(bundles.infoPlistReads(), 3u);
}

// A user's bundles, each pointing somewhere root alone may read; the daemon reads them as
// root, and what it finds decides whether it kills, so anything the user could not read
// must count as no Info.plist at all.
class InfoPlistReadAsTheUser : public ApplicationBundlesTest {
 protected:
  void SetUp() override {
    // Only root can give files away, so these tests are skipped for other users. A skip in SetUp
    // also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    const struct passwd* account = ::getpwnam("nobody");
    // A missing account would otherwise mean reading through a null pointer on the next line.
    ASSERT_NE(account, nullptr);
    user_ = account->pw_uid;
    // The user must be able to enter the top folder. If not, each refusal below would come from
    // that folder and not from what its case sets up.
    fs::permissions(root_, fs::perms(0755));
    // Root's own: a folder only root may enter, and a file only root may read.
    write("secret/Slack.plist", slack_);
    write("secret/Contents/Info.plist", slack_);
    // This file keeps the mode it was created with; what shuts the user out is the 0700 on the
    // folder above. It tests that the folders on the way count, not just the file.
    write("secret/Slack.app/Contents/Info.plist", slack_);
    fs::permissions(path("secret/Slack.plist"), fs::perms(0600));
    fs::permissions(path("secret/Contents/Info.plist"), fs::perms(0600));
    fs::permissions(path("secret"), fs::perms(0700));
  }

  void give(const std::string& relative, uid_t owner) {
    // lchown changes a link itself. With chown, giving away a link to root's file would hand over
    // that file and spoil the cases that depend on it.
    ASSERT_EQ(::lchown(path(relative).c_str(), owner, owner), 0) << relative;
  }

  const std::string slack_ = binaryWithIdentifier("com.tinyspeck.slackmacgap");
  uid_t user_ = 0;
};

TEST_F(InfoPlistReadAsTheUser, OnlyWhatTheProcesssUserCouldReadIdentifiesItsBundle) {
  // A user who is neither root nor the one asked about, for example 65533 when nobody is 65534. No
  // account is needed, since lchown takes a bare number.
  const uid_t third = user_ - 1;
  struct Case {
    const char* name;
    // Builds the case's files below root_. The trees are left standing, so each case needs names
    // of its own; the checks after the loop use some of them again.
    std::function<void()> arrange;
    std::string executable;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the user's own Info.plist",
       [&] {
         write("Own.app/Contents/Info.plist", slack_);
         // Mode 0600 makes the owner the only ordinary user who can read it, so the identifier is
         // found because the file is the user's.
         fs::permissions(path("Own.app/Contents/Info.plist"), fs::perms(0600));
         give("Own.app/Contents/Info.plist", user_);
       },
       "Own.app/Contents/MacOS/own", "com.tinyspeck.slackmacgap"},
      {"an installed application's, root's and readable by all",
       [&] { write("System.app/Contents/Info.plist", slack_); }, "System.app/Contents/MacOS/system",
       "com.tinyspeck.slackmacgap"},
      {"Info.plist a link to a file only root may read",
       [&] {
         fs::create_directories(root_ / "Linked.app/Contents");
         // The bundle looks like the user's own, but the content would come from a file the user
         // cannot open.
         fs::create_symlink(root_ / "secret/Slack.plist", root_ / "Linked.app/Contents/Info.plist");
         give("Linked.app/Contents/Info.plist", user_);
       },
       "Linked.app/Contents/MacOS/linked", std::nullopt},
      {"Contents a link into a folder only root may enter",
       [&] {
         // The program lies in bin, so its own path does not run through the link at Contents;
         // only the way to Info.plist does.
         fs::create_directories(root_ / "Contents.app/bin");
         fs::create_directory_symlink(root_ / "secret/Contents", root_ / "Contents.app/Contents");
         give("Contents.app/Contents", user_);
       },
       "Contents.app/bin/contents", std::nullopt},
      {"Contents a link to a folder anyone may read: no link is followed",
       [&] {
         // The target is readable here, unlike in the two cases before, so the refusal must come
         // from the link itself.
         write("elsewhere/Contents/Info.plist", slack_);
         fs::create_directories(root_ / "Away.app/bin");
         fs::create_directory_symlink(root_ / "elsewhere/Contents", root_ / "Away.app/Contents");
       },
       "Away.app/bin/away", std::nullopt},
      {"a third user's Info.plist",
       [&] {
         write("Third.app/Contents/Info.plist", slack_);
         // The mode is left as created, which under the usual umask lets others read it. The file
         // is then refused because of its owner: neither the user nor root.
         give("Third.app/Contents/Info.plist", third);
       },
       "Third.app/Contents/MacOS/third", std::nullopt},
      {"root's Info.plist that only root may read (a hard link to it)",
       [&] {
         write("Hard.app/Contents/Info.plist", slack_);
         // A hard link shares owner and mode with its file, so a plain file of root's with mode
         // 0600 looks just the same to the check.
         fs::permissions(path("Hard.app/Contents/Info.plist"), fs::perms(0600));
       },
       "Hard.app/Contents/MacOS/hard", std::nullopt},
      {"root's Info.plist that its group may read but others not",
       [&] {
         write("Group.app/Contents/Info.plist", slack_);
         // The group bit must not count as permission for the user: 0640 grants nothing to others.
         fs::permissions(path("Group.app/Contents/Info.plist"), fs::perms(0640));
       },
       "Group.app/Contents/MacOS/group", std::nullopt},
      {"a bundle inside a folder only root may enter", [] {},
       "secret/Slack.app/Contents/MacOS/slack", std::nullopt},
      {"a bundle reached through a link put above it since the program started",
       [&] { fs::create_directory_symlink(root_ / "secret", root_ / "moved"); },
       "moved/Slack.app/Contents/MacOS/slack", std::nullopt},
  };
  // One object serves the whole table, so answers remembered for one bundle are present while the
  // next is judged. The late clock lets files count as settled, which is what brings the memory
  // into play.
  const ApplicationBundles bundles(longAfterEveryChange);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(bundleIdentifierForExecutable(path(c.executable), user_), c.expected);
    // The remembered answers are given on the same terms, asked twice to reach them.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(bundles.bundleIdentifier(path(c.executable), user_), c.expected);
  }
  // Root's own processes may have root's files, and a user who cannot be told may have
  // only what everyone may read.
  EXPECT_EQ(bundleIdentifierForExecutable(path("secret/Slack.app/Contents/MacOS/slack"), 0),
            "com.tinyspeck.slackmacgap");
  EXPECT_EQ(bundleIdentifierForExecutable(path("Hard.app/Contents/MacOS/hard"), 0),
            "com.tinyspeck.slackmacgap");
  EXPECT_EQ(bundleIdentifierForExecutable(path("System.app/Contents/MacOS/system"), anyUser),
            "com.tinyspeck.slackmacgap");
  // The file is 0600 and so not readable by everyone, although its owner got an answer for it
  // above.
  EXPECT_EQ(bundleIdentifierForExecutable(path("Own.app/Contents/MacOS/own"), anyUser),
            std::nullopt);
}

// A name in the bundle's Info.plist is what the agent shows; it is read on the same terms.
TEST_F(InfoPlistReadAsTheUser, TheBundlesNameIsReadOnTheSameTerms) {
  // The same content goes into both files, so a difference in the answers can come only from who
  // may read them.
  PropertyList::Dictionary info;
  info["CFBundleIdentifier"] = "com.example.notes";
  info["CFBundleName"] = "Notes";
  write("secret/Named.plist", PropertyList(info).binary());
  fs::permissions(path("secret/Named.plist"), fs::perms(0600));
  write("Notes.app/Contents/Info.plist", PropertyList(info).binary());
  give("Notes.app/Contents/Info.plist", user_);
  fs::create_directories(root_ / "Linked.app/Contents");
  // The link leads to a complete list with a name in it; the expected result is still no name,
  // since root alone may read that file.
  fs::create_symlink(root_ / "secret/Named.plist", root_ / "Linked.app/Contents/Info.plist");
  EXPECT_EQ(bundleNameForExecutable(path("Notes.app/Contents/MacOS/notes"), user_), "Notes");
  EXPECT_EQ(bundleNameForExecutable(path("Linked.app/Contents/MacOS/notes"), user_), std::nullopt);
}

TEST(LinuxApplicationBundleIdentifierTest, RecognisesTheInstallLayoutsOfTheKnownClientsOnly) {
  // The folders count as well as the program's name: usr/lib/slack/slack is known behind a snap
  // prefix too, while /usr/bin/slack is not. Case matters, so discord/Discord matches and
  // discord/discord does not. The kernel appends " (deleted)" to the path of a running program
  // whose file is gone, and such a path must still be recognised. A trailing slash, the root and
  // an empty path give nothing.
  const struct {
    const char* path;
    std::optional<std::string> expected;
  } cases[] = {
      {"/usr/lib/slack/slack", "com.tinyspeck.slackmacgap"},
      {"/snap/slack/118/usr/lib/slack/slack", "com.tinyspeck.slackmacgap"},
      {"/usr/lib/slack/slack (deleted)", "com.tinyspeck.slackmacgap"},
      {"/home/ann/src/slack/slack", std::nullopt},
      {"/usr/bin/slack", std::nullopt},
      {"/usr/lib/slack/chrome_crashpad_handler", std::nullopt},
      {"/usr/share/discord/Discord", "com.hnc.Discord"},
      {"/opt/discord/Discord", "com.hnc.Discord"},
      {"/home/ann/Downloads/Discord/Discord", "com.hnc.Discord"},
      {"/usr/share/discord/discord", std::nullopt},
      {"/usr/share/spotify/spotify", "com.spotify.client"},
      {"/snap/spotify/80/usr/share/spotify/spotify", "com.spotify.client"},
      {"/opt/spotify/spotify", "com.spotify.client"},
      {"/home/ann/spotify/spotify", std::nullopt},
      {"/home/ann/.local/share/Steam/ubuntu12_32/steam", "com.valvesoftware.steam"},
      {"/home/ann/.local/share/Steam/ubuntu12_64/steamwebhelper", "com.valvesoftware.steam"},
      {"/usr/games/steam", std::nullopt},
      {"/usr/bin/telegram-desktop", "ru.keepcoder.Telegram"},
      {"/snap/telegram-desktop/6/usr/bin/telegram-desktop", "ru.keepcoder.Telegram"},
      {"/app/bin/Telegram", "ru.keepcoder.Telegram"},
      {"/home/ann/Telegram/Telegram", "ru.keepcoder.Telegram"},
      {"/home/ann/Telegram/Updater", std::nullopt},
      {"/usr/bin/whatsapp-for-linux", "net.whatsapp.WhatsApp"},
      {"/usr/bin/firefox-esr", std::nullopt},
      {"/usr/lib/slack/slack/", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto identifier = linuxApplicationBundleIdentifier(c.path);
    EXPECT_EQ(identifier, c.expected);
    // Whatever is recognised must be an application the blocking rules know of.
    if (identifier) {
      // Becomes true once some row of the blocking table holds the identifier. An identifier that
      // is recognised but missing from the table fails here, so the two lists have to be changed
      // together.
      bool known = false;
      for (const auto& [domain, row] : AppBlockPolicy::appsByDomain())
        for (const auto& id : row) known = known || id == *identifier;
      EXPECT_TRUE(known) << *identifier;
    }
  }
}

// Browsers are never blocked as applications; the agent needs to know which one a running
// program is to reach its tabs, and a helper of another vendor's build is no browser.
TEST(LinuxApplicationBundleIdentifierTest, RecognisesTheBrowsersInstallLayouts) {
  // A chrome binary counts below opt/google/chrome or the beta folder, but not in a plain chrome
  // folder or the unstable one. What comes before the known folders may vary, as with the snap and
  // flatpak paths, and the crash handler beside chromium is not taken for the browser.
  const struct {
    const char* path;
    std::optional<std::string> expected;
  } cases[] = {
      {"/usr/lib/chromium/chromium", "org.chromium.Chromium"},
      {"/usr/lib64/chromium-browser/chromium-browser", "org.chromium.Chromium"},
      {"/snap/chromium/3235/usr/lib/chromium-browser/chrome", "org.chromium.Chromium"},
      {"/usr/bin/chromium", std::nullopt},
      {"/usr/lib/chromium/chrome_crashpad_handler", std::nullopt},
      {"/opt/google/chrome/chrome", "com.google.Chrome"},
      {"/var/lib/flatpak/app/com.google.Chrome/x86_64/stable/active/files/extra/opt/google/"
       "chrome/chrome",
       "com.google.Chrome"},
      {"/opt/google/chrome/chrome (deleted)", "com.google.Chrome"},
      {"/opt/google/chrome-beta/chrome", "com.google.Chrome.beta"},
      {"/opt/google/chrome-unstable/chrome", std::nullopt},
      {"/home/ann/chrome/chrome", std::nullopt},
      {"/opt/brave.com/brave/brave", "com.brave.Browser"},
      {"/snap/brave/512/opt/brave.com/brave/brave", "com.brave.Browser"},
      {"/opt/microsoft/msedge/msedge", "com.microsoft.edgemac"},
      {"/opt/vivaldi/vivaldi-bin", "com.vivaldi.Vivaldi"},
      {"/snap/vivaldi/201/opt/vivaldi/vivaldi-bin", "com.vivaldi.Vivaldi"},
      {"/usr/bin/vivaldi", std::nullopt},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "com.operasoftware.Opera"},
      {"/usr/lib64/opera/opera", "com.operasoftware.Opera"},
      {"/home/ann/opera/opera", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(linuxApplicationBundleIdentifier(c.path), c.expected);
  }
}

}  // namespace
}  // namespace zorv::platform
