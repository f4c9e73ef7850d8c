// The agent's browser scripts: their texts, the listing parser, the compiled-listing cache,
// the once-only messages and the guarded navigation, run on the driver engine over a model
// of browsers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CaseNames.hpp"
#include "support/ModelBrowserDriver.hpp"
#include "zorv/blocker/BrowserScripting.hpp"
#include "zorv/blocker/DriverScriptEngine.hpp"
#include "zorv/platform/Log.hpp"

namespace zorv {
namespace {

using testing::ModelBrowserDriver;

// Splits at line feeds and keeps what follows the last one, even if empty: "a\n" gives "a" and "",
// and an empty text gives one empty line. A stray line feed at the end of a script thus shows up
// as one line too many.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The end is set in the condition before the body or the step uses it, and each round starts one
  // past the line feed just found.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // Added without a check for emptiness, which is what makes a final line feed visible.
  lines.push_back(text.substr(start));
  return lines;
}

// The scripts as they must read for a browser named "Google Chrome"; an empty entry is a
// comment line, which only has to be one.
const std::vector<std::string> flatListingLines = {
    R"(if application "Google Chrome" is not running then return "")",
    R"(set zorvRows to {})",
    R"(tell application "Google Chrome")",
    R"(  with timeout of 5 seconds)",
    R"(    set zorvRows to URL of every tab of every window)",
    R"(  end timeout)",
    R"(end tell)",
    "",
    "",
    R"(if (count of zorvRows) > 0 and (class of item 1 of zorvRows) is not list then)",
    R"(  set zorvRows to {zorvRows})",
    R"(end if)",
    R"(set zorvOut to "")",
    R"(repeat with w from 1 to (count of zorvRows))",
    R"(  set zorvRow to item w of zorvRows)",
    R"(  if (class of zorvRow) is not list then set zorvRow to {zorvRow})",
    R"(  repeat with t from 1 to (count of zorvRow))",
    R"(    set zorvOut to zorvOut & w & "|" & t & "|" & (item t of zorvRow) & linefeed)",
    R"(  end repeat)",
    R"(end repeat)",
    R"(return zorvOut)",
};

// The fallback listing asks for the window count first and then for each window in a try of its
// own, with its own timeout. Setting zorvRow to {} at the start of each round matters: a window
// that fails then adds no lines, where otherwise the previous window's addresses would be listed
// again under its number.
const std::vector<std::string> perWindowListingLines = {
    R"(if application "Google Chrome" is not running then return "")",
    R"(set zorvCount to 0)",
    R"(tell application "Google Chrome")",
    R"(  with timeout of 5 seconds)",
    R"(    set zorvCount to (count of windows))",
    R"(  end timeout)",
    R"(end tell)",
    R"(set zorvOut to "")",
    R"(repeat with w from 1 to zorvCount)",
    R"(  set zorvRow to {})",
    R"(  try)",
    R"(    tell application "Google Chrome")",
    R"(      with timeout of 5 seconds)",
    R"(        set zorvRow to URL of every tab of window w)",
    R"(      end timeout)",
    R"(    end tell)",
    R"(  end try)",
    R"(  if (class of zorvRow) is not list then set zorvRow to {zorvRow})",
    R"(  repeat with t from 1 to (count of zorvRow))",
    R"(    set zorvOut to zorvOut & w & "|" & t & "|" & (item t of zorvRow) & linefeed)",
    R"(  end repeat)",
    R"(end repeat)",
    R"(return zorvOut)",
};

// Tab 3 of window 2, seen on a URL holding a backslash and a quote.
const std::vector<std::string> navigationLines = {
    R"(if application "Google Chrome" is not running then return "")",
    R"(tell application "Google Chrome")",
    R"(  with timeout of 5 seconds)",
    R"(    if (URL of tab 3 of window 2) is "https://x.com/a\\b\"c" then)",
    R"(      set URL of tab 3 of window 2 to "http://127.0.0.1:17366/blocked?d=x\"\\")",
    R"(    end if)",
    R"(  end timeout)",
    R"(end tell)",
};

// A generated script next to the lines it must consist of; an empty entry in lines stands for a
// comment, not for a blank line.
struct ScriptTextCase {
  std::string name;
  std::string text;
  std::vector<std::string> lines;
};

class ScriptText : public ::testing::TestWithParam<ScriptTextCase> {};

// Compares line by line, so a failure names the line that differs instead of printing two whole
// scripts.
TEST_P(ScriptText, ReadsLineByLineAsWrittenWithNoLineFeedAfterTheLast) {
  const auto& c = GetParam();
  const auto lines = linesOf(c.text);
  // Asserted because the loop indexes both lists with one counter. It also catches a line feed
  // after the last line, which linesOf turns into an extra empty one.
  ASSERT_EQ(lines.size(), c.lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The wording of a comment is free, but the line must still begin with the two dashes that
    // make it one.
    if (c.lines[i].empty())
      EXPECT_TRUE(lines[i].starts_with("--")) << "line " << i << ": " << lines[i];
    else
      EXPECT_EQ(lines[i], c.lines[i]) << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrowserScripting, ScriptText,
    ::testing::Values(
        ScriptTextCase{"flat listing", BrowserScripting::flatTabsScript("Google Chrome"),
                       flatListingLines},
        ScriptTextCase{"per window listing", BrowserScripting::perWindowTabsScript("Google Chrome"),
                       perWindowListingLines},
        ScriptTextCase{
            "navigation escapes backslashes first then quotes",
            BrowserScripting::navigationScript("Google Chrome", 2, 3, R"(https://x.com/a\b"c)",
                                               R"(http://127.0.0.1:17366/blocked?d=x"\)"),
            navigationLines}),
    CaseNames::byName);

// A backslash and a quote, two characters, become four: the backslash is doubled, then the quote
// gets one of its own.
TEST(BrowserScriptingEscaping, DoublesBackslashesBeforeEscapingQuotes) {
  // Quotes first would give \\\\" for \": the backslash added for the quote doubled too.
  EXPECT_EQ(BrowserScripting::escaped(R"(\")"), R"(\\\")");
  // Two backslashes become four: each is doubled, with no regard to whether the pair already looks
  // escaped.
  EXPECT_EQ(BrowserScripting::escaped(R"(a\\b)"), R"(a\\\\b)");
  EXPECT_EQ(BrowserScripting::escaped("plain"), "plain");
}

// A listing as a script returns it, one "window|tab|URL" row to a line, and the tabs that must
// come out of it.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<BrowserTab> tabs;
};

