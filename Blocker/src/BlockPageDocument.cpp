/*
 * Builds the HTML page shown in place of a blocked site, with its style, pictures and script all
 * inline. The server's side gathers the live plan, the stored message and the clock readings, and
 * the document's side turns them into text, choosing the pieces that depend on the plan first and
 * then setting the fixed ones round them. With a plan the page carries a ledger of focus and break
 * bars; without one it uses plain defaults. Numbers written into data attributes are the starting
 * point from which the script goes on counting in the browser.
 */
#include "zorv/blocker/BlockPageDocument.hpp"

#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "zorv/bridge/Bridge.hpp"
#include "zorv/bridge/PomodoroLedger.hpp"
#include "zorv/record/Pomodoro.hpp"
#include "zorv/shared/BlockMessageStore.hpp"
#include "zorv/text/DecimalFormat.hpp"

namespace zorv {
namespace {

// The shares of .lf and .lb are left out here, because they depend on the plan's timing; render
// appends those two rules after this sheet.
constexpr std::string_view styleSheet =
    ":root{color-scheme:dark}"
    "*{box-sizing:border-box}"
    "html,body{margin:0}"
    "body{min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:28px;background:#141517;color:#F3F2EF;"
    "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,"
    "sans-serif}"
    ".card{position:relative;width:100%;max-width:560px;padding:38px;background:#1B1C1F;"
    "border:1px solid #34363B}"
    ".c{position:absolute;width:7px;height:7px;border:0 solid #F3F2EF}"
    ".tl{top:-1px;left:-1px;border-top-width:1px;border-left-width:1px}"
    ".tr{top:-1px;right:-1px;border-top-width:1px;border-right-width:1px}"
    ".bl{bottom:-1px;left:-1px;border-bottom-width:1px;border-left-width:1px}"
    ".br{bottom:-1px;right:-1px;border-bottom-width:1px;border-right-width:1px}"
    ".row{display:flex;align-items:center;justify-content:space-between;margin-bottom:30px}"
    ".mark{display:inline-flex;align-items:center;gap:8px;"
    "font-family:Fraunces,Georgia,\"Times New Roman\",serif;font-size:16px;font-weight:500}"
    ".tag,.label{font-family:ui-monospace,Menlo,Consolas,\"DejaVu Sans Mono\",monospace;"
    "font-size:10px;letter-spacing:0.18em;color:#85868B}"
    ".tag{border:1px solid #25272B;padding:4px 8px}"
    ".head{display:flex;align-items:flex-start;justify-content:space-between;gap:16px}"
    "h1{margin:0;font-family:Fraunces,Georgia,\"Times New Roman\",serif;font-size:36px;"
    "font-weight:400;line-height:1.15}"
    ".tomato{flex:none;transform:rotate(14deg)}"
    ".ledger{display:flex;flex-direction:column;gap:7px;margin-top:26px}"
    ".lrow{display:flex;align-items:center;height:18px}"
    ".lidx{flex:none;width:16px;font-family:ui-monospace,Menlo,Consolas,\"DejaVu Sans Mono\","
    "monospace;font-size:9px;color:#85868B}"
    ".lidx.now{color:#F3F2EF}"
    ".ltrack{flex:1;display:flex;gap:3px;height:9px}"
    ".lf,.lb{height:9px}"
    ".future{border:1px solid #34363B}"
    ".label{margin-top:30px}"
    ".domain{margin-top:8px;font-family:ui-monospace,Menlo,Consolas,\"DejaVu Sans Mono\","
    "monospace;font-size:15px;color:#F3F2EF;overflow-wrap:anywhere;word-break:break-all}"
    ".rule{height:1px;background:#25272B;margin:24px 0}"
    ".note{margin-bottom:16px;font-family:Fraunces,Georgia,\"Times New Roman\",serif;"
    "font-style:italic;font-size:20px;color:#F3F2EF}"
    "p{margin:0;font-size:14px;line-height:1.6;color:#9B9CA0}"
    ".good{color:#6FC98F}";

constexpr std::string_view markPicture =
    R"svg(<svg width="9" height="13" viewBox="0 0 84 128" fill="#F3F2EF" aria-hidden="true">)svg"
    R"svg(<path d="M2 2 H82 L42 64 Z"/><path d="M42 64 L82 126 H2 Z"/></svg>)svg";

constexpr std::string_view tomatoPicture =
    R"svg(<svg class="tomato" width="52" height="52" viewBox="0 0 100 100" aria-hidden="true">)svg"
    R"svg(<defs><radialGradient id="tomato-skin" cx="0.34" cy="0.3" r="0.82">)svg"
    R"svg(<stop offset="0" stop-color="#FF6F7E"/><stop offset="0.55" stop-color="#E0556E"/>)svg"
    R"svg(<stop offset="1" stop-color="#B93049"/></radialGradient></defs>)svg"
    R"svg(<path d="M50 30 C74 30 88 45 88 62 C88 80 71 92 50 92 C29 92 12 80 12 62 C12 45 26 30 50 30 Z" fill="url(#tomato-skin)"/>)svg"
    R"svg(<path d="M62 16 C60 24 57 28 52 31" stroke="#6FC98F" stroke-width="5" stroke-linecap="round" fill="none"/>)svg"
    R"svg(<path d="M50 31 C56 22 66 20 74 22 C70 30 60 34 50 31 Z" fill="#6FC98F"/>)svg"
    R"svg(<path d="M50 31 C44 25 36 24 30 26 C34 32 42 35 50 31 Z" fill="#5CB37D"/></svg>)svg";

// Stops at once for a host the pattern refuses, so a page for an odd name shows but never
// sends the tab anywhere. An agent that does not answer, or answers anything but an OK
// inactive state, keeps the page: only a clear "inactive" sends the tab back.
constexpr std::string_view pageScript = R"JS((() => {
  const host = new URLSearchParams(location.search).get('d') || '';
  if (!/^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$/i.test(host)) return;
  const heading = document.querySelector('[data-remaining-seconds]');
  const initial = heading ? Number(heading.getAttribute('data-remaining-seconds')) : -1;
  const began = performance.now();
  const secondsSinceBegan = () => (performance.now() - began) / 1000;
  const bars = Array.from(document.querySelectorAll('[data-progress]')).filter(bar =>
    Number(bar.dataset.duration) > 0 && Number.isFinite(Number(bar.dataset.progress)));
  const animate = () => {
    for (const bar of bars) {
      const progress = Number(bar.dataset.progress) + secondsSinceBegan() / Number(bar.dataset.duration);
      const percent = Math.min(100, Math.max(0, progress * 100));
      const [done, left] = bar.dataset.phase === 'break' ? ['#6FC98F', '#25272B'] : ['#E0556E', '#3A2A30'];
      bar.style.background = `linear-gradient(90deg,${done} ${percent}%,${left} ${percent}%)`;
    }
    requestAnimationFrame(animate);
  };
  if (bars.length > 0) requestAnimationFrame(animate);
  const check = async () => {
    if (heading && Number.isFinite(initial) && initial >= 0) {
      const seconds = Math.max(0, initial - secondsSinceBegan());
      const minutes = Math.ceil(seconds / 60);
      heading.textContent = minutes === 1 ? 'Not for another minute.'
        : minutes > 1 ? `Not for another ${minutes} minutes.` : 'Checking the next phase…';
    }
    try {
      const response = await fetch('/state', { cache: 'no-store' });
      if (response.ok && (await response.json()).active === false) {
        location.replace('https://' + host);
        return;
      }
    } catch (ignored) {
    }
    setTimeout(check, 1000);
  };
  check();
})();)JS";

