/*
 * Stands in for the helper in tests by turning each protocol call into a line of text and replying
 * at once with preset values. Every override first passes its text to record, then hands answer a
 * lambda that invokes the caller's reply. The reply runs synchronously on the calling thread,
 * before the override returns. The mutex guards just the call log, so set the public fields before
 * other threads start making calls.
 */
#pragma once

#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zorv/shared/HelperProtocol.hpp"

namespace zorv::testing {

// Records each call as one line of text and answers with the replies it was given.
class FakeHelperProtocol : public HelperProtocol {
 public:
  std::optional<std::string> errorText;
  std::optional<ByteBuffer> snapshot;
  std::optional<std::string> snapshotError;
  // Shared by all four status methods; the narrower ones pass it to reply types it must convert
  // to.
  StatusWithTimingReply statusReply;
  UninstallReply uninstallReply;
  // When false, calls are still logged but their reply is never invoked, which lets a test
  // exercise a silent helper.
  bool replies = true;
  bool repliesTwice = false;

  std::vector<std::string> calls() const {
    // The copy is made while the lock is held, so the caller gets a stable snapshot even if calls
    // continue.
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void exchangeSyncSession(std::optional<ByteBuffer> data, std::string origin,
                           SnapshotReply reply) override {
    // A missing buffer is logged as nil, while an empty one leaves nothing before the comma.
    record("exchangeSyncSession(" + (data ? *data : "nil") + "," + origin + ")");
    answer([&] { reply(snapshot, snapshotError); });
  }
  void syncSnapshot(std::string origin, SnapshotReply reply) override {
    record("syncSnapshot(" + origin + ")");
    answer([&] { reply(snapshot, snapshotError); });
  }
  void adoptSyncSession(ByteBuffer data, ErrorReply reply) override {
    record("adoptSyncSession(" + data + ")");
    answer([&] { reply(errorText); });
  }
  void startLockdown(std::vector<std::string> domains, std::int64_t seconds,
                     ErrorReply reply) override {
    record("startLockdown(" + join(domains) + "," + std::to_string(seconds) + ")");
    answer([&] { reply(errorText); });
  }
  void addDomains(std::vector<std::string> domains, ErrorReply reply) override {
    record("addDomains(" + join(domains) + ")");
    answer([&] { reply(errorText); });
  }
  void status(std::function<void(StatusReply)> reply) override {
    record("status()");
    answer([&] { reply(statusReply); });
  }
  void statusWithAnchor(std::function<void(StatusWithAnchorReply)> reply) override {
    record("statusWithAnchor()");
    answer([&] { reply(statusReply); });
  }
  void startPomodoro(std::vector<std::string> domains, std::int64_t cycles,
                     ErrorReply reply) override {
    record("startPomodoro(" + join(domains) + "," + std::to_string(cycles) + ")");
    answer([&] { reply(errorText); });
  }
  void statusWithPlan(std::function<void(StatusWithPlanReply)> reply) override {
    record("statusWithPlan()");
    answer([&] { reply(statusReply); });
  }
  void startPomodoroWithTiming(std::vector<std::string> domains, std::int64_t cycles,
                               std::int64_t focus, std::int64_t rest, ErrorReply reply) override {
    record("startPomodoroWithTiming(" + join(domains) + "," + std::to_string(cycles) + "," +
           std::to_string(focus) + "," + std::to_string(rest) + ")");
    answer([&] { reply(errorText); });
  }
  void statusWithTiming(std::function<void(StatusWithTimingReply)> reply) override {
    record("statusWithTiming()");
    answer([&] { reply(statusReply); });
  }
  void uninstall(std::function<void(UninstallReply)> reply) override {
    record("uninstall()");
    answer([&] { reply(uninstallReply); });
  }

 private:
  static std::string join(const std::vector<std::string>& texts) {
    std::string all = "[";
    // The separator goes before every element but the first: a and b give [a b], and an empty list
    // gives [].
    for (std::size_t i = 0; i < texts.size(); ++i) all += (i ? " " : "") + texts[i];
    return all + "]";
  }
  void record(std::string call) {
    // The lock is released before answer runs, so a reply may call back into this object or read
    // calls() without deadlock.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  template <class Reply>
  void answer(Reply reply) {
    if (!replies) return;
    reply();
    if (repliesTwice) {
      // A second answer with other content, which must be ignored.
      const auto saved = errorText;
      // The reply lambdas capture by reference and read errorText when invoked, so the swap
      // reaches the second answer; the saved value is then restored for later calls.
      errorText = "second";
      reply();
      errorText = saved;
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace zorv::testing
