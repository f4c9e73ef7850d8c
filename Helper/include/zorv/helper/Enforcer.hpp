#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zorv/platform/CommandRunner.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/RootPrefix.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/record/Clocks.hpp"
#include "zorv/record/Date.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/storage/FileSystem.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {

// The daemon's ownership of the lockdown: the stored session, the machine's blocking and
// the loop that keeps the two in line. Everything here runs on the daemon's state queue;
// nothing in it is safe to call from anywhere else, and debug builds stop at an entry point
// reached from any other thread.
class Enforcer {
 public:
  // What the daemon needs from the machine, injected so tests can run it in a temporary
  // root with clocks they move and commands they record.
  struct Environment {
    platform::RootPrefix root;
    const Clocks* clocks = nullptr;
    platform::CommandRunner* commands = nullptr;
    platform::Log* log = nullptr;
    // Kills the applications of blocked sites; called after each settle of a tick.
    std::function<void(const std::vector<std::string>& domains)> reap;
    // Starts the 1-second tick; called once, the first time the tick is wanted.
    std::function<void(std::function<void()> tick)> startTicking;
    // The home directory whose group container receives the filter policy.
    std::string homeDirectory;
    // What the session record and the hosts file are read and written through.
    FileSystem* fileSystem = &PosixFileSystem::instance();
    // The state queue every entry point must run on. Left empty by tests that drive the
    // enforcer alone from a single thread.
    const platform::SerialQueue* queue = nullptr;
    // Called each later time the tick is wanted (a session started), so that a tick that
    // waits for a change to its folders goes back to the 1-second tick.
    std::function<void()> wakeTicking;
  };

  // The result of the ledger step of one launch or tick.
  struct Reconciliation {
    // The record the ledger stored, as the store holds it; null when it stored none, and
    // the record it was given is still the one to judge.
    std::shared_ptr<const LockdownState> written;
    bool rebooted = false;
    bool persisted = true;

    // The session to judge, given the record the ledger step was given.
    const LockdownState& state(const LockdownState& given) const {
      return written ? *written : given;
    }
  };

  static constexpr const char* hostsPath = "/etc/hosts";
  static constexpr const char* hostsBackup = "/Library/Application Support/Zorv/hosts.backup";
  static constexpr const char* pfRulesPath = "/Library/Application Support/Zorv/pf.rules";
  static constexpr const char* pfTokenPath = "/Library/Application Support/Zorv/pf.token";
  static constexpr const char* mirrorSuffix = ".mirror";
  static constexpr double checkpointIntervalSeconds = 10.0;
  // How often the tick looks for temporaries left behind, so that one too young to go at
  // launch goes a minute later.
  static constexpr double temporarySweepIntervalSeconds = 60.0;
  static constexpr double commandTimeout = 2.0;
  static constexpr std::size_t commandOutputLimit = 65536;

  static constexpr const char* uninstallingText = "zorv is being uninstalled.";
  static constexpr const char* recoveryText =
      "Zorv couldn\u2019t read its saved session. Blocking is preserved. zorv is trying its "
      "recovery copies. If none can be recovered within a minute, stale blocks will be removed.";
  static constexpr const char* noDomainsText = "No valid domains.";
  // The refusals of a request that would grow a session past its bound (SessionBound).
  static constexpr const char* tooManySitesText = "A lockdown can hold at most 20,000 sites.";
  static constexpr const char* siteNameTooLongText = "A site name can have at most 253 characters.";

  explicit Enforcer(Environment environment);
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // --- session access ---
  RecoverableSessionRecord& records() {
    checkOnQueue();
    return records_;
  }
  RecoverableSessionRecord::Read readRecord();
  // The same answer with the record shared rather than copied: for callers that only look
  // at it, so that a large session is not copied on every call.
  RecoverableSessionRecord::SharedRead readShared();
  // The record answers unreadable or recoveryRequired.
  bool recordUnreadable();
  std::optional<LockdownState> currentState();
  std::optional<LockdownState> liveState(Date nowWall, double nowContinuous);
  // liveState's session as the store's own shared record, not a copy: the same object on
  // every call until the record changes, so a caller may key what it derives on it.
  std::shared_ptr<const LockdownState> liveSharedState(Date nowWall, double nowContinuous);
  // Read once, on first use, and kept for the life of this daemon.
  const std::optional<std::string>& bootSessionId();
  Date nowWall() const {
    checkOnQueue();
    return env_.clocks->wall();
  }
  double nowContinuous() const {
    checkOnQueue();
    return env_.clocks->continuous();
  }

