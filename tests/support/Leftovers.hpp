#pragma once

// What a test makes outside its own process (a named network namespace, its folder under
// /etc/netns, a cgroup) outlives a test program killed part-way: no destructor runs after
// SIGKILL. So each such thing carries its creator in its name, as the pid and the start
// time of that process, and the next test that makes one first removes those whose
// creator no longer runs. Tests of other runs work on this machine at the same time: a
// thing whose creator still runs is never touched, and a name without a start time
// (made by an older test program) goes only once its pid has no process at all.
//
//   const std::string name = "zorv-filter-test-" + creatorTag();
//   for (const std::string& left : leftoversOfEndedCreators(names, "zorv-filter-test-"))
//     remove(left);

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::testing {

struct ProcessStart {
  char state = '?';
  // Clock ticks after boot: with the pid, one process for as long as the machine runs.
  std::uint64_t ticks = 0;
};

// The state and start of process `pid`, or nothing when there is no such process.
[[nodiscard]] inline std::optional<ProcessStart> processStart(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses; the fields follow the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcessStart start;
  fields >> start.state;
  std::string skipped;
  // Fields 4 to 21, then the start time (field 22).
  for (int field = 4; field <= 21; ++field) fields >> skipped;
  if (!(fields >> start.ticks)) return std::nullopt;
  return start;
}

// "PID-START" of this process: the end of the name of what it makes outside itself.
[[nodiscard]] inline std::string creatorTag() {
  const auto self = processStart(::getpid());
  return std::to_string(::getpid()) + "-" + std::to_string(self ? self->ticks : 0);
}

[[nodiscard]] inline std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether the creator named by `tag` ("PID-START", or "PID" alone) is gone: no process has
// that pid, it has ended and waits to be reaped, or the pid now belongs to a process that
// started at another time. Nothing for a tag that is not one of ours, or where the process
// table cannot be read.
[[nodiscard]] inline std::optional<bool> creatorGone(std::string_view tag) {
  const auto dash = tag.find('-');
  const auto pid = number(tag.substr(0, dash));
  const auto ticks = dash == std::string_view::npos ? std::optional<std::uint64_t>()
                                                    : number(tag.substr(dash + 1));
  if (!pid || *pid == 0 || *pid > 1u << 22 || (dash != std::string_view::npos && !ticks))
    return std::nullopt;
  // Without a process table to read, every creator would look gone.
  if (!processStart(::getpid())) return std::nullopt;
  const auto start = processStart(static_cast<pid_t>(*pid));
  if (!start || start->state == 'Z' || start->state == 'X') return true;
  return ticks && *ticks != start->ticks;
}

// Of `names`, those that begin with `prefix` and end in the tag of a creator that is gone.
[[nodiscard]] inline std::vector<std::string> leftoversOfEndedCreators(
    const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> left;
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    if (creatorGone(std::string_view(name).substr(prefix.size())).value_or(false))
      left.push_back(name);
  }
  return left;
}

}  // namespace zorv::testing
