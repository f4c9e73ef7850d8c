// The record, its journal and the filter policy are written as text straight from the
// record, with no JSON value in between. These tests hold every byte of that text, and
// every failure, against nlohmann's own dump of the record's JSON value, which is how the
// files were written before and how every reader expects them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "SampleRecords.hpp"
#include "zorv/blocking/FilterPolicy.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/LockdownState.hpp"
#include "zorv/storage/RecoverableSessionRecord.hpp"

namespace zorv {
namespace {

using namespace std::string_literals;

// JSON has no number for a NaN or an infinity, so records holding one of these compare how the two
// ways fail rather than the text they give.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// The text an encoder gave, or the message it failed with.
struct Outcome {
  // Empty means the encoder threw. An encoder that returned an empty string leaves this set, so
  // the two outcomes stay distinct.
  std::optional<std::string> text;
  std::string error;

  // Compares the text and the message together, so two failures match only when their messages are
  // the same. A record with two faults therefore also checks which of them is reported first.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs the encoder inside the try block, which is why callers pass a lambda and not a finished
// string. Only an EncodingError becomes an Outcome. An exception of another type passes through to
// the test and fails it.
template <class Encode>
Outcome outcomeOf(Encode encode) {
  try {
    return Outcome{encode(), {}};
  } catch (const EncodingError& error) {
    return Outcome{std::nullopt, error.what()};
  }
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. PrintToString quotes and escapes the string, which makes a difference in a control
// character or a stray byte visible in the failure message.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  if (outcome.text)
    *os << "text " << ::testing::PrintToString(*outcome.text);
  else
    *os << "error " << ::testing::PrintToString(outcome.error);
}

// How each file was written from the record's JSON value.
std::string referenceJournal(const LockdownState& state) {
  // The journal wraps the record in an object of its own, with a version beside it, whereas a copy
  // is the bare record. Both are pretty and give dates in seconds.
  JsonObjectWriter commit(DateEncoding::secondsSince1970);
  commit.set("version", std::int64_t{1});
  commit.set("state", state.toJson(DateEncoding::secondsSince1970, "state"));
  return dumpJson(commit.json(), JsonLayout::pretty);
}

std::string referenceCopy(const LockdownState& state) {
  return dumpJson(state.toJson(DateEncoding::secondsSince1970), JsonLayout::pretty);
}

std::string referencePolicy(const FilterPolicy& policy) {
  return dumpJson(policy.toJson(), JsonLayout::compact);
}

// Every text written from `state`, the new way against the reference, failures included.
void expectSameTexts(const LockdownState& state) {
  // The encoding runs inside outcomeOf, so a record that can't be written gives an error to
  // compare and does not end the test here.
  const Outcome journal =
      outcomeOf([&] { return RecoverableSessionRecord::encode(state).journal; });
  EXPECT_EQ(journal, outcomeOf([&] { return referenceJournal(state); })) << "journal";
  // The copies are written only once the journal is, so only their text matters.
  if (journal.text) {
    // This call stands outside outcomeOf, so an EncodingError would escape. The check above allows
    // it: the same state has just been encoded without failing.
    EXPECT_EQ(RecoverableSessionRecord::encode(state).copy, referenceCopy(state)) << "copy";
  }
  // The codec that encoder() hands out has to match the copy in its defaults as well, namely
  // pretty layout and dates in seconds. Here failures are compared too, also for states whose
  // journal could not be written.
  EXPECT_EQ(outcomeOf([&] { return LockdownState::encoder().encode(state); }),
            outcomeOf([&] { return referenceCopy(state); }))
      << "record codec";
  for (const auto layout : {JsonLayout::compact, JsonLayout::pretty}) {
    // Both date forms are tried because a date can have a plain number of seconds and still lie
    // outside the years that ISO 8601 text can spell in four digits.
    for (const auto dates : {DateEncoding::secondsSince1970, DateEncoding::iso8601}) {
      EXPECT_EQ(outcomeOf([&] { return LockdownStateCodec(dates, layout).encode(state); }),
                outcomeOf([&] { return dumpJson(state.toJson(dates), layout); }))
          << "codec, layout " << static_cast<int>(layout) << ", dates " << static_cast<int>(dates);
    }
  }
  for (const bool enforcing : {true, false}) {
    // The boot identifier has a character outside ASCII, and the last field is 0 while enforcing
    // and 5400.5 otherwise, so the policy is checked with a whole and a fractional number.
    const FilterPolicy policy{state, enforcing, "boot-\u00e9", enforcing ? 0 : 5400.5};
    EXPECT_EQ(outcomeOf([&] { return policy.encoded(); }),
              outcomeOf([&] { return referencePolicy(policy); }))
        << "policy, enforcing " << enforcing;
  }
}

using testing::fullRecord;
using testing::minimalRecord;

// One edit to a sample record. CaseNames::byName turns the cases into test names, which GoogleTest
// needs to be unique and made of letters, digits and underscores.
struct RecordCase {
  std::string name;
  // Runs on a fresh record in each test. A change that writes through `checkpoint` or `anchor`
  // needs that optional to be set already, so such cases start from the full record. Those that
  // start from the minimal one assign or clear whole fields.
  std::function<void(LockdownState&)> change;
  bool fromMinimal = false;
};

class RecordTextTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTextTest, IsTheReferenceDumpByteForByte) {
  LockdownState state = GetParam().fromMinimal ? minimalRecord() : fullRecord();
  GetParam().change(state);
  expectSameTexts(state);
}

// Puts one value in all five numbers, so a single call tests how that value is written in each
// position. Pass std::nullopt for a checkpoint with no boot identifier, because leaving the
// argument out gives "b".
ExpiryCheckpoint storedCheckpoint(double value, std::optional<std::string> boot = "b") {
  return ExpiryCheckpoint::stored(value, value, value, value, value, std::move(boot));
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTextTest,
    ::testing::Values(
        RecordCase{"Full", [](LockdownState&) {}},
        RecordCase{"Minimal", [](LockdownState&) {}, true},
        RecordCase{"NoDomains", [](LockdownState& s) { s.domains.clear(); }},
        RecordCase{"NoDomainsMinimal", [](LockdownState& s) { s.domains.clear(); }, true},
        RecordCase{"OneDomain", [](LockdownState& s) { s.domains = {"a.b"}; }},
        RecordCase{"EmptyStrings",
                   [](LockdownState& s) {
                     // Two empty names are not the same as no names: the list still has two
                     // entries, each an empty string.
                     s.domains = {"", ""};
                     s.sessionId = "";
                     s.checkpoint->bootId = "";
                   }},
        RecordCase{"Escapes",
                   [](LockdownState& s) {
                     // The strings with the `s` suffix keep their full length. Without it
                     // "nul\0byte" would be read as a C string and end after "nul". The space
                     // after \x1f ends the hex escape, which otherwise takes in as many hex digits
                     // as follow.
                     s.domains = {"quote\"d", "back\\slash", "slash/ed", "tab\there",
                                  "line\nfeed", "cr\rhere", "bell\b\f", "\x01\x1f low"s,
                                  "nul\0byte"s, "del\x7f"};
                     s.sessionId = "\"\\\n";
                     s.checkpoint->bootId = "\t";
                   }},
        RecordCase{"NonAscii",
                   [](LockdownState& s) {
                     // Covers characters of two, three and four bytes in UTF-8. The last name puts
                     // a quote between two of them, so escaping has to resume correctly in the
                     // middle of multi-byte text.
                     s.domains = {"b\u00fccher.de", "\u4f8b\u3048.jp", "\U0001F600.to",
                                  "\u00e9\"\u00e9"};
                     s.sessionId = "\u2014";
                   }},
        RecordCase{"InvalidUtf8InADomain",
                   [](LockdownState& s) { s.domains = {"ok.com", "bad\xff.com", "x\xfe"}; }},
        RecordCase{"OverlongUtf8", [](LockdownState& s) { s.domains = {"\xc0\xaf"}; }},
        RecordCase{"Surrogate", [](LockdownState& s) { s.domains = {"\xed\xa0\x80"}; }},
        RecordCase{"TruncatedUtf8", [](LockdownState& s) { s.domains = {"end\xe2\x82"}; }},
        RecordCase{"InvalidUtf8InTheSessionId", [](LockdownState& s) { s.sessionId = "\x80"; }},
        RecordCase{"InvalidUtf8InTheBootId",
                   [](LockdownState& s) {
                     // Two strings are broken at once. The messages must match, so the direct
                     // writer has to report the same one of the two as the reference does.
                     s.checkpoint->bootId = "\xc3";
                     s.domains = {"\xff"};
                   }},
        RecordCase{"NaNEnd", [](LockdownState& s) { s.endsAt = at(nan); }},
        RecordCase{"InfiniteStart", [](LockdownState& s) { s.startedAt = at(-inf); }},
        RecordCase{"NaNAnchor", [](LockdownState& s) { s.anchor->continuousStart = nan; }},
        RecordCase{"NaNAnchorAndEnd",
                   [](LockdownState& s) {
                     // Again two faults, this time both in dates, one inside the nested anchor and
                     // one at the top level.
                     s.anchor->wallStart = at(inf);
                     s.endsAt = at(nan);
                   }},
        RecordCase{"NaNCheckpoint", [](LockdownState& s) { s.checkpoint = storedCheckpoint(nan); }},
        RecordCase{"LastCheckpointFieldInfinite",
                   [](LockdownState& s) { s.checkpoint->overlockGranted = inf; }},
        RecordCase{"NaNAndInvalidUtf8",
                   [](LockdownState& s) {
                     // The reference turns the whole record into a JSON value before it dumps
                     // anything, so a fault found in the conversion comes ahead of one found while
                     // dumping. Writing in a single pass must not change which of these two is
                     // reported.
                     s.checkpoint->elapsed = nan;
                     s.domains = {"\xff"};
                   }},
        RecordCase{"NegativeZeroes",
                   [](LockdownState& s) {
                     // Minus zero equals zero under ==, so comparing values would miss a lost
                     // sign. Only the text shows it.
                     s.endsAt = at(-0.0);
                     s.anchor->continuousStart = -0.0;
                     s.checkpoint = storedCheckpoint(-0.0);
                   }},
        RecordCase{"TinyAndHugeDoubles",
                   [](LockdownState& s) {
                     // The smallest positive double and, below, the largest finite one.
                     // 123456789012345678 has no exact double: the neighbours there are 16 apart,
                     // so it is held as 123456789012345680.
                     s.anchor->continuousStart = 5e-324;
                     s.checkpoint = ExpiryCheckpoint::stored(1e-300, 1.7976931348623157e308,
                                                             0.1, 1e21, 123456789012345678.0,
                                                             std::nullopt);
                   }},
        RecordCase{"DoublesAroundTheExponentForm",
                   [](LockdownState& s) {
                     // Values on both sides of where the dump changes between plain decimals and
                     // an exponent. 9007199254740993 is 2^53 + 1, which a double can't hold, so it
                     // is stored as 9007199254740992.
                     s.checkpoint = ExpiryCheckpoint::stored(1e15, 1e16, 1e-4, 1e-5,
                                                             9007199254740993.0, "b");
                     s.endsAt = at(-1e-7);
                   }},
        RecordCase{"IntegralDoubles",
                   [](LockdownState& s) { s.checkpoint = storedCheckpoint(3600, std::nullopt); }},
        RecordCase{"FirstDayOfYearOne", [](LockdownState& s) { s.endsAt = at(-62135596800.0); }},
        RecordCase{"LastSecondOfYear9999",
                   [](LockdownState& s) {
                     // The start and end of the years that four digits can spell, in one record.
                     // One second more on the end would reach the year 10000.
                     s.endsAt = at(253402300799.0);
                     s.startedAt = at(-62135596800.0);
                   }},
        RecordCase{"BeyondYear9999", [](LockdownState& s) { s.endsAt = at(1e15); }},
        RecordCase{"FractionalDates", [](LockdownState& s) { s.startedAt = at(1740821400.999); }},
        RecordCase{"PomodoroTimingAlone",
                   [](LockdownState& s) { s.pomodoroTiming = PomodoroTiming(90, 30); }, true},
        RecordCase{"PomodoroCyclesAlone", [](LockdownState& s) { s.pomodoroCycles = 0; }, true},
        RecordCase{"ExtremeCycles", [](LockdownState& s) { s.pomodoroCycles = int64Min; }},
        RecordCase{"LargestCycles", [](LockdownState& s) { s.pomodoroCycles = int64Max; }},
        RecordCase{"NoPomodoro",
                   [](LockdownState& s) {
                     s.pomodoroCycles.reset();
                     s.pomodoroTiming.reset();
                   }},
        RecordCase{"NoCheckpointNoAnchor",
                   [](LockdownState& s) {
                     s.checkpoint.reset();
                     s.anchor.reset();
                   }},
        RecordCase{"CheckpointWithoutBoot",
                   [](LockdownState& s) { s.checkpoint->bootId.reset(); }}),
    CaseNames::byName);

TEST(FilterPolicyText, IsTheReferenceDumpForEveryShapeOfPolicy) {
  const LockdownState state = fullRecord();
  LockdownState broken = fullRecord();
  // The fault sits inside the nested record here, unlike the rows that put a NaN or a bad byte in
  // the policy's own fields.
  broken.endsAt = at(nan);
  LockdownState unwritableDate = fullRecord();
  // This date is finite, so it differs from the NaN above, but it lies millions of years past
  // 9999.
  unwritableDate.endsAt = at(1e15);
  // The fields are the state, enforcing, the boot identifier and allowUntilContinuous, in that
  // order. The two rows that use `broken` have a second fault in the policy itself, so they also
  // check which one is reported.
  const std::vector<FilterPolicy> policies{
      {std::nullopt, false, std::nullopt, 0},
      {std::nullopt, true, "boot", 0},
      {state, true, std::nullopt, 0},
      {state, false, "boot", 12345.5},
      {state, false, "", -0.0},
      {state, false, "\xff", 1},
      {state, false, "boot", nan},
      {broken, false, "boot", nan},
      {broken, false, "\xff", 0},
      {unwritableDate, true, "boot", 0},
  };
  for (std::size_t i = 0; i < policies.size(); ++i) {
    const FilterPolicy& policy = policies[i];
    EXPECT_EQ(outcomeOf([&] { return policy.encoded(); }),
              outcomeOf([&] { return referencePolicy(policy); }))
        << "policy " << i;
    // The static form takes a pointer to the record, null for no session, and the other fields one
    // by one. It has to give the same text or the same failure as the member function.
    EXPECT_EQ(outcomeOf([&] { return policy.encoded(); }), outcomeOf([&] {
                return FilterPolicy::encode(policy.state ? &*policy.state : nullptr,
                                            policy.enforcing, policy.bootID,
                                            policy.allowUntilContinuous);
              }))
        << "policy " << i;
  }
}

TEST(JournalText, OfNoSessionIsTheReferenceTombstone) {
  JsonObjectWriter commit(DateEncoding::secondsSince1970);
  // The tombstone has a version and no "state" key, which is what sets it apart from the journal
  // of a session.
  commit.set("version", std::int64_t{1});
  const std::string tombstone = dumpJson(commit.json(), JsonLayout::pretty);
  const auto dir = ::testing::TempDir() + "/journal-tombstone";
  // Clears what an interrupted earlier run may have left, so the journal read below is the one
  // written here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  RecoverableSessionRecord records(dir + "/lockdown.json", dir + "/lockdown.json.mirror");
  // A full record goes in first, so the tombstone has to replace a longer journal. Old bytes left
  // behind it would show in the comparison.
  records.write(fullRecord());
  records.remove();
  // Binary mode keeps line endings as they are on disk, since the comparison is of bytes. If the
  // file can't be opened, the text read is empty and the test fails.
  std::ifstream in(records.journal(), std::ios::binary);
  // The extra parentheses around the first iterator stop this line from being parsed as a function
  // declaration.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, tombstone);
  std::filesystem::remove_all(dir);
}

// Random records from a fixed seed: texts built of pieces that need escaping or are
// not ASCII (now and then not UTF-8), numbers of every kind including the unwritable.
class RandomRecords {
 public:
  explicit RandomRecords(std::uint64_t seed) : random_(seed) {}