  // --- session operations: each returns a user-facing text, nothing on success ---
  static constexpr const char* settleFailedText = "the blocks could not be applied";
  static constexpr std::size_t maxSyncSessionBytes = 65536;
  static constexpr std::size_t maxOriginCharacters = 100;

  // A snapshot that could not be taken; what() is the text for the caller.
  class SnapshotError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  [[nodiscard]] std::optional<std::string> start(const std::vector<std::string>& domains,
                                                 std::int64_t durationSeconds);
  [[nodiscard]] std::optional<std::string> startPomodoro(const std::vector<std::string>& domains,
                                                         std::int64_t cycles,
                                                         const PomodoroTiming& timing);
  [[nodiscard]] std::optional<std::string> addDomains(const std::vector<std::string>& domains);
  // The live session as sync JSON, or nothing when none is live. Throws SnapshotError.
  std::optional<std::string> syncSnapshot(const std::string& origin);
  [[nodiscard]] std::optional<std::string> adoptSyncSession(const std::string& data);

  // --- the enforcement loop ---
  void reconcileOnLaunch();
  void scheduleExpiry();
  void tick();
  // Whether the tick may wait for a change instead of running every second (TickRest),
  // as the last tick and operation left things.
  bool mayWaitForChange() const;
  // The folders whose changes that wait is for: the record's and the policy's.
  std::vector<std::filesystem::path> watchedFolders() const;
  [[nodiscard]] bool settle(const LockdownState& state, Date nowWall, double nowContinuous);
  // The session's names for `appliedDomains_`: the store's own, shared, or a copy.
  std::shared_ptr<const std::vector<std::string>> domainsOf(const LockdownState& state);
  // What the reaper is given while blocks are up: the session's names that name an
  // application (AppBlockPolicy), the only ones its decisions read.
  std::shared_ptr<const std::vector<std::string>> domainsNamingApplications(
      const LockdownState& state);
  [[nodiscard]] bool removeBlock();
  void recoverCorruptionIfNeeded();
  // At launch the ledger always checkpoints; on a tick only once per checkpoint interval,
  // or at once after a restart.
  enum class LedgerPass { launch, tick };
  [[nodiscard]] Reconciliation ledger(const LockdownState& state, LedgerPass pass);

  // --- the blocking actions ---
  // Throws std::system_error (or std::runtime_error) when the block could not be put up.
  void applyBlock(const std::vector<std::string>& domains);
  [[nodiscard]] bool liftEnforcement();
  [[nodiscard]] bool removePF();
  void releasePFReference();
  void flushDNS();
  [[nodiscard]] bool writeFilterPolicy(const std::optional<LockdownState>& state, bool enforcing,
                                       Date nowWall, double nowContinuous);
  std::optional<std::string> orphanedEnforcement();
  void ensureStateDir();

  // The regular file the hosts path stands for: the end of its links, which must lie
  // inside the root prefix. Throws when it cannot be resolved or lies outside.
  std::filesystem::path hostsFile() const;
  // Removes the stale ".zorv-" temporaries that a daemon killed mid-write left in the
  // folders it writes; run at launch and then from the tick once a minute.
  void sweepTemporaries();
  // Every folder the daemon writes files into, each once.
  std::vector<std::filesystem::path> temporaryFolders() const;

  // Installation paths as they lie under the root prefix.
  std::filesystem::path path(std::string_view installationPath) const {
    return env_.root.resolve(installationPath);
  }
  std::filesystem::path filterPolicyPath() const;
  std::filesystem::path policyDirectory() const;

  platform::Log& log() {
    checkOnQueue();
    return *env_.log;
  }
  // Fixed at construction, so safe to read from any thread.
  const Environment& environment() const { return env_; }

  // --- state kept for the life of the daemon ---
  // Whether the blocking is known to be up (true) or down for a break (false); unknown
  // until a settle has confirmed either.
  std::optional<bool> appliedEnforcement() const {
    checkOnQueue();
    return appliedEnforcement_;
  }
  const std::vector<std::string>& appliedDomains() const {
    checkOnQueue();
    static const std::vector<std::string> none;
    return appliedDomains_ ? *appliedDomains_ : none;
  }
  // Leftover blocking with no session behind it, which the tick keeps trying to remove.
  bool idleCleanupNeeded() const {
    checkOnQueue();
    return idleCleanupNeeded_;
  }
  // The filter policy as last published, so an unchanged one is not rewritten.
  std::optional<std::string> lastPublishedPolicy() const {
    checkOnQueue();
    if (!lastPolicyData_) return std::nullopt;
    return *lastPolicyData_;
  }
  // Makes the next settle apply the blocking afresh, whatever it finds applied now.
  void forgetAppliedEnforcement() {
    checkOnQueue();
    appliedEnforcement_.reset();
  }

