#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zorv/record/Clocks.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/storage/CorruptionGrace.hpp"
#include "zorv/storage/FileSystem.hpp"

namespace zorv {

// The machine's one session record on disk, kept so that neither a crash at any instant
// nor the damage of any one file loses it. Each change goes to a small commit journal
// first ("lockdown.json.commit") and then to two full copies, the record file and its
// mirror. Reading takes the journal, else the first good copy (and rebuilds the others
// from it), else the last record this instance saw. When nothing can be read it tells a
// record that was never there from one that is there but damaged; the damaged one is
// reported as unreadable, never as missing, until the corruption grace is over
// ("lockdown.json.recovery").
//
// Between changes of the session itself its progress moves on in a checkpoint file of its
// own ("lockdown.json.checkpoint", SessionCheckpoint), so that the ledger's ten-second step
// writes a few hundred bytes instead of every domain three times over. A read lays that
// checkpoint over the record it extends; one that extends another record, or cannot be
// read, is passed over, and the record's own (older) progress stands. A checkpoint is never
// a record: without the journal or a copy it reads as nothing.
//
// Created once by its owner and called from one thread at a time.
class RecoverableSessionRecord {
 public:
  // What a read found.
  class Read {
   public:
    enum class Kind { session, missing, unreadable, recoveryRequired };

    static Read session(LockdownState state) { return Read(Kind::session, std::move(state)); }
    static Read missing() { return Read(Kind::missing, std::nullopt); }
    static Read unreadable() { return Read(Kind::unreadable, std::nullopt); }
    static Read recoveryRequired() { return Read(Kind::recoveryRequired, std::nullopt); }

    Kind kind() const { return kind_; }
    // The record, for a `session` read only.
    const std::optional<LockdownState>& state() const { return state_; }

    friend bool operator==(const Read&, const Read&) = default;

   private:
    Read(Kind kind, std::optional<LockdownState> state) : kind_(kind), state_(std::move(state)) {}

    Kind kind_;
    std::optional<LockdownState> state_;
  };

  // Derives the journal and the grace stamp from `primary`. Touches no file.
  // The continuous clock of `clocks` is read when the grace is consulted; every file is
  // reached through `fileSystem`. Both must outlive the record.
  RecoverableSessionRecord(std::filesystem::path primary, std::filesystem::path mirror,
                           const Clocks& clocks = systemClocks(),
                           FileSystem& fileSystem = PosixFileSystem::instance());

  RecoverableSessionRecord(const RecoverableSessionRecord&) = delete;
  RecoverableSessionRecord& operator=(const RecoverableSessionRecord&) = delete;

  const std::filesystem::path& primary() const { return primary_; }
  const std::filesystem::path& mirror() const { return mirror_; }
  const std::filesystem::path& journal() const { return journal_; }
  const std::filesystem::path& checkpointFile() const { return checkpointFile_; }
  const std::filesystem::path& graceStamp() const { return grace_.url(); }

  // Never throws.
  Read read(Date now);

  // The same answer without copying the record, for callers that read every second: the
  // record is set exactly for a `session` answer and, being shared, stays as it is
  // whatever the store does afterwards. A journal whose bytes are the ones last decoded
  // is not decoded again.
  struct SharedRead {
    Read::Kind kind;
    std::shared_ptr<const LockdownState> state;
  };
  SharedRead readShared(Date now);

  // The store's own shared record when `state` is it (the very object, not an equal one),
  // or the record as its journal holds it; null otherwise.
  std::shared_ptr<const LockdownState> sharedIfVerified(const LockdownState* state) const {
    if (!state) return nullptr;
    if (verified_.get() == state) return verified_;
    return base_.get() == state ? base_ : nullptr;
  }

  // The session as it last changed, when `state` is the store's own record: the record as
  // the journal and the copies hold it, without the checkpoint file's progress. It stays the
  // same object from one ledger step to the next. Null when `state` is not the store's.
  std::shared_ptr<const LockdownState> lastChangeOf(const LockdownState* state) const {
    return state && (verified_.get() == state || base_.get() == state) ? base_ : nullptr;
  }

  // The answer the next read would give by a stat alone, while the folder and the journal
  // stay as the last read found them settled; absent when that read would open files.
  std::optional<Read::Kind> settledAnswer() const {
    if (!unchanged_) return std::nullopt;
    return verified_ ? Read::Kind::session : Read::Kind::missing;
  }

  // Stores a record. It has happened once the journal is written: only a failure to encode
  // or to write the journal is thrown, and then nothing has changed. The two copies
  // follow as best effort. Returns the record as the store now holds it, shared.
  std::shared_ptr<const LockdownState> write(const LockdownState& state);
  std::shared_ptr<const LockdownState> write(LockdownState&& state);
  std::shared_ptr<const LockdownState> write(std::shared_ptr<const LockdownState> state);

  // Stores the ledger's next record. When it is the stored record with only its checkpoint
  // moved forward (SessionCheckpoint::extends), the checkpoint file alone is written, atomically
  // and flushed; anything else is stored as `write` stores it. Throws, changing nothing,
  // when the file that had to be written could not be. Returns the record as the store now
  // holds it, shared.
  //
  // Each such step also brings the two copies back in line with the journal: a copy whose
  // last write failed, or whose identity is no longer the one that write left (or, for a
  // record this store read rather than wrote, whose text turns out to be another record's),
  // is written again, step after step until it holds the record. Once in line, a copy costs
  // the step one stat.
  std::shared_ptr<const LockdownState> writeProgress(LockdownState&& state);

