#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/platform/CommandRunner.hpp"
#include "zorv/shared/PasswordDatabase.hpp"

namespace zorv::platform {

// The person sitting at the machine.
struct ConsoleUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string name;
  std::string homeDirectory;

  friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// Who is logged in at the console; absent when nobody is.
// A user id written in decimal: digits only, and never (uid_t)-1, which every id call
// takes for "no user".
[[nodiscard]] std::optional<std::uint32_t> parseUid(std::string_view text);

class ConsoleUsers {
 public:
  virtual ~ConsoleUsers() = default;
  virtual std::optional<ConsoleUser> consoleUser() = 0;
};

// The active session of seat0, as systemd-logind reports it through loginctl: its user's
// id and name, and from the password database the group and home directory. A greeter
// session (the login screen's own user) means nobody is logged in.
class LogindConsoleUsers final : public ConsoleUsers {
 public:
  using PasswordLookup = std::function<std::optional<PasswordEntry>(const std::string& name)>;

  static constexpr const char* loginctl = "/usr/bin/loginctl";
  static constexpr double commandTimeout = 2.0;
  static constexpr std::size_t commandOutputLimit = 65536;

  explicit LogindConsoleUsers(
      CommandRunner& commands,
      PasswordLookup passwords = [](const std::string& name) { return lookUpPasswordEntry(name); })
      : commands_(commands), passwords_(std::move(passwords)) {}

  std::optional<ConsoleUser> consoleUser() override;

 private:
  CommandRunner& commands_;
  PasswordLookup passwords_;
};

// The user this process runs as, by its entry in the password database: the console
// user of an installation run inside a root prefix, where the person who started it is
// the one at the machine (and logind may not run at all).
class ProcessUserConsoleUsers final : public ConsoleUsers {
 public:
  std::optional<ConsoleUser> consoleUser() override;
};

// A console user fixed by the test.
class FixedConsoleUsers final : public ConsoleUsers {
 public:
  explicit FixedConsoleUsers(std::optional<ConsoleUser> user = std::nullopt)
      : user_(std::move(user)) {}
  std::optional<ConsoleUser> consoleUser() override { return user_; }
  void set(std::optional<ConsoleUser> user) { user_ = std::move(user); }

 private:
  std::optional<ConsoleUser> user_;
};

}  // namespace zorv::platform
