#include "zorv/blocker/SyncPoll.hpp"

#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "zorv/blocker/DaemonCalls.hpp"
#include "zorv/blocker/MainQueue.hpp"
#include "zorv/install/MainApplicationContract.hpp"
#include "zorv/install/WebAPIContract.hpp"
#include "zorv/platform/XpcWire.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {

namespace detail {

// The poll's state that its sync threads reach. A thread holds this, never the poll, so
// the poll may be destroyed while one runs: it then clears `queue` and wakes the thread,
// which finishes the request it is in and ends without a word.
struct SyncPollShared {
  explicit SyncPollShared(std::shared_ptr<HttpTransport> transport, MainQueue* queue,
                          DaemonCalls* daemon)
      : transport(std::move(transport)), daemon(daemon), queue(queue) {}

  // Set once; shared so that a thread outliving the poll still has it.
  const std::shared_ptr<HttpTransport> transport;

  // Main queue only.
  DaemonCalls* daemon;
  bool inFlight = false;
  bool closed = false;

  std::mutex mutex;
  std::condition_variable changed;
  // Null once the poll is gone. Under `mutex`.
  MainQueue* queue;

  // Hands `work` to the main queue; false, and nothing posted, once the poll is gone.
  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (!queue) return false;
    queue->post(std::move(work));
    return true;
  }
  bool open() {
    std::lock_guard lock(mutex);
    return queue != nullptr;
  }
};

}  // namespace detail

