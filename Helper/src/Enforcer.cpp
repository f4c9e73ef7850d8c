#include "zorv/helper/Enforcer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "zorv/apps/AppBlockPolicy.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/blocking/Hosts.hpp"
#include "zorv/helper/TickSchedule.hpp"
#include "zorv/record/Expiry.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/shared/HelperConstants.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

using Kind = RecoverableSessionRecord::Read::Kind;

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Equal records can still differ in the sign of a zero, which the encoding keeps.
bool sameZeroSigns(const LockdownState& a, const LockdownState& b) {
  if (a.anchor && !sameBits(a.anchor->continuousStart, b.anchor->continuousStart)) return false;
  if (!a.checkpoint) return true;
  const auto &x = *a.checkpoint, &y = *b.checkpoint;
  return sameBits(x.elapsed, y.elapsed) && sameBits(x.continuousAt, y.continuousAt) &&
         sameBits(x.originalDuration, y.originalDuration) &&
         sameBits(x.elapsedAtLastRestamp, y.elapsedAtLastRestamp) &&
         sameBits(x.overlockGranted, y.overlockGranted);
}

// Whether the session that went into a policy is `state`: the same object, which stays
// as it is while it is shared, or an equal one.
bool sameSession(const LockdownState* encoded, const LockdownState* state) {
  if (encoded == state) return true;
  if (!encoded || !state) return false;
  return *encoded == *state && sameZeroSigns(*encoded, *state);
}

// Whether blocks applied for `applied` (none: nothing applied) serve `domains`.
bool sameDomains(const std::vector<std::string>* applied, const std::vector<std::string>& domains) {
  if (applied == &domains) return true;
  return applied ? *applied == domains : domains.empty();
}

bool isAsciiDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Enforcer::Enforcer(Environment environment)
    : env_(std::move(environment)),
      records_(env_.root.resolve(HelperConstants::stateFile),
               env_.root.resolve(std::string(HelperConstants::stateFile) + mirrorSuffix),
               *env_.clocks, *env_.fileSystem) {}

// ---------------------------------------------------------------- session access

RecoverableSessionRecord::Read Enforcer::readRecord() {
  checkOnQueue();
  return records_.read(nowWall());
}

RecoverableSessionRecord::SharedRead Enforcer::readShared() {
  checkOnQueue();
  return records_.readShared(nowWall());
}

bool Enforcer::recordUnreadable() {
  checkOnQueue();
  const Kind kind = readShared().kind;
  return kind == Kind::unreadable || kind == Kind::recoveryRequired;
}

std::optional<LockdownState> Enforcer::currentState() {
  checkOnQueue();
  const auto found = readShared();
  if (found.kind != Kind::session) return std::nullopt;
  return *found.state;
}

std::optional<LockdownState> Enforcer::liveState(Date wall, double continuous) {
  if (const auto shared = liveSharedState(wall, continuous)) return *shared;
  return std::nullopt;
}

std::shared_ptr<const LockdownState> Enforcer::liveSharedState(Date wall, double continuous) {
  checkOnQueue();
  auto found = readShared();
  if (found.kind != Kind::session || Duration::isExpiredGuarded(*found.state, found.state->anchor,
                                                                wall, continuous, bootSessionId()))
    return nullptr;
  return std::move(found.state);
}

const std::optional<std::string>& Enforcer::bootSessionId() {
  checkOnQueue();
  if (!bootSessionId_) bootSessionId_ = env_.clocks->bootId();
  return *bootSessionId_;
}

std::filesystem::path Enforcer::policyDirectory() const {
  return env_.root.resolve(HelperConstants::phaseNoteDir(env_.homeDirectory));
}

std::filesystem::path Enforcer::filterPolicyPath() const {
  return policyDirectory() / "filter-policy.json";
}

// ---------------------------------------------------------------- the enforcement loop

