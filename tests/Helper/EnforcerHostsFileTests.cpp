// The hosts file as the system keeps it: its owner, group and mode, a link to the real
// file, a bind-mounted file; and the temporaries a daemon killed mid-write leaves behind.

#include <sys/stat.h>
#include <unistd.h>

#include "CaseNames.hpp"
#include "EnforcerTestSupport.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using testing::EnforcerRig;
using ::testing::IsEmpty;
using testing::Ownership;
using testing::readText;
using testing::writeText;

// The ids differ from root's, under which the tests using them run, so a file that was newly made
// and never given the old owner and group would show up in the comparison.
constexpr uid_t nobody = 65534;
constexpr gid_t adm = 4;
// Starts with a space because it is appended straight to the path of the hosts file. The path
// differs from rig to rig, so counting goes by this ending alone.
constexpr const char* inPlaceLine =
    " is a mount point, so it is rewritten in place instead of replaced";

// Builds the expected file with the same DoH and Hosts functions the helper has, so tests compare
// the whole text and not just a line of it. It starts from originalHosts and fits only a rig whose
// hosts file still began with that text.
std::string blocked(const std::vector<std::string>& domains) {
  return Hosts::apply(EnforcerRig::originalHosts, Hosts::stanza(DoH::applied(domains)));
}

std::size_t linesEndingWith(const platform::RecordingLog& log, const std::string& end) {
  std::size_t count = 0;
  for (const auto& line : log.lines())
    if (line.ends_with(end)) ++count;
  return count;
}

TEST(EnforcerHostsFile, KeepsItsOwnerGroupAndModeThroughTheBlockTheLiftAndTheBackup) {
  if (::geteuid() != 0) GTEST_SKIP() << "a hosts file of nobody:adm needs root to make";
  EnforcerRig rig;
  const Ownership system{nobody, adm, 0640};
  // Set before the first block, so that the block, the backup and the lift each have this owner,
  // group and mode to carry over.
  testing::setOwnership(rig.hosts(), system);

  rig.enforcer().applyBlock({"example.com"});
  EXPECT_EQ(rig.hostsText(), blocked({"example.com"}));
  EXPECT_EQ(testing::ownershipOf(rig.hosts()), system);
  // The backup holds the text without the block, so it has to be taken before the hosts file is
  // rewritten.
  EXPECT_EQ(readText(rig.hostsBackup()), EnforcerRig::originalHosts);
  EXPECT_EQ(testing::ownershipOf(rig.hostsBackup()), system);

  ASSERT_TRUE(rig.enforcer().liftEnforcement());
  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
  EXPECT_EQ(testing::ownershipOf(rig.hosts()), system);
  EXPECT_THAT(testing::temporaries(rig.root() / "etc"), IsEmpty());
}

TEST(EnforcerHostsFile, ALinkedHostsFileIsWrittenThroughAndTheLinkKept) {
  EnforcerRig rig;
  const fs::path real = rig.root() / "etc/network/hosts";
  fs::create_directories(real.parent_path());
  fs::rename(rig.hosts(), real);
  // The target is relative and resolves from the link's own folder, etc, to etc/network/hosts,
  // where the rename has just put the original text.
  fs::create_symlink("network/hosts", rig.hosts());

  rig.enforcer().applyBlock({"example.com"});
  EXPECT_TRUE(fs::is_symlink(rig.hosts()));
  EXPECT_EQ(fs::read_symlink(rig.hosts()), "network/hosts");
  EXPECT_EQ(readText(real), blocked({"example.com"}));
  EXPECT_EQ(readText(rig.hostsBackup()), EnforcerRig::originalHosts);
  // The backup must be a file of its own. A copied link would lead to the hosts file in use and
  // show the blocked text instead of the original.
  EXPECT_FALSE(fs::is_symlink(rig.hostsBackup()));

  ASSERT_TRUE(rig.enforcer().liftEnforcement());
  EXPECT_TRUE(fs::is_symlink(rig.hosts()));
  EXPECT_EQ(readText(real), EnforcerRig::originalHosts);
  // Both folders are searched, since a temporary could be left beside the real file or beside the
  // link.
  EXPECT_THAT(testing::temporaries(real.parent_path()), IsEmpty());
  EXPECT_THAT(testing::temporaries(rig.root() / "etc"), IsEmpty());
}

