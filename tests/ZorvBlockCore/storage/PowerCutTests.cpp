// The power cut after each single call of a write sequence, over a record that was
// already there: whatever call the cut lands after, a fresh reader finds the old record
// or the new one, never none, a damaged one or a mix, and never starts the corruption
// grace. Once the journal is durable only the new one may come back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FaultInjectingFileSystem.hpp"
#include "SessionsOfSize.hpp"
#include "StorageTestSupport.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"
#include "zorv/storage/SharedFileStore.hpp"

namespace zorv {
namespace {

using testing::CutTrial;
using testing::FaultInjectingFileSystem;
using ::testing::IsEmpty;
using ::testing::Not;
using Kind = RecoverableSessionRecord::Read::Kind;
using SkipSync = std::function<bool(const std::string&)>;

using testing::sessionOfSize;

// Sizes apart, so that a torn or mixed file could not pass for either one.
const LockdownState older = sessionOfSize("OLD", 30);
const LockdownState newer = sessionOfSize("NEW", 300);

// What a fresh reader of the record in `dir` finds wrong; empty when nothing is.
std::string judgeRecord(const std::filesystem::path& dir, bool mustBeNew) {
  RecoverableSessionRecord reader(dir / "lockdown.json", dir / "lockdown.json.mirror");
  const auto read = reader.read(Date::fromSecondsSince1970(1765000100));
  if (std::filesystem::exists(reader.graceStamp())) return "the corruption grace started";
  if (read.kind() != Kind::session) return "no session read back";
  if (read.state() == newer) return "";
  if (read.state() != older) return "a session that is neither the old nor the new one";
  return mustBeNew ? "the old session, where the new one had been made durable" : "";
}

// The same judgement of each of the three files on its own, as if the other two had been
// lost after the cut: each is a whole record, the old or the new one, and the new one once
// the write has returned. The copies are what a damaged journal is recovered from.
std::string judgeEachFileAlone(const std::filesystem::path& dir, bool completed) {
  for (const char* name : {"lockdown.json.commit", "lockdown.json", "lockdown.json.mirror"}) {
    if (!std::filesystem::exists(dir / name)) return std::string(name) + " is gone";
    testing::TemporaryDirectory alone;
    std::filesystem::copy_file(dir / name, alone / name);
    if (auto problem = judgeRecord(alone.path(), completed); !problem.empty())
      return std::string(name) + " alone: " + problem;
  }
  return "";
}

using Judge = std::function<std::string(const std::filesystem::path& dir, bool completed,
                                        const std::vector<std::string>& calls)>;

// The record as a fresh reader finds it in the three files together.
std::string judgeTogether(const std::filesystem::path& dir, bool completed,
                          const std::vector<std::string>& calls) {
  return judgeRecord(dir, completed || testing::firstDirectorySyncMade(calls));
}

CutTrial recordWriteJudgedBy(std::size_t calls, const SkipSync& skip, const Judge& judge) {
  testing::TemporaryDirectory dir;
  const auto primary = dir / "lockdown.json";
  const auto mirror = dir / "lockdown.json.mirror";
  RecoverableSessionRecord(primary, mirror).write(older);

  FaultInjectingFileSystem fileSystem({dir.path()});
  fileSystem.skipSyncsWhere(skip);
  RecoverableSessionRecord writer(primary, mirror, systemClocks(), fileSystem);
  const bool completed = cutPowerAfter(fileSystem, calls, [&] { writer.write(newer); });
  return {completed, fileSystem.calls(), judge(dir.path(), completed, fileSystem.calls())};
}

CutTrial recordWriteCutAfter(std::size_t calls, const SkipSync& skip) {
  return recordWriteJudgedBy(calls, skip, judgeTogether);
}

PropertyList::Dictionary storeHolding(const std::string& value) {
  return {{"value", PropertyList(value)}};
}

std::string judgeStore(const std::filesystem::path& dir, bool mustBeNew) {
  SharedFileStore reader(dir, "store", true);
  std::optional<PropertyList::Dictionary> found;
  try {
    found = reader.snapshot();
  } catch (const std::exception& error) {
    return std::string("the store cannot be read: ") + error.what();
  }
  if (std::filesystem::exists(reader.file("recovery"))) return "the corruption grace started";
  if (!found) return "the store reads as never written";
  if (*found == storeHolding("new")) return "";
  if (*found != storeHolding("old")) return "a dictionary that is neither the old nor the new one";
  return mustBeNew ? "the old dictionary, where the new one had been made durable" : "";
}

CutTrial storeTransactionCutAfter(std::size_t calls, const SkipSync& skip) {
  testing::TemporaryDirectory dir;
  const auto transaction = [](SharedFileStore& store, const std::string& value) {
    store.transaction(
        1.0, [] { return PropertyList::Dictionary{}; },
        [&](PropertyList::Dictionary& dictionary) { dictionary = storeHolding(value); },
        [](const PropertyList::Dictionary&) {});
  };
  SharedFileStore first(dir.path(), "store", true);
  transaction(first, "old");

  FaultInjectingFileSystem fileSystem({dir.path()});
  fileSystem.skipSyncsWhere(skip);
  SharedFileStore writer(dir.path(), "store", true, systemClocks(), fileSystem);
  const bool completed = cutPowerAfter(fileSystem, calls, [&] { transaction(writer, "new"); });
  const bool mustBeNew = completed || testing::firstDirectorySyncMade(fileSystem.calls());
  return {completed, fileSystem.calls(), judgeStore(dir.path(), mustBeNew)};
}

struct Sequence {
  const char* name;
  CutTrial (*cutAfter)(std::size_t calls, const SkipSync& skip);
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

const Sequence sequences[] = {
    {"a session record written over the last one", recordWriteCutAfter},
    {"a shared-store transaction over an existing dictionary", storeTransactionCutAfter},
};

class PowerCutAfterEachCall : public ::testing::TestWithParam<Sequence> {};

TEST_P(PowerCutAfterEachCall, LeavesTheOldOrTheNewStateAndNoCorruptionGrace) {
  const auto problems = testing::sweepPowerCuts(
      [](std::size_t calls) { return GetParam().cutAfter(calls, nullptr); });
  EXPECT_THAT(problems, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sequences, PowerCutAfterEachCall, ::testing::ValuesIn(sequences));

// The sweep must notice a missing fsync, or its passing would prove nothing: each of
// these leaves one out of the journal's write.
struct MissingSync {
  const char* name;
  SkipSync skip;
};

void PrintTo(const MissingSync& m, std::ostream* os) { *os << m.name; }

const MissingSync missingSyncs[] = {
    {"the journal's temporary is not flushed before its rename",
     [](const std::string& call) { return call == "fsync temporary 1"; }},
    {"the directory is not flushed after the journal's rename",
     [first = true](const std::string& call) mutable {
       if (!call.starts_with("fsync directory")) return false;
       return std::exchange(first, false);
     }},
};

class PowerCutSweepWithOneSyncLeftOut
    : public ::testing::TestWithParam<std::tuple<Sequence, MissingSync>> {};

TEST_P(PowerCutSweepWithOneSyncLeftOut, FindsABadOutcome) {
  const auto& [sequence, missing] = GetParam();
  const auto problems =
      testing::sweepPowerCuts([&sequence = sequence, &missing = missing](std::size_t calls) {
        return sequence.cutAfter(calls, missing.skip);
      });
  EXPECT_THAT(problems, Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(Sequences, PowerCutSweepWithOneSyncLeftOut,
                         ::testing::Combine(::testing::ValuesIn(sequences),
                                            ::testing::ValuesIn(missingSyncs)));

CutTrial recordWriteWithEachFileAlone(std::size_t calls, const SkipSync& skip) {
  return recordWriteJudgedBy(
      calls, skip,
      [](const std::filesystem::path& dir, bool completed, const std::vector<std::string>& calls) {
        if (auto problem = judgeTogether(dir, completed, calls); !problem.empty()) return problem;
        return judgeEachFileAlone(dir, completed);
      });
}

TEST(PowerCutOfARecordWrite, LeavesEachFileOnItsOwnTheOldOrTheNewRecord) {
  const auto problems = testing::sweepPowerCuts(
      [](std::size_t calls) { return recordWriteWithEachFileAlone(calls, nullptr); });
  EXPECT_THAT(problems, IsEmpty());
}

// The copies' flushes are what that judgement rests on: each of these leaves one out.
const MissingSync missingCopySyncs[] = {
    {"the record file's temporary is not flushed before its rename",
     [](const std::string& call) { return call == "fsync temporary 2"; }},
    {"the mirror's temporary is not flushed before its rename",
     [](const std::string& call) { return call == "fsync temporary 3"; }},
    {"the directory is not flushed after the copies' renames",
     [seen = 0](const std::string& call) mutable {
       return call.starts_with("fsync directory") && ++seen >= 2;
     }},
};

class PowerCutOfARecordWriteWithACopySyncLeftOut : public ::testing::TestWithParam<MissingSync> {};

TEST_P(PowerCutOfARecordWriteWithACopySyncLeftOut, LeavesACopyThatIsNeitherWholeNorNew) {
  const auto problems = testing::sweepPowerCuts(
      [](std::size_t calls) { return recordWriteWithEachFileAlone(calls, GetParam().skip); });
  EXPECT_THAT(problems, Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(CopySyncs, PowerCutOfARecordWriteWithACopySyncLeftOut,
                         ::testing::ValuesIn(missingCopySyncs));

}  // namespace
}  // namespace zorv