Enforcer::Reconciliation Enforcer::ledger(const LockdownState& state, LedgerPass pass) {
  checkOnQueue();
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  const bool rebooted = ExpiryGuard::indicatesReboot(state, continuous, bootSessionId());
  if (pass == LedgerPass::tick && !rebooted &&
      continuous - lastCheckpointReading_ < checkpointIntervalSeconds)
    return {nullptr, false, true};

  auto next = ExpiryGuard::reconciled(state, wall, continuous, bootSessionId(),
                                      RebootPolicy::carryRemainder);
  if (!next) return {nullptr, rebooted, true};

  lastCheckpointReading_ = continuous;
  std::shared_ptr<const LockdownState> written;
  try {
    ensureStateDir();
    // Progress alone goes to the checkpoint file; a restamp rewrites the record.
    written = records_.writeProgress(std::move(*next));
  } catch (const std::exception& error) {
    log().line(std::string("Zorv helper: couldn't persist the monotonic progress ledger: ") +
               error.what());
    return {nullptr, rebooted, false};
  }
  if (rebooted)
    log().line(
        "Zorv helper: re-anchored lockdown after reboot to what is LEFT of the commitment; "
        "expiry cannot be shortened by wall-clock changes");
  return {std::move(written), rebooted, true};
}

void Enforcer::reconcileOnLaunch() {
  checkOnQueue();
  // Before anything is written, so that only what a killed daemon left is swept.
  sweepTemporaries();
  recoverCorruptionIfNeeded();
  auto read = readRecord();
  if (read.kind() == Kind::unreadable || read.kind() == Kind::recoveryRequired) {
    log().line(std::string("Zorv helper: ") + recoveryText);
    scheduleExpiry();
    return;
  }
  if (read.kind() != Kind::session) {
    if (auto orphaned = orphanedEnforcement()) {
      // Whatever happens now, the tick must keep trying until the leftovers are gone.
      idleCleanupNeeded_ = true;
      if (removeBlock())
        idleCleanupNeeded_ = false;
      else
        log().line("Zorv helper: orphan cleanup pending; retrying next tick");
    }
    scheduleExpiry();
    return;
  }

  const Reconciliation result = ledger(*read.state(), LedgerPass::launch);
  const LockdownState& state = result.state(*read.state());
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  if (result.rebooted && !result.persisted) {
    // Expiry is not judged on a record whose re-anchoring could not be saved.
    try {
      applyBlock(state.domains);
    } catch (const std::exception&) {
    }
    appliedEnforcement_ = true;
    scheduleExpiry();
    return;
  }
  if (Duration::isExpiredGuarded(state, state.anchor, wall, continuous, bootSessionId())) {
    // A failure leaves the ended record in place, and the tick removes it again.
    (void)removeBlock();
  } else {
    appliedEnforcement_.reset();
    (void)settle(state, wall, continuous);  // logged; the tick settles again
  }
  scheduleExpiry();
}

void Enforcer::scheduleExpiry() {
  checkOnQueue();
  if (ticking_) {
    if (env_.wakeTicking) env_.wakeTicking();
    return;
  }
  ticking_ = true;
  if (env_.startTicking) env_.startTicking([this] { tick(); });
}

void Enforcer::tick() {
  checkOnQueue();
  if (removalStarted_) return;
  if (!lastTemporarySweep_ ||
      nowContinuous() - *lastTemporarySweep_ >= temporarySweepIntervalSeconds)
    sweepTemporaries();
  // Shared, not copied: the store's record stays alive and unchanged for this tick.
  const auto found = readAfterRecovery();
  if (found.kind == Kind::unreadable || found.kind == Kind::recoveryRequired) return;

  if (found.kind != Kind::session) {
    if (idleCleanupNeeded_) idleCleanupNeeded_ = !removeBlock();
    (void)publishPolicy(nullptr, /*enforcing=*/false, nowWall(),
                        nowContinuous());  // logged; retried
    return;
  }
  tickSession(*found.state);
}

