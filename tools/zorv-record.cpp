// zorv-record: builds a session record from typed sites and judges a stored one with
// the machine's real clocks. A small window onto the core library's record rules, apart
// from the daemon (which owns the stored record) and from zorvctl (which talks to it).
//
//   zorv-record new SECONDS SITE...   print a new record as "lockdown.json" holds it
//   zorv-record status FILE           how long the record in FILE has left
//   zorv-record show FILE             the record in FILE as the daemon reads it
//
// FILE is the record file, its mirror or its journal. The progress the daemon keeps in the
// checkpoint file beside it ("lockdown.json.checkpoint") is laid over the record when it
// extends it, as the daemon lays it; a record without one (as earlier builds left it) is
// read as it stands.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zorv/ZorvBlockCore.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"
#include "zorv/storage/SessionCheckpoint.hpp"

namespace {

int usage() {
  std::cerr << "usage: zorv-record new SECONDS SITE...\n"
               "       zorv-record status FILE\n"
               "       zorv-record show FILE\n";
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

// The checkpoint file that belongs beside the record file, its mirror or its journal.
std::filesystem::path checkpointBeside(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  for (const std::string suffix : {".commit", ".mirror"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
  return file.parent_path() / (name + ".checkpoint");
}

// The record in FILE, bare or inside the journal's commit; a tombstone has none.
std::optional<zorv::LockdownState> decodeRecord(const std::string& text) {
  const auto json = zorv::parseJson(text);
  if (json.is_object() && json.contains("version") && !json.contains("endsAt")) {
    const zorv::JsonObjectReader commit(json, zorv::LockdownState::decoder().dates());
    if (commit.integer("version") != 1)
      throw zorv::DecodingError(zorv::DecodingError::Kind::dataCorrupted, "version",
                                "a journal of another version");
    const auto* state = commit.member("state");
    if (!state) return std::nullopt;
    return zorv::LockdownState::fromJson(*state, commit.dates(), "state");
  }
  return zorv::LockdownState::decoder().decode(text);
}

struct Loaded {
  zorv::LockdownState state;
  // What the checkpoint file beside it said, when there is one.
  std::optional<std::string> checkpointNote;
};

// The record at `path` with the checkpoint beside it laid over, as the daemon reads them;
// absent (after a message) when there is no record to show.
std::optional<Loaded> load(const std::string& path) {
  // The record reader's own rules: a regular file, opened without blocking, of no more
  // than a record's largest size; a FIFO or a huge file is refused, not waited on.
  std::string text;
  try {
    text = zorv::AtomicRecordFile::read(path);
  } catch (const std::system_error& error) {
    std::cerr << path << ": cannot be read: " << error.code().message() << "\n";
    return std::nullopt;
  }
  std::optional<zorv::LockdownState> state;
  try {
    state = decodeRecord(text);
  } catch (const zorv::DecodingError& error) {
    std::cerr << path << ": " << error.what() << "\n";
    return std::nullopt;
  }
  if (!state) {
    std::cerr << path << ": the session was ended (a tombstone)\n";
    return std::nullopt;
  }
  Loaded loaded{std::move(*state), std::nullopt};
  const auto beside = checkpointBeside(path);
  std::optional<std::string> checkpoint;
  try {
    checkpoint = zorv::AtomicRecordFile::readIfPresent(beside, zorv::SessionCheckpoint::maxBytes);
  } catch (const std::system_error& error) {
    loaded.checkpointNote = beside.filename().string() + " passed over: " + error.code().message();
    return loaded;
  }
  if (!checkpoint) return loaded;
  const auto digest =
      zorv::SessionCheckpoint::digestOf(zorv::RecoverableSessionRecord::encode(loaded.state).copy);
  const auto reading = zorv::SessionCheckpoint::read(*checkpoint, loaded.state, digest);
  if (reading.checkpoint) {
    loaded.state.checkpoint = reading.checkpoint;
    loaded.checkpointNote = "progress from " + beside.filename().string();
  } else {
    loaded.checkpointNote = beside.filename().string() +
                            " passed over: " + zorv::SessionCheckpoint::describe(reading.verdict);
  }
  return loaded;
}

int status(const std::string& path, const zorv::Clocks& clocks) {
  const auto loaded = load(path);
  if (!loaded) return 1;
  const auto& state = loaded->state;
  const auto now = clocks.read();
  const double left =
      zorv::Duration::remainingGuarded(state, state.anchor, now.wall, now.continuous, now.bootId);
  const bool over =
      zorv::Duration::isExpiredGuarded(state, state.anchor, now.wall, now.continuous, now.bootId);
  std::printf("%zu domains, %s, %.0f s left\n", state.domains.size(), over ? "ended" : "running",
              left);
  if (loaded->checkpointNote) std::printf("%s\n", loaded->checkpointNote->c_str());
  return 0;
}

int show(const std::string& path) {
  const auto loaded = load(path);
  if (!loaded) return 1;
  std::cout << zorv::LockdownState::encoder().encode(loaded->state) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const zorv::SystemClocks clocks;
  try {
    if (args.size() >= 3 && args[0] == "new")
      return newRecord(args[1], {args.begin() + 2, args.end()}, clocks);
    if (args.size() == 2 && args[0] == "status") return status(args[1], clocks);
    if (args.size() == 2 && args[0] == "show") return show(args[1]);
  } catch (const std::exception& error) {
    std::cerr << "zorv-record: " << error.what() << "\n";
    return 1;
  }
  return usage();
}
