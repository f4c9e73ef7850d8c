// The block page as text: what each kind of session, message and domain puts on it.
// The locale and the time zone are pinned, so the opening time is ICU's own bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/blocker/BlockPageDocument.hpp"
#include "zorv/blocker/BlockPageServer.hpp"
#include "zorv/platform/Log.hpp"
#include "zorv/record/ManualClocks.hpp"

namespace zorv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Plan = BlockPageServer::CurrentPlan;

// 2026-12-16 15:10:00 UTC: a focus block with 900 s left opens at 15:25.
constexpr Date tenPastThree = Date::fromSecondsSince1970(1797433800);
// What ICU 72 writes for 15:25 in en_US: a narrow no-break space before "PM".
const std::string twentyFivePastThree = "3:25\u202FPM";

// The body text for every case with no opening time to give: no Pomodoro, a break, the last block
// or a finished plan. The table below also checks that it is absent from a block that has another
// after it, so the two paragraphs can't both appear.
const std::string standardParagraph =
    "<p>It stays blocked until your session ends. There's no way to end one early — that's the "
    "point of turning it on.</p>";

// The process's ICU locale and zone for one test, put back after.
class PinnedLocale {
 public:
  // The initialisers read the current defaults before the body replaces them, so the order
  // matters. createDefault returns a zone the caller owns, which is why a unique_ptr can hold it,
  // while adoptDefault takes over the zone created here and nothing in this class may delete it.
  PinnedLocale(const char* locale, const char* zone)
      : savedLocale_(icu::Locale::getDefault()), savedZone_(icu::TimeZone::createDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  ~PinnedLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    // release() and not get(): ICU owns the zone from here on, and a unique_ptr that still held it
    // would delete it a second time.
    icu::TimeZone::adoptDefault(savedZone_.release());
  }
  // One object stands for one restore. Nested objects must end in the reverse order of their
  // creation, or the outer one's saved values are not what is left in place.
  PinnedLocale(const PinnedLocale&) = delete;
  PinnedLocale& operator=(const PinnedLocale&) = delete;

 private:
  icu::Locale savedLocale_;
  std::unique_ptr<icu::TimeZone> savedZone_;
};

