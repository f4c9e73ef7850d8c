#include "zorv/storage/RecoverableSessionRecord.hpp"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/storage/SessionCheckpoint.hpp"

namespace zorv {
namespace {

using Kind = RecoverableSessionRecord::Read::Kind;

constexpr std::int64_t commitVersion = 1;

std::filesystem::path withExtension(const std::filesystem::path& path, const char* extension) {
  auto result = path;
  result += ".";
  result += extension;
  return result;
}

// The journal's content: {"state": record, "version": 1}; no "state" is a tombstone.
// The record's own text goes in one level down, so one encoding serves the journal and
// the copies alike.
std::string commitText(const std::string* record) {
  std::string text;
  // Room for the record two spaces further in: its lines are a name each, so a quarter
  // more is room enough, and what is left unused is never touched.
  if (record) text.reserve(record->size() + record->size() / 4 + 64);
  JsonTextWriter out(text, JsonLayout::pretty);
  out.beginObject();
  if (record) {
    out.key("state");
    out.literal(*record);
  }
  out.key("version");
  out.literal(encodedInteger(commitVersion));
  out.endObject();
  return text;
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

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool sameDate(const std::optional<Date>& a, const std::optional<Date>& b) {
  if (!a || !b) return !a && !b;
  return sameBits(a->secondsSince1970(), b->secondsSince1970());
}

// Whether `next` is `base` with at most its checkpoint changed, to the bit: only then
// does the record's text, and so its digest, stay as it is.
bool sameApartFromCheckpoint(const LockdownState& base, const LockdownState& next) {
  if (!sameDate(base.endsAt, next.endsAt) || !sameDate(base.startedAt, next.startedAt))
    return false;
  if (base.anchor.has_value() != next.anchor.has_value()) return false;
  if (base.anchor && (!sameDate(base.anchor->wallStart, next.anchor->wallStart) ||
                      !sameBits(base.anchor->continuousStart, next.anchor->continuousStart)))
    return false;
  return base.sessionId == next.sessionId && base.pomodoroCycles == next.pomodoroCycles &&
         base.pomodoroTiming == next.pomodoroTiming && base.domains == next.domains;
}

bool sameCheckpoint(const std::optional<ExpiryCheckpoint>& a,
                    const std::optional<ExpiryCheckpoint>& b) {
  if (!a || !b) return !a && !b;
  return sameBits(a->elapsed, b->elapsed) && sameBits(a->continuousAt, b->continuousAt) &&
         sameBits(a->originalDuration, b->originalDuration) &&
         sameBits(a->elapsedAtLastRestamp, b->elapsedAtLastRestamp) &&
         sameBits(a->overlockGranted, b->overlockGranted) && a->bootId == b->bootId;
}

// Whether the two records have one text.
bool sameRecord(const LockdownState& a, const LockdownState& b) {
  return sameApartFromCheckpoint(a, b) && sameCheckpoint(a.checkpoint, b.checkpoint);
}

// The record's text as the record file holds it.
std::string copyText(const LockdownState& state) {
  const LockdownStateText record(state, LockdownState::encoder().dates(), "state");
  std::string text;
  JsonTextWriter out(text, JsonLayout::pretty);
  record.write(out);
  return text;
}

std::filesystem::path directoryOf(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Reads one file; `somethingExists` learns whether anything at all is at the path.
// A file over the cap counts as damaged, as one that does not parse would.
// `before`, when given, receives the status of the file read, taken just before its read.
std::optional<std::string> readFile(FileSystem& fileSystem, const std::filesystem::path& path,
                                    bool& somethingExists, struct stat* before = nullptr) {
  try {
    auto text = readRegularFileIfPresent(path, AtomicRecordFile::maxRecordBytes, fileSystem,
                                         nullptr, before);
    if (text) somethingExists = true;
    return text;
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
      checkpointFile_(withExtension(primary_, "checkpoint")),
      fileSystem_(fileSystem),
      grace_(withExtension(primary_, "recovery"), fileSystem),
      clocks_(clocks) {
  const auto folder = directoryOf(primary_);
  // The grace stamp and the checkpoint lie beside the record file, so its folder covers
  // them too.
  if (directoryOf(mirror_) == folder && directoryOf(journal_) == folder) folder_ = folder;
}

void RecoverableSessionRecord::verify(std::shared_ptr<const LockdownState> state,
                                      std::optional<std::string> journal,
                                      std::optional<std::string> digest) {
  // The journal read back after a write of ours holds the record written: what is known of
  // its text and its copies still stands. Anything else was measured against another record.
  const bool same = base_ && state && sameRecord(*base_, *state);
  if (!same) copies_ = {};
  if (!digest && same) digest = std::move(baseDigest_);
  verified_ = state;
  base_ = std::move(state);
  baseDigest_ = std::move(digest);
  verifiedCheckpoint_.reset();
  verifiedJournal_ = std::move(journal);
  grace_.reset();
}

const std::string* RecoverableSessionRecord::baseDigest() {
  if (!baseDigest_ && base_) {
    try {
      baseDigest_ = SessionCheckpoint::digestOf(copyText(*base_));
    } catch (const std::exception&) {
      return nullptr;  // a record that cannot be written cannot be extended either
    }
  }
  return baseDigest_ ? &*baseDigest_ : nullptr;
}

RecoverableSessionRecord::Texts RecoverableSessionRecord::encode(const LockdownState& state) {
  // Named as a member of the journal, which is written first: its failure is the one seen.
  Texts texts;
  texts.copy = copyText(state);
  texts.journal = commitText(&texts.copy);
  return texts;
}

void RecoverableSessionRecord::writeJournal(const std::string& text) {
  // Whatever happens to the journal now, its bytes are decoded afresh on the next read.
  verifiedJournal_.reset();
  journalVouched_.reset();
  journalHoldsBase_ = false;
  unchanged_.reset();
  AtomicRecordFile::write(text, journal_, fileSystem_);
}

// The copies written are durable once this returns; as they are only read when the journal
// is not, one flush of their directory serves both renames.
void RecoverableSessionRecord::writeCopies(const std::string& text, std::array<bool, 2> which) {
  bool renamed = false;
  for (std::size_t index = 0; index < copies_.size(); ++index) {
    if (!which[index]) continue;
    auto& known = copies_[index];
    known = {};
    try {
      AtomicRecordFile::writeLeavingDirectoryUnflushed(text, copyPath(index), fileSystem_);
      renamed = true;
      // Our own bytes, just renamed in. Only this store writes in its root-only folder, so
      // while a stat shows the same file they are still there (a stat that fails leaves it
      // to the next step to look at the text).
      known.holdsBase = identityOf(copyPath(index));
    } catch (const std::exception&) {
      // The journal already holds the record; the next step writes this copy again.
      known.stale = true;
    }
  }
  if (!renamed) return;
  AtomicRecordFile::flushDirectory(directoryOf(primary_), fileSystem_);
  if (directoryOf(mirror_) != directoryOf(primary_))
    AtomicRecordFile::flushDirectory(directoryOf(mirror_), fileSystem_);
}

bool RecoverableSessionRecord::copyHoldsBase(std::size_t index, const std::string& text,
                                             const struct stat& before) {
  const std::string* digest = baseDigest();
  if (!digest || SessionCheckpoint::digestOf(text) != *digest) return false;
  // Taken as holding the record only once a stat can vouch for what was read; until then
  // it is read again at the next step.
  const auto identity = FileIdentity::of(before);
  if (identity.settled(std::chrono::system_clock::now())) copies_[index].holdsBase = identity;
  return true;
}

void RecoverableSessionRecord::keepCopiesInStep() {
  if (!base_ || !journalHoldsBase_) return;
  std::array<bool, 2> rewrite{false, false};
  for (std::size_t index = 0; index < copies_.size(); ++index) {
    auto& known = copies_[index];
    if (known.holdsBase) {
      if (identityOf(copyPath(index)) == known.holdsBase) continue;
      known.holdsBase.reset();  // replaced or changed behind the store: not what we wrote
    } else if (!known.stale) {
      // A record read from the journal: its copies are looked at once, by their text.
      struct stat before {};
      bool somethingExists = false;
      const auto text = readFile(fileSystem_, copyPath(index), somethingExists, &before);
      if (text && copyHoldsBase(index, *text, before)) continue;
    }
    rewrite[index] = true;
  }
  if (!rewrite[0] && !rewrite[1]) return;
  std::string text;
  try {
    text = copyText(*base_);
  } catch (const std::exception&) {
    return;  // a record that cannot be encoded was never written whole either
  }
  writeCopies(text, rewrite);
}

std::shared_ptr<const LockdownState> RecoverableSessionRecord::write(const LockdownState& state) {
  return write(std::make_shared<const LockdownState>(state));
}

std::shared_ptr<const LockdownState> RecoverableSessionRecord::write(LockdownState&& state) {
  return write(std::make_shared<const LockdownState>(std::move(state)));
}

std::shared_ptr<const LockdownState> RecoverableSessionRecord::write(
    std::shared_ptr<const LockdownState> state) {
  const Texts texts = encode(*state);
  writeJournal(texts.journal);
  verify(state, std::nullopt, SessionCheckpoint::digestOf(texts.copy));
  journalHoldsBase_ = true;
  // Its progress is in the record now; the file names the record before, and would only be
  // passed over. Lost in a power cut, it is passed over all the same.
  fileSystem_.unlink(checkpointFile_.c_str());
  writeCopies(texts.copy);
  return state;
}

std::shared_ptr<const LockdownState> RecoverableSessionRecord::writeProgress(
    LockdownState&& state) {
  const bool onlyProgress = journalHoldsBase_ && base_ && base_->checkpoint && state.checkpoint &&
                            SessionCheckpoint::extends(*base_->checkpoint, *state.checkpoint) &&
                            sameApartFromCheckpoint(*base_, state);
  const std::string* digest = onlyProgress ? baseDigest() : nullptr;
  if (!digest) return write(std::move(state));
  std::string text = SessionCheckpoint::encode(*state.checkpoint, *digest);
  unchanged_.reset();
  try {
    AtomicRecordFile::write(text, checkpointFile_, fileSystem_);
  } catch (const std::exception&) {
    // Something stands where the checkpoint goes: the progress is stored with the record.
    return write(std::move(state));
  }
  verified_ = std::make_shared<const LockdownState>(std::move(state));
  verifiedCheckpoint_ = std::move(text);
  keepCopiesInStep();
  return verified_;
}

void RecoverableSessionRecord::remove() {
  writeJournal(commitText(nullptr));
  verify(nullptr);
  journalHoldsBase_ = true;
  fileSystem_.unlink(primary_.c_str());
  fileSystem_.unlink(mirror_.c_str());
  fileSystem_.unlink(checkpointFile_.c_str());
}

// The journal is written first, so it is the newest whenever it is intact.
std::optional<RecoverableSessionRecord::Read::Kind> RecoverableSessionRecord::readJournal(
    bool& somethingExists, struct stat& before) {
  // Still the very journal the record was read from, as a settled stat vouches: the folder
  // changed around it (a checkpoint written), not the journal.
  if (journalVouched_ && fileSystem_.stat(journal_.c_str(), &before) == 0 &&
      FileIdentity::of(before) == *journalVouched_) {
    somethingExists = true;
    grace_.reset();
    journalHoldsBase_ = true;
    return base_ ? Kind::session : Kind::missing;
  }
  journalVouched_.reset();
  auto text = readFile(fileSystem_, journal_, somethingExists, &before);
  if (!text) return std::nullopt;
  if (verifiedJournal_ && *text == *verifiedJournal_) {
    grace_.reset();
    journalHoldsBase_ = true;
    return base_ ? Kind::session : Kind::missing;
  }
  auto commit = decodeCommit(*text);
  if (!commit) return std::nullopt;
  std::shared_ptr<const LockdownState> state;
  if (commit->state) state = std::make_shared<const LockdownState>(std::move(*commit->state));
  verify(std::move(state), std::move(*text));
  journalHoldsBase_ = true;
  return base_ ? Kind::session : Kind::missing;
}

std::optional<std::optional<FileIdentity>> RecoverableSessionRecord::readCheckpoint(
    std::chrono::system_clock::time_point takenAt) {
  struct stat before {};
  std::optional<std::string> text;
  try {
    text = readRegularFileIfPresent(checkpointFile_, SessionCheckpoint::maxBytes, fileSystem_,
                                    nullptr, &before);
  } catch (const std::exception&) {
    // Something that is no checkpoint of ours: the record's own progress stands.
    verified_ = base_;
    verifiedCheckpoint_.reset();
    return std::nullopt;
  }
  std::optional<FileIdentity> identity;
  if (text) identity = FileIdentity::of(before);
  if (!text) {
    verified_ = base_;
    verifiedCheckpoint_.reset();
  } else if (!verifiedCheckpoint_ || *text != *verifiedCheckpoint_) {
    const std::string* digest = baseDigest();
    const auto reading =
        digest ? SessionCheckpoint::read(*text, *base_, *digest) : SessionCheckpoint::Reading{};
    if (reading.checkpoint) {
      verified_ = std::make_shared<const LockdownState>(base_->withCheckpoint(reading.checkpoint));
      verifiedCheckpoint_ = std::move(*text);
    } else {
      verified_ = base_;
      verifiedCheckpoint_.reset();
    }
  }
  if (identity && !identity->settled(takenAt)) return std::nullopt;
  return identity;
}

// The first copy that decodes and may stand for the record; the journal and the other copy
// are rebuilt from it. A copy may not when it is older than what the store knows: one whose
// last write failed while this store holds the newer record, or one the checkpoint file
// shows to be older (the checkpoint names the record the journal held when it was written,
// and every whole write deletes it, so a copy of another record is one left behind). The
// store's own record then stands and is written back whole. Without one, an older copy is
// still taken rather than nothing: with no record at all the blocking would come down once
// the corruption grace ends.
std::optional<RecoverableSessionRecord::Read::Kind> RecoverableSessionRecord::readCopies(
    bool& somethingExists) {
  std::optional<std::string> checkpoint;
  try {
    checkpoint =
        readRegularFileIfPresent(checkpointFile_, SessionCheckpoint::maxBytes, fileSystem_);
  } catch (const std::exception&) {
    // Nothing that names a record.
  }
  std::shared_ptr<const LockdownState> older;
  for (std::size_t index = 0; index < copies_.size(); ++index) {
    const bool knownStale = base_ && copies_[index].stale;
    const auto text = readFile(fileSystem_, copyPath(index), somethingExists);
    if (!text || knownStale) continue;
    std::shared_ptr<const LockdownState> state;
    try {
      state = std::make_shared<const LockdownState>(LockdownState::decoder().decode(*text));
    } catch (const std::exception&) {
      continue;
    }
    if (checkpoint &&
        SessionCheckpoint::read(*checkpoint, *state, SessionCheckpoint::digestOf(*text)).verdict ==
            SessionCheckpoint::Verdict::otherRecord) {
      if (!older) older = std::move(state);
      continue;
    }
    return takeCopy(std::move(state));
  }
  const bool passedOver = older || (base_ && (copies_[0].stale || copies_[1].stale));
  if (passedOver && verified_) {
    try {
      write(verified_);
    } catch (const std::exception&) {
      // Still the store's record, from memory, until the journal can be written.
    }
    return Kind::session;
  }
  if (older) return takeCopy(std::move(older));
  return std::nullopt;
}

RecoverableSessionRecord::Read::Kind RecoverableSessionRecord::takeCopy(
    std::shared_ptr<const LockdownState> state) {
  verify(std::move(state));
  // The copy's progress as the checkpoint file carried it on, which the rebuilt journal
  // then holds in the record itself.
  (void)readCheckpoint(std::chrono::system_clock::now());
  try {
    write(verified_);
  } catch (const std::exception&) {
    // Still readable from this copy next time.
  }
  return Kind::session;
}

std::optional<FileIdentity> RecoverableSessionRecord::identityOf(
    const std::filesystem::path& path) const {
  struct stat info {};
  if (fileSystem_.stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity::of(info);
}

RecoverableSessionRecord::FolderLook RecoverableSessionRecord::lookAtFolder() const {
  if (!folder_) return {};
  struct stat info {};
  if (fileSystem_.stat(folder_->c_str(), &info) == 0) return {true, FileIdentity::of(info)};
  // No folder: nothing can be in it. Any other failure tells nothing.
  return {errno == ENOENT, std::nullopt};
}

RecoverableSessionRecord::SharedRead RecoverableSessionRecord::readShared(Date now) {
  // Taken before any stat, so that it can only make a file look younger than it is.
  const auto takenAt = std::chrono::system_clock::now();
  const FolderLook folder = lookAtFolder();
  if (unchanged_ && folder.known && folder.identity == unchanged_->folder) {
    // No name in the folder came or went (or there is still no folder): the files that
    // were missing still are, and the grace stamp the last read removed is still gone.
    if (!unchanged_->journal) return {Kind::missing, nullptr};
    if (identityOf(journal_) == unchanged_->journal &&
        (!unchanged_->checkpoint || identityOf(checkpointFile_) == unchanged_->checkpoint))
      return {verified_ ? Kind::session : Kind::missing, verified_};
  }
  unchanged_.reset();
  // A folder that is not there has no times to settle.
  const bool folderSettled =
      folder.known && (!folder.identity || folder.identity->settled(takenAt));

  bool somethingExists = false;
  struct stat journal {};
  if (const auto kind = readJournal(somethingExists, journal)) {
    std::optional<std::optional<FileIdentity>> checkpoint{std::nullopt};
    if (*kind == Kind::session) checkpoint = readCheckpoint(takenAt);
    // The journal's bytes were the verified ones and the stamp is gone: while neither the
    // journal, the checkpoint nor the folder changes, the next read comes to exactly this.
    const auto read = FileIdentity::of(journal);
    if (read.settled(takenAt)) journalVouched_ = read;
    if (folderSettled && folder.identity && read.settled(takenAt) && checkpoint)
      unchanged_ = Unchanged{folder.identity, read, *checkpoint};
    return {*kind, verified_};
  }
  if (const auto kind = readCopies(somethingExists)) return {*kind, verified_};
  if (verified_) {
    grace_.reset();
    journalHoldsBase_ = false;
    return {Kind::session, verified_};
  }
  if (!somethingExists) {
    if (folderSettled) unchanged_ = Unchanged{folder.identity, std::nullopt};
    return {Kind::missing, nullptr};
  }
  const bool expired = grace_.expired(now, clocks_.continuous());
  return {expired ? Kind::recoveryRequired : Kind::unreadable, nullptr};
}

RecoverableSessionRecord::Read RecoverableSessionRecord::read(Date now) {
  const auto found = readShared(now);
  switch (found.kind) {
    case Kind::session:
      return Read::session(*found.state);
    case Kind::missing:
      return Read::missing();
    case Kind::unreadable:
      return Read::unreadable();
    case Kind::recoveryRequired:
      return Read::recoveryRequired();
  }
  return Read::unreadable();
}

}  // namespace zorv
