/*
 * Pins down how JSON text becomes typed values and back, and which error each kind of bad input
 * raises. Text first passes a scan against size and depth bounds, then the parse; a reader takes
 * typed members out of the resulting object, and a writer builds an object that is dumped to text.
 * Readers and writers carry a coding path and a date form, and nested readers inherit both, so an
 * error can name the exact member. Failures are exceptions, which two helpers turn into optional
 * values so that the tests can inspect their kind and path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zorv/record/Date.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

// Inside this namespace the constant hides the C library function of the same name, so a plain nan
// below is the value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr auto keyNotFound = DecodingError::Kind::keyNotFound;
constexpr auto typeMismatch = DecodingError::Kind::typeMismatch;
constexpr auto dataCorrupted = DecodingError::Kind::dataCorrupted;

// Runs `read` and returns the DecodingError it must throw.
std::optional<DecodingError> decodingErrorOf(const std::function<void()>& read) {
  // Only DecodingError is caught. Another exception type passes through and fails the test, so a
  // wrong error type cannot be mistaken for a missing one.
  try {
    read();
  } catch (const DecodingError& error) {
    return error;
  }
  // An empty result means that the read succeeded, so callers assert has_value() before they look
  // at the kind or path.
  return std::nullopt;
}

// Counterpart of decodingErrorOf for writes: the EncodingError thrown, or nothing when the write
// went through.
std::optional<EncodingError> encodingErrorOf(const std::function<void()>& write) {
  try {
    write();
  } catch (const EncodingError& error) {
    return error;
  }
  return std::nullopt;
}

// --- Text -----------------------------------------------------------------------------

TEST(JsonParseTest, AcceptsOneCompleteValueWithSurroundingWhitespace) {
  EXPECT_EQ(parseJson("{}"), nlohmann::json::object());
  EXPECT_EQ(parseJson(" \n\t[1, 2]\r\n "), nlohmann::json::array({1, 2}));
  EXPECT_EQ(parseJson("null"), nullptr);
  EXPECT_EQ(parseJson("\"\\u00e9\""), "\u00e9");
  // Only the view's bytes are read, not what follows it in memory.
  const std::string text = "[1][2]";
  EXPECT_EQ(parseJson(std::string_view(text).substr(0, 3)), nlohmann::json::array({1}));
}

TEST(JsonParseTest, AnythingElseIsDataCorrupted) {
  // The last text contains a NUL byte, so its length of 9 is given explicitly; built from the bare
  // literal, the string would end at that byte and test only an unfinished object.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "{",
      R"({"a": 1,})",
      "[1,]",
      R"({"a": 1} x)",
      "{} {}",
      "// comment\n{}",
      "{'a': 1}",
      "NaN",
      "Infinity",
      "-Infinity",
      "01",
      "tru",
      "\"\xFF\"",
      "\"\\ud800\"",
      std::string("{\"a\":\0 1}", 9),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // No member is being read while text is parsed, hence the empty coding path expected below.
    const auto error = decodingErrorOf([&] { parseJson(text); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), dataCorrupted);
    EXPECT_EQ(error->codingPath(), "");
  }
}

TEST(JsonParseTest, NumberBeyondDoubleRangeIsADecodingError) {
  // A number too large for a double is a damaged file like any other, and callers
  // catch DecodingError for that.
  const std::string longInteger = "1" + std::string(400, '0');
  // The last text is a 1 with 400 zeros, an integer literal without exponent. It overflows a
  // double (largest about 1.8e308) just as 1e400 does, and must fail with the same error type.
  for (const std::string& text : {std::string("1e400"), std::string("[-1e400]"), longInteger}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THROW(parseJson(text), DecodingError);
  }
}

// Builds arrays inside each other with the innermost one empty: nested(3) is [[[]]], which counts
// as depth 3.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Changes one bound and leaves the others at their defaults, so a refusal can be put down to the
// bound under test. A plain function pointer is enough because the lambdas passed in capture
// nothing.
JsonBounds only(void (*set)(JsonBounds&)) {
  JsonBounds bounds;
  set(bounds);
  return bounds;
}

// One text with the bounds to check it against. The expected reason is compared word for word, so
// rewording a message in jsonBeyondBounds means changing these rows too.
struct BoundsCase {
  const char* name;
  std::string text;
  JsonBounds bounds;
  std::optional<std::string> beyond;  // nothing: within bounds
};

TEST(JsonBoundsTest, EachBoundAdmitsItsLimitAndRefusesOneMore) {
  const auto depth2 = only([](JsonBounds& b) { b.depth = 2; });
  const auto items2 = only([](JsonBounds& b) { b.items = 2; });
  const auto values3 = only([](JsonBounds& b) { b.values = 3; });
  const auto text3 = only([](JsonBounds& b) { b.textBytes = 3; });
  const auto bytes8 = only([](JsonBounds& b) { b.bytes = 8; });
  // Containers count as values themselves: [[1],2] holds two arrays and two numbers, 4 values
  // against a bound of 3, while {"a":"b","c":4} is one object and two members, exactly 3. Depth
  // counts open brackets outside texts, so [{"a":[]}] reaches 3. Text length is taken before
  // unescaping, which makes \n\n 4 bytes. The byte bound covers the whole text: [1,2,34] is 8
  // bytes long and [1,2,345] is 9.
  const std::vector<BoundsCase> cases = {
      {"depth at the bound", "[{\"a\":[]}]", depth2, "nested deeper than 2"},
      {"depth within", "[{\"a\":1}]", depth2, std::nullopt},
      {"brackets inside texts are not depth", "[\"[[[[\",\"{{{\"]", depth2, std::nullopt},
      {"an escaped quote does not end a text", "[\"\\\"[[[\"]", depth2, std::nullopt},
      {"an escaped backslash does not escape the quote", "[\"\\\\\",[[]]]", depth2,
       "nested deeper than 2"},
      {"the default depth", nested(128), {}, std::nullopt},
      {"past the default depth", nested(129), {}, "nested deeper than 128"},
      {"two members", "[1,2]", items2, std::nullopt},
      {"three members", "[1,2,3]", items2, "more than 2 members in one array or object"},
      {"members of an object", "{\"a\":1,\"b\":2,\"c\":3}", items2,
       "more than 2 members in one array or object"},
      {"members counted per container", "[[1,2],[3,4]]", items2, std::nullopt},
      {"keys are not values", "{\"a\":\"b\",\"c\":4}", values3, std::nullopt},
      {"values at any depth", "[[1],2]", values3, "more than 3 values"},
      {"empty texts are values", "[\"\",\"\",\"\"]", values3, "more than 3 values"},
      {"a text at the bound", "[\"abc\"]", text3, std::nullopt},
      {"a text past it", "[\"abcd\"]", text3, "a text longer than 3 bytes"},
      {"a key past it", "{\"abcd\":1}", text3, "a text longer than 3 bytes"},
      {"escapes count as written", "[\"\\n\\n\"]", text3, "a text longer than 3 bytes"},
      {"bytes at the bound", "[1,2,34]", bytes8, std::nullopt},
      {"bytes past it", "[1,2,345]", bytes8, "longer than 8 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonBeyondBounds(c.text, c.bounds), c.beyond) << c.name;
    // The scan and both parse functions must agree. Beyond a bound, parseJson throws and
    // tryParseJson returns an empty result; the texts within bounds are all valid JSON, so there
    // the parse has to succeed.
    if (c.beyond) {
      const auto error = decodingErrorOf([&] { parseJson(c.text, c.bounds); });
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->kind(), dataCorrupted) << c.name;
      EXPECT_FALSE(tryParseJson(c.text, c.bounds)) << c.name;
    } else {
      EXPECT_TRUE(tryParseJson(c.text, c.bounds)) << c.name;
    }
  }
}

// Parsing deep text is iterative, but copying or printing the value recurses: a value that
// deep must never be built.
TEST(JsonBoundsTest, AMillionDeepIsRefusedBeforeItIsBuilt) {
  // The text is about two million bytes long, yet the reason reported must be the depth. The
  // brackets sit inside an object member, which shows that the scan counts from the outermost
  // container.
  const std::string reply = "{\"id\":1,\"result\":" + nested(1'000'000) + "}";
  EXPECT_EQ(jsonBeyondBounds(reply, {}), "nested deeper than 128");
  EXPECT_FALSE(tryParseJson(reply));
}

TEST(JsonBoundsTest, TextThatIsNotJsonIsLeftToTheParse) {
  // The scan is no validator. Closing brackets without an opening one, a text that never ends and
  // a lone backslash must not upset its counting; it reports nothing and the parse refuses them.
  for (const char* text : {"]]]", "\"unterminated", "[1,,2", "{\"a\"}", "\\", ""}) {
    EXPECT_EQ(jsonBeyondBounds(text, {}), std::nullopt) << text;
    EXPECT_FALSE(tryParseJson(text)) << text;
  }
}

TEST(JsonDumpTest, PlainJsonWritesSortedKeysAndOrderedJsonKeepsInsertionOrder) {
  // nlohmann::json keeps its members in a sorted map, at nested levels too, while ordered_json
  // keeps them as inserted. The choice of type therefore decides the order in the output, not
  // dumpJson.
  nlohmann::json plain;
  plain["b"] = 1;
  plain["a"] = {{"d", 1}, {"c", 2}};
  EXPECT_EQ(dumpJson(plain, JsonLayout::compact), R"({"a":{"c":2,"d":1},"b":1})");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dumpJson(ordered, JsonLayout::compact), R"({"b":1,"a":2})");
}

TEST(JsonDumpTest, PrettyUsesTwoSpacesCompactUsesNone) {
  // A braced list of pairs that start with a string becomes an object, so the inner list is
  // spelled as an array to leave no doubt.
  const nlohmann::json value = {{"a", nlohmann::json::array({1})}};
  EXPECT_EQ(dumpJson(value, JsonLayout::pretty), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(dumpJson(value, JsonLayout::compact), R"({"a":[1]})");
}

TEST(JsonDumpTest, TextThatIsNotUtf8IsAnEncodingError) {
  // The byte FF never occurs in UTF-8, and E2 82 is a three-byte sequence cut off after two. Both
  // layouts must report this as EncodingError, so callers need not know the JSON library's own
  // exception type.
  EXPECT_THROW(dumpJson(nlohmann::json{{"a", "\xFF"}}, JsonLayout::compact), EncodingError);
  EXPECT_THROW(dumpJson(nlohmann::ordered_json{{"a", "\xE2\x82"}}, JsonLayout::pretty),
               EncodingError);
  EXPECT_EQ(dumpJson(nlohmann::json("\u00e9\U0001F600"), JsonLayout::compact),
            "\"\u00e9\U0001F600\"");
}

TEST(JsonErrorTest, MessageNamesTheMemberWhenThereIsOne) {
  // The local name hides the nested() helper above within this test.
  const DecodingError nested(keyNotFound, "checkpoint.elapsed", "required member is missing");
  EXPECT_EQ(nested.kind(), keyNotFound);
  EXPECT_EQ(nested.codingPath(), "checkpoint.elapsed");
  EXPECT_EQ(nested.description(), "required member is missing");
  // Only the quoted path and the description are looked for, so the words that join them may
  // change.
  const std::string message = nested.what();
  EXPECT_NE(message.find("\"checkpoint.elapsed\""), std::string::npos) << message;
  EXPECT_NE(message.find("required member is missing"), std::string::npos) << message;

  // With an empty path the message is the description alone, without empty quotes in front.
  EXPECT_EQ(std::string(DecodingError(dataCorrupted, "", "not valid JSON").what()),
            "not valid JSON");
  const EncodingError encoding("endsAt", "NaN cannot be written as JSON");
  EXPECT_NE(std::string(encoding.what()).find("\"endsAt\""), std::string::npos);
  EXPECT_EQ(std::string(EncodingError("", "bad").what()), "bad");
}

TEST(JsonCodingPathTest, JoinsWithDotsFromTheTop) {
  // An empty parent adds no leading dot, so members of the top object are named by their key
  // alone.
  EXPECT_EQ(joinCodingPath("", "endsAt"), "endsAt");
  EXPECT_EQ(joinCodingPath("checkpoint", "elapsed"), "checkpoint.elapsed");
  EXPECT_EQ(joinCodingPath("policy.lockdown", "anchor"), "policy.lockdown.anchor");
}

TEST(JsonFiniteTest, PassesFiniteNumbersAndRefusesTheRest) {
  // The extremes matter: 5e-324 is the smallest positive double and -1.7976931348623157e308 the
  // lowest finite one. Both are finite and must pass unchanged.
  for (double value : {0.0, -0.0, 5e-324, -1.7976931348623157e308, 1740821400.5}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(finiteForEncoding(value, "x"), value);
  }
  // JSON has no notation for these values, and nlohmann would write them as null without
  // complaint. Refusing them before they are stored keeps a number from turning into null.
  for (double value : {nan, inf, -inf}) {
    SCOPED_TRACE(value);
    const auto error = encodingErrorOf([&] { finiteForEncoding(value, "anchor.continuousStart"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->codingPath(), "anchor.continuousStart");
  }
}

// --- Dates ----------------------------------------------------------------------------

TEST(JsonDateTest, SecondsFormIsAPlainNumber) {
  // The fraction .75 is exact in binary, so the round trip can be compared for equality.
  const auto date = Date::fromSecondsSince1970(1740821400.75);
  const nlohmann::json written = encodeDate(date, DateEncoding::secondsSince1970, "endsAt");
  EXPECT_TRUE(written.is_number_float());
  EXPECT_EQ(written, 1740821400.75);
  EXPECT_EQ(decodeDate(written, DateEncoding::secondsSince1970, "endsAt"), date);
  // A whole number without a decimal point is read as a date too, and negative seconds lie before
  // 1970.
  EXPECT_EQ(decodeDate(nlohmann::json(-7), DateEncoding::secondsSince1970, "endsAt"),
            Date::fromSecondsSince1970(-7));

  const auto error = encodingErrorOf([] {
    encodeDate(Date::fromSecondsSince1970(nan), DateEncoding::secondsSince1970, "endsAt");
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->codingPath(), "endsAt");
}

TEST(JsonDateTest, Iso8601FormIsAWholeSecondString) {
  // The fraction is dropped, not rounded: 1740821400.75 is written as 09:30:00, where rounding
  // would give 09:30:01. Reading it back therefore yields 1740821400, and this form does not
  // preserve fractions.
  const nlohmann::json written =
      encodeDate(Date::fromSecondsSince1970(1740821400.75), DateEncoding::iso8601, "endsAt");
  EXPECT_EQ(written, "2025-03-01T09:30:00Z");
  EXPECT_EQ(decodeDate(written, DateEncoding::iso8601, "endsAt"),
            Date::fromSecondsSince1970(1740821400));

  // The form has room for four-digit years only. 253402300800 is the first second of year 10000,
  // and -62167219201 is the last second before year 0000.
  for (double seconds : {nan, inf, 253402300800.0, -62167219201.0}) {
    SCOPED_TRACE(seconds);
    const auto error = encodingErrorOf([&] {
      encodeDate(Date::fromSecondsSince1970(seconds), DateEncoding::iso8601, "startedAt");
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->codingPath(), "startedAt");
  }
}

TEST(JsonDateTest, ReadingTheWrongFormFails) {
  struct Case {
    nlohmann::json value;
    DateEncoding encoding;
    DecodingError::Kind kind;
  };
  // A value of the wrong JSON type is a typeMismatch. A string that is not exactly in the expected
  // form is dataCorrupted, whether it lacks the Z, carries fractions of a second or is empty.
  const std::vector<Case> cases = {
      {"1740821400", DateEncoding::secondsSince1970, typeMismatch},
      {true, DateEncoding::secondsSince1970, typeMismatch},
      {nullptr, DateEncoding::secondsSince1970, typeMismatch},
      {1740821400, DateEncoding::iso8601, typeMismatch},
      {false, DateEncoding::iso8601, typeMismatch},
      {"2025-03-01T09:30:00", DateEncoding::iso8601, dataCorrupted},
      {"2025-03-01T09:30:00.000Z", DateEncoding::iso8601, dataCorrupted},
      {"", DateEncoding::iso8601, dataCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto error = decodingErrorOf([&] { decodeDate(c.value, c.encoding, "endsAt"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->codingPath(), "endsAt");
  }
}

// --- Reading members ------------------------------------------------------------------

TEST(JsonObjectReaderTest, RefusesAnythingButAnObject) {
  for (const char* text : {"[]", "null", "\"{}\"", "1", "true"}) {
    SCOPED_TRACE(text);
    const auto value = nlohmann::json::parse(text);
    // The constructor itself checks the type, so the error comes before any member is read and
    // names the reader's own path. The cast to void shows that the reader is not needed.
    const auto error = decodingErrorOf(
        [&] { (void)JsonObjectReader(value, DateEncoding::secondsSince1970, "policy"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), typeMismatch);
    EXPECT_EQ(error->codingPath(), "policy");
  }
}

TEST(JsonObjectReaderTest, MissingAndNullMembers) {
  const auto value = nlohmann::json::parse(R"({"present": 1, "empty": null})");
  const JsonObjectReader reader(value, DateEncoding::secondsSince1970, "outer");
  // member() gives a null pointer for a missing key and for a JSON null alike, so callers must
  // check it before dereferencing. Only required() tells the two apart, by keyNotFound and
  // typeMismatch.
  EXPECT_EQ(reader.member("missing"), nullptr);
  EXPECT_EQ(reader.member("empty"), nullptr);
  ASSERT_NE(reader.member("present"), nullptr);
  EXPECT_EQ(*reader.member("present"), 1);

  const auto missing = decodingErrorOf([&] { reader.required("missing"); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind(), keyNotFound);
  EXPECT_EQ(missing->codingPath(), "outer.missing");

  const auto null = decodingErrorOf([&] { reader.required("empty"); });
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->kind(), typeMismatch);
  EXPECT_EQ(null->codingPath(), "outer.empty");

  // Null is absent for every optional accessor.
  EXPECT_EQ(reader.optionalNumber("empty"), std::nullopt);
  EXPECT_EQ(reader.optionalInteger("empty"), std::nullopt);
  EXPECT_EQ(reader.optionalBoolean("empty"), std::nullopt);
  EXPECT_EQ(reader.optionalString("empty"), std::nullopt);
  EXPECT_EQ(reader.optionalStrings("empty"), std::nullopt);
  EXPECT_EQ(reader.optionalDate("empty"), std::nullopt);
  EXPECT_FALSE(reader.optionalObject("empty").has_value());
  EXPECT_EQ(reader.optionalNumber("missing"), std::nullopt);
  EXPECT_FALSE(reader.optionalObject("missing").has_value());
}

// Every accessor against every JSON type: a value is read only as its own type.
TEST(JsonObjectReaderTest, EachAccessorTakesOnlyItsOwnType) {
  const auto value = nlohmann::json::parse(R"({
      "bool": true, "int": 3, "float": 2.5, "string": "3", "array": ["a"], "object": {}})");
  // No path is given here, so an error's coding path is just the key.
  const JsonObjectReader reader(value, DateEncoding::secondsSince1970);
  struct Accessor {
    const char* name;
    std::function<void(std::string_view)> read;
    std::vector<std::string> accepts;
  };
  // Optional accessors accept the same types as their plain partners: optional covers absence, not
  // a wrong type. A date takes numbers here because the reader uses the seconds form; with iso8601
  // it would expect a string.
  const std::vector<Accessor> accessors = {
      {"number", [&](auto k) { reader.number(k); }, {"int", "float"}},
      {"optionalNumber", [&](auto k) { reader.optionalNumber(k); }, {"int", "float"}},
      {"integer", [&](auto k) { reader.integer(k); }, {"int"}},
      {"optionalInteger", [&](auto k) { reader.optionalInteger(k); }, {"int"}},
      {"boolean", [&](auto k) { reader.boolean(k); }, {"bool"}},
      {"optionalBoolean", [&](auto k) { reader.optionalBoolean(k); }, {"bool"}},
      {"string", [&](auto k) { reader.string(k); }, {"string"}},
      {"optionalString", [&](auto k) { reader.optionalString(k); }, {"string"}},
      {"strings", [&](auto k) { reader.strings(k); }, {"array"}},
      {"optionalStrings", [&](auto k) { reader.optionalStrings(k); }, {"array"}},
      {"date", [&](auto k) { reader.date(k); }, {"int", "float"}},
      {"optionalDate", [&](auto k) { reader.optionalDate(k); }, {"int", "float"}},
      {"object", [&](auto k) { reader.object(k); }, {"object"}},
      {"optionalObject", [&](auto k) { reader.optionalObject(k); }, {"object"}},
  };
  for (const auto& accessor : accessors) {
    // 14 accessors against 6 keys make 84 reads, and each one that is not listed as accepted must
    // fail with a typeMismatch.
    for (const std::string key : {"bool", "int", "float", "string", "array", "object"}) {
      SCOPED_TRACE(::testing::Message() << accessor.name << "(" << key << ")");
      const bool accepted = std::find(accessor.accepts.begin(), accessor.accepts.end(), key) !=
                            accessor.accepts.end();
      const auto error = decodingErrorOf([&] { accessor.read(key); });
      if (accepted) {
        // The message after << is evaluated only if the check fails, and then an error is present,
        // so the dereference is valid.
        EXPECT_FALSE(error.has_value()) << error->what();
      } else {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), typeMismatch);
        EXPECT_EQ(error->codingPath(), key);
      }
    }
  }
}

TEST(JsonObjectReaderTest, ReadsValues) {
  const auto value = nlohmann::json::parse(R"({
      "n": -1.5, "big": 18446744073709551615, "t": true, "f": false, "s": "h\u00e9",
      "list": ["a", "", "b"], "none": [], "when": 1740821400.5, "inner": {"x": 1}})");
  const JsonObjectReader reader(value, DateEncoding::secondsSince1970);
  EXPECT_EQ(reader.number("n"), -1.5);
  // This is the largest unsigned 64-bit integer. It does not fit int64 but is still a number; as a
  // double it rounds to 2^64, and so does the literal it is compared with.
  EXPECT_EQ(reader.number("big"), 18446744073709551615.0);
  EXPECT_TRUE(reader.boolean("t"));
  EXPECT_FALSE(reader.boolean("f"));
  // A present false must come back as a filled optional, distinct from the nullopt of an absent
  // member.
  EXPECT_EQ(reader.optionalBoolean("f"), false);
  EXPECT_EQ(reader.string("s"), "h\u00e9");
  EXPECT_EQ(reader.strings("list"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(reader.strings("none"), std::vector<std::string>{});
  EXPECT_EQ(reader.date("when"), Date::fromSecondsSince1970(1740821400.5));
  EXPECT_EQ(reader.object("inner").integer("x"), 1);
}

TEST(JsonObjectReaderTest, IntegerAcceptsWholeNumbersInInt64Only) {
  struct Accepted {
    const char* text;
    std::int64_t expected;
  };
  // What counts is the value, not the notation: 3.0 and 3e2 are parsed as doubles, yet they are
  // whole and become 3 and 300. The last two rows are the exact ends of the int64 range.
  const std::vector<Accepted> accepted = {
      {"0", 0},
      {"-1", -1},
      {"3.0", 3},
      {"3e2", 300},
      {"-0.0", 0},
      {"1e18", 1000000000000000000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_value::integer(nlohmann::json::parse(c.text), "n"), c.expected);
  }

  // 9223372036854775808 is one above the int64 maximum and is parsed as an unsigned integer;
  // 18446744073709551616 exceeds even that type and arrives as a double. Both routes need their
  // own range check, since a plain cast would give a wrong number.
  const std::vector<const char*> refused = {
      "2.5",
      "-0.5",
      "1e-1",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "1e19",
      "-1e19",
      // Beyond int64 on the negative side; as a double it rounds to the minimum.
      "-9223372036854775809",
      "true",
      "false",
      "\"3\"",
      "null",
      "[3]",
      "{}",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const auto error =
        decodingErrorOf([&] { json_value::integer(nlohmann::json::parse(text), "n"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), typeMismatch);
    EXPECT_EQ(error->codingPath(), "n");
  }
}

TEST(JsonObjectReaderTest, StringListNamesTheBadElement) {
  struct Case {
    const char* text;
    std::string path;
  };
  // A value that is no array is reported under the member's own path. A bad element adds its
  // index, counted from zero: in the row with two good strings before it, the path ends in [2].
  const std::vector<Case> cases = {
      {R"("a.com")", "policy.domains"},
      {R"({"0": "a.com"})", "policy.domains"},
      {R"([1])", "policy.domains[0]"},
      {R"(["a.com", null])", "policy.domains[1]"},
      {R"(["a.com", "b.com", ["c.com"]])", "policy.domains[2]"},
      {R"(["a.com", true])", "policy.domains[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Wraps the row's text as the domains member of an object, since the reader accepts nothing
    // else at the top.
    const auto value = nlohmann::json::parse(std::string(R"({"domains": )") + c.text + "}");
    const JsonObjectReader reader(value, DateEncoding::secondsSince1970, "policy");
    const auto error = decodingErrorOf([&] { reader.strings("domains"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), typeMismatch);
    EXPECT_EQ(error->codingPath(), c.path);
  }
}

TEST(JsonObjectReaderTest, NestedReadersCarryTheirPathAndDateForm) {
  const auto value = nlohmann::json::parse(
      R"({"anchor": {"wallStart": "2025-03-01T09:30:00Z", "inner": {"flag": 1}}})");
  const JsonObjectReader top(value, DateEncoding::iso8601, "policy");
  const JsonObjectReader anchor = top.object("anchor");
  EXPECT_EQ(anchor.codingPath(), "policy.anchor");
  EXPECT_EQ(anchor.dates(), DateEncoding::iso8601);
  // Readable only because the child reader took over iso8601 from its parent; in the seconds form
  // this string would be a typeMismatch.
  EXPECT_EQ(anchor.date("wallStart"), Date::fromSecondsSince1970(1740821400));

  // The flag is the number 1, which is not accepted as a boolean. The path in the error was joined
  // one key at a time through two child readers.
  const auto error = decodingErrorOf([&] { anchor.object("inner").boolean("flag"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->codingPath(), "policy.anchor.inner.flag");
  EXPECT_NE(std::string(error->what()).find("\"policy.anchor.inner.flag\""), std::string::npos);
}

// --- Writing members ------------------------------------------------------------------

TEST(JsonObjectWriterTest, WritesTypedMembersAndLeavesOutAbsentOnes) {
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("zeta", 1.5);
  writer.set("count", std::numeric_limits<std::int64_t>::min());
  writer.set("flag", false);
  writer.set("name", std::string("x"));
  // A string literal converts to bool more readily than to std::string, so set() has to treat it
  // as text explicitly. The dump below expects "y", not true.
  writer.set("literal", "y");
  writer.set("list", std::vector<std::string>{"a", "b"});
  writer.set("when", Date::fromSecondsSince1970(2.5));
  // An empty optional writes no key at all, rather than a null. The three absent names are
  // therefore missing from the expected text.
  writer.set("absentNumber", std::optional<double>());
  writer.set("absentDate", std::optional<Date>());
  writer.set("absentText", std::optional<std::string>());
  writer.set("presentText", std::optional<std::string>("z"));
  writer.set("nested", nlohmann::json{{"k", 1}});

  const nlohmann::json& json = writer.json();
  EXPECT_EQ(dumpJson(json, JsonLayout::compact),
            R"({"count":-9223372036854775808,"flag":false,"list":["a","b"],"literal":"y",)"
            R"("name":"x","nested":{"k":1},"presentText":"z","when":2.5,"zeta":1.5})");
  EXPECT_TRUE(json["flag"].is_boolean());
  EXPECT_TRUE(json["count"].is_number_integer());
}

TEST(JsonObjectWriterTest, OrderedWriterKeepsInsertionOrder) {
  OrderedJsonObjectWriter writer(DateEncoding::iso8601);
  writer.set("b", std::int64_t{1});
  // The date follows the writer's own form, and .9 of a second is cut off as in encodeDate.
  writer.set("when", Date::fromSecondsSince1970(1740821400.9));
  writer.set("a", true);
  EXPECT_EQ(dumpJson(writer.json(), JsonLayout::compact),
            R"({"b":1,"when":"2025-03-01T09:30:00Z","a":true})");
}

TEST(JsonObjectWriterTest, NonFiniteNumberFailsAtOnceNamingTheMember) {
  for (double bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    JsonObjectWriter writer(DateEncoding::secondsSince1970, "policy.lockdown.checkpoint");
    // The error is raised by set() and not later by the dump, while the member's name is still
    // known; the writer's path is put in front of it.
    const auto number = encodingErrorOf([&] { writer.set("elapsed", bad); });
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(number->codingPath(), "policy.lockdown.checkpoint.elapsed");

    // Here the optional holds a value, so it goes through the same check as a plain number.
    const auto optional = encodingErrorOf([&] { writer.set("elapsed", std::optional(bad)); });
    ASSERT_TRUE(optional.has_value());

    const auto date =
        encodingErrorOf([&] { writer.set("wallStart", Date::fromSecondsSince1970(bad)); });
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(date->codingPath(), "policy.lockdown.checkpoint.wallStart");
    // A refused value must leave nothing behind, neither the number nor a null in its place.
    EXPECT_FALSE(writer.json().contains("elapsed"));
  }
}

}  // namespace
}  // namespace zorv