bool Enforcer::mayWaitForChange() const {
  checkOnQueue();
  return TickRest::mayWait(TickRest{
      .removalStarted = removalStarted_,
      .record = records_.settledAnswer(),
      .cleanupPending = idleCleanupNeeded_,
      .blocking = appliedEnforcement_,
      .policySettled =
          publishedIdentity_ && policyInputs_ && !policyInputs_->state && !policyInputs_->enforcing,
  });
}

std::vector<std::filesystem::path> Enforcer::watchedFolders() const {
  return {records_.primary().parent_path(), policyDirectory()};
}

void Enforcer::tickSession(const LockdownState& stored) {
  idleCleanupNeeded_ = true;
  const Reconciliation result = ledger(stored, LedgerPass::tick);
  if (result.rebooted && !result.persisted) return;
  const LockdownState& state = result.state(stored);
  const Date wall = nowWall();
  const double continuous = nowContinuous();
  if (Duration::isExpiredGuarded(state, state.anchor, wall, continuous, bootSessionId())) {
    if (removeBlock())
      idleCleanupNeeded_ = false;
    else
      log().line("Zorv helper: expiry cleanup failed; will retry");
    return;
  }
  (void)settle(state, wall, continuous);  // logged; the next tick tries again
  if (env_.reap) {
    // Both branches lvalues, so that the names are passed on, not copied.
    static const std::vector<std::string> none;
    env_.reap(appliedEnforcement_.value_or(true) ? *domainsNamingApplications(state) : none);
  }
}

std::shared_ptr<const std::vector<std::string>> Enforcer::domainsNamingApplications(
    const LockdownState& state) {
  // Worked out once per change of the session, not on every tick over every name.
  auto lastChange = records_.lastChangeOf(&state);
  if (lastChange && lastChange == namingApplicationsOf_) return namingApplications_;
  namingApplications_ = std::make_shared<const std::vector<std::string>>(
      AppBlockPolicy::domainsNamingApplications(state.domains));
  namingApplicationsOf_ = std::move(lastChange);
  return namingApplications_;
}

std::shared_ptr<const std::vector<std::string>> Enforcer::domainsOf(const LockdownState& state) {
  if (auto shared = records_.sharedIfVerified(&state)) {
    const std::vector<std::string>* domains = &shared->domains.list();
    return std::shared_ptr<const std::vector<std::string>>(std::move(shared), domains);
  }
  return std::make_shared<const std::vector<std::string>>(state.domains);
}

bool Enforcer::settle(const LockdownState& state, Date wall, double continuous) {
  checkOnQueue();
  const bool wanted = PhaseEnforcement::wanted(state, wall, continuous, bootSessionId());
  // The session as it last changed holds the same names for as long as the ledger carries
  // it on, and stays the same object: the blocks applied for it are known by its address.
  const auto lastChange = records_.lastChangeOf(&state);
  const LockdownState& named = lastChange ? *lastChange : state;
  if (appliedEnforcement_ && *appliedEnforcement_ == wanted &&
      (!wanted || sameDomains(appliedDomains_.get(), named.domains))) {
    // Equal names of another object (blocks applied for a record the store did not hold):
    // the store's own from now on, so that the next tick knows them by their address.
    if (wanted && appliedDomains_.get() != &named.domains.list())
      if (auto shared = records_.sharedIfVerified(&named))
        appliedDomains_ = std::shared_ptr<const std::vector<std::string>>(std::move(shared),
                                                                          &named.domains.list());
    return publishPolicy(&state, wanted, wall, continuous);
  }

  if (wanted) {
    // The filter is told to enforce before the hosts block goes up.
    if (!publishPolicy(&state, /*enforcing=*/true, wall, continuous)) return false;
    try {
      applyBlock(state.domains);
    } catch (const std::exception& error) {
      log().line(std::string("Zorv helper: could not put the blocks back up for a focus block (") +
                 error.what() + "); " +
                 "retrying next tick \u2014 nothing is lifted until this confirms");
      return false;
    }
    appliedEnforcement_ = true;
    appliedDomains_ = domainsOf(named);
    if (state.pomodoroCycles) log().line("Zorv helper: Pomodoro focus block \u2014 blocks are up");
    return true;
  }

  // A break: the hosts block comes down before the filter is told to relax.
  if (!liftEnforcement()) {
    log().line("Zorv helper: could not lift the blocks for a break; keeping them up and retrying");
    return false;
  }
  if (!publishPolicy(&state, /*enforcing=*/false, wall, continuous)) return false;
  appliedEnforcement_ = false;
  appliedDomains_.reset();
  log().line("Zorv helper: Pomodoro break \u2014 blocks are down until the next focus block");
  return true;
}

