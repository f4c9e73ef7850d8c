#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TemporaryDirectory.hpp"
#include "zorv/install/HelperInstallScript.hpp"
#include "zorv/storage/PropertyList.hpp"

extern char** environ;

namespace zorv {
namespace {

namespace fs = std::filesystem;

// The script is only ever checked here, never run as a whole: its commands are macOS's.
class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto made = HelperInstallScript::make("/Applications/Zorv.app");
    ASSERT_TRUE(made);
    script_ = *made;
  }

  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Exit status of /bin/sh with these arguments, run as a child.
  static int sh(std::vector<std::string> args) {
    args.insert(args.begin(), "/bin/sh");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The script's text from the line starting with `first` up to and including the
  // line `last`.
  std::string section(const std::string& first, const std::string& last) const {
    const auto begin = script_.find(first);
    EXPECT_NE(begin, std::string::npos) << first;
    const auto end = script_.find("\n" + last + "\n", begin);
    EXPECT_NE(end, std::string::npos) << last;
    if (begin == std::string::npos || end == std::string::npos) return {};
    return script_.substr(begin, end + last.size() + 2 - begin);
  }

  testing::TemporaryDirectory temporary_;
  const fs::path dir_ = temporary_.path();
  std::string script_;
};

TEST(HelperInstallScriptMake, OnlyForTheOneApplicationPath) {
  EXPECT_TRUE(HelperInstallScript::make("/Applications/Zorv.app"));
  for (const char* path : {"/Applications/Zorv.app/", "/applications/zorv.app",
                           "/Applications/ZORV.app", "/Users/me/Applications/Zorv.app",
                           "/Applications/Zorv.app/../Evil.app", "Applications/Zorv.app", ""}) {
    EXPECT_FALSE(HelperInstallScript::make(path)) << path;
  }
}

TEST_F(InstallScript, IsValidShell) {
  EXPECT_EQ(sh({"-n", write("install.sh", script_).string()}), 0);
  // The check itself is live: broken text fails it.
  EXPECT_NE(sh({"-n", write("broken.sh", script_ + "if true; then\n").string()}), 0);
}

TEST_F(InstallScript, TakesItsStepsInOrder) {
  const std::vector<std::string> fragments = {
      "set -eu\n",
      "export PATH=/usr/bin:/bin:/usr/sbin:/sbin\n",
      "umask 077\n",
      "for dir in /Library /Library/LaunchDaemons; do\n",
      "test ! -L \"$dir\"",
      "stat -f %u \"$dir\"",
      "stat -f %Lp \"$dir\"",
      "& 022",
      "test ! -L /Library/PrivilegedHelperTools\n",
      "mkdir -p /Library/PrivilegedHelperTools\n",
      "stat -f %u /Library/PrivilegedHelperTools",
      "stat -f %Lp /Library/PrivilegedHelperTools",
      "& 022",
      "for file in /Library/PrivilegedHelperTools/app.zorv.lockdownd "
      "/Library/LaunchDaemons/app.zorv.lockdownd.plist; do\n",
      "test ! -L \"$file\"",
      "test ! -d \"$file\"",
      "stage=$(mktemp -d /Library/PrivilegedHelperTools/.zorv-install.XXXXXX)\n",
      "trap 'rm -rf \"$stage\"' EXIT\n",
      "cp /Applications/Zorv.app/Contents/MacOS/ZorvLockdownHelper \"$stage/helper\"\n",
      "codesign --verify --strict -R='anchor apple generic and certificate leaf[subject.OU] = "
      "\"K7PQ2XW9MD\" and identifier \"app.zorv.lockdownhelper\"' \"$stage/helper\"\n",
      "chown root:wheel \"$stage/helper\"\n",
      "chmod 755 \"$stage/helper\"\n",
      "cat > \"$stage/daemon.plist\" <<'PLIST'\n",
      "\nPLIST\n",
      "chown root:wheel \"$stage/daemon.plist\"\n",
      "chmod 644 \"$stage/daemon.plist\"\n",
      "plutil -lint \"$stage/daemon.plist\"\n",
      "mv -f \"$stage/helper\" /Library/PrivilegedHelperTools/app.zorv.lockdownd\n",
      "mv -f \"$stage/daemon.plist\" /Library/LaunchDaemons/app.zorv.lockdownd.plist\n",
      "launchctl bootout system/app.zorv.lockdownd 2>/dev/null || true\n",
      "launchctl bootstrap system /Library/LaunchDaemons/app.zorv.lockdownd.plist\n",
      "launchctl kickstart -k system/app.zorv.lockdownd\n",
  };
  std::size_t at = 0;
  for (const std::string& fragment : fragments) {
    const auto found = script_.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << fragment;
    at = found + fragment.size();
  }
  EXPECT_EQ(at, script_.size()) << "nothing may follow the final kickstart";
  EXPECT_EQ(script_.find("set -eu"), script_.find('\n') + 1) << "set -eu must come first";
}

// The directory checks run for real, with stat answering what a Mac would.
TEST_F(InstallScript, DirectoryChecksRefuseLinksOtherOwnersAndSharedWrite) {
  const std::string body = section("  test ! -L \"$dir\"", "done");
  ASSERT_FALSE(body.empty());
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");

  struct Case {
    const char* target;
    const char* owner;
    const char* mode;
    bool passes;
  };
  for (const Case c : {Case{"real", "0", "755", true}, Case{"real", "0", "1755", true},
                       Case{"real", "0", "700", true}, Case{"real", "0", "775", false},
                       Case{"real", "0", "757", false}, Case{"real", "0", "1777", false},
                       Case{"real", "501", "755", false}, Case{"link", "0", "755", false}}) {
    const std::string test = std::string("set -eu\n") + "stat() { case \"$2\" in %u) echo " +
                             c.owner + ";; %Lp) echo " + c.mode + ";; *) return 1;; esac; }\n" +
                             "for dir in '" + (dir_ / c.target).string() + "'; do\n" + body +
                             "exit 0\n";
    const int status = sh({write("check.sh", test).string()});
    EXPECT_EQ(status == 0, c.passes)
        << c.target << " owner " << c.owner << " mode " << c.mode << " status " << status;
  }

  // A stat that fails ends the script instead of reading as an empty value.
  const std::string failing = std::string("set -eu\nstat() { return 1; }\n") + "for dir in '" +
                              (dir_ / "real").string() + "'; do\n" + body + "exit 0\n";
  EXPECT_NE(sh({write("check.sh", failing).string()}), 0);
}

TEST_F(InstallScript, RefusesToReplaceALinkOrADirectory) {
  const std::string loop = section("for file in ", "done");
  ASSERT_FALSE(loop.empty());
  fs::create_directory(dir_ / "dir");
  std::ofstream(dir_ / "file") << "old";
  fs::create_symlink(dir_ / "file", dir_ / "link");
  struct Case {
    const char* target;
    bool passes;
  };
  for (const Case c :
       {Case{"file", true}, Case{"absent", true}, Case{"dir", false}, Case{"link", false}}) {
    std::string test = loop;
    const auto head = test.find(" do\n");
    test = "set -eu\nfor file in '" + (dir_ / c.target).string() + "';" + test.substr(head) +
           "exit 0\n";
    EXPECT_EQ(sh({write("files.sh", test).string()}) == 0, c.passes) << c.target;
  }
}

// Every <key> of an XML property list in the order written, nested ones in place.
std::vector<std::string> keysInOrder(const std::string& xml) {
  std::vector<std::string> keys;
  for (auto at = xml.find("<key>"); at != std::string::npos; at = xml.find("<key>", at)) {
    at += 5;
    keys.push_back(xml.substr(at, xml.find("</key>", at) - at));
  }
  return keys;
}

// The here-document is run through the shell, and what it writes is read back.
TEST_F(InstallScript, WritesTheLaunchdPropertyList) {
  const std::string heredoc = section("cat > \"$stage/daemon.plist\"", "PLIST");
  ASSERT_FALSE(heredoc.empty());
  const std::string test = "set -eu\nstage='" + dir_.string() + "'\n" + heredoc;
  ASSERT_EQ(sh({write("heredoc.sh", test).string()}), 0);

  std::ifstream in(dir_ / "daemon.plist", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string xml = buffer.str();
  EXPECT_TRUE(
      xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n"))
      << xml;

  EXPECT_EQ(keysInOrder(xml),
            (std::vector<std::string>{"Label", "Program", "ZorvAppBundlePath", "MachServices",
                                      "app.zorv.lockdownd", "KeepAlive", "RunAtLoad"}));
  EXPECT_EQ(PropertyList::parse(xml),
            PropertyList(PropertyList::Dictionary{
                {"Label", "app.zorv.lockdownd"},
                {"Program", std::string(HelperInstallScript::destination)},
                {"ZorvAppBundlePath", "/Applications/Zorv.app"},
                {"MachServices", PropertyList::Dictionary{{"app.zorv.lockdownd", true}}},
                {"KeepAlive", true},
                {"RunAtLoad", true},
            }))
      << xml;
}

}  // namespace
}  // namespace zorv