// One row of the table: the arguments for render, then the pieces of HTML that must all be in the
// page and those of which none may be. An empty absent list checks nothing, and a plan of nullopt
// means that no Pomodoro runs.
struct PageCase {
  std::string name;
  std::string domain;
  std::optional<Plan> plan;
  std::string message;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class BlockPage : public ::testing::TestWithParam<PageCase> {
 protected:
  // GoogleTest builds a new fixture for each case, so the locale is pinned before the body renders
  // and put back after it. The expected "PM" times depend on it.
  PinnedLocale locale_{"en_US", "UTC"};
};

TEST_P(BlockPage, ShowsWhatTheSessionMessageAndDomainCallFor) {
  const auto& c = GetParam();
  // The plan already carries its elapsed seconds and the time is passed in, so no clock moves here
  // and each row's numbers can be worked out by hand.
  const std::string page = BlockPageDocument::render(c.domain, c.plan, c.message, tenPastThree);
  for (const auto& text : c.present) EXPECT_THAT(page, HasSubstr(text));
  for (const auto& text : c.absent) EXPECT_THAT(page, Not(HasSubstr(text)));
}

// Minutes of focus, then of break. A cycle of shortBreaks lasts 26 minutes, or 1560 s, so its row
// writes 1560 + 600 to stand 600 s into the second block.
const PomodoroTiming shortBreaks{25, 1};
const PomodoroTiming longBlocks{50, 10};

// A standard cycle is 1500 s of focus and 300 s of break. Plan{4, 1800 + 600} is therefore 600 s
// into block 2 with 900 s left, and 15:10 plus 15 minutes gives 15:25. At 1600 s the first break
// has run 100 s and has 200 s left; four blocks have only three breaks between them. 99999 s lies
// past the end of two cycles, where the page stays on the last block with 0.0 left. Without a plan
// the remaining time is -1.0, which keeps "no countdown" apart from "run out".
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPage,
    ::testing::Values(
        PageCase{
            "no Pomodoro and no message is the plain page",
            "example.com",
            std::nullopt,
            "",
            {"<span class=\"tag\">BLOCKED</span>",
             "<h1 data-remaining-seconds=\"-1.0\">On your blocklist.</h1></div>", standardParagraph,
             ".lf{flex:25}.lb{flex:5}</style>", "<div class=\"domain\">example.com</div>"},
            {"class=\"note\"", "class=\"tomato\"", "class=\"ledger\"", "Opens at"}},
        PageCase{"a message of blanks and controls gives no note",
                 "example.com",
                 std::nullopt,
                 " \t\r\n \u200B\u00A0 \x7F",
                 {standardParagraph},
                 {"class=\"note\""}},
        PageCase{"a message is cleaned and escaped into the note",
                 "example.com",
                 std::nullopt,
                 "  Back\tto <work> & \"stay\"\n",
                 {"<div class=\"rule\"></div>\n<div class=\"note\">Back to &lt;work&gt; &amp; "
                  "&quot;stay&quot;</div>\n<p>"},
                 {}},
        PageCase{"an empty domain is this site",
                 "",
                 std::nullopt,
                 "",
                 {"<div class=\"domain\">This site</div>"},
                 {}},
        PageCase{"angle brackets and ampersands in the domain are escaped once",
                 "<b>&amp;x",
                 std::nullopt,
                 "",
                 {"<div class=\"domain\">&lt;b&gt;&amp;amp;x</div>"},
                 {"<b>"}},
        PageCase{"quotes in the domain stand as they are",
                 "a\"b'c",
                 std::nullopt,
                 "",
                 {"<div class=\"domain\">a\"b'c</div>"},
                 {}},
        PageCase{"the second of four blocks opens for the five-minute break",
                 "example.com",
                 Plan{4, 1800 + 600, PomodoroTiming::standard},
                 "",
                 {"<span class=\"tag\">BLOCK 02 OF 04</span>",
                  "<h1 data-remaining-seconds=\"900.0\">Not for another 15 minutes.</h1>"
                  "<svg class=\"tomato\"",
                  "<p>Opens at <span class=\"good\">" + twentyFivePastThree +
                      "</span> for 5 minutes. Blocks 03 and 04 are already committed. There's no "
                      "way to reach them sooner.</p>",
                  ".lf{flex:25}.lb{flex:5}</style>"},
                 {standardParagraph}},
        PageCase{"a one-minute break opens for one minute",
                 "example.com",
                 Plan{4, 1560 + 600, shortBreaks},
                 "",
                 {"<p>Opens at <span class=\"good\">" + twentyFivePastThree +
                      "</span> for one minute. Blocks 03 and 04 are already committed. There's no "
                      "way to reach them sooner.</p>",
                  ".lf{flex:25}.lb{flex:1}</style>"},
                 {}},
        PageCase{"the last block gives the standard paragraph",
                 "example.com",
                 Plan{4, 3 * 1800 + 600, PomodoroTiming::standard},
                 "",
                 {"<span class=\"tag\">BLOCK 04 OF 04</span>", standardParagraph,
                  "data-remaining-seconds=\"900.0\""},
                 {"Opens at"}},
        PageCase{
            "a break gives the standard paragraph",
            "example.com",
            Plan{4, 1600, PomodoroTiming::standard},
            "",
            {"<span class=\"tag\">BREAK 01 OF 03</span>",
             "<h1 data-remaining-seconds=\"200.0\">On your blocklist.</h1>", standardParagraph},
            {"Opens at"}},
        PageCase{"a finished plan gives the standard paragraph and no time left",
                 "example.com",
                 Plan{2, 99999, PomodoroTiming::standard},
                 "",
                 {"<span class=\"tag\">BLOCK 02 OF 02</span>", "data-remaining-seconds=\"0.0\"",
                  standardParagraph},
                 {"Opens at"}},
        PageCase{"the bars are weighted by the session's own lengths",
                 "example.com",
                 Plan{3, 10, longBlocks},
                 "",
                 {".lf{flex:50}.lb{flex:10}</style>", "for 10 minutes."},
                 {}}),
    CaseNames::byName);

