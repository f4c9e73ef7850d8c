// zorv-record: builds a session record from typed sites and judges a stored one with
// the machine's real clocks. A small window onto the core library's record rules, apart
// from the daemon (which owns the stored record) and from zorvctl (which talks to it).
//
//   zorv-record new SECONDS SITE...   print a new record as "lockdown.json" holds it
//   zorv-record status FILE           how long the record in FILE has left

#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"
#include "zorv/record/Clocks.hpp"

namespace {

int usage() {
  std::cerr << "usage: zorv-record new SECONDS SITE...\n"
               "       zorv-record status FILE\n";
  return 2;
}

int newRecord(const std::string& secondsText, const std::vector<std::string>& sites,
              const zorv::Clocks& clocks) {
  long long seconds = 0;
  try {
    std::size_t used = 0;
    seconds = std::stoll(secondsText, &used);
    if (used != secondsText.size()) return usage();
  } catch (const std::exception&) {
    return usage();
  }
  const auto domains = zorv::Domain::normalizeAll(sites);
  if (domains.empty()) {
    std::cerr << "No valid domains.\n";
    return 1;
  }
  const auto now = clocks.read();
  const double length = static_cast<double>(zorv::Duration::clamp(seconds));
  zorv::LockdownState state{
      .endsAt = now.wall + length,
      .domains = domains,
      .startedAt = now.wall,
      .anchor = zorv::ExpiryAnchor{now.wall, now.continuous},
      .checkpoint = zorv::ExpiryCheckpoint(0, now.continuous, length, 0, 0, now.bootId),
  };
  std::cout << zorv::LockdownState::encoder().encode(state) << "\n";
  return 0;
}

int status(const std::string& path, const zorv::Clocks& clocks) {
  // The record reader's own rules: a regular file, opened without blocking, of no more
  // than a record's largest size; a FIFO or a huge file is refused, not waited on.
  std::string text;
  try {
    text = zorv::AtomicRecordFile::read(path);
  } catch (const std::system_error& error) {
    std::cerr << path << ": cannot be read: " << error.code().message() << "\n";
    return 1;
  }
  try {
    const auto state = zorv::LockdownState::decoder().decode(text);
    const auto now = clocks.read();
    const double left =
        zorv::Duration::remainingGuarded(state, state.anchor, now.wall, now.continuous, now.bootId);
    const bool over =
        zorv::Duration::isExpiredGuarded(state, state.anchor, now.wall, now.continuous, now.bootId);
    std::printf("%zu domains, %s, %.0f s left\n", state.domains.size(), over ? "ended" : "running",
                left);
    return 0;
  } catch (const zorv::DecodingError& error) {
    std::cerr << path << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const zorv::SystemClocks clocks;
  try {
    if (args.size() >= 3 && args[0] == "new")
      return newRecord(args[1], {args.begin() + 2, args.end()}, clocks);
    if (args.size() == 2 && args[0] == "status") return status(args[1], clocks);
  } catch (const std::exception& error) {
    std::cerr << "zorv-record: " << error.what() << "\n";
    return 1;
  }
  return usage();
}
