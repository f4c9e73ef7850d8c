/*
 * Pins down how RootPrefix maps absolute installation paths under a chosen root and decides which
 * paths lie inside it. The first two tests work from path text and make no files; the third builds
 * directories and symlinks, because a prefix counts as the place it leads to and not as it was
 * spelled. A prefix that is empty or leads to the machine's root leaves paths as they are, and a
 * relative one is refused with an exception.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "TemporaryDirectory.hpp"
#include "zorv/platform/RootPrefix.hpp"

namespace zorv::platform {
namespace {

TEST(RootPrefixTest, ResolvesInstallationPathsUnderThePrefix) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"", "/etc/hosts", "/etc/hosts"},
      {"/", "/etc/hosts", "/etc/hosts"},
      {"/tmp/r", "/etc/hosts", "/tmp/r/etc/hosts"},
      {"/tmp/r/", "/etc/hosts", "/tmp/r/etc/hosts"},
      {"/tmp/./r", "/Library/Application Support/Zorv/lockdown.json",
       "/tmp/r/Library/Application Support/Zorv/lockdown.json"},
      {"/tmp/r", "etc/hosts", "/tmp/r/etc/hosts"},
      {"/tmp/r", "/", "/tmp/r"},
      // Nothing climbs out of the prefix.
      {"/tmp/r", "/../../etc/passwd", "/tmp/r/etc/passwd"},
      {"/tmp/r", "/etc/../../x", "/tmp/r/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    // The table writes "no prefix" as an empty string, which selects the default constructor here
    // instead of reaching the one that takes a path.
    const RootPrefix prefix = *c.root ? RootPrefix(c.root) : RootPrefix();
    EXPECT_EQ(prefix.resolve(std::string_view(c.path)).string(), c.expected);
  }
}

TEST(RootPrefixTest, ContainsOnlyWholeComponentsUnderThePrefix) {
  const RootPrefix prefix("/tmp/r");
  EXPECT_TRUE(prefix.contains("/tmp/r"));
  EXPECT_TRUE(prefix.contains("/tmp/r/Apps/Foo.app/Contents/MacOS/foo"));
  EXPECT_FALSE(prefix.contains("/tmp/rest/foo"));  // a longer name is another directory
  EXPECT_FALSE(prefix.contains("/tmp"));
  // The text starts with /tmp/r, but the .. takes it to /tmp/elsewhere/foo.
  EXPECT_FALSE(prefix.contains("/tmp/r/../elsewhere/foo"));
  EXPECT_FALSE(prefix.contains("/usr/bin/slack"));
  EXPECT_TRUE(RootPrefix().contains("/usr/bin/slack"));
  EXPECT_TRUE(RootPrefix().isMachineRoot());
  EXPECT_TRUE(RootPrefix("/").isMachineRoot());
  EXPECT_FALSE(prefix.isMachineRoot());
}

TEST(RootPrefixTest, APrefixIsWhatItResolvesTo) {
  const testing::TemporaryDirectory temporary;
  const std::filesystem::path& dir = temporary.path();
  std::filesystem::create_directories(dir / "r");
  // With this link, dir/r/../machine leads to / as well, so only resolving the links can tell that
  // it is the machine's root.
  std::filesystem::create_directory_symlink("/", dir / "machine");
  std::filesystem::create_directory_symlink(dir / "r", dir / "alias");

  for (const std::filesystem::path& machine :
       {std::filesystem::path("//"), std::filesystem::path("/tmp/.."), dir / "machine",
        dir / "r/../machine"}) {
    EXPECT_TRUE(RootPrefix(machine).isMachineRoot()) << machine;
    EXPECT_EQ(RootPrefix(machine).resolve("/etc/hosts"), "/etc/hosts") << machine;
  }
  EXPECT_EQ(RootPrefix(dir / "alias").root(), dir / "r");
  EXPECT_EQ(RootPrefix(dir / "alias/").resolve("/etc/hosts"), dir / "r/etc/hosts");
}

TEST(RootPrefixTest, ARelativePrefixIsRefused) {
  EXPECT_THROW(RootPrefix("tmp/r"), std::invalid_argument);
}

}  // namespace
}  // namespace zorv::platform
