#pragma once

// What the loopback servers and the native-messaging host share with browser extensions:
// which loopback requests are admitted, how a request target is read, the state record
// sent to extensions, the cleaning of the user's block message and the framing of native
// messages.
//
//   const auto target = BridgeRequest::splitTarget("/state?client=zorv-ext");
//   const auto decision = BridgeGate::evaluate("GET", target.path, host, origin,
//                                              std::nullopt, "", 17366);
//   if (!decision.isAllowed()) { /* 403 "forbidden" */ }
//   const std::string body = BridgeState::idle().encoded();

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv/bridge/NativeMessageFraming.hpp"
#include "zorv/install/MainApplicationContract.hpp"

namespace zorv {

// The TCP port of the loopback bridge the main application serves.
struct BridgePort {
  static constexpr int value = MainApplicationContract::bridgePort;
};

// The admission rule for HTTP requests on a loopback port: only requests addressed to
// the loopback name of that very port, and only from no page at all or from a Safari
// web extension, get through; a block event needs the server's bearer token as well.
struct BridgeGate {
  // Allowed, with the origin to echo in the CORS header (absent without an Origin
  // header), or denied.
  class Decision {
   public:
    static Decision allow(std::optional<std::string> corsOrigin) {
      return Decision(true, std::move(corsOrigin));
    }
    static Decision deny() { return Decision(false, std::nullopt); }

    bool isAllowed() const { return allowed_; }
    // Always absent for a denial.
    const std::optional<std::string>& corsOrigin() const { return corsOrigin_; }

    friend bool operator==(const Decision&, const Decision&) = default;

   private:
    Decision(bool allowed, std::optional<std::string> corsOrigin)
        : allowed_(allowed), corsOrigin_(std::move(corsOrigin)) {}

    bool allowed_;
    std::optional<std::string> corsOrigin_;
  };

  // `host`, `origin` and `bearer` are the Host and Origin headers and the token of the
  // Authorization header, absent when the request has none; `path` has no query. An
  // empty `expectedToken` admits no block event at all: a server without a token must
  // not take one from anybody.
  [[nodiscard]] static Decision evaluate(std::string_view method, std::string_view path,
                                         std::optional<std::string_view> host,
                                         std::optional<std::string_view> origin,
                                         std::optional<std::string_view> bearer,
                                         std::string_view expectedToken, int port);
};

// Reading a request target, and recognising the extensions' poll of "/state".
struct BridgeRequest {
  static constexpr std::string_view extensionClientParam = "client";
  static constexpr std::string_view extensionClientValue = "zorv-ext";

  struct Target {
    std::string path;  // as received, not decoded
    std::map<std::string, std::string> query;

    friend bool operator==(const Target&, const Target&) = default;
  };

  // The path before the first "?" and the query's name → value pairs, "+" read as a
  // space and percent escapes decoded. A name or value whose escapes are broken or do
  // not decode to UTF-8 is kept as received; nameless pairs are dropped; of two pairs
  // with one name the later wins.
  [[nodiscard]] static Target splitTarget(std::string_view target);

  // A GET of exactly "/state" that carries "client=zorv-ext" or comes from a Safari web
  // extension.
  [[nodiscard]] static bool isExtensionPoll(std::string_view method, std::string_view path,
                                            const std::map<std::string, std::string>& query,
                                            std::optional<std::string_view> origin);
};

// The lockdown as extensions see it; epochs are seconds since 1970.
struct BridgeState {
  bool active = false;
  double endsAtEpoch = 0;
  double startedAtEpoch = 0;
  std::vector<std::string> domains;

  // What the block page serves when encoding the state fails: the idle state with its
  // members in the record's order rather than sorted, 64 bytes. decode reads it as idle().
  static constexpr std::string_view idleFallbackText =
      R"({"active":false,"endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})";

  // Not active, both epochs 0, no domains.
  static BridgeState idle() { return {}; }

  // Compact JSON with sorted keys. Throws EncodingError for an epoch that is NaN or
  // infinite, or a domain that is not UTF-8.
  [[nodiscard]] std::string encoded() const;
  // Throws DecodingError for text that is not a JSON object, or a member that is missing,
  // null or of another type ("active":1 is not a boolean). Nothing has a default.
  [[nodiscard]] static BridgeState decode(std::string_view text);

  friend bool operator==(const BridgeState&, const BridgeState&) = default;
};

// The user's custom block message, made safe to show on the block page.
struct BlockMessage {
  // In user-perceived characters (grapheme clusters), not bytes.
  static constexpr std::size_t maxLength = 280;

  // One line of single-spaced text: every control or format character (Cc, Cf: tabs,
  // line breaks, and the zero-width joiner too, so a joined emoji sequence falls apart
  // into its parts) becomes a space, runs of spaces collapse, spaces and tabs in the
  // Unicode sense are trimmed from both ends, and the rest is cut to maxLength
  // characters. Bytes that are not UTF-8 become U+FFFD. The line and
  // paragraph separators (U+2028, U+2029) are neither controls nor spaces and stay.
  [[nodiscard]] static std::string sanitize(std::string_view text);

  // The text safe inside HTML content and quoted attributes: & < > " ' as entities.
  [[nodiscard]] static std::string escapedForHTML(std::string_view text);
};

}  // namespace zorv
