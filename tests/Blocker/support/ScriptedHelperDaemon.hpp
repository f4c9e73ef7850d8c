#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeHelperProtocol.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/platform/ClientCheck.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/XpcListener.hpp"

namespace zorv::testing {

// A daemon stand-in on a real socket in a temporary root. Each status method answers at
// once, never answers (as a daemon too old to have it: the connection closes without a
// reply), or holds its call until the test releases it (a daemon that answers late).
// Release held calls before the client's own 5-second timeout; the destructor releases
// whatever is still held before it stops the listener, which waits for its calls.
class ScriptedHelperDaemon {
 public:
  enum class Answer { now, never, whenReleased };

  ScriptedHelperDaemon()
      : listener_(
            platform::XpcListener::socketPath(platform::RootPrefix(root_.path())),
            [this](const platform::XpcCall& call) {
              return platform::dispatchHelperCall(protocol_, call);
            },
            admitAll_, log_) {
    listener_.start();
  }
  ~ScriptedHelperDaemon() {
    release();
    listener_.stop();
  }
  ScriptedHelperDaemon(const ScriptedHelperDaemon&) = delete;
  ScriptedHelperDaemon& operator=(const ScriptedHelperDaemon&) = delete;

  std::filesystem::path socket() const { return listener_.path(); }

  // `method` is "status", "statusWithAnchor", "statusWithPlan" or "statusWithTiming".
  void answer(const std::string& method, Answer answer) {
    std::lock_guard lock(protocol_.mutex);
    protocol_.answers[method] = answer;
  }
  // Only the methods named answer; the others never do.
  void knowsOnly(const std::vector<std::string>& methods) {
    for (const char* method : {"status", "statusWithAnchor", "statusWithPlan", "statusWithTiming"})
      answer(method, Answer::never);
    for (const auto& method : methods) answer(method, Answer::now);
  }
  void setStatus(const StatusWithTimingReply& status) {
    std::lock_guard lock(protocol_.mutex);
    protocol_.statusToSend = status;
  }
  // The status methods called, in the order they were entered.
  std::vector<std::string> calls() const {
    std::lock_guard lock(protocol_.mutex);
    return protocol_.calls;
  }
  // Waits (in real time) until `count` calls are held at once.
  bool waitUntilHeld(std::size_t count,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(4)) {
    std::unique_lock lock(protocol_.mutex);
    return protocol_.changed.wait_for(lock, limit, [&] { return protocol_.held >= count; });
  }
  // Lets every held call answer, and every later one at once.
  void release() {
    {
      std::lock_guard lock(protocol_.mutex);
      protocol_.released = true;
    }
    protocol_.changed.notify_all();
  }

 private:
  class AdmitAll final : public platform::ClientCheck {
   public:
    bool admits(pid_t) const override { return true; }
  };

  struct Protocol final : FakeHelperProtocol {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Answer> answers;
    StatusWithTimingReply statusToSend;
    std::vector<std::string> calls;
    std::size_t held = 0;
    bool released = false;

    // Whether to call the reply block, and with what; waits at the gate first when told.
    std::optional<StatusWithTimingReply> decide(const std::string& method) {
      std::unique_lock lock(mutex);
      calls.push_back(method);
      const auto found = answers.find(method);
      const Answer answer = found == answers.end() ? Answer::now : found->second;
      if (answer == Answer::never) return std::nullopt;
      if (answer == Answer::whenReleased) {
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --held;
      }
      return statusToSend;
    }

    void status(std::function<void(StatusReply)> reply) override {
      if (auto s = decide("status")) reply(*s);
    }
    void statusWithAnchor(std::function<void(StatusWithAnchorReply)> reply) override {
      if (auto s = decide("statusWithAnchor")) reply(*s);
    }
    void statusWithPlan(std::function<void(StatusWithPlanReply)> reply) override {
      if (auto s = decide("statusWithPlan")) reply(*s);
    }
    void statusWithTiming(std::function<void(StatusWithTimingReply)> reply) override {
      if (auto s = decide("statusWithTiming")) reply(*s);
    }
  };

  TemporaryDirectory root_;
  AdmitAll admitAll_;
  platform::RecordingLog log_;
  Protocol protocol_;
  platform::XpcListener listener_;
};

}  // namespace zorv::testing