// Placed in the page without escaping, so it must stay free of markup characters.
constexpr std::string_view standardParagraph =
    "It stays blocked until your session ends. There's no way to end one early — that's the "
    "point of turning it on.";

// The search goes on behind the inserted text, so a replacement that itself holds `from` isn't
// found again; without that, turning an ampersand into its entity would never end. `from` must not
// be empty, since an empty text matches everywhere.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Rounds to the nearest whole number, with halves going away from zero: 12.5 gives 13.
std::string integer(double value) { return std::to_string(std::lround(value)); }

// Both colours stop at the same point, which makes a hard edge instead of a blend: a fraction of
// 0.4 paints 40% in `done` and the rest in `left`. The script repaints moving bars in the same
// form, so its colours must match those passed here or a bar changes colour once it starts.
std::string percentGradient(std::string_view done, std::string_view left, double fraction) {
  const std::string percent = integer(fraction * 100);
  return "linear-gradient(90deg," + std::string(done) + " " + percent + "%," + std::string(left) +
         " " + percent + "%)";
}

// `attributes` is pasted straight after the class, so it must bring its own leading space, as
// progressAttributes does. Nothing is escaped here.
std::string bar(std::string_view classes, std::string_view attributes = {},
                std::string_view background = {}) {
  std::string html = "<div class=\"" + std::string(classes) + "\"";
  html += attributes;
  if (!background.empty()) html += " style=\"background:" + std::string(background) + "\"";
  return html + "></div>";
}

