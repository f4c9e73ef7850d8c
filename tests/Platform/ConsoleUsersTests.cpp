/*
 * Checks how the user at the console is found: through logind's loginctl, or as the user the
 * process runs as. For logind, ask() scripts a seat answer and a session answer, lets
 * LogindConsoleUsers query them through a recording runner, and supplies the password entry for
 * the name it looks up. The tests then compare the user returned, the commands sent and the names
 * looked up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "zorv/platform/ConsoleUsers.hpp"

namespace zorv::platform {
namespace {

using Result = BoundedCommand::Result;

// The defaults describe a complete login, session 3 of alice with id 1000, so a test overrides
// just the answer it wants to spoil.
struct Answers {
  Result seat{0, "3\n", false};
  Result session{0, "Name=alice\nUser=1000\nClass=user\n", false};
};

class LogindConsoleUsersTest : public ::testing::Test {
 protected:
  // Clears the runner first, so the command count belongs to this call. lookedUp is not cleared
  // and grows with each lookup in the test.
  std::optional<ConsoleUser> ask(const Answers& answers,
                                 std::optional<PasswordEntry> entry = PasswordEntry{
                                     1000, 100, "/home/alice"}) {
    runner.clear();
    runner.setResponder([answers](const CommandInvocation& c) {
      // Chosen by the first argument, so anything but "show-seat" gets the session answer. at()
      // throws if the list is empty.
      return c.arguments.at(0) == "show-seat" ? answers.seat : answers.session;
    });
    LogindConsoleUsers users(runner, [entry, this](const std::string& name) {
      lookedUp.push_back(name);
      return entry;
    });
    return users.consoleUser();
  }

  RecordingCommandRunner runner;
  std::vector<std::string> lookedUp;
};

TEST_F(LogindConsoleUsersTest, TheActiveSessionOfTheFirstSeatIsTheConsoleUser) {
  EXPECT_EQ(ask({}), (ConsoleUser{1000, 100, "alice", "/home/alice"}));
  const auto commands = runner.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0],
            (CommandInvocation{"/usr/bin/loginctl",
                               {"show-seat", "seat0", "-p", "ActiveSession", "--value"},
                               2.0,
                               false,
                               65536}));
  EXPECT_EQ(commands[1].arguments, (std::vector<std::string>{"show-session", "3", "-p", "Name",
                                                             "-p", "User", "-p", "Class"}));
  // Checked before the second ask(), which may add another name to the same list.
  EXPECT_EQ(lookedUp, std::vector<std::string>{"alice"});
  // Properties in any order, with or without a trailing line break.
  EXPECT_EQ(ask({.session = {0, "User=1000\nClass=user\nName=alice", false}}),
            (ConsoleUser{1000, 100, "alice", "/home/alice"}));
}

TEST_F(LogindConsoleUsersTest, NobodyAtTheConsoleOrAnAnswerThatCannotBeTrustedIsAbsent) {
  struct Case {
    const char* name;
    Answers answers;
    // Tells which answer was turned down: a bad seat answer must stop the lookup after one
    // command, a bad session answer after two.
    bool asksForTheSession;
  };
  // "--all" would be read by loginctl as an option if it were passed on as a session. The id
  // 4294967295 is -1 in 32 unsigned bits, the value that stands for no user.
  const Case cases[] = {
      {"loginctl failed", {.seat = {1, "", false}}, false},
      {"no active session", {.seat = {0, "\n", false}}, false},
      {"an option for a session", {.seat = {0, "--all\n", false}}, false},
      {"two words", {.seat = {0, "3 4\n", false}}, false},
      {"session query failed", {.session = {1, "", false}}, true},
      {"the login screen", {.session = {0, "Name=gdm\nUser=120\nClass=greeter\n", false}}, true},
      {"no name", {.session = {0, "User=1000\n", false}}, true},
      {"no user", {.session = {0, "Name=alice\n", false}}, true},
      {"a user that is not a number", {.session = {0, "Name=alice\nUser=-1\n", false}}, true},
      {"the no-user id", {.session = {0, "Name=alice\nUser=4294967295\n", false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.answers), std::nullopt);
    EXPECT_EQ(runner.commands().size(), c.asksForTheSession ? 2u : 1u);
  }
}

TEST_F(LogindConsoleUsersTest, TheUserNeedsAnEntryWithAHomeDirectory) {
  EXPECT_EQ(ask({}, std::nullopt), std::nullopt);
  // An entry alone is not enough: with an empty home directory the user counts as absent.
  EXPECT_EQ(ask({}, PasswordEntry{1000, 100, ""}), std::nullopt);
}

TEST(ProcessUserConsoleUsersTest, IsTheUserThisProcessRunsAs) {
  const auto user = ProcessUserConsoleUsers().consoleUser();
  ASSERT_TRUE(user);
  // The effective id decides. The name is then looked up again to check group and home, so the
  // test needs the running account to have a password entry.
  EXPECT_EQ(user->uid, ::geteuid());
  const auto entry = lookUpPasswordEntry(user->name);
  ASSERT_TRUE(entry);
  EXPECT_EQ(user->gid, entry->gid);
  EXPECT_EQ(user->homeDirectory, entry->homeDirectory);
}

}  // namespace
}  // namespace zorv::platform
