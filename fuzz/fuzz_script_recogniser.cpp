// Any bytes as a script text handed to the agent's script engine. What it accepts must be
// exactly the text the agent would write for what it read out, so no other text can run;
// and the same bytes split into two URLs must come back out of a navigation unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"

namespace {

using namespace zorv;

std::string written(const RecognisedScript& script) {
  const std::string_view name = scriptName(script.browser);
  switch (script.kind) {
    case RecognisedScript::Kind::flatListing:
      return BrowserScripting::wrappedInRun(BrowserScripting::flatTabsScript(name));
    case RecognisedScript::Kind::perWindowListing:
      return BrowserScripting::wrappedInRun(BrowserScripting::perWindowTabsScript(name));
    case RecognisedScript::Kind::navigation:
      return BrowserScripting::navigationScript(name, script.window, script.tab, script.seenURL,
                                                script.newURL);
  }
  std::abort();
}

void checkRoundTrip(std::string_view bytes) {
  const std::size_t half = bytes.size() / 2;
  const RecognisedScript expected{.kind = RecognisedScript::Kind::navigation,
                                  .browser = SupportedBrowser::brave,
                                  .window = static_cast<std::int64_t>(bytes.size()) - 3,
                                  .tab = static_cast<std::int64_t>(half) - 2,
                                  .seenURL = std::string(bytes.substr(0, half)),
                                  .newURL = std::string(bytes.substr(half))};
  if (DriverScriptEngine::recognise(written(expected)) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  if (const auto script = DriverScriptEngine::recognise(source);
      script && written(*script) != source)
    std::abort();
  checkRoundTrip(source);
  return 0;
}