// One way for the hosts path to be a link that must be refused. The plant function runs when the
// rig's hosts file is already gone and has to put a link there; outside names an existing file in
// another temporary directory.
struct BadLinkCase {
  const char* name;
  std::function<void(const EnforcerRig&, const fs::path& outside)> plant;
};

void PrintTo(const BadLinkCase& c, std::ostream* os) { *os << c.name; }

class EnforcerHostsFileBadLink : public ::testing::TestWithParam<BadLinkCase> {};

TEST_P(EnforcerHostsFileBadLink, IsNeitherWrittenThroughNorReplaced) {
  EnforcerRig rig;
  testing::TemporaryDirectory elsewhere;
  const fs::path outside = elsewhere / "hosts";
  // Known text goes into the outside file first, so that a write through the link would be seen as
  // a change.
  writeText(outside, EnforcerRig::originalHosts);
  // create_symlink fails on a path that exists, so the plain file has to go before a case can
  // plant its link.
  fs::remove(rig.hosts());
  GetParam().plant(rig, outside);
  const fs::path link = fs::read_symlink(rig.hosts());

  // The two calls report the refusal differently: applyBlock throws, while liftEnforcement returns
  // false.
  EXPECT_ANY_THROW(rig.enforcer().applyBlock({"example.com"}));
  EXPECT_FALSE(rig.enforcer().liftEnforcement());
  EXPECT_EQ(fs::read_symlink(rig.hosts()), link);
  EXPECT_EQ(readText(outside), EnforcerRig::originalHosts);
  EXPECT_FALSE(fs::exists(rig.hostsBackup()));
}

INSTANTIATE_TEST_SUITE_P(
    Links, EnforcerHostsFileBadLink,
    ::testing::Values(
        // Under a root prefix the root may be a user's own, and so may the link in it.
        BadLinkCase{"outsideTheRoot",
                    [](const EnforcerRig& rig, const fs::path& outside) {
                      fs::create_symlink(outside, rig.hosts());
                    }},
        BadLinkCase{"climbingOutOfTheRoot",
                    [](const EnforcerRig& rig, const fs::path& outside) {
                      // relative_path drops the leading slash, without which the operator would
                      // discard the dots and yield the absolute path. From the etc folder of a
                      // root at /tmp/r, three steps up reach / and the rest leads down to the
                      // outside file.
                      fs::create_symlink(fs::path("../../..") / outside.relative_path(),
                                         rig.hosts());
                    }},
        BadLinkCase{"aLoop",
                    [](const EnforcerRig& rig, const fs::path&) {
                      // The two links name each other, hosts to hosts.loop and back, so following
                      // them never arrives at a file.
                      fs::create_symlink("hosts.loop", rig.hosts());
                      fs::create_symlink("hosts", rig.root() / "etc/hosts.loop");
                    }},
        BadLinkCase{"toADirectory",
                    [](const EnforcerRig& rig, const fs::path&) {
                      fs::create_directories(rig.root() / "etc/hosts.d/occupied");
                      fs::create_symlink("hosts.d", rig.hosts());
                    }}),
    CaseNames::byName);

// What a container has: another file bind-mounted over /etc/hosts.
TEST(EnforcerHostsFile, AMountedHostsFileIsWrittenInPlaceAndThatIsLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  EnforcerRig rig;
  const fs::path mounted = rig.root() / "mounted-hosts";
  writeText(mounted, EnforcerRig::originalHosts);
  testing::setOwnership(mounted, {nobody, adm, 0640});

  // Each failing step returns its own code from 10 to 16, so the status compared with 0 below
  // tells which one it was. A negative status means the namespace could not be had, and the test
  // is skipped.
  const int status = testing::inPrivateMountNamespace([&] {
    if (!testing::bindMount(mounted, rig.hosts())) return 10;
    try {
      rig.enforcer().applyBlock({"example.com"});
      if (readText(mounted) != blocked({"example.com"})) return 11;
      // The second lift finds no block left and must still succeed.
      if (!rig.enforcer().liftEnforcement() || !rig.enforcer().liftEnforcement()) return 12;
      rig.enforcer().applyBlock({"example.org"});
    } catch (const std::exception&) {
      return 13;
    }
    // By now the file has been through two blocks and two lifts, yet the notice may appear only
    // once.
    if (linesEndingWith(rig.log, inPlaceLine) != 1) return 14;
    if (!rig.log.contains("Zorv helper: " + rig.hosts().string() + inPlaceLine)) return 15;
    return testing::temporaries(rig.root() / "etc").empty() ? 0 : 16;
  });
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
  // Only example.org is expected: the lifts took the example.com block out before the second block
  // went in.
  EXPECT_EQ(readText(mounted), blocked({"example.org"}));
  EXPECT_EQ(testing::ownershipOf(mounted), (Ownership{nobody, adm, 0640}));
  EXPECT_EQ(readText(rig.hostsBackup()), EnforcerRig::originalHosts);
  EXPECT_EQ(testing::ownershipOf(rig.hostsBackup()), (Ownership{nobody, adm, 0640}));
  // Under the mount the root's own file was never written.
  EXPECT_EQ(rig.hostsText(), EnforcerRig::originalHosts);
}