bool Enforcer::removeBlock() {
  checkOnQueue();
  if (recordUnreadable()) return false;
  if (!liftEnforcement()) return false;
  appliedEnforcement_.reset();
  if (!writeFilterPolicy(std::nullopt, /*enforcing=*/false, nowWall(), nowContinuous()))
    return false;
  appliedDomains_.reset();
  try {
    // Leftover blocking can outlive the state directory (an uninstall cut short); without
    // it the tombstone could never be written and the removal would repeat every second.
    ensureStateDir();
    records_.remove();
  } catch (const std::exception& error) {
    log().line(std::string("Zorv helper: enforcement is down but state cleanup failed: ") +
               error.what());
    return false;
  }
  return true;
}

void Enforcer::recoverCorruptionIfNeeded() {
  checkOnQueue();
  if (readShared().kind == Kind::recoveryRequired) recoverCorruption();
}

RecoverableSessionRecord::SharedRead Enforcer::readAfterRecovery() {
  auto found = readShared();
  if (found.kind != Kind::recoveryRequired) return found;
  recoverCorruption();
  return readShared();
}

// For a record that has stayed unreadable past its grace.
void Enforcer::recoverCorruption() {
  if (!liftEnforcement()) return;
  if (!writeFilterPolicy(std::nullopt, /*enforcing=*/false, nowWall(), nowContinuous())) return;
  try {
    records_.remove();
  } catch (const std::exception& error) {
    log().line(std::string("Zorv storage recovery pending: ") + error.what());
    return;
  }
  appliedEnforcement_ = false;
  appliedDomains_.reset();
  log().line("Zorv recovered unreadable session storage; stale blocking removed");
}

// ---------------------------------------------------------------- the blocking actions

BoundedCommand::Result Enforcer::run(std::string program, std::vector<std::string> arguments) {
  return env_.commands->run(platform::CommandInvocation{std::move(program), std::move(arguments),
                                                        commandTimeout, /*includingErrors=*/false,
                                                        commandOutputLimit});
}

std::filesystem::path Enforcer::hostsFile() const {
  checkOnQueue();
  const auto file = AtomicRecordFile::resolveLinks(path(hostsPath), *env_.fileSystem);
  // A link planted in a throwaway root must not carry a root daemon's writes out of it.
  if (!insideRoot(file))
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "the hosts file links outside the root: " + file.string());
  return file;
}

bool Enforcer::insideRoot(const std::filesystem::path& file) const {
  return env_.root.holdsFolderOf(file).value_or(false);
}

std::string Enforcer::readHostsFile(const std::filesystem::path& file) {
  return AtomicRecordFile::read(file, Hosts::maxFileBytes, *env_.fileSystem);
}

void Enforcer::writeHostsFile(const std::filesystem::path& file, std::string_view text) {
  using Placement = AtomicRecordFile::Placement;
  if (AtomicRecordFile::replaceKeepingAttributes(text, file, *env_.fileSystem) !=
          Placement::inPlace ||
      inPlaceWriteLogged_)
    return;
  inPlaceWriteLogged_ = true;
  log().line("Zorv helper: " + file.string() +
             " is a mount point, so it is rewritten in place instead of replaced");
}