namespace {

using Shared = detail::SyncPollShared;
constexpr std::chrono::milliseconds requestTimeout(15000);

HttpRequest sessionRequest(std::string method, const std::string& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = ZorvAPIHost::url(WebAPIContract::sessionPath);
  request.headers.emplace_back(WebAPIContract::authorizationHeader,
                               std::string(WebAPIContract::bearerPrefix) + token);
  request.timeout = requestTimeout;
  return request;
}

std::optional<SyncSession> fetchFrom(HttpTransport& transport, const std::string& token) {
  try {
    const HttpResponse response = transport.send(sessionRequest("GET", token));
    if (response.status != 200) return std::nullopt;
    return SyncSession::decode(response.body);
  } catch (const std::exception&) {
    // No answer (TransportError), or a body that is not a session (DecodingError): the
    // server holds nothing we can use.
    return std::nullopt;
  }
}

void postTo(HttpTransport& transport, const SyncSession& session, const std::string& token) {
  try {
    HttpRequest request = sessionRequest("POST", token);
    request.headers.emplace_back(WebAPIContract::contentTypeHeader,
                                 WebAPIContract::jsonContentType);
    request.body = session.encode();
    // The answer is not looked at: a server still without the session gets it again at
    // the next poll.
    (void)transport.send(request);
  } catch (const std::exception&) {
  }
}

// The snapshot bytes of a daemon reply (snapshot, error text); absent for a failed call,
// a reply with an error text (a snapshot beside it is not trusted) or no live session.
std::optional<ByteBuffer> snapshotOf(platform::XpcCallResult result) {
  if (result.status != platform::XpcCallStatus::replied || result.reply.size() != 2)
    return std::nullopt;
  if (std::holds_alternative<std::string>(result.reply[1])) return std::nullopt;
  auto* bytes = std::get_if<platform::WireBytes>(&result.reply[0]);
  if (!bytes) return std::nullopt;
  return std::move(bytes->bytes);
}

// Starts the daemon call on the main queue; the gate takes whichever of its reply, its
// failure and the timeout comes first.
void startExchange(const std::shared_ptr<Shared>& shared,
                   const std::shared_ptr<SyncReplyGate>& gate,
                   const std::optional<ByteBuffer>& data, const std::string& origin) {
  MainQueue* queue = nullptr;
  {
    std::lock_guard lock(shared->mutex);
    queue = shared->queue;
  }
  if (shared->closed || !queue || !shared->daemon) return gate->finish(std::nullopt);
  queue->after(SyncPoll::requestTimeoutSeconds, [gate] { gate->finish(std::nullopt); });
  try {
    platform::WireValues arguments;
    if (data)
      arguments.emplace_back(platform::WireBytes{*data});
    else
      arguments.emplace_back(nullptr);
    arguments.emplace_back(origin);
    const bool started = shared->daemon->call(
        SyncPoll::exchangeSelector, std::move(arguments), requestTimeout,
        [gate](platform::XpcCallResult result) { gate->finish(snapshotOf(std::move(result))); });
    if (!started) gate->finish(std::nullopt);
  } catch (const std::exception&) {
    // Nothing may escape into the main queue; the sync just gets no snapshot.
    gate->finish(std::nullopt);
  }
}

std::optional<SyncSession> exchangeThrough(const std::shared_ptr<Shared>& shared,
                                           const std::optional<SyncSession>& incoming,
                                           const std::string& origin) {
  struct Outcome {
    bool done = false;
    std::optional<ByteBuffer> snapshot;
  };
  auto outcome = std::make_shared<Outcome>();  // under shared->mutex
  // The gate outlives the wait (the daemon call and the timer hold it), so it holds the
  // shared state weakly: a thread that has stopped waiting keeps nothing alive.
  auto gate = std::make_shared<SyncReplyGate>(
      [weak = std::weak_ptr<Shared>(shared), outcome](std::optional<ByteBuffer> bytes) {
        const auto shared = weak.lock();
        if (!shared) return;
        {
          std::lock_guard lock(shared->mutex);
          outcome->done = true;
          outcome->snapshot = std::move(bytes);
        }
        shared->changed.notify_all();
      });
  std::optional<ByteBuffer> data;
  if (incoming) {
    try {
      data = incoming->encode();
    } catch (const std::exception&) {
      // A session that cannot be written goes as none: the daemon still answers with its own.
    }
  }
  if (!shared->post([shared, gate, data, origin] { startExchange(shared, gate, data, origin); }))
    return std::nullopt;

  std::optional<ByteBuffer> snapshot;
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return outcome->done || !shared->queue; });
    if (!outcome->done) return std::nullopt;
    snapshot = std::move(outcome->snapshot);
  }
  // Read here rather than on the main queue: a snapshot may be megabytes long.
  if (!snapshot) return std::nullopt;
  try {
    return SyncSession::decode(*snapshot);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One sync, on a thread of its own.
void runSync(const std::shared_ptr<Shared>& shared, const std::string& token,
             const std::string& origin) {
  const std::optional<SyncSession> remote = fetchFrom(*shared->transport, token);
  std::optional<SyncSession> local;
  if (shared->open()) local = exchangeThrough(shared, remote, origin);
  if (local && !(remote && SyncPoll::covers(*remote, *local)) && shared->open())
    postTo(*shared->transport, *local, token);
  shared->post([shared] {
    if (!shared->closed) shared->inFlight = false;
  });
}

bool usableOrigin(const std::string& id) {
  return !id.empty() && Unicode::isWellFormed(id) &&
         Unicode::characterCount(id) <= SyncPoll::maxOriginCharacters;
}

}  // namespace

void SyncReplyGate::finish(std::optional<ByteBuffer> snapshot) {
  Reply reply;
  {
    std::lock_guard lock(lock_);
    reply = std::exchange(reply_, nullptr);
  }
  if (reply) reply(std::move(snapshot));
}

SyncPoll::SyncPoll(Environment environment)
    : environment_(std::move(environment)),
      shared_(std::make_shared<detail::SyncPollShared>(
          environment_.transport, environment_.mainQueue, environment_.daemon)) {
  if (!environment_.clocks || !environment_.mainQueue || !environment_.daemon ||
      !environment_.transport)
    throw std::invalid_argument(
        "SyncPoll needs clocks, a main queue, daemon calls and a transport");
}

SyncPoll::~SyncPoll() {
  shared_->closed = true;
  shared_->daemon = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue = nullptr;
  }
  shared_->changed.notify_all();
}

void SyncPoll::start() {
  if (started_) return;
  started_ = true;
  armTimer();
}

void SyncPoll::armTimer() {
  // On the beat it started on, which the status poll's shares.
  environment_.mainQueue->after(
      nextBeat(decisionDue_, environment_.clocks->uptime(), decisionPeriodSeconds),
      [this, weak = std::weak_ptr<detail::SyncPollShared>(shared_)] {
        const auto shared = weak.lock();
        if (!shared || shared->closed) return;
        armTimer();
        decide();
      });
}

