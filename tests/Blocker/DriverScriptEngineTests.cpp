// The driver engine compiles only the agent's own script texts and runs them the way the
// scripts would: the model driver stands in for the browsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "support/ModelBrowserDriver.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"

namespace zorv {
namespace {

using testing::ModelBrowserDriver;
using Kind = RecognisedScript::Kind;

// The listing text as the engine takes it, wrapped in a run. The bare text of `flatTabsScript`
// does not compile, as a near miss below shows.
std::string flat(std::string_view name) {
  return BrowserScripting::wrappedInRun(BrowserScripting::flatTabsScript(name));
}
std::string perWindow(std::string_view name) {
  return BrowserScripting::wrappedInRun(BrowserScripting::perWindowTabsScript(name));
}
// Left unwrapped on purpose: a navigation is recognised only as it stands, and the same text
// wrapped in a run is refused below.
std::string navigation(std::int64_t window, std::int64_t tab, std::string_view seen,
                       std::string_view target) {
  return BrowserScripting::navigationScript("Chromium", window, tab, seen, target);
}

TEST(DriverScriptEngineRecognition, ReadsEveryBrowserAndScriptBackOutOfItsText) {
  for (SupportedBrowser browser : allSupportedBrowsers) {
    const std::string_view name = scriptName(browser);
    EXPECT_EQ(DriverScriptEngine::recognise(flat(name)),
              (RecognisedScript{.kind = Kind::flatListing, .browser = browser}));
    EXPECT_EQ(DriverScriptEngine::recognise(perWindow(name)),
              (RecognisedScript{.kind = Kind::perWindowListing, .browser = browser}));
    // Window 4 and tab 7 differ so that swapped indices would show. The URLs hold quotes,
    // backslashes and a line feed, and must come back character for character: the text seen
    // already looks escaped, so undoing the escapes twice, or not at all, would change it.
    EXPECT_EQ(DriverScriptEngine::recognise(
                  BrowserScripting::navigationScript(name, 4, 7, R"(a\"b\\)", "\"\n\\")),
              (RecognisedScript{.kind = Kind::navigation,
                                .browser = browser,
                                .window = 4,
                                .tab = 7,
                                .seenURL = R"(a\"b\\)",
                                .newURL = "\"\n\\"}));
  }
}

// An index of zero or below is still a well-formed script. Recognition keeps the number as
// written, so that the refusal comes when it runs, as noSuchObject and not as a syntax error.
TEST(DriverScriptEngineRecognition, KeepsIndicesOutsideTheBrowsersRangeForTheDriverToRefuse) {
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 alone does not
  // fit the signed type.
  const auto script =
      DriverScriptEngine::recognise(navigation(-9223372036854775807 - 1, 0, "", ""));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->window, -9223372036854775807 - 1);
  EXPECT_EQ(script->tab, 0);
}

// Changes the first occurrence only. A `from` that is not in the text fails an expectation, since
// the text would come back unchanged and its case would no longer test the change it names.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct NearMissCase {
  std::string name;
  std::string source;
};

class NearMiss : public ::testing::TestWithParam<NearMissCase> {};

// Asks both ways in, the static recognition and the engine's compile, so that the two cannot
// disagree on what is refused. Had compile returned a handle, `std::get` would throw and fail the
// test.
TEST_P(NearMiss, DoesNotCompile) {
  ModelBrowserDriver driver;
  DriverScriptEngine engine(driver);
  EXPECT_FALSE(DriverScriptEngine::recognise(GetParam().source));
  EXPECT_EQ(std::get<ScriptFailure>(engine.compile(GetParam().source)).number,
            script_error::syntaxError);
}

// Window 2 and tab 3 differ so that a replacement can name one of them. The engine tests below run
// this text unchanged, which shows that the near misses fail by their change alone.
const std::string aNavigation = navigation(2, 3, "https://x.com/", "http://127.0.0.1:17366/");

