#include "zorv/platform/ProcWorkspace.hpp"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace zorv::platform {
namespace {

// How /proc names an executable replaced on disk while it runs, as in an update.
constexpr std::string_view deletedSuffix = " (deleted)";

std::string baseName(std::string_view executable) {
  if (executable.ends_with(deletedSuffix)) executable.remove_suffix(deletedSuffix.size());
  const std::size_t slash = executable.rfind('/');
  return std::string(slash == std::string_view::npos ? executable : executable.substr(slash + 1));
}

std::shared_ptr<const std::string> shared(std::optional<std::string> text) {
  return text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
}

bool sameText(const std::optional<std::string>& text,
              const std::shared_ptr<const std::string>& held) {
  return text ? held && *held == *text : !held;
}

}  // namespace

std::string truncatedName(std::string name, std::size_t maximumBytes) {
  if (name.size() <= maximumBytes) return name;
  std::size_t end = maximumBytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a sequence's lead byte;
  // a sequence has at most three, so bytes that are no UTF-8 cost no more than that.
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
  };
  while (end > 0 && maximumBytes - end < 3 && continuation(end)) --end;
  name.resize(end);
  return name;
}

ProcessLooks::ProcessLooks(ProcessTable& table, Options options)
    : table_(table), options_(std::move(options)) {
  if (options_.rereadEvery == 0) options_.rereadEvery = 1;
}

std::size_t ProcessLooks::linksReadForTesting() const {
  std::lock_guard lock(mutex_);
  return linksRead_;
}

std::size_t ProcessLooks::startTimesReadForTesting() const {
  std::lock_guard lock(mutex_);
  return startTimesRead_;
}

std::optional<std::string> ProcessLooks::readLink(pid_t pid) {
  ++linksRead_;
  return table_.executablePath(pid);
}

std::optional<std::uint64_t> ProcessLooks::readStartTime(pid_t pid) {
  ++startTimesRead_;
  return table_.startTime(pid);
}

// A process seen for the first time, or one that is not the one remembered under its pid.
void ProcessLooks::learn(Known& known, const ProcessEntry& entry, bool startTimeRead,
                         std::optional<std::uint64_t> startTime) {
  known.inode = entry.inode;
  known.startTime = startTimeRead ? startTime : readStartTime(entry.pid);
  known.executable = shared(readLink(entry.pid));
  known.readAt = looks_;
  known.since = looks_;
  known.youngLooksLeft = options_.youngLooks;
}

std::shared_ptr<const ProcessSnapshot> ProcessLooks::look(Clock::duration maxAge) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = options_.now ? options_.now() : Clock::now();
  if (last_ && now >= last_->at && now - last_->at < maxAge) return last_;
  return lookLocked(now);
}

std::shared_ptr<const ProcessSnapshot> ProcessLooks::lookUnlessNoneStarted(Clock::duration maxAge) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = options_.now ? options_.now() : Clock::now();
  if (last_ && now >= last_->at && now - last_->at < maxAge) return last_;
  // One small read instead of a listing, on a machine where nothing started.
  if (last_ && !last_->young && last_->lastCreatedPid &&
      table_.lastCreatedPid() == last_->lastCreatedPid)
    return last_;
  return lookLocked(now);
}