  // Each draw advances the one shared generator, so adding, removing or moving a draw changes the
  // records that follow for the same seed.
  LockdownState next() {
    LockdownState state;
    state.endsAt = at(number());
    // A quarter of the records get no domains outright. The rest get 0 to 39.
    const std::size_t names = below(4) == 0 ? 0 : below(40);
    for (std::size_t i = 0; i < names; ++i) state.domains.push_back(text());
    if (coin()) state.startedAt = at(number());
    if (coin()) state.anchor = ExpiryAnchor{at(number()), number()};
    if (coin()) state.sessionId = text();
    if (coin()) {
      std::optional<std::string> boot;
      if (coin()) boot = text();
      state.checkpoint =
          ExpiryCheckpoint::stored(number(), number(), number(), number(), number(), boot);
    }
    // The cast keeps all 64 bits, so about half of the values come out negative.
    if (coin()) state.pomodoroCycles = static_cast<std::int64_t>(random_());
    // Gives lengths from -50 to 149 and from -20 to 59, so zero and negative timings reach the
    // constructor as well.
    if (coin())
      state.pomodoroTiming = PomodoroTiming(static_cast<std::int64_t>(below(200)) - 50,
                                            static_cast<std::int64_t>(below(80)) - 20);
    return state;
  }

 private:
  // A number from 0 to n - 1. n must not be zero, because the remainder would then be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  bool coin() { return below(2) == 0; }

