#include "zorv/blocker/BrowserWatcher.hpp"

#include <sys/prctl.h>

#include "zorv/blocker/AutomationStatusFile.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/WatchDiagnostic.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/platform/SerialQueue.hpp"
#include "zorv/text/Unicode.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {
namespace {

constexpr std::string_view logPrefix = "Zorv browser watch: ";
constexpr std::uint16_t defaultHttpPort = 80;
// How late the kernel may fire the poll to fold it into another wakeup: the queue's
// thread runs nothing else with a deadline.
constexpr unsigned long pollLeewayNanoseconds = 50'000'000;

platform::Log& standardErrorLog() {
  static platform::StandardErrorLog log;
  return log;
}

std::function<void()> queueTimer(platform::SerialQueue& queue,
                                 std::chrono::steady_clock::duration interval,
                                 std::function<void()> tick) {
  const auto id = queue.scheduleCancellableRepeating(interval, std::move(tick));
  return [&queue, id] { queue.cancelRepeating(id); };
}

// Already on the block page, whichever loopback name the tab uses for it.
bool showsBlockPage(const std::string& address) {
  const auto url = Url::parse(address);
  if (!url || !url->host) return false;
  const std::string host = Unicode::lowercased(*url->host);
  return (host == "127.0.0.1" || host == "localhost") &&
         url->port.value_or(defaultHttpPort) == BlockPageServer::port;
}

}  // namespace

BrowserWatcher::BrowserWatcher(Environment environment)
    : environment_(std::move(environment)),
      clocks_(environment_.clocks ? *environment_.clocks : systemClocks()),
      queue_(std::make_unique<platform::SerialQueue>(std::string(queueLabel))) {
  if (!environment_.pollTimer) environment_.pollTimer = queueTimer;
  queue_->sync([] { ::prctl(PR_SET_TIMERSLACK, pollLeewayNanoseconds); });
  if (!environment_.blockPageServing)
    environment_.blockPageServing = [] { return BlockPageServer::shared().serving(); };
}

BrowserWatcher::~BrowserWatcher() {
  queue_->sync([this] {
    if (cancelTimer_) std::exchange(cancelTimer_, nullptr)();
  });
}

void BrowserWatcher::update(bool session, bool enforcing, const std::vector<std::string>& domains,
                            const std::string& identity, double validFor) {
  const bool watch = session && enforcing;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(leaseMutex_);
    activeState_.update(watch, EnforcementLease::identityOf(identity, domains),
                        clocks_.continuous(), validFor);
    generation = activeState_.generation;
    // At rest every status asks again for the stop already asked for on the same lease:
    // the stop queued last stops the watcher, and nothing starts it but a later update, so
    // the queue need not wake for it. A stop on a lease that has moved on is queued: the
    // earlier one will find itself superseded and do nothing.
    if (!watch && stopQueued_ == generation) return;
    stopQueued_ = watch ? std::nullopt : std::optional<std::uint64_t>(generation);
  }
  queue_->async([this, generation, watch, domains] { apply(generation, watch, domains); });
}

void BrowserWatcher::apply(std::uint64_t generation, bool watch, std::vector<std::string> domains) {
  {
    // A newer update has moved the lease on and is queued behind this one: it configures
    // the watcher itself.
    std::lock_guard lock(leaseMutex_);
    if (activeState_.generation != generation) return;
  }
  if (queuedGeneration_ != generation) previous_.clear();
  queuedGeneration_ = generation;
  // Every status brings the domains again; the set is built only when they changed.
  if (domains != domains_) {
    blocked_ = BlockedHostSet(domains);
    domains_ = std::move(domains);
  }
  if (watch)
    start();
  else
    stop();
}

void BrowserWatcher::start() {
  if (cancelTimer_) return;
  log(std::string(logPrefix) + "started");
  cancelTimer_ = environment_.pollTimer(*queue_, pollInterval, [this] { tick(); });
}

