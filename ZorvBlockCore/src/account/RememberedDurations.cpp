#include "zorv/account/RememberedDurations.hpp"

#include <mutex>

#include "zorv/install/WebAPIContract.hpp"

namespace zorv {

// ---- RememberedDurations

bool RememberedDurations::isValid() const {
  if (timerMinutes && (*timerMinutes < minTimerMinutes || *timerMinutes > maxTimerMinutes))
    return false;
  return !pomodoro || pomodoro->isValid();
}

RememberedDurations RememberedDurations::merging(const RememberedDurations& newer) const {
  return {newer.timerMinutes ? newer.timerMinutes : timerMinutes,
          newer.pomodoro ? newer.pomodoro : pomodoro};
}

nlohmann::ordered_json RememberedDurations::toJson() const {
  OrderedJsonObjectWriter writer(DateEncoding::iso8601);
  writer.set("timerMinutes", timerMinutes);
  if (pomodoro) writer.set("pomodoro", pomodoro->toJson());
  return std::move(writer).json();
}

std::string RememberedDurations::encode() const { return dumpJson(toJson(), JsonLayout::compact); }

RememberedDurations RememberedDurations::fromJson(const nlohmann::json& value) {
  const JsonObjectReader object(value, DateEncoding::iso8601);
  RememberedDurations durations;
  durations.timerMinutes = object.optionalInteger("timerMinutes");
  if (auto schedule = object.optionalObject("pomodoro"))
    durations.pomodoro = SyncSchedule::fromJson(*schedule);
  return durations;
}

RememberedDurations RememberedDurations::decode(std::string_view text) {
  return fromJson(parseJson(text));
}

// ---- RememberedDurationsSync

namespace {

using Bytes = UserDefaults::Data;

// The pending entry, when it is one this sync can send: a stored value that is not data,
// does not decode or is not valid would be refused by the server on every sync.
std::optional<RememberedDurations> sendable(const std::optional<PropertyList>& stored) {
  const auto* bytes = stored ? stored->get<Bytes>() : nullptr;
  if (!bytes) return std::nullopt;
  try {
    auto durations = RememberedDurations::decode(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (durations.isValid()) return durations;
  } catch (const DecodingError&) {
  }
  return std::nullopt;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::optional<Bytes> dataIn(const std::optional<PropertyList>& stored) {
  if (!stored || !stored->get<Bytes>()) return std::nullopt;
  return *stored->get<Bytes>();
}

// At most one sync per process; held from its first step to its return, on every path.
class InFlight {
 public:
  InFlight() {
    std::lock_guard lock(mutex());
    taken_ = !flag();
    if (taken_) flag() = true;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (!taken_) return;
    std::lock_guard lock(mutex());
    flag() = false;
  }
  bool taken() const { return taken_; }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static bool& flag() {
    static bool inFlight = false;
    return inFlight;
  }
  bool taken_;
};

std::optional<std::string> signedInAccount(
    const std::optional<std::string>& token,
    const RememberedDurationsSync::AccountIdOf& accountIdOf) {
  if (!token) return std::nullopt;
  return accountIdOf(*token);
}

// What to send: the pending bytes, or none. An entry that cannot be sent is removed in
// one locked change that looks at it again, so that a value recorded meanwhile is kept.
std::optional<Bytes> takePending(UserDefaults& defaults, const std::string& key) {
  const auto stored = defaults.value(key);
  if (!stored || sendable(stored)) return dataIn(stored);
  std::optional<Bytes> pending;
  defaults.modify(key, [&](const std::optional<PropertyList>& now) {
    if (!now) return now;
    if (!sendable(now)) return std::optional<PropertyList>();
    pending = dataIn(now);
    return now;
  });
  return pending;
}

HttpRequest preferencesRequest(const std::string& token, const std::optional<Bytes>& body) {
  HttpRequest request{.method = body ? "PUT" : "GET",
                      .url = ZorvAPIHost::url(WebAPIContract::preferencesPath),
                      .headers = {{std::string(WebAPIContract::authorizationHeader),
                                   std::string(WebAPIContract::bearerPrefix) + token},
                                  {std::string(WebAPIContract::contentTypeHeader),
                                   std::string(WebAPIContract::jsonContentType)}},
                      .timeout = std::chrono::seconds(RememberedDurationsSync::timeoutSeconds)};
  if (body) request.body = std::string(body->begin(), body->end());
  return request;
}

// The server's valid preferences from a 200 answer, else absent.
std::optional<RememberedDurations> accepted(HttpTransport& transport, const HttpRequest& request) {
  HttpResponse response;
  try {
    response = transport.send(request);
  } catch (const TransportError&) {
    return std::nullopt;
  }
  if (response.status != 200) return std::nullopt;
  try {
    auto durations = RememberedDurations::decode(response.body);
    if (durations.isValid()) return durations;
  } catch (const DecodingError&) {
  }
  return std::nullopt;
}

// Whether the exchange is settled: the entry still holds exactly what was sent (and is
// then removed, in one locked change with the comparison), or after a GET still holds
// nothing. Otherwise `sent` becomes what the entry holds now.
bool settle(UserDefaults& defaults, const std::string& key, std::optional<Bytes>& sent) {
  if (!sent) {
    const auto stored = defaults.value(key);
    sent = dataIn(stored);
    return !stored;
  }
  bool removed = false;
  defaults.modify(key, [&](const std::optional<PropertyList>& stored) {
    const auto now = dataIn(stored);
    removed = now == sent;
    if (removed) return std::optional<PropertyList>();
    sent = now;
    return stored;
  });
  return removed;
}

}  // namespace

std::string RememberedDurationsSync::pendingKey(std::string_view accountId) {
  return std::string(pendingKeyPrefix) + std::string(accountId);
}

void RememberedDurationsSync::record(const RememberedDurations& value,
                                     const std::optional<std::string>& token,
                                     const AccountIdOf& accountIdOf, UserDefaults& defaults) {
  if (!value.isValid()) return;
  const auto account = signedInAccount(token, accountIdOf);
  if (!account) return;
  defaults.modify(pendingKey(*account), [&](const std::optional<PropertyList>& stored) {
    const RememberedDurations pending = sendable(stored).value_or(RememberedDurations{});
    return std::optional<PropertyList>(bytesOf(pending.merging(value).encode()));
  });
}

std::optional<RememberedDurations> RememberedDurationsSync::sync(const TokenProvider& token,
                                                                 const AccountIdOf& accountIdOf,
                                                                 UserDefaults& defaults,
                                                                 HttpTransport& transport) {
  const InFlight inFlight;
  if (!inFlight.taken()) return std::nullopt;
  const auto first = token();
  const auto account = signedInAccount(first, accountIdOf);
  if (!account) return std::nullopt;
  const std::string key = pendingKey(*account);
  try {
    std::optional<Bytes> sending = takePending(defaults, key);
    for (bool resent = false;; resent = true) {
      const auto server = accepted(transport, preferencesRequest(*first, sending));
      if (!server) return std::nullopt;
      if (signedInAccount(token(), accountIdOf) != account) return std::nullopt;
      if (settle(defaults, key, sending)) return server;
      if (resent) return std::nullopt;
    }
  } catch (const SecureStoreError&) {
    return std::nullopt;
  }
}

}  // namespace zorv
