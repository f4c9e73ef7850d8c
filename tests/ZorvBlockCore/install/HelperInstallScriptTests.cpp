/*
 * Tests the shell scripts that install the daemon, the filter and the per-user agent, first as
 * text and then by running them. The early tests check which arguments make accepts and what the
 * returned script contains. Two fixtures then write a script to a file, run it with the real
 * /bin/sh against a throwaway root, and hand the files, modes, owners, recorded commands and
 * messages it leaves to the tests. The system script needs root and its tests skip themselves
 * without it; the user script works on a separate home folder.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "TemporaryDirectory.hpp"
#include "zorv/install/HelperInstallScript.hpp"
#include "zorv/install/LinuxInstallation.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view app = MainApplicationContract::installedPath;
constexpr std::string_view extension = "abcdefghijklmnopabcdefghijklmnop";

std::string readText(const fs::path& path) {
  // A file that is missing or cannot be opened reads as an empty string instead of failing, which
  // lets a test poll for a file not yet written. Callers cannot tell an absent file from an empty
  // one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The mode is set explicitly because a new file's own mode depends on the umask. Folders created
// on the way do keep what the umask leaves, so a test that depends on their modes sets them
// itself. The unnamed stream is closed at the end of its statement, so the bytes are written out
// before the mode changes.
void writeText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

struct Outcome {
  // Stays -1 when the command cannot be started and becomes -1 when a signal ended it, so neither
  // can pass for an exit status, which lies between 0 and 255.
  int status = -1;
  std::string output;
};

// A command line of plain paths, its standard output and error together.
Outcome run(const std::string& command) {
  Outcome result;
  // popen hands the text to sh unquoted, so the paths in it must hold no blanks or shell
  // characters. The redirect is appended at the end: in a chain joined with && it covers the last
  // command.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // Reads until the pipe has no writer left, so the child cannot block on a full pipe while pclose
  // waits for it. A background process that kept this output open would hold the loop here.
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(HelperInstallScriptMake, OnlyForTheOneApplicationPathAndAPlainRoot) {
  EXPECT_TRUE(HelperInstallScript::make(app));
  EXPECT_TRUE(HelperInstallScript::make(app, "/tmp/zorv-root.1_a-b"));
  // Only the exact spelling passes: a closing slash, other capitals, another folder or a .. part
  // are each refused, by both scripts alike.
  for (const char* path : {"/Applications/Zorv.app/", "/applications/zorv.app",
                           "/Applications/ZORV.app", "/Users/me/Applications/Zorv.app",
                           "/Applications/Zorv.app/../Evil.app", "Applications/Zorv.app", ""}) {
    EXPECT_FALSE(HelperInstallScript::make(path)) << path;
    EXPECT_FALSE(UserInstallScript::make(path, "", extension)) << path;
  }
  // Nothing in a root may change what a command does: no blank, quote, expansion or glob,
  // and no piece that walks out of it.
  for (const char* root : {"/", "tmp/r", "/tmp/r/", "/tmp//r", "/tmp/./r", "/tmp/../r", "/tmp/a b",
                           "/tmp/a'b", "/tmp/$(id)", "/tmp/`id`", "/tmp/r*", "/tmp/a\nb", "/tmp/-r",
                           "/tmp/r;rm", "/tmp/\xc3\xa9"}) {
    EXPECT_FALSE(HelperInstallScript::make(app, root)) << root;
    EXPECT_FALSE(UserInstallScript::make(app, root, extension)) << root;
  }
}

TEST(HelperInstallScriptMake, TheUserScriptTakesOnlyWellFormedExtensionIds) {
  EXPECT_TRUE(UserInstallScript::make(app, "", extension));
  EXPECT_TRUE(
      UserInstallScript::make(app, "", std::string(extension) + " " + std::string(32, 'p')));
  EXPECT_TRUE(
      UserInstallScript::make(app, "", MainApplicationContract::browserExtensionIdentifier));
  // One bad id refuses the whole list. These miss by one letter in length (31 and 33), by a letter
  // past p, by a capital, by a short second id, and by a double quote, which would end a string in
  // the JSON manifest.
  for (const std::string& ids :
       {std::string(), std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'q'),
        std::string(31, 'a') + "A", std::string(extension) + " x", std::string(31, 'a') + "\""}) {
    EXPECT_FALSE(UserInstallScript::make(app, "", ids)) << ids;
  }
}

TEST(HelperInstallScriptMake, EveryFormIsValidShell) {
  testing::TemporaryDirectory dir;
  const std::vector<std::string> scripts = {*HelperInstallScript::make(app),
                                            *HelperInstallScript::make(app, "/tmp/r"),
                                            *UserInstallScript::make(app, "", extension),
                                            *UserInstallScript::make(app, "/tmp/r", extension)};
  for (const auto& script : scripts) {
    writeText(dir.path() / "script.sh", script);
    // With -n the shell parses the script without running its commands, so even the machine form
    // can be checked here without installing anything.
    const auto checked = run("/bin/sh -n " + (dir.path() / "script.sh").string());
    EXPECT_EQ(checked.status, 0) << checked.output << script;
    // set -eu ends the script at the first failing command or unset variable, and the fixed PATH
    // keeps the caller's own from choosing which programs run. Both work only for what follows
    // them, so they have to stand at the very top.
    EXPECT_TRUE(
        script.starts_with("#!/bin/sh\nset -eu\nexport PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"));
  }
  // The check itself is live: broken text fails it.
  writeText(dir.path() / "broken.sh", scripts[0] + "if true; then\n");
  EXPECT_NE(run("/bin/sh -n " + (dir.path() / "broken.sh").string()).status, 0);
}

// On the machine the script asks the real systemd and loads the filter's real rules; in a
// root it never does.
TEST(HelperInstallScriptMake, OnlyTheMachineFormReachesSystemdAndTheFirewall) {
  const std::string machine = *HelperInstallScript::make(app);
  const std::string inRoot = *HelperInstallScript::make(app, "/tmp/r");
  EXPECT_NE(machine.find("root=''\n"), std::string::npos);
  EXPECT_EQ(machine.find("recorded-commands"), std::string::npos);
  EXPECT_EQ(machine.find("--root"), std::string::npos);
  EXPECT_NE(inRoot.find("root='/tmp/r'\n"), std::string::npos);
  EXPECT_NE(inRoot.find("systemctl() {"), std::string::npos);
  EXPECT_NE(inRoot.find("setsid \"$helper\" --root \"$root\""), std::string::npos);
  // The filter takes the machine's packet queue wherever it runs: only the machine starts it.
  EXPECT_NE(machine.find("setsid \"$filter\""), std::string::npos);
  EXPECT_EQ(inRoot.find("setsid \"$filter\""), std::string::npos);
  // The search resumes 10 characters after the start of root='/tmp/r'. The path inside the quotes
  // begins at the 7th, so the assignment itself is not found again, while a second mention further
  // on would be.
  EXPECT_EQ(inRoot.find("/tmp/r", inRoot.find("root='/tmp/r'") + 10), std::string::npos)
      << "the root is named once, in its variable";
}

// Expected in full, comments and last newline included, so a change to the generated unit has to
// be made here as well. The program's path carries no root prefix, although the script that writes
// this unit in the tests is made for one.
const std::string daemonUnitText = R"([Unit]
Description=Zorv lockdown daemon (keeps a lockdown until its end)
After=local-fs.target
StartLimitIntervalSec=0

[Service]
# Started once its socket listens. Its state queue says it is alive every 10 s: a queue
# stuck for 30 s is ended and started again as after a death. No tick takes a second, but
# an uninstall's few commands may each wait their 2 s on a loaded machine.
Type=notify
NotifyAccess=main
WatchdogSec=30s
ExecStart=/Library/PrivilegedHelperTools/app.zorv.lockdownd
# Nothing but a stop of the unit ends it for good: a kill brings it back a second later.
Restart=always
RestartSec=1
KillSignal=SIGTERM

[Install]
WantedBy=multi-user.target
)";

// StartLimitIntervalSec=0 turns off systemd's limit on start attempts. With a restart after 100
// ms, a filter that kept dying would otherwise soon reach the usual limit and be left stopped.
// ExecStartPre runs before each start, so the rules are loaded before the filter binds its queue.
const std::string filterUnitText = R"([Unit]
Description=Zorv content filter (drops connections to blocked sites)
After=network-pre.target
StartLimitIntervalSec=0

[Service]
# Started once it is bound to its queue. Its packet loop says it is alive every 5/3 s,
# packets or none: a loop stuck for 5 s holds up every new connection, so it is ended
# (SIGABRT) and started again as after a death. A decision takes well under a second.
Type=notify
NotifyAccess=main
WatchdogSec=5s
ExecStartPre=/Library/PrivilegedHelperTools/app.zorv.lockdown.filter --load-rules
ExecStart=/Library/PrivilegedHelperTools/app.zorv.lockdown.filter
# A reload runs the installed program afresh in the same process: the unit does not stop,
# so the rules stay throughout.
ExecReload=/bin/kill -HUP $MAINPID
# After a death (a watchdog's kill included) the rules stay for the restart, so
# connections stay tracked; after a stop they go.
ExecStopPost=/Library/PrivilegedHelperTools/app.zorv.lockdown.filter --remove-rules --keep-after-failure
# While it is away its rules let connections through unseen: back at once.
Restart=always
RestartSec=100ms

[Install]
WantedBy=multi-user.target
)";

// A throwaway root with an installed application bundle, for the script run for real with
// the machine's own sh, stat, cp and mv; ROOT/run/systemd/system makes it take systemd's
// branch, whose commands it records. Root's ownership is part of what is checked, so this
// needs root.
class InstallScriptInRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install script chowns to root: run as root";
    root_ = temporary_.path();
    const fs::path bundle = root_ / "Applications/Zorv.app";
    writeText(bundle / "Contents/Info.plist", "<plist/>\n");
    writeText(bundle / MainApplicationContract::helperExecutable, "#!/bin/sh\necho daemon\n",
              fs::perms(0755));
    writeText(bundle / LinuxInstallation::filterExecutable, "#!/bin/sh\necho filter\n",
              fs::perms(0755));
    writeText(bundle / LinuxInstallation::agentExecutable, "#!/bin/sh\necho agent\n",
              fs::perms(0755));
    // Walks up from the agent's program to the root and gives each folder 0755, since the umask
    // could have left one group-writable and the script refuses such folders. The first step is
    // the program itself, which is no folder and keeps its mode.
    for (fs::path dir = bundle / LinuxInstallation::agentExecutable; dir != root_;
         dir = dir.parent_path())
      if (fs::is_directory(dir)) fs::permissions(dir, fs::perms(0755));
    fs::permissions(root_ / "Applications", fs::perms(0755));
    fs::create_directories(root_ / "run/systemd/system");
    // Lies beside the root and not in it, so tree() shows what the script did and not the script.
    // Clearing the root does not reach it, hence the removal in TearDown.
    script_ = root_.parent_path() / (root_.filename().string() + ".install.sh");
    writeText(script_, *HelperInstallScript::make(app, root_.string()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(script_, ignored);
  }

  Outcome install() const { return run("/bin/sh " + script_.string()); }

  std::string recorded() const { return readText(root_ / "recorded-commands"); }

  // Every entry under the root: its kind, mode, owner and, for a file, its bytes.
  std::map<std::string, std::string> tree() const {
    // Times are left out, so a file rewritten with the same bytes, mode and owner compares as
    // unchanged. The iterator does not descend into linked folders, and lstat describes a link
    // itself, so an entry swapped for a link shows up.
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      struct stat info {};
      ::lstat(it->path().c_str(), &info);
      std::string entry = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
      if (S_ISREG(info.st_mode)) entry += " " + readText(it->path());
      if (S_ISLNK(info.st_mode)) entry += " -> " + fs::read_symlink(it->path()).string();
      entries[it->path().lexically_relative(root_).string()] = entry;
    }
    return entries;
  }

  static std::pair<unsigned, unsigned> modeAndOwner(const fs::path& path) {
    struct stat info {};
    // A missing path yields an owner that matches no expected pair, so the comparison fails. The
    // mask 07777 keeps the setuid, setgid and sticky bits: a program with mode 04755 would not
    // pass as 0755.
    if (::lstat(path.c_str(), &info) != 0) return {0, 0xffffffff};
    return {static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid)};
  }

  testing::TemporaryDirectory temporary_;
  fs::path root_;
  fs::path script_;
};

TEST_F(InstallScriptInRoot, InstallsEveryFileOwnedByRootAndWritableByItAlone) {
  const auto result = install();
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("systemd keeps the daemon and the filter running"),
            std::string::npos)
      << result.output;

  struct Expected {
    std::string path;
    unsigned mode;
  };
  for (const Expected& e : {
           Expected{"Library", 0755},
           Expected{"Library/LaunchDaemons", 0755},
           Expected{"Library/PrivilegedHelperTools", 0755},
           Expected{"etc/systemd/system", 0755},
           Expected{std::string(HelperInstallScript::destination), 0755},
           Expected{std::string(LinuxInstallation::filterDestination), 0755},
           Expected{"Library/LaunchDaemons/app.zorv.lockdownd.plist", 0644},
           Expected{std::string(LinuxInstallation::daemonUnit), 0644},
           Expected{std::string(LinuxInstallation::filterUnit), 0644},
       }) {
    // relative_path() drops the leading slash. Joining an absolute path would discard root_, and
    // the check would then look at the machine's own files instead of the throwaway ones.
    const fs::path path = root_ / fs::path(e.path).relative_path();
    EXPECT_EQ(modeAndOwner(path), std::make_pair(e.mode, 0u)) << e.path;
  }

  EXPECT_EQ(readText(root_ / fs::path(HelperInstallScript::destination).relative_path()),
            "#!/bin/sh\necho daemon\n");
  EXPECT_EQ(readText(root_ / fs::path(LinuxInstallation::filterDestination).relative_path()),
            "#!/bin/sh\necho filter\n");
  EXPECT_EQ(readText(root_ / fs::path(LinuxInstallation::daemonUnit).relative_path()),
            daemonUnitText);
  EXPECT_EQ(readText(root_ / fs::path(LinuxInstallation::filterUnit).relative_path()),
            filterUnitText);
  // The self-cleanup watch reads the bundle's path back from the property list.
  EXPECT_EQ(PropertyList::parse(readText(root_ / "Library/LaunchDaemons/app.zorv.lockdownd.plist")),
            PropertyList(PropertyList::Dictionary{
                {"Label", "app.zorv.lockdownd"},
                {"Program", std::string(HelperInstallScript::destination)},
                {"ZorvAppBundlePath", "/Applications/Zorv.app"},
                {"MachServices", PropertyList::Dictionary{{"app.zorv.lockdownd", true}}},
                {"KeepAlive", true},
                {"RunAtLoad", true},
            }));

  // daemon-reload comes first so that systemd has read the new unit files when enable --now starts
  // them. A first install asks for no restart, as no older program is running.
  EXPECT_EQ(recorded(),
            "systemctl daemon-reload\n"
            "systemctl enable --now app.zorv.lockdownd.service app.zorv.lockdown.filter.service\n");
  // Nothing staged is left behind.
  for (const auto& [path, entry] : tree())
    EXPECT_EQ(path.find(".zorv-install"), std::string::npos) << path;
}

TEST_F(InstallScriptInRoot, AnInstallOverAnInstallationRestartsItsUnitsOnTheNewPrograms) {
  ASSERT_EQ(install().status, 0);
  writeText(root_ / "Applications/Zorv.app" / MainApplicationContract::helperExecutable,
            "#!/bin/sh\necho newer daemon\n", fs::perms(0755));
  const auto again = install();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(readText(root_ / fs::path(HelperInstallScript::destination).relative_path()),
            "#!/bin/sh\necho newer daemon\n");
  // The record grows across runs, so its first two lines belong to the first install. enable --now
  // leaves a unit that is already running as it is, which is why the second run needs two more
  // commands to bring in the new programs.
  EXPECT_EQ(recorded(),
            "systemctl daemon-reload\n"
            "systemctl enable --now app.zorv.lockdownd.service app.zorv.lockdown.filter.service\n"
            "systemctl daemon-reload\n"
            "systemctl enable --now app.zorv.lockdownd.service app.zorv.lockdown.filter.service\n"
            // The daemon's lockdown lives in its record; the filter's rules would go with a
            // stop of its unit, so it is reloaded instead.
            "systemctl try-restart app.zorv.lockdownd.service\n"
            "systemctl try-reload-or-restart app.zorv.lockdown.filter.service\n");
}

// Without systemd the script starts the programs itself. Inside a root the daemon keeps to
// the root and may run; the filter would bind the machine's own packet queue (which a real
// filter installed later then could not have), so its start is only written down.
TEST_F(InstallScriptInRoot, WithoutSystemdTheDaemonStartsAndTheFilterIsOnlyRecorded) {
  // Takes away run/systemd/system, the folder by which the script decides that systemd is there.
  fs::remove_all(root_ / "run");
  const fs::path ran = root_ / "ran";
  const fs::path bundle = root_ / "Applications/Zorv.app";
  // Stand-ins that say they ran, and with what.
  writeText(bundle / MainApplicationContract::helperExecutable,
            "#!/bin/sh\necho \"daemon $*\" >>" + ran.string() + "\n", fs::perms(0755));
  writeText(bundle / LinuxInstallation::filterExecutable,
            "#!/bin/sh\necho \"filter $*\" >>" + ran.string() + "\n", fs::perms(0755));

  const auto result = install();
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("the filter is not"), std::string::npos) << result.output;
  const std::string filter =
      (root_ / fs::path(LinuxInstallation::filterDestination).relative_path()).string();
  // The order is part of the check: the rules are loaded before the filter would start.
  EXPECT_EQ(recorded(), filter + " --load-rules\n" + filter + " --root " + root_.string() + "\n");

  // The daemon was started after the filter's old copies were ended and before the
  // filter's turn: once it has run, a started filter would have too.
  const std::string daemonRan = "daemon --root " + root_.string() + "\n";
  // The daemon runs in the background and may write after the script has returned, so the file is
  // polled every millisecond, up to 30,000 times, or about 30 s. Until the file exists, readText
  // gives an empty string and the loop goes on.
  for (int i = 0; i < 30'000 && readText(ran).find(daemonRan) == std::string::npos; ++i)
    ::usleep(1000);
  // Equality and not a search: a line from the filter, or a second start of the daemon, would fail
  // it.
  EXPECT_EQ(readText(ran), daemonRan);
}

// Each way a user could steer root's writes, or hand root a program of their own, stops
// the script before it changes anything, with a message that says what was wrong.
TEST_F(InstallScriptInRoot, RefusesUnsafeFoldersTargetsAndBundlesAndChangesNothing) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  const fs::path bundle = root_ / "Applications/Zorv.app";
  const fs::path elsewhere = root_.parent_path() / (root_.filename().string() + ".elsewhere");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a linked folder on the way",
       [&] {
         fs::create_directories(elsewhere / "Library");
         fs::create_directory_symlink(elsewhere / "Library", root_ / "Library");
       },
       "/Library is a symbolic link"},
      {"a folder others can write",
       [&] {
         fs::create_directories(root_ / "Library/LaunchDaemons");
         // The parent gets an acceptable mode first, so that the refusal can only be about
         // LaunchDaemons and the message names that folder.
         fs::permissions(root_ / "Library", fs::perms(0755));
         fs::permissions(root_ / "Library/LaunchDaemons", fs::perms(0777));
       },
       "/Library/LaunchDaemons can be written by others"},
      {"a folder of another owner",
       [&] {
         fs::create_directories(root_ / "etc/systemd/system");
         fs::permissions(root_ / "etc", fs::perms(0755));
         fs::permissions(root_ / "etc/systemd", fs::perms(0755));
         ASSERT_EQ(::chown((root_ / "etc/systemd").c_str(), other, other), 0);
       },
       "/etc/systemd belongs to user"},
      {"a link at a target",
       [&] {
         fs::create_directories(root_ / "Library/LaunchDaemons");
         // Root's property list, written through the link, would replace this text. The file lies
         // outside the root, where tree() does not look, so it is read separately after the run.
         writeText(elsewhere / "victim", "keep me\n");
         fs::create_symlink(elsewhere / "victim",
                            root_ / "Library/LaunchDaemons/app.zorv.lockdownd.plist");
       },
       "app.zorv.lockdownd.plist is a symbolic link"},
      {"a directory at a target",
       [&] {
         // mv puts a file inside an existing directory of the target's name instead of replacing
         // it, so this has to be caught beforehand.
         fs::create_directories(root_ / fs::path(LinuxInstallation::filterUnit).relative_path());
       },
       "app.zorv.lockdown.filter.service is a directory"},
      {"a bundle of another owner", [&] { ASSERT_EQ(::chown(bundle.c_str(), other, other), 0); },
       "Zorv.app belongs to user"},
      {"a bundle program others can write",
       [&] {
         // 0775 opens the file to its group alone, and that already counts as others.
         fs::permissions(bundle / MainApplicationContract::helperExecutable, fs::perms(0775));
       },
       "ZorvLockdownHelper can be written by others"},
      {"a bundle program that is a link",
       [&] {
         const fs::path filter = bundle / LinuxInstallation::filterExecutable;
         fs::remove(filter);
         writeText(elsewhere / "filter", "#!/bin/sh\n", fs::perms(0755));
         fs::create_symlink(elsewhere / "filter", filter);
       },
       "ZorvContentFilter is a symbolic link"},
      {"no bundle at all", [&] { fs::remove_all(bundle); }, "not an installed application bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the root and its bundle from nothing, so a case inherits no damage from the one
    // before; SetUp therefore has to work when root_ itself is gone. The snapshot is taken after
    // arrange, so the comparison shows the script's changes and not the test's.
    fs::remove_all(root_);
    fs::remove_all(elsewhere);
    SetUp();
    c.arrange();
    const auto before = tree();
    const auto result = install();
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("nothing was changed"), std::string::npos) << result.output;
    EXPECT_EQ(tree(), before);
    if (fs::exists(elsewhere / "victim")) {
      EXPECT_EQ(readText(elsewhere / "victim"), "keep me\n");
    }
  }
  // TearDown removes only the script, and this folder lies outside the root, so it is cleared
  // here.
  fs::remove_all(elsewhere);
}

// systemd's own reading of the units: no error and no warning about any line.
TEST_F(InstallScriptInRoot, TheUnitsPassSystemdAnalyzeVerify) {
  if (run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "no systemd-analyze";
  ASSERT_EQ(install().status, 0);
  // Inside the root systemd looks for the targets the units name among its own units, and
  // for the programs they run besides ours (the filter's reload signals with /bin/kill).
  ASSERT_EQ(run("mkdir -p " + (root_ / "usr/lib").string() + " " + (root_ / "bin").string() +
                " && cp -a /usr/lib/systemd " + (root_ / "usr/lib").string() + "/ && cp " +
                "/bin/kill " + (root_ / "bin").string() + "/")
                .status,
            0);
  const auto verify = [&](const std::string& unit) {
    return run("systemd-analyze verify --root=" + root_.string() + " " + unit);
  };
  for (const auto unit : {LinuxInstallation::daemonUnit, LinuxInstallation::filterUnit}) {
    const auto result = verify(std::string(unit));
    EXPECT_EQ(result.status, 0) << unit << result.output;
    // An empty output is required besides the status, so that a mere warning fails as well.
    EXPECT_EQ(result.output, "") << unit;
  }

  // The agent's user unit, as the user script writes it inside this root (its program's
  // path then lies in the root, where systemd finds it).
  testing::TemporaryDirectory runtime;
  const fs::path home = root_ / "home/someone";
  fs::create_directories(home);
  writeText(root_ / "user.sh", *UserInstallScript::make(app, root_.string(), extension));
  ASSERT_EQ(run("HOME=" + home.string() + " /bin/sh " + (root_ / "user.sh").string()).status, 0);
  const auto user =
      run("XDG_RUNTIME_DIR=" + runtime.path().string() + " systemd-analyze --user verify " +
          (home / fs::path(LinuxInstallation::agentUnit).relative_path()).string());
  EXPECT_EQ(user.status, 0) << user.output;
  EXPECT_EQ(user.output, "");

  // The check is live: a unit with a line systemd cannot take does not pass.
  std::string broken = daemonUnitText;
  // 14 is the length of Restart=always, so exactly that setting is replaced. systemd knows no
  // value "sometimes" and has to report the line.
  broken.replace(broken.find("Restart=always"), 14, "Restart=sometimes");
  writeText(root_ / "etc/systemd/system/broken.service", broken);
  EXPECT_NE(verify("/etc/systemd/system/broken.service").output, "");
}

// Keeps the root and the home side by side, so what the script writes for the user is apart from
// the installed application. Only the agent's program is created, although the manifests also name
// the host's: the script succeeds without it. There is no run/systemd/system at first, so a test
// that wants the service manager's branch makes that folder itself.
class UserInstallScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temporary_.path() / "root";
    home_ = temporary_.path() / "home";
    fs::create_directories(home_);
    writeText(root_ / "Applications/Zorv.app" / LinuxInstallation::agentExecutable, "#!/bin/sh\n",
              fs::perms(0755));
    script_ = temporary_.path() / "user.sh";
    writeText(script_,
              *UserInstallScript::make(app, root_.string(),
                                       std::string(extension) + " " + std::string(32, 'p')));
  }
  Outcome install(const std::string& prefix = "") const {
    return run(prefix + "env HOME=" + home_.string() + " /bin/sh " + script_.string());
  }
  std::string file(std::string_view underHome) const {
    return readText(home_ / fs::path(underHome).relative_path());
  }

  testing::TemporaryDirectory temporary_;
  fs::path root_, home_, script_;
};

TEST_F(UserInstallScriptRun, WritesTheAgentUnitItsAutostartEntryAndBothBrowsersManifests) {
  const auto result = install();
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("starts at your next login from its autostart entry"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "recorded-commands")) << "no service manager was asked";

  const std::string agent =
      (root_ / "Applications/Zorv.app" / LinuxInstallation::agentExecutable).string();
  const std::string unit = file(LinuxInstallation::agentUnit);
  EXPECT_NE(unit.find("\nExecStart=" + agent + " --root " + root_.string() + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos);
  // X-systemd-skip=true tells systemd's autostart generator to pass over the entry, so a session
  // that systemd starts does not run the agent twice, once from the unit and once from here. The
  // exec makes the agent take the place of the shell.
  EXPECT_EQ(file(LinuxInstallation::agentAutostart),
            "[Desktop Entry]\nType=Application\nName=Zorv blocker\n"
            "Comment=Keeps a Zorv lockdown in force on this desktop\n"
            "Exec=sh -c \"exec " +
                agent + " --root " + root_.string() +
                "\"\n"
                "NoDisplay=true\nX-systemd-skip=true\n");

  for (const auto manifest :
       {LinuxInstallation::chromiumManifest, LinuxInstallation::chromeManifest}) {
    // Parsed before comparing, so the manifest's layout and key order are free, while the origins
    // have to keep the order of the ids given to make. parse throws on empty text, so a missing
    // manifest fails the test too.
    const auto json = nlohmann::json::parse(file(manifest));
    EXPECT_EQ(json,
              (nlohmann::json{
                  {"name", "app.zorv.lockdown"},
                  {"description", "Zorv lockdown state"},
                  {"path",
                   (root_ / "Applications/Zorv.app" / LinuxInstallation::hostExecutable).string()},
                  {"type", "stdio"},
                  {"allowed_origins",
                   {"chrome-extension://" + std::string(extension) + "/",
                    "chrome-extension://" + std::string(32, 'p') + "/"}},
              }))
        << manifest;
  }
}

TEST_F(UserInstallScriptRun, EnablesTheAgentWhereTheUsersServiceManagerAnswers) {
  fs::create_directories(root_ / "run/systemd/system");
  ASSERT_EQ(install().status, 0);
  // The second run adds a try-restart after the same two commands, so that an agent already
  // running is started afresh; the first run has no such line.
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readText(root_ / "recorded-commands"),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable --now app.zorv.lockdown.blocker.service\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user enable --now app.zorv.lockdown.blocker.service\n"
            "systemctl --user try-restart app.zorv.lockdown.blocker.service\n");
}

// It needs no rights but the user's own: run as nobody into nobody's home.
TEST_F(UserInstallScriptRun, RunsWithTheUsersOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const fs::path& path : {temporary_.path(), root_.parent_path()})
    fs::permissions(path, fs::perms(0755));
  fs::permissions(script_, fs::perms(0644));
  // The user nobody has to pass through each folder on the way to the agent's program, so their
  // modes cannot be left to the umask.
  for (fs::path dir = root_ / "Applications/Zorv.app" / LinuxInstallation::agentExecutable;
       dir != temporary_.path(); dir = dir.parent_path())
    if (fs::is_directory(dir)) fs::permissions(dir, fs::perms(0755));
  // Only the home is handed over. The application stays with root, so the script has to manage
  // with reading it.
  ASSERT_EQ(::chown(home_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // --clear-groups drops the supplementary groups, which would otherwise stay with the process
  // after its user changes.
  const auto result = install("setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                              " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ");
  ASSERT_EQ(result.status, 0) << result.output;
  struct stat info {};
  ASSERT_EQ(
      ::stat((home_ / fs::path(LinuxInstallation::chromeManifest).relative_path()).c_str(), &info),
      0);
  EXPECT_EQ(info.st_uid, nobody->pw_uid);
}

TEST_F(UserInstallScriptRun, RefusesAHomeThatIsNotAnAbsoluteFolder) {
  for (const std::string& home :
       std::vector<std::string>{"relative/home", (temporary_.path() / "missing").string()}) {
    const auto result = run("env HOME=" + home + " /bin/sh " + script_.string());
    EXPECT_NE(result.status, 0) << home;
    // The prefix marks the script's own message. A failure further on, reported by sh or by some
    // command in its own words, would not satisfy this.
    EXPECT_NE(result.output.find("zorv install: "), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace zorv