void SyncPoll::decide() {
  const double now = environment_.clocks->uptime();
  if (!isDue(lastScheduledPoll_, now, interval(mainApplicationRunning(), lastKnownStatus_))) return;
  // Taken whether or not the tick then syncs, so a skipped tick waits a whole interval too.
  lastScheduledPoll_ = now;
  syncTick();
}

bool SyncPoll::mainApplicationRunning() const {
  try {
    return environment_.mainApplicationRunning && environment_.mainApplicationRunning();
  } catch (const std::exception&) {
    return false;  // not known: the slow pace
  }
}

std::optional<MacSyncPlan::LocalStatus> SyncPoll::lastKnownStatus() const {
  return lastKnownStatus_;
}

void SyncPoll::setLastKnownStatus(MacSyncPlan::LocalStatus status) {
  lastKnownStatus_ = std::move(status);
}

bool SyncPoll::inFlight() const { return shared_->inFlight; }

void SyncPoll::syncTick() {
  if (shared_->inFlight || !lastKnownStatus_) return;
  std::string token;
  std::string origin;
  try {
    UserDefaults* defaults = environment_.defaults ? environment_.defaults() : nullptr;
    if (!defaults) return;
    auto stored = defaults->string(MainApplicationContract::bearerTokenKey);
    if (!stored || stored->empty()) return;  // signed out
    token = std::move(*stored);
    origin = deviceId(*defaults);
  } catch (const std::exception&) {
    return;  // the defaults could not be read as they must: the next tick tries again
  }
  shared_->inFlight = true;
  try {
    std::thread(runSync, shared_, std::move(token), std::move(origin)).detach();
  } catch (const std::system_error&) {
    shared_->inFlight = false;
  }
}

std::optional<SyncSession> SyncPoll::fetch(const std::string& token) const {
  return fetchFrom(*shared_->transport, token);
}

std::optional<SyncSession> SyncPoll::exchangeWithHelper(const std::optional<SyncSession>& incoming,
                                                        const std::string& origin) const {
  return exchangeThrough(shared_, incoming, origin);
}

void SyncPoll::postOutgoing(const SyncSession& session, const std::string& token) const {
  postTo(*shared_->transport, session, token);
}

std::string SyncPoll::deviceId(UserDefaults& defaults) {
  const std::string_view key = MainApplicationContract::deviceIdentifierKey;
  if (auto stored = defaults.string(key); stored && usableOrigin(*stored)) return *stored;
  std::string id;
  try {
    // Under the store's lock, which other processes take too: two agents of one user
    // that start together still make one identifier between them.
    defaults.modify(key,
                    [&](const std::optional<PropertyList>& now) -> std::optional<PropertyList> {
                      if (now && now->string() && usableOrigin(*now->string())) {
                        id = *now->string();
                        return now;
                      }
                      id = Uuid::random();
                      return PropertyList(id);
                    });
  } catch (const SecureStoreError&) {
    // Not kept: this sync goes out under the identifier made here, the next one tries
    // to store one again.
    if (id.empty()) id = Uuid::random();
  }
  return id;
}

bool SyncPoll::covers(const SyncSession& remote, const SyncSession& local) {
  if (remote.sessionId() != local.sessionId() || remote.schedule() != local.schedule())
    return false;
  const std::unordered_set<std::string_view> held(remote.domains().begin(), remote.domains().end());
  for (const std::string& domain : local.domains())
    if (!held.contains(domain)) return false;
  return remote.endsAt() >= local.endsAt() - 1.0;
}

double SyncPoll::interval(bool mainApplicationRunning,
                          const std::optional<MacSyncPlan::LocalStatus>& status) {
  if (!mainApplicationRunning) return applicationClosedInterval;
  if (status && status->active) return sessionRunningInterval;
  return applicationOpenInterval;
}

bool SyncPoll::isDue(std::optional<double> lastScheduledPoll, double now, double interval) {
  return !lastScheduledPoll || now - *lastScheduledPoll >= interval;
}

}  // namespace zorv
