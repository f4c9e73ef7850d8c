// The power cut after each single call of the writes that carry a session's progress in
// its checkpoint file, and of the read that folds that progress back into a damaged
// record: whatever call the cut lands after, a fresh reader finds the session as it was or
// as it was being made, with its progress, never the record without the progress it had
// (which would lose more than one step of the ledger), never a mix, never a corruption
// grace. Once the new file is durable only the new state may come back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "FaultInjectingFileSystem.hpp"
#include "SessionsOfSize.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {
namespace {

using testing::CutTrial;
using testing::FaultInjectingFileSystem;
using ::testing::IsEmpty;
using ::testing::Not;
using Kind = RecoverableSessionRecord::Read::Kind;
using SkipSync = std::function<bool(const std::string&)>;

const Date now = Date::fromSecondsSince1970(1765000100);

// `state` as the ledger carries it on after `seconds` more of running.
LockdownState ranFor(const LockdownState& state, double seconds) {
  const auto& cp = *state.checkpoint;
  return state.withCheckpoint(ExpiryCheckpoint(cp.elapsed + seconds, cp.continuousAt + seconds,
                                               cp.originalDuration, cp.elapsedAtLastRestamp,
                                               cp.overlockGranted, cp.bootId));
}

const LockdownState base = testing::sessionOfSize("OLD", 30);
const LockdownState tenSecondsOn = ranFor(base, 10);
const LockdownState twentySecondsOn = ranFor(base, 20);
// The session widened twenty seconds on: a change of the session itself.
const LockdownState widened = [] {
  auto state = ranFor(base, 20);
  state.domains.push_back("added.example.com");
  return state;
}();

struct Sequence {
  const char* name;
  // What is stored before the cut-short run, through a store of its own.
  std::function<void(RecoverableSessionRecord& store, const std::filesystem::path& dir)> before;
  // The run the power is cut in, by a store that has just started (it reads first, as the
  // daemon does).
  std::function<void(RecoverableSessionRecord& store)> act;
  const LockdownState* older;
  const LockdownState* newer;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

std::string judge(const std::filesystem::path& dir, const Sequence& sequence, bool mustBeNew) {
  RecoverableSessionRecord reader(dir / "lockdown.json", dir / "lockdown.json.mirror");
  const auto read = reader.read(now);
  if (std::filesystem::exists(reader.graceStamp())) return "the corruption grace started";
  if (read.kind() != Kind::session) return "no session read back";
  if (read.state() == *sequence.newer) return "";
  if (read.state() == base && *sequence.older != base)
    return "the record without the progress it had";
  if (read.state() != *sequence.older) return "a session that is neither the old nor the new one";
  return mustBeNew ? "the old session, where the new one had been made durable" : "";
}

CutTrial cutAfter(const Sequence& sequence, std::size_t calls, const SkipSync& skip) {
  testing::TemporaryDirectory dir;
  const auto primary = dir / "lockdown.json";
  const auto mirror = dir / "lockdown.json.mirror";
  {
    RecoverableSessionRecord store(primary, mirror);
    sequence.before(store, dir.path());
  }
  FaultInjectingFileSystem fileSystem({dir.path()});
  fileSystem.skipSyncsWhere(skip);
  RecoverableSessionRecord writer(primary, mirror, systemClocks(), fileSystem);
  const bool completed = cutPowerAfter(fileSystem, calls, [&] {
    (void)writer.read(now);
    sequence.act(writer);
  });
  const bool mustBeNew = completed || testing::firstDirectorySyncMade(fileSystem.calls());
  return {completed, fileSystem.calls(), judge(dir.path(), sequence, mustBeNew)};
}

const auto recordAlone = [](RecoverableSessionRecord& store, const std::filesystem::path&) {
  store.write(base);
};
const auto recordWithProgress = [](RecoverableSessionRecord& store, const std::filesystem::path&) {
  store.write(base);
  (void)store.writeProgress(LockdownState(tenSecondsOn));
};

// The writes: each makes one new file durable, whose loss the sweep must notice.
const Sequence writes[] = {
    {"a checkpoint written over the last one", recordWithProgress,
     [](RecoverableSessionRecord& store) {
       (void)store.writeProgress(LockdownState(twentySecondsOn));
     },
     &tenSecondsOn, &twentySecondsOn},
    {"the first checkpoint beside a record", recordAlone,
     [](RecoverableSessionRecord& store) {
       (void)store.writeProgress(LockdownState(tenSecondsOn));
     },
     &base, &tenSecondsOn},
    {"a checkpoint written with both copies rebuilt beside it",
     [](RecoverableSessionRecord& store, const std::filesystem::path& dir) {
       store.write(base);
       // Left behind by writes that failed: another session's record.
       const auto older = LockdownState::encoder().encode(testing::sessionOfSize("OLDER", 3));
       testing::writeText(dir / "lockdown.json", older);
       testing::writeText(dir / "lockdown.json.mirror", older);
     },
     [](RecoverableSessionRecord& store) {
       (void)store.writeProgress(LockdownState(tenSecondsOn));
     },
     &base, &tenSecondsOn},
    {"a changed session written over a checkpointed one", recordWithProgress,
     [](RecoverableSessionRecord& store) { (void)store.writeProgress(LockdownState(widened)); },
     &tenSecondsOn, &widened},
};

// A read that finds the journal damaged rebuilds it from a copy with the checkpoint's
// progress folded in, and deletes the checkpoint: both before and after, the same session.
const Sequence mergesOnRead[] = {
    {"a damaged journal rebuilt from a copy and the checkpoint",
     [](RecoverableSessionRecord& store, const std::filesystem::path& dir) {
       recordWithProgress(store, dir);
       testing::writeText(dir / "lockdown.json.commit", "{\"version\":");
     },
     [](RecoverableSessionRecord&) {}, &tenSecondsOn, &tenSecondsOn},
    {"a damaged journal and record file rebuilt from the mirror and the checkpoint",
     [](RecoverableSessionRecord& store, const std::filesystem::path& dir) {
       recordWithProgress(store, dir);
       testing::writeText(dir / "lockdown.json.commit", "");
       testing::writeText(dir / "lockdown.json", "{\"endsAt\":");
     },
     [](RecoverableSessionRecord& store) { (void)store.read(now); }, &tenSecondsOn, &tenSecondsOn},
};

class CheckpointPowerCutAfterEachCall : public ::testing::TestWithParam<Sequence> {};

TEST_P(CheckpointPowerCutAfterEachCall, LeavesTheOldOrTheNewProgressAndNoCorruptionGrace) {
  const auto problems = testing::sweepPowerCuts(
      [](std::size_t calls) { return cutAfter(GetParam(), calls, nullptr); });
  EXPECT_THAT(problems, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Writes, CheckpointPowerCutAfterEachCall, ::testing::ValuesIn(writes),
                         CaseNames::byName);
INSTANTIATE_TEST_SUITE_P(MergesOnRead, CheckpointPowerCutAfterEachCall,
                         ::testing::ValuesIn(mergesOnRead), CaseNames::byName);

// The sweep must notice a missing fsync, or its passing would prove nothing: each of these
// leaves one out of the write of the file that carries the change.
struct MissingSync {
  const char* name;
  SkipSync skip;
};

void PrintTo(const MissingSync& m, std::ostream* os) { *os << m.name; }

const MissingSync missingSyncs[] = {
    {"the new file's temporary is not flushed before its rename",
     [](const std::string& call) { return call == "fsync temporary 1"; }},
    {"the directory is not flushed after the new file's rename",
     [first = true](const std::string& call) mutable {
       if (!call.starts_with("fsync directory")) return false;
       return std::exchange(first, false);
     }},
};

class CheckpointPowerCutSweepWithOneSyncLeftOut
    : public ::testing::TestWithParam<std::tuple<Sequence, MissingSync>> {};

TEST_P(CheckpointPowerCutSweepWithOneSyncLeftOut, FindsABadOutcome) {
  const auto& [sequence, missing] = GetParam();
  const auto problems =
      testing::sweepPowerCuts([&sequence = sequence, &missing = missing](std::size_t calls) {
        return cutAfter(sequence, calls, missing.skip);
      });
  EXPECT_THAT(problems, Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(Writes, CheckpointPowerCutSweepWithOneSyncLeftOut,
                         ::testing::Combine(::testing::ValuesIn(writes),
                                            ::testing::ValuesIn(missingSyncs)));

}  // namespace
}  // namespace zorv