class ParseTabs : public ::testing::TestWithParam<ParseCase> {};

// The text does not say which browser it came from, so the caller passes that in and the parser
// puts its bundle identifier on each tab.
TEST_P(ParseTabs, KeepsWellFormedRowsInOrder) {
  EXPECT_EQ(BrowserScripting::parseTabs(GetParam().text, SupportedBrowser::chromium),
            GetParam().tabs);
}

// Fills in the identifier that the parser gives Chromium's tabs, so the cases below spell out only
// what comes from the text.
BrowserTab chromiumTab(std::int64_t window, std::int64_t tab, std::string url) {
  return {"org.chromium.Chromium", window, tab, std::move(url)};
}

INSTANTIATE_TEST_SUITE_P(
    BrowserScripting, ParseTabs,
    ::testing::Values(
        ParseCase{"a bar inside the URL and a trailing carriage return",
                  "1|1|https://x.com/a|b?c=|d\r\n",
                  {chromiumTab(1, 1, "https://x.com/a|b?c=|d")}},
        ParseCase{"rows in order across windows",
                  "1|1|https://a.com/\n1|2|https://b.com/\n2|1|https://c.com/\n",
                  {chromiumTab(1, 1, "https://a.com/"), chromiumTab(1, 2, "https://b.com/"),
                   chromiumTab(2, 1, "https://c.com/")}},
        ParseCase{"empty lines are dropped",
                  "\n\n1|1|https://a.com/\n\n",
                  {chromiumTab(1, 1, "https://a.com/")}},
        ParseCase{"a window that is not a number",
                  "w|1|https://a.com/\n2|1|https://b.com/",
                  {chromiumTab(2, 1, "https://b.com/")}},
        ParseCase{"two parts only", "1|https://a.com/\n", {}},
        ParseCase{"an empty tab number", "1||https://a.com/\n", {}},
        ParseCase{"an empty URL is kept", "1|1|\n", {chromiumTab(1, 1, "")}},
        ParseCase{"signs are numbers", "+2|-1|u\n", {chromiumTab(2, -1, "u")}},
        ParseCase{"a sign alone or doubled is not", "-|1|u\n+-1|1|u\n1|+|u\n", {}},
        ParseCase{"a number with blanks is not", " 1|1|u\n1|1 |u\n", {}},
        ParseCase{"a number past 64 bits is not", "99999999999999999999|1|u\n", {}},
        ParseCase{"line ends trimmed at both ends only",
                  "1|1|\r\u2028a b\u0085\r\n",
                  {chromiumTab(1, 1, "a b")}},
        ParseCase{"a line of a lone carriage return", "\r\n1|1|u", {chromiumTab(1, 1, "u")}}),
    CaseNames::byName);

