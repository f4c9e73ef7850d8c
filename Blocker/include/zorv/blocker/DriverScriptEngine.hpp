#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/blocker/BrowserDriver.hpp"
#include "zorv/blocker/ScriptEngine.hpp"

namespace zorv {

// One script BrowserScripting writes, read back out of its text.
struct RecognisedScript {
  enum class Kind { flatListing, perWindowListing, navigation };

  Kind kind = Kind::flatListing;
  SupportedBrowser browser = SupportedBrowser::safari;
  // A navigation's target and its two URLs, unescaped.
  std::int64_t window = 0;
  std::int64_t tab = 0;
  std::string seenURL;
  std::string newURL;

  friend bool operator==(const RecognisedScript&, const RecognisedScript&) = default;
};

// The agent's script engine: it compiles only the texts BrowserScripting writes (the two
// listings wrapped for running, and the guarded navigation), byte for byte, and carries
// them out through a BrowserDriver the way the scripts themselves would run. Any other
// text, however close, fails to compile, so nothing but those three can ever reach a
// browser.
class DriverScriptEngine final : public ScriptEngine {
 public:
  // The per-window listing asks this many windows at most: each may take its 5 s.
  static constexpr std::int64_t maxListedWindows = 256;

  explicit DriverScriptEngine(BrowserDriver& driver) : driver_(driver) {}

  // What `source` is, or none when it is not exactly one of the three texts.
  [[nodiscard]] static std::optional<RecognisedScript> recognise(std::string_view source);

  std::int32_t permissionStatus(SupportedBrowser browser) override;
  std::variant<ScriptHandle, ScriptFailure> compile(std::string_view source) override;
  // "w|t|url" and a line feed per tab for a listing, "" for a navigation, or the error
  // the driver stopped with. A browser that is not running answers "" without a call.
  std::variant<std::string, ScriptFailure> execute(const ScriptHandle& script) override;

 private:
  std::variant<std::string, ScriptFailure> listFlat(SupportedBrowser browser);
  std::variant<std::string, ScriptFailure> listPerWindow(SupportedBrowser browser);
  std::variant<std::string, ScriptFailure> navigate(const RecognisedScript& script);

  BrowserDriver& driver_;
};

}  // namespace zorv