void Enforcer::applyBlock(const std::vector<std::string>& domains) {
  checkOnQueue();
  const auto hosts = hostsFile();
  const std::string text = readHostsFile(hosts);
  try {
    // The hosts file as it was before the first block, with its owner and mode; created
    // only while there is none, so it is never overwritten. Anything already at the name
    // means no create at all: one bound to fail still writes and flushes a temporary.
    FileSystem& fileSystem = *env_.fileSystem;
    const auto backup = path(hostsBackup);
    struct stat existing {};
    if (fileSystem.lstat(backup.c_str(), &existing) != 0)
      AtomicRecordFile::create(text, backup, AtomicRecordFile::attributesOf(hosts, fileSystem),
                               fileSystem);
  } catch (const std::exception&) {
  }
  // The session's names and the resolvers they lack, without a copy of the names.
  writeHostsFile(hosts, Hosts::apply(text, domains, DoH::missingFrom(domains)));
  if (!removePF())
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "the packet-filter anchor could not be cleared");
  flushDNS();
}

bool Enforcer::liftEnforcement() {
  checkOnQueue();
  bool hostsDone = false;
  try {
    const auto hosts = hostsFile();
    const std::string text = readHostsFile(hosts);
    try {
      writeHostsFile(hosts, Hosts::strip(text));
      hostsDone = true;
    } catch (const std::exception& error) {
      log().line(std::string("Zorv helper: failed to remove hosts block: ") + error.what());
    }
  } catch (const std::exception&) {
    // Unreadable: the hosts part has failed, and there is nothing to log.
  }
  const bool pfDone = removePF();
  flushDNS();
  return hostsDone && pfDone;
}

bool Enforcer::removePF() {
  checkOnQueue();
  // The legacy anchor is gone on most machines; only the current one decides.
  (void)run("/sbin/pfctl", {"-a", std::string(PF::legacyAnchor), "-F", "rules"});
  const int status = run("/sbin/pfctl", {"-a", std::string(PF::anchor), "-F", "rules"}).status;
  if (status != 0)
    log().line("Zorv helper: pf anchor cleanup failed with status " + std::to_string(status));
  releasePFReference();
  std::error_code ignored;
  std::filesystem::remove(path(pfRulesPath), ignored);
  return status == 0;
}

void Enforcer::releasePFReference() {
  checkOnQueue();
  const auto tokenFile = path(pfTokenPath);
  std::string text;
  try {
    text = AtomicRecordFile::read(tokenFile);
  } catch (const std::exception&) {
    return;
  }
  const std::string token(Unicode::trimmingWhitespaceAndNewlines(text));
  if (token.empty()) return;
  // The token becomes an argument of a root command: only a reference number is passed on.
  // A reference that cannot be released now never can be: the token goes either way.
  if (isAsciiDigits(token)) (void)run("/sbin/pfctl", {"-X", token});
  std::error_code ignored;
  std::filesystem::remove(tokenFile, ignored);
}

void Enforcer::flushDNS() {
  checkOnQueue();
  // Best effort: a cache that cannot be flushed still expires its answers by itself.
  (void)run("/usr/bin/dscacheutil", {"-flushcache"});
  (void)run("/usr/bin/killall", {"-HUP", "mDNSResponder"});
}

bool Enforcer::writeFilterPolicy(const std::optional<LockdownState>& state, bool enforcing,
                                 Date wall, double continuous) {
  checkOnQueue();
  return publishPolicy(state ? &*state : nullptr, enforcing, wall, continuous);
}