// The state goes by exact value and not by sign: 1 is no more granted than -600 is, and -1744,
// right beside the denied value, is still undetermined.
TEST(AutomationPermission, OnlyZeroIsGrantedAndOnlyNotPermittedIsDenied) {
  const std::vector<std::pair<std::int32_t, std::string_view>> cases = {
      {0, "granted"},           {-1743, "denied"},       {-1744, "notDetermined"},
      {-1708, "notDetermined"}, {-600, "notDetermined"}, {1, "notDetermined"}};
  for (const auto& [raw, state] : cases)
    EXPECT_EQ(name(automationPermissionState(raw)), state) << raw;
}

// The driver engine, counting what it is asked to compile.
class CountingEngine final : public ScriptEngine {
 public:
  // The driver is the fixture's own, so what the tests set on it is what the wrapped engine meets.
  explicit CountingEngine(BrowserDriver& driver) : engine(driver) {}
  std::int32_t permissionStatus(SupportedBrowser browser) override {
    return engine.permissionStatus(browser);
  }
  // Recorded before it is passed on, so sources that fail to compile are counted as well. The view
  // is copied into a string, as the caller's text may be gone when a test looks.
  std::variant<ScriptHandle, ScriptFailure> compile(std::string_view source) override {
    compiled.emplace_back(source);
    return engine.compile(source);
  }
  // Passed on uncounted: the driver's own list of requests already shows what reached a browser.
  std::variant<std::string, ScriptFailure> execute(const ScriptHandle& script) override {
    return engine.execute(script);
  }
  DriverScriptEngine engine;
  // The sources in the order they were given, repeats included, which is how the tests tell a
  // cached script from one compiled again.
  std::vector<std::string> compiled;
};

// GoogleTest builds a new fixture for each test, so compiled scripts and messages already logged
// do not carry over from one to the next.
class BrowserScriptingTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and the engine and the scripting below are
  // constructed from this driver, so it has to stay first.
  ModelBrowserDriver driver;
  CountingEngine engine{driver};
  platform::RecordingLog log;
  // Declared last because it is given the three members above; it is also destroyed first, while
  // they still exist.
  BrowserScripting scripting{engine, driver, log};

  // For tests that expect a listing. A failed one is reported and gives an empty list; an
  // assertion can't be used here, as GoogleTest allows those only in functions that return void.
  std::vector<BrowserTab> tabs(SupportedBrowser browser) {
    auto listed = scripting.listTabs(browser);
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<BrowserTab>{});
  }
};

