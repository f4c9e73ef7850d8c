/*
 * Runs the zorv-record tool as a separate process and checks its exit status and printed text.
 * Some records are made by the tool itself, others are written through RecoverableSessionRecord,
 * so the tool is also tested against files the storage code produces. Checkpoint tests tell from
 * the seconds left whether stored progress was counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "TemporaryDirectory.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {
namespace {

// Exit status of `zorv-record status PATH`, its output discarded; a tool that blocked
// would be stopped by the timeout and answer 124.
int statusOf(const std::filesystem::path& path) {
  // Single quotes keep spaces in a path together for the shell; a path that holds a single quote
  // itself would break the command.
  const std::string command = "timeout 10 '" + std::string(ZORV_RECORD_TOOL) + "' status '" +
                              path.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. -1 stands for a shell that did not exit
  // normally, and matches none of the expected values.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZorvRecordStatus, AFifoOrAFileLargerThanAnyRecordIsRefusedAtOnce) {
  const testing::TemporaryDirectory dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir / "huge";
  std::ofstream(huge) << std::string(17 * 1024 * 1024, ' ');

  // No process writes to the FIFO, so a plain blocking open would hang and give 124. The expected
  // 1 shows that the tool refused it by itself.
  EXPECT_EQ(statusOf(fifo), 1);
  EXPECT_EQ(statusOf(huge), 1);
}

TEST(ZorvRecordStatus, ARecordItMadeIsRead) {
  const testing::TemporaryDirectory dir;
  const auto record = dir / "lockdown.json";
  const std::string command =
      "'" + std::string(ZORV_RECORD_TOOL) + "' new 60 example.com > '" + record.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(statusOf(record), 0);
}

// What `zorv-record COMMAND PATH` prints, and its exit status.
std::pair<std::string, int> run(const std::string& command, const std::filesystem::path& path) {
  const std::string line = "timeout 10 '" + std::string(ZORV_RECORD_TOOL) + "' " + command + " '" +
                           path.string() + "' 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  // Reads to the end before pclose, so the tool cannot get stuck writing to a full pipe while this
  // process waits for it.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A session of an hour, begun now on this machine's clocks, stored by the daemon's own
// store; `ran` seconds of progress carried on in the checkpoint file beside it.
LockdownState storeSession(const std::filesystem::path& dir, double ran) {
  // One clock reading serves all values, so they agree with each other. With `ran` at 1800 the
  // continuous start lies 1800 s back, while the wall start is now.
  const SystemClocks clocks;
  const auto now = clocks.read();
  const LockdownState state{
      .endsAt = now.wall + 3600,
      .domains = {"example.com"},
      .startedAt = now.wall,
      .anchor = ExpiryAnchor{now.wall, now.continuous - ran},
      .checkpoint = ExpiryCheckpoint(0, now.continuous - ran, 3600, 0, 0, now.bootId),
  };
  RecoverableSessionRecord store(dir / "lockdown.json", dir / "lockdown.json.mirror");
  store.write(state);
  // The record itself is written with zero progress; only the checkpoint carries `ran`. A reader
  // that skipped the checkpoint would therefore miss that progress.
  auto later = state.withCheckpoint(ExpiryCheckpoint(ran, now.continuous, 3600, 0, 0, now.bootId));
  store.writeProgress(LockdownState(later));
  // Returns the state with the progress included, which is what the tool's "show" is expected to
  // print.
  return later;
}

TEST(ZorvRecordStatus, ReadsTheCheckpointBesideTheRecordFileItsMirrorOrItsJournal) {
  const testing::TemporaryDirectory dir;
  const auto stored = storeSession(dir.path(), 1800);
  // All three names must lead to the same checkpoint file, the one named after the plain record.
  for (const char* name : {"lockdown.json", "lockdown.json.mirror", "lockdown.json.commit"}) {
    SCOPED_TRACE(name);
    const auto [out, status] = run("status", dir / name);
    EXPECT_EQ(status, 0);
    // Half the hour has run; a second or so of the test's own on top.
    EXPECT_THAT(out, ::testing::MatchesRegex("1 domains, running, 1[78][0-9][0-9] s left\n"
                                             "progress from lockdown\\.json\\.checkpoint\n"));
  }
  const auto [shown, status] = run("show", dir / "lockdown.json");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, LockdownState::encoder().encode(stored) + "\n");
}

TEST(ZorvRecordStatus, ARecordWithoutACheckpointOrWithAnotherRecordsIsReadAsItStands) {
  const testing::TemporaryDirectory dir;
  // This session has run 1800 s and the other one 0 s, so the output shows whose progress was
  // used.
  storeSession(dir.path(), 1800);
  const testing::TemporaryDirectory other;
  storeSession(other.path(), 0);
  // Another record's checkpoint beside this one: passed over.
  std::filesystem::copy_file(dir / "lockdown.json.checkpoint", other / "lockdown.json.checkpoint",
                             std::filesystem::copy_options::overwrite_existing);
  // The other record should have close to 3600 s left, hence the pattern from 3500 to 3699. Had
  // the copied checkpoint been counted, about 1800 would remain.
  const auto [passedOver, status] = run("status", other / "lockdown.json");
  EXPECT_EQ(status, 0);
  EXPECT_THAT(passedOver, ::testing::MatchesRegex(
                              "1 domains, running, 3[56][0-9][0-9] s left\n"
                              "lockdown\\.json\\.checkpoint passed over: it belongs to another "
                              "record\n"));

  std::filesystem::remove(other / "lockdown.json.checkpoint");
  const auto [alone, aloneStatus] = run("status", other / "lockdown.json");
  EXPECT_EQ(aloneStatus, 0);
  // The pattern must match the whole output, so this also proves that no line about a checkpoint
  // is printed once the file is gone.
  EXPECT_THAT(alone, ::testing::MatchesRegex("1 domains, running, 3[56][0-9][0-9] s left\n"));
}

}  // namespace
}  // namespace zorv
