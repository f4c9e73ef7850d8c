/*
 * Translates between typed helper calls and the lists of wire values that carry them.
 * dispatchHelperCall() checks a call against its signature in the method table, runs the matching
 * protocol method and collects the reply it gives. The status and uninstall functions turn reply
 * structs into value lists or read them back, and depend on a fixed field order. Types are checked
 * before values are unpacked, so a mismatch surfaces as a WireError.
 */
#include "zorv/platform/HelperDispatch.hpp"

#include <utility>

namespace zorv::platform {
namespace {

// Throws std::bad_variant_access on another type, so callers run wireValueFits first.
template <class T>
const T& as(const WireValue& value) {
  return std::get<T>(value);
}

// A value of another kind, such as null, becomes an absent buffer.
std::optional<ByteBuffer> optionalBytes(const WireValue& value) {
  if (const auto* bytes = std::get_if<WireBytes>(&value)) return bytes->bytes;
  return std::nullopt;
}

// A text list as a list, even one sent already encoded.
std::vector<std::string> textsOf(const WireValue& value) {
  // Depth 1 admits the list itself but no list nested inside it.
  if (const auto* encoded = std::get_if<WireEncodedTexts>(&value))
    return parseJson(encoded->json(), JsonBounds{.depth = 1}).get<std::vector<std::string>>();
  return as<WireTexts>(value).strings();
}

WireValue optionalText(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

WireValue optionalBuffer(const std::optional<ByteBuffer>& bytes) {
  if (bytes) return WireBytes{*bytes};
  return nullptr;
}

// Keeps the first reply a method gives.
class ReplySlot {
 public:
  void set(WireValues values) {
    if (!values_) values_ = std::move(values);
  }
  std::optional<WireValues> take() { return std::move(values_); }

 private:
  std::optional<WireValues> values_;
};

// The most a text can take in the reply's JSON: quotes, a comma, and each byte as the
// encoder writes it at worst.
std::size_t encodedTextBytes(std::string_view text) {
  std::size_t bytes = 3;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    bytes += u < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  }
  return bytes;
}

// Room in a frame for the status reply's fields besides the domains, and its keys.
constexpr std::size_t statusFieldsBytes = 1024;

}  // namespace

// Returns how many domains from the front of the list can go into one reply. It does not shorten
// the list; the caller does that with the count.
std::size_t statusDomainsThatFit(const std::vector<std::string>& domains) {
  std::size_t room = maxFrameBytes - statusFieldsBytes;
  // No more than a client reads: it refuses a longer list before building it.
  const std::size_t listed = std::min(domains.size(), maxStatusNames);
  // Every byte at its worst still fits: no need to look at them one by one.
  std::size_t worst = 0;
  // An 11-byte name counts as 3 + 66 = 69 here, though plain letters would need just 14. If even
  // this sum fits, the exact count below is skipped.
  for (std::size_t i = 0; i < listed; ++i) worst += 3 + 6 * domains[i].size();
  if (worst <= room) return listed;
  for (std::size_t i = 0; i < listed; ++i) {
    const std::size_t bytes = encodedTextBytes(domains[i]);
    // Stops at the first name that does not fit, even if a later, shorter one would, so the result
    // is an unbroken prefix.
    if (bytes > room) return i;
    room -= bytes;
  }
  return listed;
}

// The shorter status forms are prefixes of this list: a count of 4 keeps active, endsAt, startedAt
// and domains. The order must match the indices in statusFromWire(), and a new field belongs at
// the end, or the shorter forms would shift.
WireValues statusWireValues(const StatusWithTimingReply& status, std::size_t count) {
  WireValues all = {status.active,
                    status.endsAt,
                    status.startedAt,
                    status.domains,
                    status.hasAnchor,
                    status.anchorWallStart,
                    status.anchorContinuousStart,
                    status.pomodoroCycles,
                    status.elapsed,
                    status.enforcing,
                    status.focusMinutes,
                    status.breakMinutes};
  if (count < all.size()) all.resize(count);
  return all;
}

// Accepts a shorter list, leaving the fields it lacks at their defaults, but refuses a longer one.
// With four values, everything from hasAnchor on keeps its default.
StatusWithTimingReply statusFromWire(const WireValues& values) {
  const auto& types = HelperProtocol::method("statusWithTimingWithReply:")->reply;
  if (values.size() > types.size()) throw WireError("too many status fields");
  // Checks the whole list before reading any of it, so the conversions below meet the types they
  // expect.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!wireValueFits(types[i], values[i]))
      throw WireError("status field " + std::string(statusFieldNames[i]) + " has the wrong type");
  StatusWithTimingReply status;
  const auto n = values.size();
  if (n > 0) status.active = as<bool>(values[0]);
  if (n > 1) status.endsAt = as<double>(values[1]);
  if (n > 2) status.startedAt = as<double>(values[2]);
  if (n > 3) status.domains = textsOf(values[3]);
  if (n > 4) status.hasAnchor = as<bool>(values[4]);
  if (n > 5) status.anchorWallStart = as<double>(values[5]);
  if (n > 6) status.anchorContinuousStart = as<double>(values[6]);
  if (n > 7) status.pomodoroCycles = as<std::int64_t>(values[7]);
  if (n > 8) status.elapsed = as<double>(values[8]);
  if (n > 9) status.enforcing = as<bool>(values[9]);
  if (n > 10) status.focusMinutes = as<std::int64_t>(values[10]);
  if (n > 11) status.breakMinutes = as<std::int64_t>(values[11]);
  return status;
}

// Unlike a status, this reply has no shorter form, so the count must match exactly. A null message
// leaves reply.message as it was constructed.
UninstallReply uninstallFromWire(const WireValues& values) {
  const auto& types = HelperProtocol::method("uninstallWithReply:")->reply;
  if (values.size() != types.size()) throw WireError("an uninstall reply has three values");
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!wireValueFits(types[i], values[i])) throw WireError("uninstall reply of the wrong types");
  UninstallReply reply;
  reply.blocked = as<bool>(values[0]);
  reply.enforcementStillActive = as<bool>(values[1]);
  if (const auto* message = std::get_if<std::string>(&values[2])) reply.message = *message;
  return reply;
}