// The script reads these back and adds the seconds since load, divided by the duration, to the
// progress: 0.5 of 1500 seconds stands at 60% after 150 seconds. It leaves out a bar whose
// duration isn't above zero, which then stays as first painted. Any phase other than "break" gets
// the focus colours.
std::string progressAttributes(double fraction, double durationSeconds, std::string_view phase) {
  return " data-progress=\"" + formatShortestDecimal(fraction) + "\" data-duration=\"" +
         formatShortestDecimal(durationSeconds) + "\" data-phase=\"" + std::string(phase) + "\"";
}

// The focus bar and the break bar of one ledger row.
std::string bars(const PomodoroLedger::RowState& state, const PomodoroTiming& timing) {
  using Kind = PomodoroLedger::RowState::Kind;
  switch (state.kind) {
    case Kind::done:
      return bar("lf", {}, "#4A2833") + bar("lb", {}, "#28402F");
    case Kind::future:
      return bar("lf future") + bar("lb future");
    case Kind::current:
      break;
  }
  // Below 1 the focus block is still running and the break bar stays empty. From 1 on, the focus
  // bar takes the colour of a finished one and the break bar carries the progress, so a row never
  // has two moving bars.
  if (state.focusFraction < 1)
    return bar("lf", progressAttributes(state.focusFraction, timing.focusSeconds(), "focus"),
               percentGradient("#E0556E", "#3A2A30", state.focusFraction)) +
           bar("lb", {}, "#25272B");
  return bar("lf", {}, "#4A2833") +
         bar("lb", progressAttributes(state.breakFraction, timing.restSeconds(), "break"),
             percentGradient("#6FC98F", "#25272B", state.breakFraction));
}

// The opening paragraph holds only while a break follows the current focus block.
bool breakFollows(const BlockPageServer::CurrentPlan& plan) {
  const auto phase = PomodoroPlan::phase(plan.cycles, plan.elapsed, plan.timing);
  const std::int64_t cycles =
      std::clamp(plan.cycles, PomodoroPlan::minCycles, PomodoroPlan::maxCycles);
  // The subtraction gives the blocks still to come after this one: with 4 cycles, index 2 leaves
  // 1, so a break follows, while index 3 leaves 0 and the standard paragraph is used.
  return phase.kind == PomodoroPlan::Phase::Kind::focus && cycles - 1 - phase.index >= 1;
}