  // From beginRemoval on, the session operations refuse and the tick stands still, until
  // a removal that did not finish calls cancelRemoval.
  void beginRemoval() {
    checkOnQueue();
    removalStarted_ = true;
  }
  void cancelRemoval() {
    checkOnQueue();
    removalStarted_ = false;
  }
  bool removalStarted() const {
    checkOnQueue();
    return removalStarted_;
  }

 private:
  void checkOnQueue() const { ZORV_ASSERT_ON_QUEUE(env_.queue); }
  [[nodiscard]] BoundedCommand::Result run(std::string program, std::vector<std::string> arguments);
  std::string readHostsFile(const std::filesystem::path& file);
  // Rewrites the hosts file as the system keeps it (see AtomicRecordFile).
  void writeHostsFile(const std::filesystem::path& file, std::string_view text);
  bool insideRoot(const std::filesystem::path& path) const;
  // The record after a recovery that was due, as the tick judges it.
  RecoverableSessionRecord::SharedRead readAfterRecovery();
  void recoverCorruption();
  void tickSession(const LockdownState& stored);
  [[nodiscard]] bool publishPolicy(const LockdownState* state, bool enforcing, Date nowWall,
                                   double nowContinuous);
  // The session the policy carries for `state` (see publishPolicy).
  const LockdownState* policySession(const LockdownState* state, Date nowWall,
                                     double nowContinuous);
  // The policy's bytes, encoded again only when what goes into them has changed.
  const std::shared_ptr<const std::string>& encodedPolicy(const LockdownState* state,
                                                          bool enforcing,
                                                          double allowUntilContinuous);

  Environment env_;
  RecoverableSessionRecord records_;
  std::optional<std::optional<std::string>> bootSessionId_;
  bool ticking_ = false;
  bool inPlaceWriteLogged_ = false;
  std::optional<double> lastTemporarySweep_;

  std::optional<bool> appliedEnforcement_;
  // Shared with the session they came from while it is the store's own record, which
  // stays as it is: neither a start nor a tick copies a list of thousands of names.
  std::shared_ptr<const std::vector<std::string>> appliedDomains_;
  double lastCheckpointReading_ = -1.7976931348623157e308;
  // `domainsNamingApplications` of the session as it last changed, kept alive with it.
  std::shared_ptr<const LockdownState> namingApplicationsOf_;
  std::shared_ptr<const std::vector<std::string>> namingApplications_;
  bool idleCleanupNeeded_ = false;
  bool removalStarted_ = false;
  // Shared with `policyBytes_` while they are the same bytes.
  std::shared_ptr<const std::string> lastPolicyData_;
  // What the policy last encoded was made of, and its bytes. The session is shared with the
  // record store when it is the store's own record, so that while the store keeps it the
  // tick recognises it by its address alone.
  struct PolicyInputs {
    std::shared_ptr<const LockdownState> state;
    bool enforcing = false;
    std::optional<std::string> bootID;
    double allowUntilContinuous = 0;
  };
  std::optional<PolicyInputs> policyInputs_;
  std::shared_ptr<const std::string> policyBytes_;
  // Whether `policyBytes_` are the last published bytes, which then need no comparing.
  bool policyBytesPublished_ = false;
  // The policy file as it was when last found holding `lastPolicyData_`, settled: while a
  // stat still shows this, the file holds those bytes and is not read again.
  std::optional<FileIdentity> publishedIdentity_;
  // `filterPolicyPath()`, once worked out.
  std::optional<std::filesystem::path> policyFile_;
  // The session the policy carries in place of the one as it last changed (`basis`), since
  // the filter's trust in that one could have lapsed before the session's end.
  struct PolicyRefresh {
    std::shared_ptr<const LockdownState> basis;
    std::shared_ptr<const LockdownState> session;
  };
  std::optional<PolicyRefresh> policyRefresh_;
  // When the policy was last written for that reason, on the continuous clock.
  std::optional<double> lastPolicyRefresh_;
};

}  // namespace zorv