bool Enforcer::publishPolicy(const LockdownState* state, bool enforcing, Date wall,
                             double continuous) {
  const LockdownState* published = policySession(state, wall, continuous);
  double allowUntil = 0;
  if (!enforcing && state) {
    double left = 0;
    if (state->pomodoroCycles) {
      const double elapsed =
          Duration::elapsedGuarded(*state, state->anchor, wall, continuous, bootSessionId());
      left = PomodoroPlan::remainingInPhase(*state->pomodoroCycles, elapsed, state->timing());
    }
    allowUntil = std::ceil(continuous + left);
  }
  try {
    const std::shared_ptr<const std::string> bytes =
        encodedPolicy(published, enforcing, allowUntil);
    // Resolved once: the tick looks at the file every second.
    if (!policyFile_) policyFile_ = filterPolicyPath();
    const auto& file = *policyFile_;
    if (policyBytesPublished_ || (lastPolicyData_ && *lastPolicyData_ == *bytes)) {
      // Still the very file that was found holding these bytes: nothing to read again.
      struct stat now {};
      if (publishedIdentity_ && ::stat(file.c_str(), &now) == 0 &&
          FileIdentity::of(now) == *publishedIdentity_)
        return true;
      publishedIdentity_.reset();
      try {
        // Missing or unreadable: written again below.
        const auto takenAt = std::chrono::system_clock::now();
        struct stat before {};
        if (readRegularFileIfPresent(file, AtomicRecordFile::maxRecordBytes,
                                     PosixFileSystem::instance(), nullptr, &before) == *bytes) {
          if (const auto identity = FileIdentity::of(before); identity.settled(takenAt))
            publishedIdentity_ = identity;
          return true;
        }
      } catch (const std::exception&) {
      }
    }
    publishedIdentity_.reset();
    std::filesystem::create_directories(policyDirectory());
    // The content filter reads it, possibly as another user.
    AtomicRecordFile::writeWithMode(*bytes, file, 0644);
    lastPolicyData_ = bytes;
    policyBytesPublished_ = true;
    return true;
  } catch (const std::exception& error) {
    log().line(std::string("Zorv helper: cannot publish filter policy: ") + error.what());
    return false;
  }
}

// The filter is given the session as it last changed, not as the ledger carries it on: on
// the continuous clock the filter counts the same time from the older checkpoint, and the
// policy is not rewritten, with every domain, each time the ledger moves. But the filter
// trusts bytes for at most a day after it first reads them, and a session can run longer:
// before that trust could lapse, and not before, the policy carries the session as it
// stands that second, whose bytes the filter measures afresh. That keeps the invariant of
// FilterPolicyRefresh: what the filter computes from our policy never ends before our end.
const LockdownState* Enforcer::policySession(const LockdownState* state, Date wall,
                                             double continuous) {
  if (!state) {
    policyRefresh_.reset();
    return nullptr;
  }
  auto lastChange = records_.lastChangeOf(state);
  const LockdownState* basis = lastChange ? lastChange.get() : state;
  // A session that changed is published as it now is, and measured afresh for it.
  if (policyRefresh_ && !sameSession(policyRefresh_->basis.get(), basis)) policyRefresh_.reset();
  // Recognised by its address from the next tick on, once the store holds it.
  if (policyRefresh_ && lastChange) policyRefresh_->basis = lastChange;
  const LockdownState* carried = policyRefresh_ ? policyRefresh_->session.get() : basis;
  const auto& boot = bootSessionId();
  const double sessionEnd =
      continuous + Duration::remainingGuarded(*state, state->anchor, wall, continuous, boot);
  if (!FilterPolicyRefresh::due(FilterPolicyRefresh::trustEnd(*carried, continuous, boot),
                                sessionEnd, continuous, lastPolicyRefresh_))
    return carried;
  lastPolicyRefresh_ = continuous;
  // Its progress measured this very second, whatever the ledger managed to store: bytes the
  // filter has never seen, trusted for a full day from now. The names are shared, not copied.
  auto measured = ExpiryGuard::checkpointed(*state, continuous, boot);
  auto now = std::make_shared<const LockdownState>(measured ? std::move(*measured) : *state);
  if (!lastChange) lastChange = std::make_shared<const LockdownState>(*state);
  policyRefresh_ = PolicyRefresh{std::move(lastChange), std::move(now)};
  return policyRefresh_->session.get();
}