// `remaining` must be the seconds left in the current phase, because the opening time is simply
// `now` plus that: 600 seconds at 14:05 gives 14:15. The result contains markup, so render inserts
// it as it is and the time is escaped here.
std::string paragraph(const BlockPageServer::CurrentPlan& plan, double remaining, Date now) {
  if (!breakFollows(plan)) return std::string(standardParagraph);
  const std::int64_t breakMinutes = plan.timing.breakMinutes();
  return "Opens at <span class=\"good\">" +
         BlockMessage::escapedForHTML(BlockPageDocument::shortTime(now + remaining)) +
         "</span> for " +
         (breakMinutes == 1 ? std::string("one minute")
                            : std::to_string(breakMinutes) + " minutes") +
         ". " + PomodoroLedger::remainingBlocksSentence(plan.cycles, plan.elapsed, plan.timing) +
         " There's no way to reach them sooner.";
}

// The defaults make up the page for when there is no plan, and partsFor replaces all of them when
// there is one. render escapes none of these fields, so whatever is stored here must already be
// fit for HTML.
struct Parts {
  std::string tag = "BLOCKED";
  std::string headline = "On your blocklist.";
  // A negative value means no countdown: the script rewrites the headline only from 0 upwards, so
  // the default text stays.
  double remaining = -1.0;
  std::int64_t focusWeight = 25;
  std::int64_t breakWeight = 5;
  std::string tomato;
  std::string ledger;
  std::string paragraph = std::string(standardParagraph);
};

Parts partsFor(const std::optional<BlockPageServer::CurrentPlan>& plan, Date now) {
  Parts parts;
  if (!plan) return parts;
  const auto [cycles, elapsed, timing] = *plan;
  parts.tag = PomodoroLedger::blockTag(cycles, elapsed, timing);
  parts.headline = PomodoroLedger::headline(cycles, elapsed, timing);
  parts.remaining = PomodoroPlan::remainingInPhase(cycles, elapsed, timing);
  parts.focusWeight = timing.focusMinutes();
  parts.breakWeight = timing.breakMinutes();
  parts.tomato = std::string(tomatoPicture);
  parts.ledger = BlockPageServer::ledgerHTML(cycles, elapsed, timing);
  // Has to come after parts.remaining is set, since the opening time is worked out from it.
  parts.paragraph = paragraph(*plan, parts.remaining, now);
  return parts;
}

std::string note(std::string_view message) {
  // Cleaned before the emptiness test, so a message with nothing left after cleaning adds no empty
  // block to the page.
  const std::string cleaned = BlockMessage::sanitize(message);
  if (cleaned.empty()) return {};
  return "<div class=\"note\">" + BlockMessage::escapedForHTML(cleaned) + "</div>\n";
}

}  // namespace

std::string BlockPageDocument::shownSite(std::string_view domain) {
  std::string site = domain.empty() ? std::string("This site") : std::string(domain);
  // The ampersand goes first; done later, it would also hit the ampersands of the entities put in
  // for the angle brackets, and the reader would see the entity text. Quotes are left alone, so
  // the result is meant for text between tags, as in render, and not for an attribute value.
  replaceAll(site, "&", "&amp;");
  replaceAll(site, "<", "&lt;");
  replaceAll(site, ">", "&gt;");
  return site;
}

