#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "zorv/blocker/BrowserDriver.hpp"
#include "zorv/blocker/SupportedBrowser.hpp"

// What runs the agent's browser scripts. BrowserScripting writes the script texts and keeps
// the compiled ones; an engine compiles a text into a handle and executes a handle into the
// script's text result. The one engine the agent has (DriverScriptEngine) understands only
// the texts BrowserScripting writes.
namespace zorv {

namespace script_error {
// The text is not a script the engine can compile.
inline constexpr std::int32_t syntaxError = -2740;
}  // namespace script_error

// A compiled script; only the engine that made it knows what is inside.
class CompiledScript {
 public:
  virtual ~CompiledScript() = default;
};

using ScriptHandle = std::shared_ptr<const CompiledScript>;

class ScriptEngine {
 public:
  virtual ~ScriptEngine() = default;

  // The raw automation status for the browser: 0 when it may be scripted, an error
  // number when not. Never asks the user.
  virtual std::int32_t permissionStatus(SupportedBrowser browser) = 0;

  // A handle to run `source` with, or the compile error.
  virtual std::variant<ScriptHandle, ScriptFailure> compile(std::string_view source) = 0;

  // The script's text result, or the error number it stopped with.
  virtual std::variant<std::string, ScriptFailure> execute(const ScriptHandle& script) = 0;
};

}  // namespace zorv