  std::string text() {
    static const std::vector<std::string> pieces{
        "a",      "z",      "Q",          "0",      "9",       ".",    "-",     "_",    "www.",
        "\"",     "\\",     "/",          "\n",     "\t",      "\x01", "\x1f",  "\x7f", " ",
        "\u00e9", "\u4f8b", "\U0001F600", "\u2028", "example", ".com", "\u00a0"};
    std::string result;
    // Between 0 and 11 pieces, so an empty text can come up too.
    const std::size_t length = below(12);
    for (std::size_t i = 0; i < length; ++i) result += pieces[below(pieces.size())];
    // Now and then a byte that is not UTF-8, anywhere in the text.
    if (below(50) == 0) result.insert(below(result.size() + 1), 1, "\xff\xc0\x80\xed"[below(4)]);
    return result;
  }

  // Picks one of eight kinds of number with equal chance, since a plain random double would seldom
  // land on the values that are awkward to print.
  double number() {
    switch (below(8)) {
      case 0: {
        // Any bit pattern: NaNs, infinities, subnormals and all.
        const std::uint64_t bits = random_();
        double value;
        // Copying the bytes is the defined way to read an integer's bits as a double. A pointer
        // cast would break the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        return value;
      }
      case 1:
        // Whole numbers from -1000000000000 to 2999999999999. As dates they reach before year 1
        // and past year 9999. The cast to a signed type comes before the subtraction, which would
        // otherwise wrap around for small draws.
        return static_cast<double>(static_cast<std::int64_t>(random_() % 4000000000000ULL) -
                                   1000000000000LL);
      case 2:
        // Eighths are exact in binary, so these have at most three decimals, up to 12499.875.
        return static_cast<double>(below(100000)) / 8.0;
      case 3:
        return std::uniform_real_distribution<double>(-1e-6, 1e-6)(random_);
      case 4:
        return std::uniform_real_distribution<double>(1e14, 1e23)(random_);
      case 5:
        // A base plus 0 to 999.999 seconds in steps of a millisecond, the shape of an ordinary
        // date with a fraction.
        return 1740825000.0 + static_cast<double>(below(1000000)) / 1000.0;
      case 6:
        return below(2) ? -0.0 : 0.0;
      default:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
    }
  }

