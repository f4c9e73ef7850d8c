#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorv/helper/Enforcer.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/platform/XpcListener.hpp"
#include "zorv/shared/HelperProtocol.hpp"

namespace zorv {

// The daemon's side of the protocol: every body runs on the state queue (inline when the
// caller is already on it) and answers exactly once before the method returns.
class HelperListener final : public HelperProtocol {
 public:
  static constexpr const char* pomodoroRangeText =
      "Choose 2\u201312 blocks, a lock length of 1\u201390 minutes, and a break of 1\u201330 "
      "minutes.";
  // A snapshot that one reply cannot carry: only a record stored past the session bound.
  static constexpr const char* snapshotTooLargeText = "The session is too large to sync.";
  // Removing a system service is root's decision, whoever else may reach the socket.
  static constexpr const char* onlyRootUninstallsText = "Only root can uninstall zorv.";

  // The uninstall sequence's steps, supplied by the uninstaller.
  struct Uninstall {
    struct Result {
      std::optional<std::string> message;
      bool enforcementStillActive = false;
    };
    // A message when a session runs or cannot be checked; nothing when removal may go on.
    std::function<std::optional<std::string>()> lockdownBlocksRemoval;
    std::function<Result()> performRemoval;
    // After a complete removal, half a second later on the queue: sweep and unload.
    std::function<void()> finalStep;
    // The one caller of the socket it runs for: root, or under a root prefix the daemon's
    // own user, who stands in for root there.
    uid_t permittedCaller = 0;
  };

  HelperListener(Enforcer& enforcer, platform::SerialQueue& queue, Uninstall uninstall);

  void exchangeSyncSession(std::optional<ByteBuffer> data, std::string origin,
                           SnapshotReply reply) override;
  void syncSnapshot(std::string origin, SnapshotReply reply) override;
  void adoptSyncSession(ByteBuffer data, ErrorReply reply) override;
  void startLockdown(std::vector<std::string> domains, std::int64_t durationSeconds,
                     ErrorReply reply) override;
  void addDomains(std::vector<std::string> domains, ErrorReply reply) override;
  void status(std::function<void(StatusReply)> reply) override;
  void statusWithAnchor(std::function<void(StatusWithAnchorReply)> reply) override;
  void startPomodoro(std::vector<std::string> domains, std::int64_t cycles,
                     ErrorReply reply) override;
  void statusWithPlan(std::function<void(StatusWithPlanReply)> reply) override;
  void startPomodoroWithTiming(std::vector<std::string> domains, std::int64_t cycles,
                               std::int64_t focusMinutes, std::int64_t breakMinutes,
                               ErrorReply reply) override;
  void statusWithTiming(std::function<void(StatusWithTimingReply)> reply) override;
  void uninstall(std::function<void(UninstallReply)> reply) override;

  // Which Pomodoro plans a status reply reports: any, or only the standard one, for the
  // reply that cannot carry a timing (any other then reports 0 cycles).
  enum class Plans { any, standardOnly };

  // The status values every status method draws from.
  StatusWithTimingReply statusValues(Plans reported);
  // The reply values of `method` when it is one of the four status methods, as the socket
  // sends them, on the state queue; nothing for every other method. The same values as
  // the method gives, but the session's names go as one encoded list, kept while the
  // verified record is the same object: only the fields that depend on the clocks (and
  // whether the session is live at all) are worked out on each call.
  std::optional<platform::WireValues> statusReply(const HelperMethodSignature& method);
  // The reply to a call from the socket that its caller may not make (an uninstall from
  // anyone but the permitted caller), given without touching the state; nothing when the
  // call may run.
  std::optional<platform::WireValues> refusal(const platform::XpcCall& call) const;

 private:
  template <class Body>
  void onQueue(Body&& body) {
    queue_.sync(std::forward<Body>(body));
  }
  // All the status values of `live` (of no session when null) but its names.
  StatusWithTimingReply statusFields(const LockdownState* live, Plans reported);
  // How many of a list one reply can carry, saying so once for each length it cuts.
  std::size_t domainsThatFit(const std::vector<std::string>& domains);
  // The names of `live` as they go on the wire.
  const platform::WireEncodedTexts& encodedDomains(
      const std::shared_ptr<const LockdownState>& live);
  void replySnapshot(const SnapshotReply& reply, const std::string& origin);

  Enforcer& enforcer_;
  platform::SerialQueue& queue_;
  Uninstall uninstall_;
  std::size_t cutLogged_ = 0;
  // The names of the record held here, encoded. Holding the record keeps its address from
  // naming any other record while the cache lives.
  struct EncodedDomains {
    std::shared_ptr<const LockdownState> record;
    platform::WireEncodedTexts texts;
  };
  std::optional<EncodedDomains> encodedDomains_;
};

// The daemon's socket, serving `helper` with its bodies on `queue`; not yet started.
std::unique_ptr<platform::XpcListener> daemonListener(const std::filesystem::path& socketPath,
                                                      HelperListener& helper,
                                                      platform::SerialQueue& queue,
                                                      const platform::ClientCheck& check,
                                                      platform::Log& log);

}  // namespace zorv