// 1900 s is one cycle of 1800 s plus 100 s, and 100 / 1500 gives the progress 0.0666…, shown as
// 7%. Only the running bar carries data attributes. The break after it has not begun, yet it gets
// an inline colour, while the bars of later rows get the class "future". The whole string is
// compared, so a change to any tag or colour must be made here too.
TEST(BlockPageLedger, MarksDoneCurrentAndFutureRowsInOrder) {
  // Three cycles, 100 s into the second focus block.
  EXPECT_EQ(BlockPageServer::ledgerHTML(3, 1900, PomodoroTiming::standard),
            "<div class=\"ledger\">"
            "<div class=\"lrow\"><span class=\"lidx\">01</span><div class=\"ltrack\">"
            "<div class=\"lf\" style=\"background:#4A2833\"></div>"
            "<div class=\"lb\" style=\"background:#28402F\"></div></div></div>"
            "<div class=\"lrow\"><span class=\"lidx now\">02</span><div class=\"ltrack\">"
            "<div class=\"lf\" data-progress=\"0.06666666666666667\" data-duration=\"1500.0\" "
            "data-phase=\"focus\" style=\"background:linear-gradient(90deg,#E0556E 7%,#3A2A30 "
            "7%)\"></div>"
            "<div class=\"lb\" style=\"background:#25272B\"></div></div></div>"
            "<div class=\"lrow\"><span class=\"lidx\">03</span><div class=\"ltrack\">"
            "<div class=\"lf future\"></div><div class=\"lb future\"></div></div></div>"
            "</div>\n");
}

// At 1600 s the break has run 100 of its 300 s, hence 0.333… and 33%. A break belongs to the row
// of the focus block before it, so "now" stays on row 01 and does not move to 02 until the next
// block starts.
TEST(BlockPageLedger, InABreakTheFocusBarIsSolidAndTheBreakBarCarriesTheProgress) {
  const std::string ledger = BlockPageServer::ledgerHTML(2, 1600, PomodoroTiming::standard);
  EXPECT_THAT(ledger, HasSubstr("<span class=\"lidx now\">01</span><div class=\"ltrack\">"
                                "<div class=\"lf\" style=\"background:#4A2833\"></div>"
                                "<div class=\"lb\" data-progress=\"0.3333333333333333\" "
                                "data-duration=\"300.0\" data-phase=\"break\" "
                                "style=\"background:linear-gradient(90deg,#6FC98F 33%,#25272B "
                                "33%)\"></div>"));
}

// Elapsed seconds into a one-minute focus block, and the whole percentage as the gradient writes
// it.
struct PercentCase {
  std::string name;
  double elapsed;
  std::string percent;
};

class BlockPagePercent : public ::testing::TestWithParam<PercentCase> {};