  std::mt19937_64 random_;
};

TEST(RecordText, IsTheReferenceDumpForSeededRandomRecords) {
  // The seed is fixed so that a failing record turns up again at the same index on the next run.
  RandomRecords records(20261216);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    expectSameTexts(records.next());
    // Stops at the first record that differs, so the log holds one trace and not hundreds.
    if (HasFailure()) break;
  }
}

TEST(JsonTextWriter, LaysOutNestedAndEmptyValuesAsTheReference) {
  const auto inner = nlohmann::json::parse(R"({"a":[],"b":{},"c":[[1,[]],{"d":"e"}]})");
  const auto document = nlohmann::json::parse(
      R"({"empty":{},"list":[[],{},["x"]],"nested":{"deeper":{"deepest":[1,2]}},"z":null})");
  for (const auto layout : {JsonLayout::compact, JsonLayout::pretty}) {
    std::string text;
    JsonTextWriter out(text, layout);
    out.beginObject();
    // nlohmann::json keeps the keys of an object sorted, so the keys have to be given in that
    // order here: empty, inner, list, nested, z.
    out.key("empty");
    out.beginObject();
    out.endObject();
    out.key("inner");
    // This text was dumped as a document of its own, with no outer indentation, yet the expected
    // value has it one level down. In the pretty layout its lines must therefore be indented to
    // fit the place where they go.
    out.literal(dumpJson(inner, layout));
    out.key("list");
    out.beginArray();
    out.beginArray();
    out.endArray();
    out.beginObject();
    out.endObject();
    // Writes a whole array of strings in one call, brackets included, as the third element of the
    // list.
    out.strings({"x"});
    out.endArray();
    out.key("nested");
    out.beginObject();
    out.key("deeper");
    out.beginObject();
    out.key("deepest");
    out.beginArray();
    // No comma is written by the caller. Separating this element from the next is left to the
    // writer.
    out.literal("1");
    out.literal("2");
    out.endArray();
    out.endObject();
    out.endObject();
    out.key("z");
    out.literal("null");
    out.endObject();
    nlohmann::json expected = document;
    // Added after parsing, but the sorted keys put it between "empty" and "list", which is where
    // the writer was given it.
    expected["inner"] = inner;
    EXPECT_EQ(text, dumpJson(expected, layout)) << static_cast<int>(layout);
  }
}

}  // namespace
}  // namespace zorv