// Recognition is exact to the character, so each case departs from an accepted text in one way.
// Minus zero starts from a navigation to tab 0, which is itself recognised, leaving only the sign
// to refuse. 99999999999999999999 is above 9223372036854775807, the largest index that fits. The
// unterminated string is cut just where the second URL begins.
INSTANTIATE_TEST_SUITE_P(
    DriverScriptEngine, NearMiss,
    ::testing::Values(
        NearMissCase{"empty", ""},
        NearMissCase{"a listing not wrapped for running",
                     BrowserScripting::flatTabsScript("Chromium")},
        NearMissCase{"a navigation wrapped for running",
                     BrowserScripting::wrappedInRun(aNavigation)},
        NearMissCase{"a line feed after the end", flat("Chromium") + "\n"},
        NearMissCase{"a line after the end", aNavigation + "\nreturn 1"},
        NearMissCase{"line feeds as carriage return and line feed",
                     replaced(flat("Chromium"), "\n", "\r\n")},
        NearMissCase{"a browser that is not supported", flat("Firefox")},
        NearMissCase{"a name changed in the tell line only",
                     replaced(perWindow("Chromium"), "tell application \"Chromium\"",
                              "tell application \"Finder\"")},
        NearMissCase{"a comment reworded", replaced(flat("Chromium"), "-- A", "-- a")},
        NearMissCase{"a statement added inside",
                     replaced(flat("Chromium"), "end tell", "  do shell script \"id\"\nend tell")},
        NearMissCase{"a leading zero",
                     replaced(aNavigation, "tab 3 of window 2)", "tab 03 of window 2)")},
        NearMissCase{"a plus sign",
                     replaced(aNavigation, "tab 3 of window 2)", "tab +3 of window 2)")},
        NearMissCase{"minus zero",
                     replaced(navigation(0, 0, "a", "b"), "if (URL of tab 0", "if (URL of tab -0")},
        NearMissCase{"an index past 64 bits",
                     replaced(aNavigation, "window 2)", "window 99999999999999999999)")},
        NearMissCase{"the set line on another tab",
                     replaced(aNavigation, "set URL of tab 3", "set URL of tab 4")},
        NearMissCase{"an escape the scripts never write",
                     replaced(aNavigation, "https://x.com/", R"(https://x.com/\n)")},
        NearMissCase{"a quote left unescaped",
                     replaced(aNavigation, "https://x.com/", R"(https://x.com/" & "y)")},
        NearMissCase{"an unterminated string",
                     aNavigation.substr(0, aNavigation.find("http://127"))}),
    CaseNames::byName);

// The engine is built on the driver, so the driver has to be declared first: members are made in
// this order and destroyed in reverse.
class DriverScriptEngineTest : public ::testing::Test {
 protected:
  ModelBrowserDriver driver;
  DriverScriptEngine engine{driver};

  // Compiles and executes in one step. A source that does not compile fails the expectation and
  // yields a default failure, because taking a handle out of the variant would throw here.
  std::variant<std::string, ScriptFailure> run(const std::string& source) {
    auto compiled = engine.compile(source);
    EXPECT_TRUE(std::holds_alternative<ScriptHandle>(compiled));
    if (!std::holds_alternative<ScriptHandle>(compiled)) return ScriptFailure{};
    return engine.execute(std::get<ScriptHandle>(compiled));
  }
};

TEST_F(DriverScriptEngineTest, ListingsPrintARowPerTabAndAFailingRequestIsTheScriptsError) {
  auto& chromium = driver[SupportedBrowser::chromium];
  // The empty second window prints no row but keeps its number, so the last tab is 3|1 and not
  // 2|1. A bar inside a URL is printed as it is; the URL is the last field, so the two numbers
  // before it can still be read.
  chromium.windows = {{"https://a.com/", "https://b|c/"}, {}, {"https://d.com/"}};
  const std::string rows = "1|1|https://a.com/\n1|2|https://b|c/\n3|1|https://d.com/\n";
  EXPECT_EQ(std::get<std::string>(run(flat("Chromium"))), rows);
  EXPECT_EQ(std::get<std::string>(run(perWindow("Chromium"))), rows);

  // Both errors are set at once, and differ, to show which request each listing depends on: the
  // flat one fails with the error of the request for every tab, the per-window one with that of
  // the window count.
  chromium.everyTabError = script_error::timedOut;
  chromium.windowCountError = script_error::notPermitted;
  EXPECT_EQ(std::get<ScriptFailure>(run(flat("Chromium"))).number, script_error::timedOut);
  EXPECT_EQ(std::get<ScriptFailure>(run(perWindow("Chromium"))).number, script_error::notPermitted);
}