// The same listing is made twice, to tell what happens each time from what happens once.
TEST_F(BrowserScriptingTest, ListsEveryWindowThroughTheFlatScriptAndLogsItsShapeOnce) {
  driver[SupportedBrowser::chrome].windows = {{"https://a.com/", "https://b.com/"},
                                              {"https://c.com/"}};
  const std::vector<BrowserTab> expected = {{"com.google.Chrome", 1, 1, "https://a.com/"},
                                            {"com.google.Chrome", 1, 2, "https://b.com/"},
                                            {"com.google.Chrome", 2, 1, "https://c.com/"}};
  EXPECT_EQ(tabs(SupportedBrowser::chrome), expected);
  EXPECT_EQ(tabs(SupportedBrowser::chrome), expected);
  // Two listings leave one line. Its window index is the highest number seen, 2, and not a count
  // of rows.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Zorv browser watch: Google Chrome listTabs "
                                                  "via flat path, 3 rows, max window index 2"});
  // The browser is asked both times: the script may be kept, its answer is not. No request for a
  // single window appears, so the fallback was not used.
  EXPECT_EQ(driver.requests,
            (std::vector<std::string>{"everyTab Google Chrome", "everyTab Google Chrome"}));
}

TEST_F(BrowserScriptingTest, ReadsASingleWindowsFlatAnswerAsWindowOne) {
  auto& safari = driver[SupportedBrowser::safari];
  safari.windows = {{"https://a.com/", "https://b.com/"}};
  // Makes the browser answer with a plain list of addresses instead of one list per window. The
  // script wraps such an answer in another list, so both addresses count as tabs of window 1 and
  // not as two windows.
  safari.answersFlat = true;
  EXPECT_EQ(tabs(SupportedBrowser::safari),
            (std::vector<BrowserTab>{{"com.apple.Safari", 1, 1, "https://a.com/"},
                                     {"com.apple.Safari", 1, 2, "https://b.com/"}}));
}

TEST_F(BrowserScriptingTest, FallsBackSilentlyToThePerWindowScriptWhichSkipsAFailingWindow) {
  auto& edge = driver[SupportedBrowser::edge];
  edge.windows = {{"https://a.com/"}, {"https://b.com/"}, {"https://c.com/", "https://d.com/"}};
  // Makes the flat script fail, which is the only way to the second script.
  edge.everyTabError = script_error::timedOut;
  edge.failingWindows = {{2, script_error::timedOut}};
  // The third window keeps the number 3 although the second gave nothing. Closing the gap would
  // send a later navigation to the wrong window.
  EXPECT_EQ(tabs(SupportedBrowser::edge),
            (std::vector<BrowserTab>{{"com.microsoft.edgemac", 1, 1, "https://a.com/"},
                                     {"com.microsoft.edgemac", 3, 1, "https://c.com/"},
                                     {"com.microsoft.edgemac", 3, 2, "https://d.com/"}}));
  (void)scripting.listTabs(SupportedBrowser::edge);
  // The flat script's failure leaves no line, since the second script answered. The further
  // listing just made adds none either.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Zorv browser watch: Microsoft Edge listTabs "
                                                  "via per-window path, 3 rows, max window "
                                                  "index 3"});
}

TEST_F(BrowserScriptingTest, BothScriptsFailingIsLoggedOncePerWatchPeriod) {
  auto& brave = driver[SupportedBrowser::brave];
  brave.windows = {{"https://a.com/"}};
  brave.everyTabError = script_error::timedOut;
  // The window count is taken outside the script's try blocks, so an error there fails the whole
  // fallback, unlike an error in one window.
  brave.windowCountError = script_error::timedOut;
  const std::string failure =
      "Zorv browser watch: Brave Browser did not answer DevTools (error -1712); no branded "
      "screen there this session";
  // A failure is an empty optional, not an empty list, so a caller can tell a browser that did not
  // answer from one without tabs.
  EXPECT_FALSE(scripting.listTabs(SupportedBrowser::brave));
  EXPECT_FALSE(scripting.listTabs(SupportedBrowser::brave));
  EXPECT_EQ(log.lines(), std::vector<std::string>{failure});

  // Starts a new period for messages: the next failure is logged again, which makes two identical
  // lines in all.
  scripting.forgetLoggedFailures();
  EXPECT_FALSE(scripting.listTabs(SupportedBrowser::brave));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{failure, failure}));
}