void BrowserWatcher::stop() {
  previous_.clear();
  refused_.clear();
  loggedServerDown_ = false;
  environment_.scripting->forgetCompiledScripts();
  environment_.scripting->forgetLoggedFailures();
  environment_.diagnostic->forgetSeen();
  if (!cancelTimer_) return;
  std::exchange(cancelTimer_, nullptr)();
  log(std::string(logPrefix) + "stopped");
}

bool BrowserWatcher::permits() const {
  std::lock_guard lock(leaseMutex_);
  return activeState_.permits(queuedGeneration_, clocks_.continuous());
}

void BrowserWatcher::tick() {
  if (!permits()) return stop();
  if (domains_.empty()) return previous_.clear();
  std::vector<BrowserTab> tabs;
  if (!collect(tabs) || !permits()) return previous_.clear();
  const auto confirmed = BrowserWatchPlan::confirmedBlocked(tabs, previous_, blocked_);
  previous_ = std::move(tabs);
  if (!permits()) return;
  if (!environment_.blockPageServing()) {
    if (!std::exchange(loggedServerDown_, true))
      log(std::string(logPrefix) +
          "block page server is not serving; leaving blocked tabs alone rather than "
          "navigating them to a dead port");
    return;
  }
  loggedServerDown_ = false;
  redirect(confirmed);
}

bool BrowserWatcher::collect(std::vector<BrowserTab>& tabs) {
  BrowserScripting& scripting = *environment_.scripting;
  WatchDiagnostic& diagnostic = *environment_.diagnostic;
  AutomationStatusFile::Statuses statuses;
  for (SupportedBrowser browser : scripting.runningBrowsers()) {
    if (!permits()) return false;
    const std::string bundle(bundleID(browser));
    const std::int32_t status = scripting.permissionStatusRaw(browser);
    statuses[bundle] = status;
    const auto state = automationPermissionState(status);
    const std::string raw = std::to_string(status);
    const std::string stateName(name(state));
    diagnostic.once("perm-" + bundle,
                    "browser=" + bundle + " running=yes rawStatus=" + raw + " state=" + stateName);
    if (state != AutomationPermissionState::granted) {
      diagnostic.once(
          "permission-unavailable-" + bundle + "-" + raw,
          "browser=" + bundle + " permissionUnavailable rawStatus=" + raw + " state=" + stateName);
      if (refused_.insert(bundle).second)
        log(std::string(logPrefix) + "Automation permission is " + stateName + " for " +
            std::string(scriptName(browser)) +
            "; the foreground app owns the consent request, so the agent is skipping it");
      continue;
    }
    refused_.erase(bundle);
    if (!permits()) return false;
    const auto listed = scripting.listTabs(browser);
    if (!listed) {
      diagnostic.once("tabs-nil-" + bundle,
                      "browser=" + bundle + " listTabs=nil (both script paths failed)");
      continue;
    }
    diagnostic.once("tabs-ok-" + bundle,
                    "browser=" + bundle + " listTabs=" + std::to_string(listed->size()) + " tabs");
    tabs.insert(tabs.end(), listed->begin(), listed->end());
  }
  environment_.statusFile->write(statuses);
  return true;
}

void BrowserWatcher::redirect(const std::vector<BrowserTab>& confirmed) {
  for (const BrowserTab& tab : confirmed) {
    if (showsBlockPage(tab.url)) continue;
    if (!permits()) return previous_.clear();
    // The tab's own host, sub-domain and letter case as written, so that the page can
    // later send it back to where it was.
    const auto url = Url::parse(tab.url);
    const std::string domain = url && url->host ? *url->host : std::string();
    environment_.scripting->navigate(tab, BlockPageServer::blockURL(domain));
  }
}

void BrowserWatcher::log(const std::string& line) {
  (environment_.log ? *environment_.log : standardErrorLog()).line(line);
}

EnforcementLease BrowserWatcher::leaseForTesting() const {
  std::lock_guard lock(leaseMutex_);
  return activeState_;
}

}  // namespace zorv
