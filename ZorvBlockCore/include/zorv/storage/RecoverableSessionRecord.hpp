#pragma once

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

  // The store's own shared record when `state` is it (the very object, not an equal one);
  // null otherwise.
  std::shared_ptr<const LockdownState> sharedIfVerified(const LockdownState* state) const {
    return state && verified_.get() == state ? verified_ : nullptr;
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

  // The bytes a write of `state` leaves in the journal and in each copy. Throws
  // EncodingError.
  struct Texts {
    std::string journal;
    std::string copy;
  };
  static Texts encode(const LockdownState& state);

  // Records that there is no session: a tombstone in the journal, then the copies deleted.
  // Throws, changing nothing, when the journal cannot be written.
  void remove();

 private:
  void writeJournal(const std::string& text);
  void writeCopies(const std::string& text);
  // Takes `state` as the verified record; `journal` when these are the journal's bytes it
  // was decoded from, so that the same bytes need not be decoded again.
  void verify(std::shared_ptr<const LockdownState> state,
              std::optional<std::string> journal = std::nullopt);
  // `before` receives the journal's status as it was read.
  std::optional<Read::Kind> readJournal(bool& somethingExists, struct stat& before);
  std::optional<FileIdentity> identityOf(const std::filesystem::path& path) const;
  // The folder of the files, when a stat can tell: its identity, or none when it does not
  // exist.
  struct FolderLook {
    bool known = false;
    std::optional<FileIdentity> identity;
  };
  FolderLook lookAtFolder() const;
  std::optional<Read::Kind> readCopies(bool& somethingExists);

  std::filesystem::path primary_;
  std::filesystem::path mirror_;
  std::filesystem::path journal_;
  FileSystem& fileSystem_;
  CorruptionGrace grace_;
  const Clocks& clocks_;
  // The last good record; null at first and after a removal or a tombstone read.
  std::shared_ptr<const LockdownState> verified_;
  // The journal's bytes `verified_` was decoded from; absent when it came from anywhere
  // else (a write of ours, a copy), so that it is decoded once from the file.
  std::optional<std::string> verifiedJournal_;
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
  };
  std::optional<Unchanged> unchanged_;
};

}  // namespace zorv
