#include "zorv/storage/RecoverableSessionRecord.hpp"

#include <system_error>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/FileError.hpp"

namespace zorv {
namespace {

constexpr std::int64_t commitVersion = 1;

std::filesystem::path withExtension(const std::filesystem::path& path, const char* extension) {
  auto result = path;
  result += ".";
  result += extension;
  return result;
}

// The journal's content: {"state": record, "version": 1}; no "state" is a tombstone.
std::string encodeCommit(const std::optional<LockdownState>& state) {
  const auto& codec = LockdownState::encoder();
  JsonObjectWriter commit(codec.dates());
  commit.set("version", commitVersion);
  if (state) commit.set("state", state->toJson(codec.dates(), "state"));
  return dumpJson(commit.json(), JsonLayout::pretty);
}

struct Commit {
  std::optional<LockdownState> state;
};

// A commit of the one version this store knows, or absent for anything else.
std::optional<Commit> decodeCommit(std::string_view text) {
  try {
    const auto json = parseJson(text);
    const JsonObjectReader commit(json, LockdownState::decoder().dates());
    if (commit.integer("version") != commitVersion) return std::nullopt;
    Commit result;
    if (const auto* state = commit.member("state"))
      result.state = LockdownState::fromJson(*state, commit.dates(), "state");
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads one file; `somethingExists` learns whether anything at all is at the path.
// A file over the cap counts as damaged, as one that does not parse would.
std::optional<std::string> readFile(FileSystem& fileSystem, const std::filesystem::path& path,
                                    bool& somethingExists) {
  try {
    auto text = AtomicRecordFile::read(path, AtomicRecordFile::maxRecordBytes, fileSystem);
    somethingExists = true;
    return text;
  } catch (const std::system_error& error) {
    if (!isFileNotFound(error.code())) somethingExists = true;
  } catch (const std::exception&) {
    somethingExists = true;
  }
  return std::nullopt;
}

}  // namespace

RecoverableSessionRecord::RecoverableSessionRecord(std::filesystem::path primary,
                                                   std::filesystem::path mirror,
                                                   const Clocks& clocks, FileSystem& fileSystem)
    : primary_(std::move(primary)),
      mirror_(std::move(mirror)),
      journal_(withExtension(primary_, "commit")),
      fileSystem_(fileSystem),
      grace_(withExtension(primary_, "recovery"), fileSystem),
      clocks_(clocks) {}

void RecoverableSessionRecord::writeJournal(const std::optional<LockdownState>& state) {
  AtomicRecordFile::write(encodeCommit(state), journal_, fileSystem_);
}

void RecoverableSessionRecord::write(const LockdownState& state) {
  writeJournal(state);
  verified_ = state;
  grace_.reset();
  try {
    const std::string text = LockdownState::encoder().encode(state);
    try {
      AtomicRecordFile::write(text, primary_, fileSystem_);
    } catch (const std::exception&) {
    }
    try {
      AtomicRecordFile::write(text, mirror_, fileSystem_);
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
    // The journal already holds the record; the copies are rebuilt on a later read.
  }
}

void RecoverableSessionRecord::remove() {
  writeJournal(std::nullopt);
  verified_.reset();
  grace_.reset();
  fileSystem_.unlink(primary_.c_str());
  fileSystem_.unlink(mirror_.c_str());
}

RecoverableSessionRecord::Read RecoverableSessionRecord::read(Date now) {
  bool somethingExists = false;

  // The journal is written first, so it is the newest whenever it is intact.
  if (const auto text = readFile(fileSystem_, journal_, somethingExists)) {
    if (auto commit = decodeCommit(*text)) {
      verified_ = commit->state;
      grace_.reset();
      return commit->state ? Read::session(std::move(*commit->state)) : Read::missing();
    }
  }

  for (const auto* copy : {&primary_, &mirror_}) {
    const auto text = readFile(fileSystem_, *copy, somethingExists);
    if (!text) continue;
    std::optional<LockdownState> state;
    try {
      state = LockdownState::decoder().decode(*text);
    } catch (const std::exception&) {
      continue;
    }
    verified_ = state;
    grace_.reset();
    try {
      write(*state);
    } catch (const std::exception&) {
      // Still readable from this copy next time.
    }
    return Read::session(std::move(*state));
  }

  if (verified_) {
    grace_.reset();
    return Read::session(*verified_);
  }

  if (!somethingExists) return Read::missing();
  return grace_.expired(now, clocks_.continuous()) ? Read::recoveryRequired() : Read::unreadable();
}

}  // namespace zorv