std::shared_ptr<const ProcessSnapshot> ProcessLooks::lookLocked(Clock::time_point now) {
  ++looks_;
  // Read before the listing: a process that starts during it makes the next ask look again.
  const std::optional<std::uint64_t> created = table_.lastCreatedPid();
  std::vector<ProcessEntry> entries = table_.entries();
  if (entries.size() > options_.maximumProcesses) entries.resize(options_.maximumProcesses);
  auto snapshot = std::make_shared<ProcessSnapshot>();
  snapshot->look = looks_;
  snapshot->at = now;
  snapshot->lastCreatedPid = created;
  snapshot->processes.reserve(entries.size());
  for (const ProcessEntry& entry : entries) {
    const auto [at, added] = known_.try_emplace(entry.pid);
    Known& known = at->second;
    known.seenAt = looks_;
    if (added) {
      learn(known, entry, false, std::nullopt);
    } else if (known.inode != entry.inode) {
      // A new entry: a new process under a reused pid, unless its start time says the
      // kernel only made the entry again. A start time that cannot be read is a new
      // process.
      const auto startTime = readStartTime(entry.pid);
      if (startTime && startTime == known.startTime)
        known.inode = entry.inode;
      else
        learn(known, entry, true, startTime);
    } else {
      const bool young = known.youngLooksLeft > 0;
      const bool turn =
          (looks_ + static_cast<std::uint64_t>(entry.pid)) % options_.rereadEvery == 0;
      if (young || turn) {
        if (young) --known.youngLooksLeft;
        std::optional<std::string> executable = readLink(entry.pid);
        known.readAt = looks_;
        if (!sameText(executable, known.executable)) {
          known.executable = shared(std::move(executable));
          known.since = looks_;
          known.youngLooksLeft = options_.youngLooks;
        }
      }
    }
    if (known.youngLooksLeft > 0) snapshot->young = true;
    snapshot->processes.push_back(
        {entry.pid, entry.inode, known.executable, known.since, known.readAt});
  }
  std::erase_if(known_, [&](const auto& entry) { return entry.second.seenAt != looks_; });
  last_ = std::move(snapshot);
  return last_;
}

ProcWorkspace::ProcWorkspace(ProcessTable& processes, const ApplicationBundles& bundles, uid_t user)
    : ProcWorkspace(std::make_shared<ProcessLooks>(
                        processes, ProcessLooks::Options{.youngLooks = youngLooks,
                                                         .rereadEvery = rereadEvery,
                                                         .maximumProcesses = maximumProcesses}),
                    bundles, user) {
  launchAge_ = sharedAge_ = ProcessLooks::Clock::duration::zero();
}

ProcWorkspace::ProcWorkspace(std::shared_ptr<ProcessLooks> looks, const ApplicationBundles& bundles,
                             uid_t user)
    : looks_(std::move(looks)),
      launchAge_(launchLookAge),
      sharedAge_(sharedLookAge),
      processes_(looks_->table()),
      bundles_(bundles),
      user_(user) {}

std::vector<RunningApplication> ProcWorkspace::runningApplications() {
  return look(ProcessLooks::Clock::duration::zero(), 0);
}

std::vector<RunningApplication> ProcWorkspace::currentApplications() { return look(sharedAge_, 0); }

std::vector<RunningApplication> ProcWorkspace::launchedSinceLastLook() {
  const std::uint64_t previous = lastLaunchLook_;
  // Examined since the previous launch look: a new pid, or one that runs another
  // executable now (an exec, or a pid reused in between), whichever look first saw it.
  std::vector<RunningApplication> launched = look(launchAge_, previous);
  lastLaunchLook_ = ownLooks_;
  if (previous == 0) return {};
  return launched;
}

bool ProcWorkspace::isRunning(std::string_view bundleIdentifier) {
  // Asked every second to pace the sync poll: the shared look is fresh enough for that,
  // and launches it examines are still reported by the next launch look. It is brought up
  // to date without copying out every application (a busy machine has thousands), then
  // asked of what is known. While no process has started since the last look, that look
  // is still the list but for the processes that ended: the few that carry the identifier
  // are checked to run still (their executable links), and when one does not, /proc is
  // listed.
  constexpr auto none = std::numeric_limits<std::uint64_t>::max();
  (void)look(sharedAge_, none, true);
  bool stale = false;
  if (knownRunning(bundleIdentifier, true, stale)) return true;
  if (!stale) return false;
  (void)look(ProcessLooks::Clock::duration::zero(), none);
  return knownRunning(bundleIdentifier, false, stale);
}