  // The bytes a write of `state` leaves in the journal and in each copy. Throws
  // EncodingError.
  struct Texts {
    std::string journal;
    std::string copy;
  };
  static Texts encode(const LockdownState& state);

  // Records that there is no session: a tombstone in the journal, then the copies and the
  // checkpoint deleted.
  // Throws, changing nothing, when the journal cannot be written.
  void remove();

 private:
  void writeJournal(const std::string& text);
  // Writes the copies `which` picks (both when it picks none) and learns what each holds now.
  void writeCopies(const std::string& text, std::array<bool, 2> which = {true, true});
  // Rewrites the copies not known to hold `base_`, after looking at each by identity.
  void keepCopiesInStep();
  // Whether the copy `index` holds `base_` (its text is `text`), as its text shows.
  bool copyHoldsBase(std::size_t index, const std::string& text, const struct stat& before);
  // Takes `state` as the verified record, as the journal and the copies hold it; `journal`
  // when these are the journal's bytes it was decoded from, so that the same bytes need not
  // be decoded again, and `digest` when the record's text is at hand.
  void verify(std::shared_ptr<const LockdownState> state,
              std::optional<std::string> journal = std::nullopt,
              std::optional<std::string> digest = std::nullopt);
  // `before` receives the journal's status as it was read.
  std::optional<Read::Kind> readJournal(bool& somethingExists, struct stat& before);
  // Lays the checkpoint file over the verified record when it extends it, and takes the
  // record as it is otherwise. Gives the file's settled identity (none: there was no file),
  // or nothing when what was read cannot be vouched for by a later stat.
  std::optional<std::optional<FileIdentity>> readCheckpoint(
      std::chrono::system_clock::time_point takenAt);
  // The digest of the verified record's text, computed once per record; absent when the
  // record cannot be encoded.
  const std::string* baseDigest();
  std::optional<FileIdentity> identityOf(const std::filesystem::path& path) const;
  // The folder of the files, when a stat can tell: its identity, or none when it does not
  // exist.
  struct FolderLook {
    bool known = false;
    std::optional<FileIdentity> identity;
  };
  FolderLook lookAtFolder() const;
  std::optional<Read::Kind> readCopies(bool& somethingExists);
  // Takes a copy's record as the store's, and rebuilds the journal and the other copy from it.
  Read::Kind takeCopy(std::shared_ptr<const LockdownState> state);
  const std::filesystem::path& copyPath(std::size_t index) const {
    return index == 0 ? primary_ : mirror_;
  }

  std::filesystem::path primary_;
  std::filesystem::path mirror_;
  std::filesystem::path journal_;
  std::filesystem::path checkpointFile_;
  FileSystem& fileSystem_;
  CorruptionGrace grace_;
  const Clocks& clocks_;
  // The last good record, with the checkpoint file's progress laid over it; null at first
  // and after a removal or a tombstone read.
  std::shared_ptr<const LockdownState> verified_;
  // The same record as the journal and the copies hold it: `verified_` itself while no
  // checkpoint file extends it.
  std::shared_ptr<const LockdownState> base_;
  // The digest of `base_`'s text, once known.
  std::optional<std::string> baseDigest_;
  // Whether the journal on disk holds `base_`, as the last write or read found: only then
  // may a checkpoint file extend it.
  bool journalHoldsBase_ = false;
  // The checkpoint file's bytes `verified_` was made from; absent while it is `base_`.
  std::optional<std::string> verifiedCheckpoint_;
  // The journal's bytes `verified_` was decoded from; absent when it came from anywhere
  // else (a write of ours, a copy), so that it is decoded once from the file.
  std::optional<std::string> verifiedJournal_;
  // The journal `base_` was last read from, by a settled identity: while a stat shows the
  // same, it holds the same bytes and is not read again.
  std::optional<FileIdentity> journalVouched_;
  // The one folder that holds the journal, both copies and the grace stamp; absent when
  // they lie apart, and every read then opens the files.
  std::optional<std::filesystem::path> folder_;
  // What the last read found, by the settled identities that vouch for it (FileIdentity):
  // the folder (none: there was no folder), and the journal it took the record from, or
  // none when nothing at all was there. While a stat shows the same, the read would come to the
  // same answer and do nothing, so nothing is opened. Cleared by our own writes and removals and by
  // any read that came to another answer.
  struct Unchanged {
    std::optional<FileIdentity> folder;
    std::optional<FileIdentity> journal;
    // The checkpoint file the record was laid over; none when there was none.
    std::optional<FileIdentity> checkpoint;
  };
  std::optional<Unchanged> unchanged_;
  // What the store knows of each copy (the record file, the mirror) against `base_`: that
  // it holds it, while a stat still shows the identity given here; that it does not (its
  // write failed); or nothing yet (a record read from the journal). A journal damaged later
  // falls back on the copies, so one left behind would bring an older session back.
  struct CopyKnowledge {
    std::optional<FileIdentity> holdsBase;
    bool stale = false;
  };
  std::array<CopyKnowledge, 2> copies_;
};

}  // namespace zorv