const std::shared_ptr<const std::string>& Enforcer::encodedPolicy(const LockdownState* state,
                                                                  bool enforcing,
                                                                  double allowUntil) {
  const auto& boot = bootSessionId();
  if (policyInputs_ && policyInputs_->enforcing == enforcing &&
      sameBits(policyInputs_->allowUntilContinuous, allowUntil) && policyInputs_->bootID == boot &&
      sameSession(policyInputs_->state.get(), state)) {
    // An equal record the store now holds: recognised by its address from the next tick on.
    if (auto shared = records_.sharedIfVerified(state)) policyInputs_->state = std::move(shared);
    return policyBytes_;
  }
  // Forgotten first: an encoding that throws must not leave the old bytes standing for it.
  policyInputs_.reset();
  policyBytesPublished_ = false;
  policyBytes_ =
      std::make_shared<const std::string>(FilterPolicy::encode(state, enforcing, boot, allowUntil));
  auto shared = records_.sharedIfVerified(state);
  if (!shared && policyRefresh_ && policyRefresh_->session.get() == state)
    shared = policyRefresh_->session;
  if (!shared && state) shared = std::make_shared<const LockdownState>(*state);
  policyInputs_ = PolicyInputs{std::move(shared), enforcing, boot, allowUntil};
  return policyBytes_;
}

std::optional<std::string> Enforcer::orphanedEnforcement() {
  checkOnQueue();
  std::vector<std::string> found;
  try {
    if (AtomicRecordFile::read(path(hostsPath)).find(Hosts::beginMarker) != std::string::npos)
      found.emplace_back("/etc/hosts stanza");
  } catch (const std::exception&) {
  }
  const auto listing = run("/sbin/pfctl", {"-a", std::string(PF::anchor), "-s", "rules"});
  if (listing.status == 0 && !Unicode::trimmingWhitespaceAndNewlines(listing.output).empty())
    found.emplace_back("pf anchor rules");
  std::error_code ignored;
  if (std::filesystem::exists(path(pfRulesPath), ignored)) found.emplace_back("pf rules file");
  if (found.empty()) return std::nullopt;
  std::string joined = found.front();
  for (std::size_t i = 1; i < found.size(); ++i) joined += ", " + found[i];
  return joined;
}

std::vector<std::filesystem::path> Enforcer::temporaryFolders() const {
  checkOnQueue();
  std::vector<std::filesystem::path> folders = {path(HelperConstants::stateDir),
                                                path(hostsPath).parent_path(), policyDirectory()};
  try {
    folders.push_back(hostsFile().parent_path());
  } catch (const std::exception&) {
    // A hosts file that cannot be resolved has no folder of its own to sweep.
  }
  std::vector<std::filesystem::path> unique;
  for (auto& folder : folders)
    if (std::find(unique.begin(), unique.end(), folder) == unique.end())
      unique.push_back(std::move(folder));
  return unique;
}

void Enforcer::sweepTemporaries() {
  checkOnQueue();
  lastTemporarySweep_ = nowContinuous();
  const Date wall = nowWall();
  for (const auto& folder : temporaryFolders())
    for (const auto& name : AtomicRecordFile::removeStaleTemporaries(folder, wall))
      log().line("Zorv helper: removed a temporary file left by an interrupted write: " +
                 (folder / name).string());
}

void Enforcer::ensureStateDir() {
  checkOnQueue();
  const auto dir = path(HelperConstants::stateDir);
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return;
  std::filesystem::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int code = errno;
    // Made meanwhile by someone else: left as it is. Anything else in the way is a failure,
    // and its mode is not ours to change.
    if (code == EEXIST && std::filesystem::is_directory(dir, error)) return;
    throw std::system_error(code, std::generic_category(), "create " + dir.string());
  }
  // The mode applies only to a directory created here; umask must not widen or narrow it.
  if (::chmod(dir.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + dir.string());
}

}  // namespace zorv