TEST_F(BrowserScriptingTest, ABrowserThatIsNotRunningIsNeitherListedNorAsked) {
  // Opera is in the model but stopped, while Vivaldi was never put there; both must be treated
  // alike.
  driver[SupportedBrowser::opera] = {.running = false, .windows = {{"https://a.com/"}}};
  EXPECT_FALSE(scripting.listTabs(SupportedBrowser::opera));
  EXPECT_FALSE(scripting.listTabs(SupportedBrowser::vivaldi));
  EXPECT_TRUE(driver.requests.empty());
  // The scripts test for a running browser themselves, but here none is even compiled: the check
  // is made beforehand.
  EXPECT_TRUE(engine.compiled.empty());
}

TEST_F(BrowserScriptingTest, RunningBrowsersComeInDeclarationOrder) {
  // Naming a browser is enough to put it in the model as running. They are added in another order
  // than the expected one, so the result can't merely echo the insertions.
  driver[SupportedBrowser::chromium];
  driver[SupportedBrowser::safari];
  driver[SupportedBrowser::brave].running = false;
  driver[SupportedBrowser::chrome];
  EXPECT_EQ(scripting.runningBrowsers(),
            (std::vector<SupportedBrowser>{SupportedBrowser::safari, SupportedBrowser::chrome,
                                           SupportedBrowser::chromium}));
  EXPECT_TRUE(scripting.isRunning(SupportedBrowser::chrome));
  EXPECT_FALSE(scripting.isRunning(SupportedBrowser::brave));
}

// The key alone decides whether a compiled script is reused, so a caller must not give one key to
// two different sources.
TEST_F(BrowserScriptingTest, ACompiledListingIsReusedByItsKeyWhateverTheSourceSays) {
  driver[SupportedBrowser::chrome].windows = {{"https://a.com/"}};
  const std::string flat = BrowserScripting::flatTabsScript("Google Chrome");
  EXPECT_EQ(scripting.run(flat, std::nullopt, "k"), "1|1|https://a.com/\n");
  // The text would not compile, yet the listing comes back: with a known key the source is not
  // looked at.
  EXPECT_EQ(scripting.run("not a script at all", std::nullopt, "k"), "1|1|https://a.com/\n");
  // One entry for two runs, and it is the wrapped text: a source with a key is wrapped before it
  // is compiled.
  EXPECT_EQ(engine.compiled, std::vector<std::string>{BrowserScripting::wrappedInRun(flat)});

  // A text that does not compile is not kept: the key compiles again next time.
  EXPECT_FALSE(scripting.run("not a script at all", std::nullopt, "other"));
  // The same source as under "k" is compiled anew, since nothing is shared between keys.
  EXPECT_EQ(scripting.run(flat, std::nullopt, "other"), "1|1|https://a.com/\n");
  // The listing under "k", the bad text under "other" and the listing under "other" make three.
  EXPECT_EQ(engine.compiled.size(), 3u);

  // After a stop the cache starts empty.
  scripting.forgetCompiledScripts();
  // The same call succeeded earlier from the cache. Failing now shows that "k" was forgotten and
  // the text really went to the compiler.
  EXPECT_FALSE(scripting.run("not a script at all", std::nullopt, "k"));
}