// With a focus length of 60 s, 7.5 s is 12.5% and 37.5 s is 62.5%. Rounding halves to the even
// number would give 12 and 62, so these two rows tell the two ways apart. 7.4 s is 12.33% and must
// stay at 12.
TEST_P(BlockPagePercent, RoundsHalvesAwayFromZero) {
  const std::string ledger =
      BlockPageServer::ledgerHTML(1, GetParam().elapsed, PomodoroTiming{1, 1});
  const std::string& p = GetParam().percent;
  // The same figure ends one colour and starts the next, which gives the bar a hard edge instead
  // of a blend. Both places must round alike.
  EXPECT_THAT(ledger, HasSubstr("#E0556E " + p + "%,#3A2A30 " + p + "%)"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockPagePercent,
                         ::testing::Values(PercentCase{"the start is 0", 0, "0"},
                                           PercentCase{"12.5 rounds up to 13", 7.5, "13"},
                                           PercentCase{"62.5 rounds up to 63", 37.5, "63"},
                                           PercentCase{"just under a half rounds down", 7.4, "12"},
                                           PercentCase{"99.5 rounds up to 100", 59.7, "100"}),
                         CaseNames::byName);

// The expected text depends on both settings: the locale picks the 12- or 24-hour form and the
// space before AM or PM, the zone picks the hour.
struct TimeCase {
  std::string name;
  const char* locale;
  const char* zone;
  std::string expected;
};

class BlockPageOpeningTime : public ::testing::TestWithParam<TimeCase> {};

// Every row formats the same instant, 15:25 UTC on a December day: five hours back in New York is
// 10:25, one ahead in Berlin is 16:25, and nine ahead in Tokyo is 0:25 on the next day. shortTime
// takes only the date, so the pinned defaults must still be in place when it is called.
TEST_P(BlockPageOpeningTime, IsAShortTimeInTheProcesssLocaleAndZone) {
  const PinnedLocale pinned(GetParam().locale, GetParam().zone);
  EXPECT_EQ(BlockPageDocument::shortTime(tenPastThree + 900), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPageOpeningTime,
    ::testing::Values(TimeCase{"en_US in UTC", "en_US", "UTC", twentyFivePastThree},
                      TimeCase{"en_US in New York", "en_US", "America/New_York", "10:25\u202FAM"},
                      TimeCase{"de_DE in Berlin", "de_DE", "Europe/Berlin", "16:25"},
                      TimeCase{"ja_JP in Tokyo", "ja_JP", "Asia/Tokyo", "0:25"}),
    CaseNames::byName);

// These are checks on the script's text; nothing runs it here. The strict comparison with false
// means that an answer without the field keeps the page. The host pattern wants a letter or digit
// at both ends and admits 1 to 253 characters: one, then optionally up to 251 more and a last one.
TEST(BlockPageScript, CarriesThePollTheRedirectAndTheHostPattern) {
  const std::string page = BlockPageDocument::render("example.com", std::nullopt, "", tenPastThree);
  for (const char* line : {"const response = await fetch('/state', { cache: 'no-store' });",
                           "if (response.ok && (await response.json()).active === false) {",
                           "location.replace('https://' + host);", "setTimeout(check, 1000);",
                           "/^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$/i"})
    EXPECT_THAT(page, HasSubstr(line));
}

// The server's page and snapshot, wired to a clock the test moves and a message file of
// the test's own; the server is never started, as page() needs no socket.
class ServedPage : public ::testing::Test {
 protected:
  // The server already exists when this body writes the file, so a note with this text shows that
  // the message is read after construction. The tests below rely on that when they replace the
  // file.
  ServedPage() { std::ofstream(messagePath_) << "Back to work."; }

  // Stamps the plan with the present continuous reading, so a test must publish it before it
  // advances the clock; a plan made afterwards would count the advance as not yet elapsed.
  BlockPageServer::Plan planAt(double elapsed) const {
    return {4, elapsed, clocks_.continuous(), PomodoroTiming::standard};
  }

  PinnedLocale locale_{"en_US", "UTC"};
  // Members are built in this order and destroyed in reverse. The server is given pointers to the
  // clocks and the log, and the path is made from dir_, so server_ has to stay last.
  ManualClocks clocks_{tenPastThree, 5000, "boot-a"};
  platform::RecordingLog log_;
  testing::TemporaryDirectory dir_;
  std::string messagePath_ = (dir_ / "block-message.txt").string();
  BlockPageServer server_{{&clocks_, &log_, messagePath_, nullptr}};
};

TEST_F(ServedPage, WithoutAPomodoroThereIsNoPlanAndThePlainPageCarriesTheMessage) {
  EXPECT_EQ(server_.currentPlan(), std::nullopt);
  const std::string page = server_.page("example.com");
  EXPECT_THAT(page, HasSubstr("<span class=\"tag\">BLOCKED</span>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"note\">Back to work.</div>"));
}

// The elapsed time is the published figure plus the continuous time since the snapshot, and that
// difference counts as zero when negative. After the reboot the plan reads 2400 and not 2430,
// because each reading starts from the snapshot and not from the reading before it.
TEST_F(ServedPage, ThePlanRunsOnWithTheContinuousClockAndNeverBackwards) {
  server_.publishPlan(planAt(2400));
  EXPECT_EQ(server_.currentPlan(),
            (BlockPageServer::CurrentPlan{4, 2400, PomodoroTiming::standard}));
  clocks_.advance(30);
  EXPECT_EQ(server_.currentPlan(),
            (BlockPageServer::CurrentPlan{4, 2430, PomodoroTiming::standard}));
  // A continuous reading before the snapshot's own (a reboot the controller has not yet
  // seen) holds the elapsed time where it was read.
  clocks_.reboot(10, 3, "boot-b");
  EXPECT_EQ(server_.currentPlan(),
            (BlockPageServer::CurrentPlan{4, 2400, PomodoroTiming::standard}));
}

// The advance moves both clocks. The plan goes from 2340 to 2400 s, and the wall clock from 15:10
// to 15:11, to which the 15 minutes left are added. A page using the elapsed time as published
// would show 960.0 left.
TEST_F(ServedPage, APomodoroPageCountsFromTheAdvancedPlanAndOpensByTheWallClock) {
  server_.publishPlan(planAt(2400 - 60));
  clocks_.advance(60);  // 900 s left in block 2: it opens at 15:26
  const std::string page = server_.page("example.com");
  EXPECT_THAT(page, HasSubstr("data-remaining-seconds=\"900.0\""));
  EXPECT_THAT(page, HasSubstr("Opens at <span class=\"good\">3:26\u202FPM</span>"));
}

// The elapsed time and the timing are those of an ordinary running block, so the count alone makes
// the plan absent. Zero is the edge, and -3 shows that negative counts are treated the same.
TEST_F(ServedPage, ACyclesCountBelowOneIsNoPomodoro) {
  server_.publishPlan({0, 2400, clocks_.continuous(), PomodoroTiming::standard});
  EXPECT_EQ(server_.currentPlan(), std::nullopt);
  server_.publishPlan({-3, 2400, clocks_.continuous(), PomodoroTiming::standard});
  EXPECT_EQ(server_.currentPlan(), std::nullopt);
}

TEST_F(ServedPage, AFifoAtTheMessagePathGivesThePageAtOnceWithoutANote) {
  // The fixture has already put a regular file here, and mkfifo fails on a path that exists.
  std::filesystem::remove(messagePath_);
  ASSERT_EQ(::mkfifo(messagePath_.c_str(), 0600), 0);
  // A writer that never writes: a reader that blocks on it would wait for ever. Closing it
  // lets such a reader go, so a failure ends the test instead of hanging it.
  const int silentWriter = ::open(messagePath_.c_str(), O_RDWR | O_NONBLOCK);
  // Opened for both reading and writing, the FIFO does not make this open wait for a reader on
  // Linux. It also means that a reader finds a writer present and gets no end of file.
  ASSERT_GE(silentWriter, 0);
  // launch::async puts the call on its own thread. A deferred call would not start until get(),
  // and wait_for could then never report it as ready.
  auto page = std::async(std::launch::async, [this] { return server_.page("example.com"); });
  const bool atOnce = page.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(silentWriter);
  // Checked only after the writer is closed, since get() and the future's destructor both wait for
  // the thread to finish.
  EXPECT_TRUE(atOnce) << "the page waited on the FIFO";
  EXPECT_THAT(page.get(), Not(HasSubstr("class=\"note\"")));
}

TEST_F(ServedPage, AMessageFileOverTheCapGivesNoNote) {
  // One byte more than 64 KiB. The message is dropped whole and not cut to fit, as a shortened one
  // would still produce a note. The temporary stream closes at the end of this statement, so the
  // bytes are in the file before the page is built.
  std::ofstream(messagePath_, std::ios::trunc) << std::string(64 * 1024 + 1, 'a');
  EXPECT_THAT(server_.page("example.com"), Not(HasSubstr("class=\"note\"")));
}

// The link leads to the same good message that gives a note in the first test of this fixture, so
// only the link itself can be the reason that none appears.
TEST_F(ServedPage, ALinkAtTheMessagePathGivesNoNote) {
  const auto elsewhere = dir_ / "elsewhere.txt";
  std::filesystem::rename(messagePath_, elsewhere);
  std::filesystem::create_symlink(elsewhere, messagePath_);
  EXPECT_THAT(server_.page("example.com"), Not(HasSubstr("class=\"note\"")));
}

}  // namespace
}  // namespace zorv