bool ProcWorkspace::knownRunning(std::string_view bundleIdentifier, bool checked,
                                 bool& stale) const {
  if (carriersAt_ != knownChanges_ || carriersOf_ != bundleIdentifier) {
    carriers_.clear();
    for (const auto& [pid, known] : known_)
      if (known.application && known.application->bundleIdentifier == bundleIdentifier)
        carriers_.push_back(pid);
    carriersOf_ = bundleIdentifier;
    carriersAt_ = knownChanges_;
  }
  for (const pid_t pid : carriers_) {
    const Known& known = known_.at(pid);
    // A pid that still runs the same executable: a reuse by another start of the same
    // program would answer the same.
    if (!checked || processes_.executablePath(pid) == known.application->executable) return true;
    stale = true;
  }
  return false;
}

bool ProcWorkspace::terminate(const RunningApplication& application) {
  return send(application, SIGTERM);
}

bool ProcWorkspace::forceTerminate(const RunningApplication& application) {
  return send(application, SIGKILL);
}

bool ProcWorkspace::send(const RunningApplication& application, int signal) {
  // The owner is checked again once the process is pinned: the ids it had at the look
  // may have changed since, and a root agent would otherwise be let through by the kernel.
  return processes_.signalOwnedBy(application.pid, signal, application.executable, user_);
}

std::vector<RunningApplication> ProcWorkspace::look(ProcessLooks::Clock::duration maxAge,
                                                    std::uint64_t examinedAfter,
                                                    bool unlessNoneStarted) {
  const auto snapshot =
      unlessNoneStarted ? looks_->lookUnlessNoneStarted(maxAge) : looks_->look(maxAge);
  // A look already brought in adds nothing but what failed to read then.
  const bool fresh = snapshot->look != lastSnapshot_;
  // A look already brought in, asked only to be up to date: nothing to do unless an owner
  // is still to be read.
  if (!fresh && retries_ == 0 && examinedAfter == std::numeric_limits<std::uint64_t>::max())
    return {};
  lastSnapshot_ = snapshot->look;
  // Counted at every call, so that what a call examines is told apart from what the
  // launch look before it reported.
  ++ownLooks_;
  std::vector<RunningApplication> applications;
  for (const ProcessSighting& sighting : snapshot->processes) {
    const auto [at, added] = known_.try_emplace(sighting.pid);
    Known& known = at->second;
    if (fresh) known.seenAt = ownLooks_;
    if (added || known.since != sighting.since || known.retry) {
      if (known.retry) --retries_;
      examine(known, sighting);
      ++knownChanges_;
    }
    known.inode = sighting.inode;
    if (known.application && known.examinedAt > examinedAfter)
      applications.push_back(*known.application);
  }
  if (fresh && std::erase_if(known_, [&](const auto& entry) {
                 const bool gone = entry.second.seenAt != ownLooks_;
                 if (gone && entry.second.retry) --retries_;
                 return gone;
               }) > 0)
    ++knownChanges_;
  return applications;
}

void ProcWorkspace::examine(Known& known, const ProcessSighting& sighting) {
  ++examined_;
  known = Known{};
  known.since = sighting.since;
  known.examinedAt = ownLooks_;
  known.seenAt = ownLooks_;
  const std::string* executable = sighting.executable.get();
  const auto status = processes_.status(sighting.pid);
  known.kernelThread = status && status->kernelThread;
  if (status && status->ownedBy(user_) && executable && !known.kernelThread) {
    RunningApplication application;
    application.pid = sighting.pid;
    application.executable = *executable;
    application.bundleIdentifier = bundles_.bundleIdentifier(*executable, user_);
    // Only a bundled application has an Info.plist worth opening for its name.
    std::string name;
    if (application.bundleIdentifier)
      name =
          truncatedName(bundleNameForExecutable(*executable, user_).value_or(""), maximumNameBytes);
    if (name.empty()) name = truncatedName(baseName(*executable), maximumNameBytes);
    application.localizedName = std::move(name);
    known.application = std::move(application);
  }
  // An owner that could not be read (a process on its way out, or no descriptor to spare)
  // is read again at the next look rather than keep the process out for good.
  known.retry = !status;
  if (known.retry) ++retries_;
}

}  // namespace zorv::platform