std::string BlockPageDocument::shortTime(Date time) {
  // Made per call: the process's locale and zone are read when the formatter is made, and
  // a page is rendered far too rarely for the cost to matter.
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
  if (!format) return {};
  icu::UnicodeString text;
  // ICU counts dates in milliseconds since 1970, hence the factor of 1000.
  format->format(time.secondsSince1970() * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

std::string BlockPageDocument::render(std::string_view domain,
                                      const std::optional<BlockPageServer::CurrentPlan>& plan,
                                      std::string_view message, Date now) {
  const Parts parts = partsFor(plan, now);
  std::string html;
  html.reserve(12288);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>Blocked by zorv</title>\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<style>";
  html += styleSheet;
  // The two weights share out the width of each ledger track: 25 and 5 give the focus bar five
  // sixths of what the gap leaves, and the break bar one sixth.
  html += ".lf{flex:" + std::to_string(parts.focusWeight) + "}";
  html += ".lb{flex:" + std::to_string(parts.breakWeight) + "}";
  html += "</style>\n</head>\n<body>\n<div class=\"card\">";
  html += "<span class=\"c tl\"></span><span class=\"c tr\"></span>";
  html += "<span class=\"c bl\"></span><span class=\"c br\"></span>\n";
  html += "<div class=\"row\"><span class=\"mark\">";
  html += markPicture;
  html += "zorv</span><span class=\"tag\">" + parts.tag + "</span></div>\n";
  // The script counts down from this attribute and rewrites the heading as it goes, rounding
  // minutes up, so 90 seconds reads as 2 minutes. The headline written here is what shows until
  // then, or for good if scripts don't run.
  html += "<div class=\"head\"><h1 data-remaining-seconds=\"" +
          formatShortestDecimal(parts.remaining) + "\">" + parts.headline + "</h1>" + parts.tomato +
          "</div>\n";
  html += parts.ledger;
  html += "<div class=\"label\">YOU WERE HEADED TO</div>\n";
  html += "<div class=\"domain\">" + shownSite(domain) + "</div>\n";
  html += "<div class=\"rule\"></div>\n";
  html += note(message);
  html += "<p>" + parts.paragraph + "</p>\n</div>\n<script>\n";
  // Stands at the end of the body because it looks up the heading and the bars as soon as it runs,
  // and they must exist by then.
  html += pageScript;
  html += "\n</script>\n</body>\n</html>\n";
  return html;
}

std::optional<BlockPageServer::CurrentPlan> BlockPageServer::currentPlan() const {
  const Plan plan = livePlan();
  // Fewer than one cycle means there is no plan to show, and the page falls back to its defaults.
  if (plan.cycles < 1) return std::nullopt;
  const Clocks& clocks = environment_.clocks ? *environment_.clocks : systemClocks();
  // Elapsed time runs on between the controller's updates and never runs backwards.
  const double since = std::max(0.0, clocks.continuous() - plan.readAtContinuous);
  // Carries the last reading forward: 30 seconds elapsed, read at 100 on the continuous clock,
  // becomes 45 when that clock stands at 115. The clock used here must therefore be the one that
  // stamped readAtContinuous.
  return CurrentPlan{plan.cycles, plan.elapsed + since, plan.timing};
}

// The rows carry only the bars' classes and colours, not their widths. Those come from the weights
// in the style sheet, so partsFor takes both from the same timing.
std::string BlockPageServer::ledgerHTML(std::int64_t cycles, double elapsed,
                                        const PomodoroTiming& timing) {
  std::string html = "<div class=\"ledger\">";
  for (const auto& row : PomodoroLedger::rows(cycles, elapsed, timing)) {
    const bool now = row.state.kind == PomodoroLedger::RowState::Kind::current;
    html += "<div class=\"lrow\"><span class=\"" + std::string(now ? "lidx now" : "lidx") + "\">" +
            PomodoroLedger::two(row.index + 1) + "</span><div class=\"ltrack\">" +
            bars(row.state, timing) + "</div></div>";
  }
  return html + "</div>\n";
}

std::string BlockPageServer::page(std::string_view domain) const {
  const Clocks& clocks = environment_.clocks ? *environment_.clocks : systemClocks();
  // An empty path in the environment selects the store's own path.
  const std::string& messagePath = environment_.blockMessagePath.empty()
                                       ? BlockMessageStore::path()
                                       : environment_.blockMessagePath;
  // The plan and the message are asked for again on each call, and a message that can't be read
  // counts as empty, which leaves out the note. Wall time serves only to show the opening time;
  // progress rests on the continuous clock in currentPlan.
  return BlockPageDocument::render(
      domain, currentPlan(), BlockMessageStore::read(messagePath).value_or(""), clocks.wall());
}

}  // namespace zorv