// ---------------------------------------------------------------- temporaries left behind

constexpr const char* staleName = ".zorv-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
// The names differ in one character, so age, owner or link count has to decide what happens to a
// file, not its name.
constexpr const char* youngName = ".zorv-1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* theirsName = ".zorv-2A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* linkedName = ".zorv-3A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Every folder the daemon writes, with its hosts file a link into a folder of its own.
std::vector<fs::path> writtenFolders(EnforcerRig& rig) {
  // Call this once per rig, before planting anything. A second call would rename the link over the
  // real hosts file and lose its text.
  const fs::path real = rig.root() / "etc/network/hosts";
  fs::create_directories(real.parent_path());
  fs::rename(rig.hosts(), real);
  fs::create_symlink("network/hosts", rig.hosts());
  return {rig.stateDir(), rig.root() / "etc", real.parent_path(), rig.policyDir()};
}

// The time is set after the text is written, because writing would set it anew. It is given in
// seconds since 1970.
void plant(const fs::path& file, double modified) {
  writeText(file, "0.0.0.0 example.com\n");
  testing::setModified(file, modified);
}

TEST(EnforcerTemporaries, StaleOnesGoAtLaunchAndYoungOnesAMinuteLater) {
  EnforcerRig rig;
  const auto folders = writtenFolders(rig);
  const double now = rig.clocks.wall().secondsSince1970();
  for (const auto& folder : folders) {
    // Ages are counted from the rig's wall clock: at launch one file is 120 s old and goes, the
    // other is 30 s old and stays.
    plant(folder / staleName, now - 120);
    plant(folder / youngName, now - 30);
  }

  rig.enforcer().reconcileOnLaunch();
  for (const auto& folder : folders) {
    EXPECT_FALSE(fs::exists(folder / staleName)) << folder;
    EXPECT_TRUE(fs::exists(folder / youngName)) << folder;
    EXPECT_TRUE(
        rig.log.contains("Zorv helper: removed a temporary file left by an interrupted write: " +
                         (folder / staleName).string()));
  }

  // After 59 s the young files are 89 s old and still there; the next second, a minute after
  // launch, takes them.
  rig.runFor(59);
  for (const auto& folder : folders) EXPECT_TRUE(fs::exists(folder / youngName)) << folder;
  rig.runFor(1);
  for (const auto& folder : folders) EXPECT_THAT(testing::temporaries(folder), IsEmpty()) << folder;
}

TEST(EnforcerTemporaries, OnesOfAnotherOwnerOrWithTwoLinksAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to make";
  EnforcerRig rig;
  const auto folders = writtenFolders(rig);
  // At 600 s these are far older than the 120 s that suffices for removal above, so only the owner
  // or the second link can be what keeps them.
  const double old = rig.clocks.wall().secondsSince1970() - 600;
  for (const auto& folder : folders) {
    plant(folder / theirsName, old);
    testing::setOwnership(folder / theirsName, {nobody, nobody, 0600});
    plant(folder / linkedName, old);
    fs::create_hard_link(folder / linkedName, folder / "kept-link");
  }

  rig.enforcer().reconcileOnLaunch();
  // Runs past the sixtieth second, so the later removal has had its turn as well as the one at
  // launch.
  rig.runFor(61);
  for (const auto& folder : folders) {
    EXPECT_TRUE(fs::exists(folder / theirsName)) << folder;
    EXPECT_TRUE(fs::exists(folder / linkedName)) << folder;
    EXPECT_TRUE(fs::exists(folder / "kept-link")) << folder;
  }
  EXPECT_EQ(testing::linesStartingWith(rig.log, "Zorv helper: removed a temporary").size(), 0u);
}

}  // namespace
}  // namespace zorv
