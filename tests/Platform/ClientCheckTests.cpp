/*
 * Checks how a helper decides which local processes may talk to it, from the requirement language
 * through the judgement of live processes to the listener that applies it. The fixture installs
 * copies of small programs into bundles in a temporary directory, starts them and passes their
 * process ids to the check, so the outcome depends on the path the kernel reports, on owners and
 * modes along it and on the bundle's Info.plist. A test installs before it spawns, and changes
 * files after that only to see a running program judged anew. Spawned processes are recorded, so
 * that those still running are killed and reaped at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "SocketTestSupport.hpp"
#include "zorv/platform/ApplicationBundles.hpp"
#include "zorv/platform/ClientCheck.hpp"
#include "zorv/platform/XpcListener.hpp"
#include "zorv/record/ManualClocks.hpp"
#include "zorv/storage/PropertyList.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the children
// get the test's environment.
extern char** environ;

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryRoot;

TEST(CodeRequirementTest, TheDaemonsRequirementAdmitsOnlyTheTwoProgramsWhenTrusted) {
  const auto requirement = CodeRequirement::compile(BundleClientCheck::helperRequirementText);
  ASSERT_TRUE(requirement);
  EXPECT_EQ(requirement->identifiers(),
            (std::vector<std::string>{"app.zorv.lockdown", "app.zorv.lockdown.blocker"}));
  // Each case gives the trust in the files' ownership and the identifier, and both have to be
  // right. Identifiers match as a whole: neither the shorter app.zorv nor the longer
  // app.zorv.lockdown.other is let in.
  const std::vector<std::pair<ClientFacts, bool>> cases = {
      {{true, "app.zorv.lockdown"}, true},
      {{true, "app.zorv.lockdown.blocker"}, true},
      {{true, "app.zorv.lockdown.other"}, false},
      {{true, "app.zorv"}, false},
      {{true, std::nullopt}, false},
      {{false, "app.zorv.lockdown"}, false},
      {{false, "app.zorv.lockdown.blocker"}, false},
  };
  for (const auto& [facts, admitted] : cases)
    EXPECT_EQ(requirement->isSatisfiedBy(facts), admitted) << facts.identifier.value_or("none");
}

TEST(CodeRequirementTest, AndBindsTighterThanOrAndParenthesesGroup) {
  // Reads as "a", or else "b" together with the anchor. So "a" passes without trust while "b" does
  // not.
  const auto loose =
      CodeRequirement::compile(R"(identifier "a" or identifier "b" and anchor apple)");
  // Here the anchor applies to both names, so "a" without trust is refused. The second name also
  // shows that the equals sign is optional.
  const auto grouped =
      CodeRequirement::compile(R"((identifier "a" or identifier = "b") and anchor apple)");
  ASSERT_TRUE(loose && grouped);
  EXPECT_TRUE(loose->isSatisfiedBy({false, "a"}));
  EXPECT_FALSE(loose->isSatisfiedBy({false, "b"}));
  EXPECT_FALSE(grouped->isSatisfiedBy({false, "a"}));
  EXPECT_TRUE(grouped->isSatisfiedBy({true, "b"}));
  // A backslash lets a quote stand inside the name, and the backslash itself is dropped from the
  // identifier.
  const auto escaped = CodeRequirement::compile(R"(identifier "a\"b")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->identifiers(), std::vector<std::string>{"a\"b"});
}

TEST(CodeRequirementTest, TextsOutsideTheLanguageDoNotCompile) {
  // The texts are near misses: operands left out, quotes and parentheses left open, operators the
  // language lacks, and certificate and info clauses it does not take. A text must be refused as a
  // whole, since a requirement built from its valid beginning could admit more than was written.
  for (const char* text : {
           "",
           "anchor",
           "anchor google",
           "identifier",
           "identifier app.zorv.lockdown",
           "identifier \"unterminated",
           "anchor apple generic and",
           "and anchor apple generic",
           "(identifier \"a\"",
           "identifier \"a\")",
           "identifier \"a\" or or identifier \"b\"",
           "anchor apple generic & identifier \"a\"",
           "!identifier \"a\"",
           "certificate leaf[subject.OU] \"K7PQ2XW9MD\"",
           "certificate leaf[] = \"K7PQ2XW9MD\"",
           "certificate middle[subject.OU] = \"K7PQ2XW9MD\"",
           "info [CFBundleIdentifier] = \"a\"",
       })
    EXPECT_FALSE(CodeRequirement::compile(text)) << text;
}

// Real processes, run from bundles built in a temporary directory.
class BundleClientCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    applications_ = root_.path() / "Applications";
    // The modes are set with chmod because the umask would otherwise decide them, and folders
    // writable by group or others are refused by the check.
    fs::create_directories(applications_);
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(applications_.c_str(), 0755);
  }
  void TearDown() override {
    // Sleepers would run on for a minute after the test. Killing alone would leave zombies, so
    // each one is waited for too.
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // Copies `program` to `executable` (made with its directories, all 0755) and, when
  // `identifier` is given, writes the Info.plist of the bundle `bundle`.
  static void install(const fs::path& program, const fs::path& executable,
                      const fs::path& bundle = {}, std::optional<std::string> identifier = {}) {
    fs::create_directories(executable.parent_path());
    for (auto d = executable.parent_path(); d.has_relative_path() && d != d.root_path();
         d = d.parent_path()) {
      // The mode of this folder is something the tests vary, so the climb stops before changing
      // it.
      if (d.filename() == "Applications") break;
      ::chmod(d.c_str(), 0755);
    }
    fs::copy_file(program, executable, fs::copy_options::overwrite_existing);
    ::chmod(executable.c_str(), 0755);
    // Without an identifier an Info.plist already in the bundle is left alone, and a test can add
    // a second program to an installed bundle.
    if (identifier) {
      PropertyList::Dictionary info;
      info["CFBundleIdentifier"] = *identifier;
      // The Contents folder is not made here. It exists only if the executable lies below it, so
      // that the directories made above include it.
      std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary)
          << PropertyList(info).binary();
      ::chmod((bundle / "Contents" / "Info.plist").c_str(), 0644);
    }
  }

  fs::path bundle(const std::string& name = "Foo") const { return applications_ / (name + ".app"); }
  fs::path bundledExecutable(const std::string& name = "Foo") const {
    return bundle(name) / "Contents" / "MacOS" / "foo";
  }

  // Starts `executable` with `arguments` and waits until the kernel names it as the
  // process's executable (the exec is done).
  pid_t spawn(const fs::path& executable, std::vector<std::string> arguments) {
    // The entries point into program and arguments, which are local copies that outlive the call.
    // The closing null is how the new process finds the end of the list.
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number and not -1. A failed start is not recorded, so TearDown
    // does not call kill with -1, which would signal every process it may.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      return -1;
    children_.push_back(pid);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // Waits up to about two seconds, one millisecond a round. The pid is returned even if the path
    // never matched: a program that has already ended has no link left to read, which the error
    // code absorbs without throwing.
    for (int i = 0; i < 2000; ++i) {
      std::error_code error;
      if (fs::read_symlink(link, error) == executable) break;
      ::usleep(1000);
    }
    return pid;
  }
  pid_t spawnSleeper(const fs::path& executable) { return spawn(executable, {"60"}); }

  int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A reaped pid may be given to another process, so it is removed before TearDown could send it
    // a signal.
    std::erase(children_, pid);
    // Gives -1 for a child that was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static const fs::path& sleepProgram() {
    // /bin is a link on many systems, while spawn compares with the resolved path the kernel
    // reports; without canonical that comparison would fail until its time ran out.
    static const fs::path program = fs::canonical("/bin/sleep");
    return program;
  }

  TemporaryRoot root_;
  fs::path applications_;
  std::vector<pid_t> children_;
};

TEST_F(BundleClientCheckTest, AdmitsOnlyAClosedBundleOfTheRightIdentifier) {
  const BundleClientCheck& check = BundleClientCheck::helper();
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::string identifier;
    // Run after the install and before the program starts. Null leaves the bundle as it was
    // installed.
    std::function<void(BundleClientCheckTest&)> spoil;
    bool admitted;
    bool needsRoot = false;
  };
  // Paths are relative to the Applications folder, so "." means that folder itself. The inner
  // lambda copies its values because it runs long after this call has returned.
  auto chmodAt = [](std::string relative, mode_t mode) {
    return [relative, mode](BundleClientCheckTest& t) {
      ::chmod((t.bundle().parent_path() / relative).c_str(), mode);
    };
  };
  auto chownAt = [](std::string relative) {
    return [relative](BundleClientCheckTest& t) {
      // Giving a file to another user takes root, hence the needsRoot mark on the cases that use
      // this.
      ASSERT_EQ(::chown((t.bundle().parent_path() / relative).c_str(), 12345, 12345), 0);
    };
  };
  const std::vector<Case> cases = {
      {"the main application", "app.zorv.lockdown", nullptr, true},
      {"the agent", "app.zorv.lockdown.blocker", nullptr, true},
      {"another identifier", "com.example.lookalike", nullptr, false},
      {"a bundle writable by all", "app.zorv.lockdown", chmodAt("Foo.app", 0777), false},
      {"a group-writable MacOS directory", "app.zorv.lockdown",
       chmodAt("Foo.app/Contents/MacOS", 0775), false},
      {"a bundle's parent writable by others", "app.zorv.lockdown", chmodAt(".", 0757), false},
      {"a group-writable executable", "app.zorv.lockdown",
       chmodAt("Foo.app/Contents/MacOS/foo", 0775), false},
      {"an Info.plist writable by others", "app.zorv.lockdown",
       chmodAt("Foo.app/Contents/Info.plist", 0646), false},
      {"an Info.plist that links elsewhere", "app.zorv.lockdown",
       [](BundleClientCheckTest& t) {
         const auto plist = t.bundle() / "Contents" / "Info.plist";
         // Moved rather than written anew, so content, owner and mode stay right and the link is
         // the one thing out of order.
         fs::rename(plist, t.root_.path() / "Info.plist");
         fs::create_symlink(t.root_.path() / "Info.plist", plist);
       },
       false},
      {"an Info.plist that is a FIFO", "app.zorv.lockdown",
       [](BundleClientCheckTest& t) {
         const auto plist = t.bundle() / "Contents" / "Info.plist";
         fs::remove(plist);
         // The mode is the one a good Info.plist has, so its being a FIFO is what must lead to
         // refusal, and without waiting for a writer.
         ASSERT_EQ(::mkfifo(plist.c_str(), 0644), 0);
       },
       false},
      {"an Info.plist that is a directory", "app.zorv.lockdown",
       [](BundleClientCheckTest& t) {
         const auto plist = t.bundle() / "Contents" / "Info.plist";
         fs::remove(plist);
         fs::create_directory(plist);
       },
       false},
      {"an Info.plist past the size an Info.plist can have", "app.zorv.lockdown",
       [](BundleClientCheckTest& t) {
         // Adding the maximum to a file that already has content takes it past the limit, whatever
         // its length was. The mode does not change.
         std::ofstream(t.bundle() / "Contents" / "Info.plist", std::ios::app)
             << std::string(maximumInfoPlistBytes, ' ');
       },
       false},
      {"an executable owned by another user", "app.zorv.lockdown",
       chownAt("Foo.app/Contents/MacOS/foo"), false, true},
      {"a bundle owned by another user", "app.zorv.lockdown", chownAt("Foo.app"), false, true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    SCOPED_TRACE(c.what);
    // Also unlinks the file that the previous case's sleeper is still running. Copying over a
    // running executable would fail with ETXTBSY.
    fs::remove_all(bundle());
    ::chmod(applications_.c_str(), 0755);
    install(sleepProgram(), bundledExecutable(), bundle(), c.identifier);
    if (c.spoil) c.spoil(*this);
    const pid_t pid = spawnSleeper(bundledExecutable());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(check.admits(pid), c.admitted);
  }
}

TEST_F(BundleClientCheckTest, RefusesWhatIsNotInABundleOrTooDeepToFindIt) {
  const BundleClientCheck& check = BundleClientCheck::helper();
  const auto loose = root_.path() / "bin" / "foo";
  install(sleepProgram(), loose);
  EXPECT_FALSE(check.admits(spawnSleeper(loose)));

  // Six levels below the bundle: past the search.
  const auto deep = bundle() / "Contents" / "MacOS" / "a" / "b" / "c" / "foo";
  // The folders above the program are c, b, a, MacOS, Contents and Foo.app, which makes six.
  install(sleepProgram(), deep, bundle(), "app.zorv.lockdown");
  EXPECT_FALSE(check.admits(spawnSleeper(deep)));
  // Five levels is still found.
  const auto five = bundle() / "Contents" / "MacOS" / "a" / "b" / "foo";
  // No identifier is passed; the Info.plist from the install before stays in place and serves this
  // program as well.
  install(sleepProgram(), five);
  EXPECT_TRUE(check.admits(spawnSleeper(five)));

  EXPECT_FALSE(check.admits(0));
  EXPECT_FALSE(check.admits(-1));
  // Sleeping for zero seconds ends at once, and exitStatus reaps the process, so the number no
  // longer stands for one.
  const pid_t gone = spawn(sleepProgram(), {"0"});
  exitStatus(gone);
  EXPECT_FALSE(check.admits(gone));
}

// The kernel names an executable by a clean path; any other spelling of the same file is
// judged by nothing, and a folder named ".app" alone is no bundle.
TEST_F(BundleClientCheckTest, OnlyACleanPathIntoANamedBundleIsJudged) {
  const BundleClientCheck& check = BundleClientCheck::helper();
  install(sleepProgram(), bundledExecutable(), bundle(), "app.zorv.lockdown");
  // Asks about a path without a process and serves as the control: the spellings below must fail
  // for how they are written, not for what is installed.
  const auto clean = check.factsForExecutable(bundledExecutable());
  EXPECT_TRUE(clean.trustedOwnership);
  EXPECT_EQ(clean.identifier, "app.zorv.lockdown");

  const std::string macOS = (bundle() / "Contents" / "MacOS").string();
  // The first three spellings lead to the same installed file; the last is not absolute. A refusal
  // leaves both facts unset, not just the identifier.
  for (const std::string& spelling : {macOS + "/../MacOS/foo", macOS + "/./foo", macOS + "//foo",
                                      std::string("relative/Foo.app/Contents/MacOS/foo")}) {
    const auto facts = check.factsForExecutable(spelling);
    EXPECT_FALSE(facts.trustedOwnership) << spelling;
    EXPECT_EQ(facts.identifier, std::nullopt) << spelling;
  }

  const auto hidden = applications_ / ".app" / "Contents" / "MacOS" / "foo";
  install(sleepProgram(), hidden, applications_ / ".app", "app.zorv.lockdown");
  EXPECT_EQ(check.factsForExecutable(hidden).identifier, std::nullopt);
  EXPECT_FALSE(check.admits(spawnSleeper(hidden)));
  // A name that only begins with a dot still names a bundle.
  const auto dotted = applications_ / "..app" / "Contents" / "MacOS" / "foo";
  install(sleepProgram(), dotted, applications_ / "..app", "app.zorv.lockdown");
  EXPECT_TRUE(check.admits(spawnSleeper(dotted)));
}

TEST_F(BundleClientCheckTest, AnExecutableSwappedWhileItRunsIsJudgedByNothingOnDisk) {
  const BundleClientCheck& check = BundleClientCheck::helper();
  install(sleepProgram(), bundledExecutable(), bundle(), "app.zorv.lockdown");
  const pid_t pid = spawnSleeper(bundledExecutable());
  // Shows that the process was admitted before the swap, so the refusals after it can be put down
  // to the swap.
  ASSERT_TRUE(check.admits(pid));
  // A trusted file now stands at the path, but the process still runs the old one.
  const auto replacement = bundledExecutable().string() + ".new";
  fs::copy_file(sleepProgram(), replacement);
  ::chmod(replacement.c_str(), 0755);
  // The old file loses its name but lives on for the process, and the kernel's link for it now
  // ends in " (deleted)". Comparing paths with that ending cut off would wrongly find the new
  // file.
  fs::rename(replacement, bundledExecutable());
  EXPECT_FALSE(check.admits(pid));
  // Nor does a trusted file named like the kernel's text for the vanished one.
  const auto lookalike = bundledExecutable().string() + " (deleted)";
  // This file exists under exactly the text the kernel gives, inside the right bundle and with the
  // right mode, so the path alone cannot settle the question.
  fs::copy_file(sleepProgram(), lookalike);
  ::chmod(lookalike.c_str(), 0755);
  EXPECT_FALSE(check.admits(pid));
}

TEST_F(BundleClientCheckTest, ARequirementThatDidNotCompileRefusesEveryone) {
  install(sleepProgram(), bundledExecutable(), bundle(), "app.zorv.lockdown");
  const pid_t pid = spawnSleeper(bundledExecutable());
  EXPECT_TRUE(BundleClientCheck(CodeRequirement::compile(BundleClientCheck::helperRequirementText))
                  .admits(pid));
  // The process is the same as in the line before, so the requirement that failed to compile is
  // the only difference.
  EXPECT_FALSE(BundleClientCheck(CodeRequirement::compile("anchor apple generic and")).admits(pid));
}

// What the file system stamps a change made now with has moved past `file`'s last change,
// as it has long since for an Info.plist old enough to be remembered.
void waitUntilChangesAreStampedLaterThan(const fs::path& file, const fs::path& probe) {
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  for (int i = 0; i < 1000; ++i) {
    // Each write gives the probe a new change time from the file system's clock. The probe must
    // lie on the same file system as the file for the two stamps to be comparable.
    std::ofstream(probe) << i;
    struct stat now {};
    ASSERT_EQ(::lstat(probe.c_str(), &now), 0);
    // Until the stamps differ, a change to the file could get the change time it already has, and
    // a rewrite of equal length could pass for the remembered file.
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      return;
    // A thousand rounds of one millisecond give the clock about a second before the test fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file system's clock did not move";
}

// Only the identifier read from a settled Info.plist is remembered, by the file's
// identity; whatever is done to the bundle after it was admitted is judged at the next
// call.
TEST_F(BundleClientCheckTest, ABundleChangedAfterItWasAdmittedIsJudgedAfreshAtTheNextCall) {
  // To this clock every file written now is long settled.
  const ManualClocks later(Date::fromSecondsSince1970(static_cast<double>(::time(nullptr)) + 60), 0,
                           "boot");
  const auto plist = [](BundleClientCheckTest& t) {
    return t.bundle() / "Contents" / "Info.plist";
  };
  const auto plistNaming = [](const std::string& identifier) {
    PropertyList::Dictionary info;
    info["CFBundleIdentifier"] = identifier;
    return PropertyList(info).binary();
  };
  struct Case {
    const char* what;
    std::function<void(BundleClientCheckTest&)> change;
    bool admitted;
    // Whether the change touches the Info.plist itself. A chmod on it moves its change time, so it
    // is read again; a chmod on a folder above does not, and the refusal has to come without
    // another read.
    bool readAgain;
  };
  const std::vector<Case> cases = {
      {"nothing", [](BundleClientCheckTest&) {}, true, false},
      {"the Info.plist rewritten in place, as long, with another identifier",
       [&](BundleClientCheckTest& t) {
         // The new identifier is as long as the old one, and truncating keeps the inode, so
         // neither size nor inode shows the change.
         std::ofstream(plist(t), std::ios::binary | std::ios::trunc)
             << plistNaming("app.zorv.lockdowX");
       },
       false, true},
      {"the Info.plist replaced by another naming the agent",
       [&](BundleClientCheckTest& t) {
         // Written beside the old file and then renamed over it, so the path gets a new inode. The
         // agent's identifier is accepted as well, which leaves the read count as the proof that
         // the new content was seen.
         const auto next = plist(t).string() + ".new";
         std::ofstream(next, std::ios::binary) << plistNaming("app.zorv.lockdown.blocker");
         ::chmod(next.c_str(), 0644);
         fs::rename(next, plist(t));
       },
       true, true},
      {"the Info.plist made writable by others",
       [&](BundleClientCheckTest& t) { ::chmod(plist(t).c_str(), 0646); }, false, true},
      {"the Contents folder made group-writable",
       [](BundleClientCheckTest& t) { ::chmod((t.bundle() / "Contents").c_str(), 0775); }, false,
       false},
      {"the bundle's parent made writable by others",
       [](BundleClientCheckTest& t) { ::chmod(t.applications_.c_str(), 0757); }, false, false},
      {"the bundle replaced at its path by one of another identifier, the running program moved "
       "into it",
       [&](BundleClientCheckTest& t) {
         const auto other = t.bundle("Other");
         install(sleepProgram(), t.bundledExecutable("Other"), other, "com.example.other");
         // After these three renames the running file is again at Foo.app/Contents/MacOS/foo, so
         // process and path still match. Only the Info.plist beside it is another one, and it
         // names an application that is not admitted.
         fs::rename(t.bundledExecutable(), t.bundledExecutable("Other"));
         fs::rename(t.bundle(), t.root_.path() / "Old.app");
         fs::rename(other, t.bundle());
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundle());
    fs::remove_all(root_.path() / "Old.app");
    ::chmod(applications_.c_str(), 0755);
    install(sleepProgram(), bundledExecutable(), bundle(), "app.zorv.lockdown");
    const pid_t pid = spawnSleeper(bundledExecutable());
    ASSERT_GT(pid, 0);
    // A new check for each case starts with nothing remembered and a read count of zero.
    const BundleClientCheck check(
        CodeRequirement::compile(BundleClientCheck::helperRequirementText), ::geteuid(), "/proc",
        later);
    ASSERT_TRUE(check.admits(pid));
    // The first call reads the Info.plist and the second has to use the remembered identifier,
    // which leaves the count at one.
    ASSERT_TRUE(check.admits(pid));
    EXPECT_EQ(check.infoPlistReads(), 1u) << "a settled Info.plist is read once";

    waitUntilChangesAreStampedLaterThan(plist(*this), root_.path() / "probe");
    c.change(*this);
    EXPECT_EQ(check.admits(pid), c.admitted);
    EXPECT_EQ(check.infoPlistReads(), c.readAgain ? 2u : 1u);
  }
}

TEST_F(BundleClientCheckTest, AnInfoPlistChangedJustNowIsReadOnEveryCall) {
  install(sleepProgram(), bundledExecutable(), bundle(), "app.zorv.lockdown");
  const pid_t pid = spawnSleeper(bundledExecutable());
  // On the machine's own clock the Info.plist written just now has not settled.
  const BundleClientCheck check(CodeRequirement::compile(BundleClientCheck::helperRequirementText));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(check.admits(pid));
  // Each call reads again, while the settled file in the test before needed a single read for two
  // calls.
  EXPECT_EQ(check.infoPlistReads(), 3u);
}

// The check at the socket: real clients from bundles, each answered or refused with the
// log line that names it.
TEST_F(BundleClientCheckTest, TheListenerAnswersTrustedClientsAndLogsTheOthers) {
  RecordingLog log;
  // Counts the calls that got past the check. At the end it must be one, from the admitted client
  // alone.
  int dispatched = 0;
  XpcListener listener(
      XpcListener::socketPath(RootPrefix(root_.path())),
      [&](const XpcCall&) {
        ++dispatched;
        return WireValues{false, 0.0, 0.0, std::vector<std::string>{}};
      },
      BundleClientCheck::helper(), log);
  listener.start();
  const std::string socket = listener.path().string();

  install(ZORV_XPC_PROBE, bundledExecutable("Zorv"), bundle("Zorv"), "app.zorv.lockdown");
  // Waiting for the client's exit means that its exchange is over before the log is looked at.
  EXPECT_EQ(exitStatus(spawn(bundledExecutable("Zorv"), {socket})), 0);
  EXPECT_TRUE(log.lines().empty());

  install(ZORV_XPC_PROBE, bundledExecutable("Other"), bundle("Other"), "com.example.other");
  const auto loose = root_.path() / "bin" / "probe";
  install(ZORV_XPC_PROBE, loose);
  // Refusals of one user are written at most once a second, the rest counted: a client
  // refused again and again is named within a few seconds.
  const std::string refusal = "Zorv helper: rejected untrusted XPC client pid=";
  const auto named = [&](pid_t pid) {
    const std::string line = refusal + std::to_string(pid);
    // The line must end after the pid or go on with " (", as it does when a count follows. A bare
    // prefix test would take the line for pid 1234 as naming pid 123.
    for (const auto& logged : log.lines())
      if (logged == line || logged.starts_with(line + " (")) return true;
    return false;
  };
  for (const auto& executable : {bundledExecutable("Other"), loose}) {
    bool seen = false;
    // Each attempt is a new process with its own pid, and only that pid is looked for. Pauses of
    // 50 milliseconds over 400 attempts allow some twenty seconds for an attempt to fall outside
    // the once-a-second limit.
    for (int attempt = 0; attempt < 400 && !seen; ++attempt) {
      const pid_t pid = spawn(executable, {socket});
      EXPECT_EQ(exitStatus(pid), 11) << executable << " must see its connection closed";
      seen = named(pid);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << executable;
  }
  // The log may hold nothing but refusals, so the admitted client left no line at any point.
  for (const auto& logged : log.lines()) EXPECT_TRUE(logged.starts_with(refusal)) << logged;
  EXPECT_EQ(dispatched, 1);
}

}  // namespace
}  // namespace zorv::platform
