#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/record/LockdownState.hpp"

namespace zorv {

// The session's progress between changes of the session itself. While a lockdown runs,
// the daemon moves only the record's checkpoint on, every ten seconds; writing the whole
// record for that would rewrite thousands of names to move five numbers. So that
// checkpoint goes to a small file of its own beside the record ("lockdown.json.checkpoint"),
// naming the record it extends by a digest of the record's text:
//
//   {"checkpoint":{...the record's checkpoint members...},"record":"<sha-256, hex>","version":1}
//
// compact, members sorted. A reader lays it over the record only when it names that very
// record and moves its checkpoint forward as a running clock can: the same commitment and
// restamp bookkeeping, the same boot, and no more elapsed time than the continuous clock
// moved. Anything else (another record, damage, a checkpoint that would go back or leap) is
// passed over, and the record's own checkpoint stands: it is older, so the session can
// only come out longer for it, never shorter.
struct SessionCheckpoint {
  static constexpr std::int64_t version = 1;
  // Far above the few hundred bytes one takes; anything longer is not one of ours.
  static constexpr std::size_t maxBytes = 4096;
  // The rounding a chain of checkpoints can gather in a day of steps, many times over:
  // how much more elapsed time than the clock moved a checkpoint may claim.
  static constexpr double clockSlackSeconds = 0.001;

  // What names a record: the SHA-256 of its text as the record file holds it, in hex.
  static std::string digestOf(std::string_view recordText);

  // The file's bytes for `checkpoint` extending the record of `recordDigest`. Throws
  // EncodingError (NaN, infinity, text that is not UTF-8).
  static std::string encode(const ExpiryCheckpoint& checkpoint, std::string_view recordDigest);

  // Whether `next` can be the progress of a record whose own checkpoint is `base`.
  static bool extends(const ExpiryCheckpoint& base, const ExpiryCheckpoint& next);

  // What a checkpoint file says of the record it was found beside.
  enum class Verdict {
    applies,       // it extends the record: its checkpoint stands for the record's
    damaged,       // it cannot be read as a checkpoint of this version
    otherRecord,   // it extends another record (an earlier session, or an earlier form of it)
    notForward,    // it names the record but would not move its checkpoint forward
    noCheckpoint,  // the record has no checkpoint of its own to extend
  };
  struct Reading {
    Verdict verdict = Verdict::damaged;
    // Set exactly when the verdict is `applies`.
    std::optional<ExpiryCheckpoint> checkpoint;
  };
  // Judges the file's bytes `text` against `record`, whose digest is `recordDigest`. Never
  // throws.
  static Reading read(std::string_view text, const LockdownState& record,
                      std::string_view recordDigest);

  // Why a checkpoint applies or is passed over, for people: "it belongs to another record".
  static const char* describe(Verdict verdict);
};

}  // namespace zorv