// Throws WireError for a call that does not match the table. An empty result means the method ran
// but gave no reply.
std::optional<WireValues> dispatchHelperCall(HelperProtocol& protocol, const XpcCall& call) {
  if (!call.method) throw WireError("a call needs a method");
  const auto& methods = HelperProtocol::methods();
  // The table's size serves as "not found". The position found also selects the case in the switch
  // below, so the order of methods() and the case numbers must change together.
  std::size_t index = methods.size();
  for (std::size_t i = 0; i < methods.size(); ++i)
    if (methods[i].selector == call.method->selector) index = i;
  if (index == methods.size()) throw WireError("unknown selector");
  // Taken from the table, not from the call, so the checks and the reply length rest on the
  // protocol's own description.
  const auto& signature = methods[index];
  if (call.arguments.size() != signature.arguments.size())
    throw WireError("wrong number of arguments");
  // The conversions in the switch depend on this loop, which fixes the type at each argument
  // position.
  for (std::size_t i = 0; i < call.arguments.size(); ++i)
    if (!wireValueFits(signature.arguments[i], call.arguments[i]))
      throw WireError("argument of the wrong type");

  const WireValues& a = call.arguments;
  ReplySlot slot;
  auto errorReply = [&slot](std::optional<std::string> error) { slot.set({optionalText(error)}); };
  auto snapshotReply = [&slot](std::optional<ByteBuffer> snapshot,
                               std::optional<std::string> error) {
    slot.set({optionalBuffer(snapshot), optionalText(error)});
  };
  auto statusReply = [&slot, &signature](const StatusWithTimingReply& status) {
    slot.set(statusWireValues(status, signature.reply.size()));
  };
  // Each shorter status form is widened with the defaults, then cut to its own length.
  auto widen = [](auto partial) {
    StatusWithTimingReply full;
    // Assigns just the base part of the full reply, which works because each shorter form is a
    // base class of StatusWithTimingReply. The fields beyond it keep their defaults until
    // statusReply cuts them off.
    static_cast<decltype(partial)&>(full) = std::move(partial);
    return full;
  };

  switch (index) {
    case 0:
      // The first argument may be null here, while adoptSyncSession below insists on bytes.
      protocol.exchangeSyncSession(optionalBytes(a[0]), as<std::string>(a[1]), snapshotReply);
      break;
    case 1:
      protocol.syncSnapshot(as<std::string>(a[0]), snapshotReply);
      break;
    case 2:
      protocol.adoptSyncSession(as<WireBytes>(a[0]).bytes, errorReply);
      break;
    case 3:
      protocol.startLockdown(textsOf(a[0]), as<std::int64_t>(a[1]), errorReply);
      break;
    case 4:
      protocol.addDomains(textsOf(a[0]), errorReply);
      break;
    case 5:
      protocol.status([&](StatusReply s) { statusReply(widen(std::move(s))); });
      break;
    case 6:
      protocol.statusWithAnchor([&](StatusWithAnchorReply s) { statusReply(widen(std::move(s))); });
      break;
    case 7:
      protocol.startPomodoro(textsOf(a[0]), as<std::int64_t>(a[1]), errorReply);
      break;
    case 8:
      protocol.statusWithPlan([&](StatusWithPlanReply s) { statusReply(widen(std::move(s))); });
      break;
    case 9:
      protocol.startPomodoroWithTiming(textsOf(a[0]), as<std::int64_t>(a[1]),
                                       as<std::int64_t>(a[2]), as<std::int64_t>(a[3]), errorReply);
      break;
    case 10:
      protocol.statusWithTiming([&](StatusWithTimingReply s) { statusReply(s); });
      break;
    case 11:
      protocol.uninstall([&slot](UninstallReply r) {
        slot.set({r.blocked, r.enforcementStillActive, optionalText(r.message)});
      });
      break;
  }
  return slot.take();
}

}  // namespace zorv::platform