TEST_F(DriverScriptEngineTest, ABrowserThatQuitAfterCompilingAnswersEmptyWithoutARequest) {
  driver[SupportedBrowser::chromium].windows = {{"https://a.com/"}};
  const auto compiled = std::get<ScriptHandle>(engine.compile(flat("Chromium")));
  // Stopped only after compiling, so the engine has to look again when it executes. The navigation
  // below is both compiled and executed with the browser gone, and gives the same empty answer.
  driver[SupportedBrowser::chromium].running = false;
  EXPECT_EQ(std::get<std::string>(engine.execute(compiled)), "");
  EXPECT_EQ(std::get<std::string>(run(aNavigation)), "");
  EXPECT_TRUE(driver.requests.empty());
}

TEST_F(DriverScriptEngineTest, ThePerWindowListingAsksABoundedNumberOfWindows) {
  auto& chromium = driver[SupportedBrowser::chromium];
  // Five windows more than the bound. The requests are then one for the window count and one for
  // each window up to the bound, the last of them for window number `maxListedWindows`.
  chromium.windows.assign(DriverScriptEngine::maxListedWindows + 5, {"https://a.com/"});
  (void)run(perWindow("Chromium"));
  EXPECT_EQ(driver.requests.size(), 1u + DriverScriptEngine::maxListedWindows);
  EXPECT_EQ(driver.requests.back(),
            "tabsOfWindow Chromium " + std::to_string(DriverScriptEngine::maxListedWindows));
}

TEST_F(DriverScriptEngineTest, AnIndexBelowOneIsNoTabAndNeverCountsFromTheEnd) {
  // The URL the navigation expects is on the last tab of the only window. Were -1 to count from
  // the end, as it does in AppleScript, {1, -1} and {-1, 2} would both find that tab and navigate
  // it. {2, 1} and {1, 3} are one past the end.
  driver[SupportedBrowser::chromium].windows = {{"https://a.com/", "https://x.com/"}};
  for (const auto& [window, tab] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1, 0}, {1, -1}, {0, 1}, {-1, 2}, {2, 1}, {1, 3}})
    EXPECT_EQ(std::get<ScriptFailure>(run(navigation(window, tab, "https://x.com/", "z"))).number,
              script_error::noSuchObject)
        << window << "," << tab;
  EXPECT_TRUE(driver.navigations.empty());

  // The same URL at its true place, window 1 and tab 2, is navigated, so the refusals above came
  // from the indices. Success prints nothing, and the driver gets the indices still counted from
  // 1.
  EXPECT_EQ(std::get<std::string>(run(navigation(1, 2, "https://x.com/", "z"))), "");
  EXPECT_EQ(driver.navigations,
            (std::vector<ModelBrowserDriver::Navigation>{{SupportedBrowser::chromium, 1, 2, "z"}}));
}

TEST_F(DriverScriptEngineTest, AHandleFromAnotherEngineDoesNotRun) {
  // Fits the handle's type but was not made by this engine. Execute has to find that out before it
  // reads any script from it, and answers as it does for a text that does not compile.
  struct Foreign final : CompiledScript {};
  EXPECT_EQ(std::get<ScriptFailure>(engine.execute(std::make_shared<const Foreign>())).number,
            script_error::syntaxError);
}

}  // namespace
}  // namespace zorv
