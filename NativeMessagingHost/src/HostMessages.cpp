#include "zorv/nmhost/HostMessages.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "zorv/bridge/Bridge.hpp"
#include "zorv/bridge/NativeMessageFraming.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/text/DecimalFormat.hpp"

namespace zorv {
namespace {

nlohmann::json desktopState(const BridgeState& state) {
  return {{"type", "desktopState"},
          {"active", state.active},
          {"endsAtEpoch", state.endsAtEpoch},
          {"startedAtEpoch", state.startedAtEpoch},
          {"domains", state.domains}};
}

// Reads a message as it streams and keeps only the top-level "type" and "host" when they
// are strings; a later member of the same name replaces an earlier one. Anything at the
// top but an object stops the reading at once. Nesting costs one counter.
class BlockEventFields final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> type;
  std::optional<std::string> host;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) member_ = name == "type" ? &type : name == "host" ? &host : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value at the top that is not an object ends the reading; a member's value is kept
  // only when it is text.
  bool value(const string_t* text) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && member_) *member_ = text ? std::optional<std::string>(*text) : std::nullopt;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ > 0) value(nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::optional<std::string>* member_ = nullptr;
};

}  // namespace

std::string desktopStateMessage(const std::optional<std::string>& stateText) {
  auto state = BridgeState::idle();
  if (stateText) {
    try {
      state = BridgeState::decode(*stateText);
    } catch (const DecodingError&) {
      // An unreadable state shows as no lockdown, as a missing one does.
    }
  }
  return dumpJson(desktopState(state), JsonLayout::compact);
}

std::optional<std::string> blockEventHost(std::string_view payload) {
  BlockEventFields fields;
  if (!nlohmann::json::sax_parse(payload, &fields)) return std::nullopt;
  if (fields.type != "blockEvent") return std::nullopt;
  return fields.host;
}

std::optional<std::string> blockEventLine(const std::string& host, Date wall) {
  const double seconds = wall.secondsSince1970();
  if (!std::isfinite(seconds)) return std::nullopt;
  std::string encodedHost;
  try {
    encodedHost = dumpJson(nlohmann::json(host), JsonLayout::compact);
  } catch (const EncodingError&) {
    return std::nullopt;
  }
  return "{\"host\":" + encodedHost + ",\"tsEpoch\":" + formatShortestDecimal(seconds) + "}\n";
}

void NativeMessageReader::receive(std::string_view bytes,
                                  const std::function<void(std::string_view)>& handle) {
  buffer_.append(skip(bytes));
  buffer_.erase(0, takeMessages(handle));
}

std::string_view NativeMessageReader::skip(std::string_view bytes) {
  const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skipping_, bytes.size()));
  skipping_ -= dropped;
  return bytes.substr(dropped);
}

// The messages whole in the buffer, handled in turn; returns how many bytes they took.
// An oversized message's bytes here are dropped and the rest of it counted to skip.
std::size_t NativeMessageReader::takeMessages(const std::function<void(std::string_view)>& handle) {
  std::size_t offset = 0;
  for (;;) {
    const std::string_view rest = std::string_view(buffer_).substr(offset);
    const auto length = NativeMessageFraming::announcedLength(rest);
    if (!length) return offset;
    if (*length > maxPayloadBytes_) {
      const std::uint64_t whole = std::uint64_t{*length} + NativeMessageFraming::headerBytes;
      const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(whole, rest.size()));
      skipping_ = whole - held;
      offset += held;
      continue;
    }
    const auto message = NativeMessageFraming::readMessage(rest);
    if (!message) return offset;
    handle(message->payload);
    offset += static_cast<std::size_t>(message->consumed);
  }
}

}  // namespace zorv