// A navigation script holds the addresses of one tab, so keeping it compiled would gain little;
// without a key nothing is stored.
TEST_F(BrowserScriptingTest, ASourceWithoutAKeyIsCompiledUnwrappedEveryTime) {
  driver[SupportedBrowser::chrome].windows = {{"https://a.com/"}};
  const std::string script =
      BrowserScripting::navigationScript("Google Chrome", 1, 1, "https://a.com/", "https://b.com/");
  // An empty text is a success here, as the script returns nothing; a failure would be an empty
  // optional.
  EXPECT_EQ(scripting.run(script, std::nullopt, std::nullopt), "");
  EXPECT_EQ(scripting.run(script, std::nullopt, std::nullopt), "");
  EXPECT_EQ(engine.compiled, (std::vector<std::string>{script, script}));
  // A listing must be wrapped to compile.
  EXPECT_FALSE(
      scripting.run(BrowserScripting::flatTabsScript("Google Chrome"), std::nullopt, std::nullopt));
}

// The whole way there and back: the addresses are escaped into the script, read again by the
// engine and compared with the tab's own. A slip in the escaping of the first would stop the guard
// from matching, and one in the second would change the recorded target.
TEST_F(BrowserScriptingTest, NavigatesATabCarryingQuotesAndBackslashesToTheExactURL) {
  const std::string seen = R"(https://x.com/a\b"c)";
  const std::string target = R"(http://127.0.0.1:17366/blocked?d=x"\)";
  // The tab sits second in its window, so a navigation that ignored the tab number would meet the
  // wrong address.
  driver[SupportedBrowser::chrome].windows = {{"https://a.com/", seen}};
  scripting.navigate({"com.google.Chrome", 1, 2, seen}, target);
  EXPECT_EQ(
      driver.navigations,
      (std::vector<ModelBrowserDriver::Navigation>{{SupportedBrowser::chrome, 1, 2, target}}));
}

TEST_F(BrowserScriptingTest, LeavesATabAloneThatMovedAfterItWasListed) {
  driver[SupportedBrowser::chrome].windows = {{"https://x.com/"}};
  // Runs after navigate was called but before the guard compares addresses, as if the user had
  // moved on in between. The model counts from zero, so windows[0][0] is tab 1 of window 1.
  driver.beforeNavigate = [&](SupportedBrowser, std::int64_t, std::int64_t) {
    driver[SupportedBrowser::chrome].windows[0][0] = "https://elsewhere.org/";
  };
  scripting.navigate({"com.google.Chrome", 1, 1, "https://x.com/"}, "http://127.0.0.1:17366/");
  EXPECT_TRUE(driver.navigations.empty());
  EXPECT_EQ(driver[SupportedBrowser::chrome].windows[0][0], "https://elsewhere.org/");
  // A guard that does not match is no failure, so nothing is logged for it.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BrowserScriptingTest, NavigationRunsNoScriptForAnUnknownOrStoppedBrowser) {
  // A stopped browser whose identifier is known, next to one below whose identifier matches no
  // supported browser. Both end before any script is made.
  driver[SupportedBrowser::arc].running = false;
  scripting.navigate({"org.mozilla.firefox", 1, 1, "https://x.com/"}, "http://127.0.0.1/");
  scripting.navigate({"company.thebrowser.Browser", 1, 1, "https://x.com/"}, "http://127.0.0.1/");
  EXPECT_TRUE(engine.compiled.empty());
  EXPECT_TRUE(driver.requests.empty());
}

TEST_F(BrowserScriptingTest, ANavigationThatFailsIsLoggedOncePerBrowser) {
  // There is one window, so windows 2 and 0 both miss it, one past the end and one before the
  // start.
  driver[SupportedBrowser::vivaldi].windows = {{"https://x.com/"}};
  for (int i = 0; i < 2; ++i) {
    scripting.navigate({"com.vivaldi.Vivaldi", 2, 1, "https://x.com/"}, "http://127.0.0.1/");
    scripting.navigate({"com.vivaldi.Vivaldi", 0, 1, "https://x.com/"}, "http://127.0.0.1/");
  }
  // Four failed navigations over two different windows leave one line, so the message is held back
  // by browser and not by tab or window.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Zorv browser watch: Vivaldi did not answer "
                                                  "DevTools (error -1728); no branded screen "
                                                  "there this session"});
  EXPECT_TRUE(driver.navigations.empty());
}

}  // namespace
}  // namespace zorv
