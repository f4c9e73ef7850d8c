/*
 * Finds the user at the machine's console and gives back a uid, gid, name and home directory, or
 * nothing when a required piece is missing. One class looks up the process's own effective uid
 * among the password entries. The other runs loginctl twice, first for the active session of seat0
 * and then for that session's name, uid and class, and takes the gid and home directory from the
 * password entry of that name. The session id from the first run is checked before it becomes an
 * argument of the second.
 */
#include "zorv/platform/ConsoleUsers.hpp"

#include <unistd.h>

#include <map>
#include <string_view>
#include <vector>

namespace zorv::platform {
namespace {

// The result is a view into the caller's text, which must outlive it. For " 2\n", first and last
// are both 1, so the length is 1 - 1 + 1 = 1 and "2" is left.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  // Text of nothing but blanks has to leave here, because substr throws when its start is npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Session identifiers are short words ("2", "c1"); anything else (an option, a blank) is
// not passed on to loginctl.
bool isSessionId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool word =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!word) return false;
  }
  return true;
}

// Splits at the first "=", so a value may itself contain that sign. Lines without one are skipped,
// and when a key is repeated the first value stays, since emplace does not overwrite.
std::map<std::string, std::string, std::less<>> properties(std::string_view output) {
  std::map<std::string, std::string, std::less<>> found;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    found.emplace(std::string(line.substr(0, equals)),
                  std::string(trimmed(line.substr(equals + 1))));
  }
  return found;
}

}  // namespace

std::optional<std::uint32_t> parseUid(std::string_view text) {
  // Ten digits are the length of the largest 32-bit number, and the largest ten-digit number fits
  // easily in the 64-bit sum, so the loop cannot overflow. 4294967294 is the highest uid accepted.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // (uid_t)-1 is "no user" to every id call.
  if (value >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<ConsoleUser> ProcessUserConsoleUsers::consoleUser() {
  const uid_t uid = ::geteuid();
  const auto entry = lookUpPasswordEntryById(static_cast<std::uint32_t>(uid));
  if (!entry || entry->name.empty() || entry->homeDirectory.empty()) return std::nullopt;
  return ConsoleUser{uid, entry->gid, entry->name, entry->homeDirectory};
}

std::optional<ConsoleUser> LogindConsoleUsers::consoleUser() {
  const auto run = [this](std::vector<std::string> arguments) {
    return commands_.run(CommandInvocation{loginctl, std::move(arguments), commandTimeout,
                                           /*includingErrors=*/false, commandOutputLimit});
  };
  const auto seat = run({"show-seat", "seat0", "-p", "ActiveSession", "--value"});
  if (seat.status != 0) return std::nullopt;
  const std::string session(trimmed(seat.output));
  // An empty answer, as when the seat has no active session, ends here too.
  if (!isSessionId(session)) return std::nullopt;

  // Asked as "Key=value" lines: with several properties, bare values come in the bus's
  // order, not the order asked for.
  const auto details = run({"show-session", session, "-p", "Name", "-p", "User", "-p", "Class"});
  if (details.status != 0) return std::nullopt;
  const auto values = properties(details.output);
  const auto name = values.find("Name");
  const auto user = values.find("User");
  if (name == values.end() || name->second.empty() || user == values.end()) return std::nullopt;
  // The login screen's own session: nobody has logged in yet.
  if (const auto kind = values.find("Class"); kind != values.end() && kind->second == "greeter")
    return std::nullopt;
  const auto uid = parseUid(user->second);
  if (!uid) return std::nullopt;

  // The uid stays the one the session reported, while the password entry supplies the group and
  // the home.
  const auto entry = passwords_(name->second);
  if (!entry || entry->homeDirectory.empty()) return std::nullopt;
  return ConsoleUser{*uid, entry->gid, name->second, entry->homeDirectory};
}

}  // namespace zorv::platform
