/*
 * Runs tables of cases through the bridge's request gate, target splitter, poll recogniser, state
 * encoder and decoder, and block message cleaner. Each table is a set of case structs fed to a
 * parameterised test, which hands the inputs to the function under test and compares the result
 * with the expected field. Plain tests cover what a table does not: fixed constants, equality
 * itself, errors on encoding, and random input. The pieces also meet: the query that splitTarget
 * returns goes on to isExtensionPoll, and encoded bytes go back through decode. The constants at
 * namespace scope are read by several tables, so changing one shifts many expectations at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/bridge/Bridge.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {

// Stands in zorv and not in the unnamed namespace below, because gtest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the printed type and does not look
// into an unnamed namespace nested in it.
void PrintTo(const BridgeGate::Decision& decision, std::ostream* out) {
  // The origin is printed only for an allowed decision. One without an origin reads "allow(no CORS
  // origin)", so the two kinds of allow can be told apart in a failure message.
  if (!decision.isAllowed())
    *out << "deny";
  else
    *out << "allow(" << decision.corsOrigin().value_or("no CORS origin") << ")";
}

namespace {

using namespace std::string_literals;
using Query = std::map<std::string, std::string>;

// ---- the gate

constexpr int blockPagePort = 17366;
// Shared by the gate and the poll tables. The expected decision is built from this same constant,
// so an echoed origin must match it character for character.
constexpr const char* extension = "safari-web-extension://0A1B2C3D-E4F5";
// The three outcomes the gate tables expect. Both allowed decisions let the request through and
// differ only in whether an origin is to be echoed.
const BridgeGate::Decision deny = BridgeGate::Decision::deny();
const BridgeGate::Decision allowed = BridgeGate::Decision::allow(std::nullopt);
const BridgeGate::Decision allowedWithOrigin = BridgeGate::Decision::allow(extension);

// The fields up to expectedToken stand in the order of evaluate's parameters, and the cases fill
// them by position. Moving a field would silently swap strings between headers, since most of them
// have the same type.
struct GateCase {
  const char* name;
  const char* method;
  const char* path;
  // For this and the two headers below, nullopt means the header was not sent and "" means it was
  // sent empty. The tables rely on the difference: no Origin is allowed, while an empty Origin is
  // denied.
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> bearer;
  // Empty stands for a server that has no token. It is not optional, so the tables have to show
  // that "" never counts as a match.
  std::string_view expectedToken;
  BridgeGate::Decision expected;
  // Last and with a default, so that a case names a port only when it differs from 17366. One case
  // does so, with the bridge's own port.
  int port = blockPagePort;
};

// Carries no state of its own. It exists so that the three tables below, Hosts, Origins and
// BlockEvents, can all run through the one test body.
class BridgeGateEvaluates : public ::testing::TestWithParam<GateCase> {};

// Relies on the equality of Decision covering the origin as well as the verdict; the
// ComparesByCaseAndOrigin test below checks that.
TEST_P(BridgeGateEvaluates, ToTheExpectedDecision) {
  const GateCase& c = GetParam();
  EXPECT_EQ(
      BridgeGate::evaluate(c.method, c.path, c.host, c.origin, c.bearer, c.expectedToken, c.port),
      c.expected);
}

// The near misses in the BlockEvents table are spelled out by hand from this value: one with its
// last letter in capitals, one cut after eight characters, one with a dash added. If it changes,
// they must change with it, or they stop being near misses.
constexpr std::string_view token = "3f9c2a7e-token";

INSTANTIATE_TEST_SUITE_P(
    Hosts, BridgeGateEvaluates,
    ::testing::Values(GateCase{"the loopback address with the port passes", "GET", "/state",
                               "127.0.0.1:17366", std::nullopt, std::nullopt, "", allowed},
                      GateCase{"localhost with the port passes", "GET", "/state", "localhost:17366",
                               std::nullopt, std::nullopt, "", allowed},
                      GateCase{"the bridge's own port passes on the bridge", "GET", "/state",
                               "127.0.0.1:17365", std::nullopt, std::nullopt, "", allowed,
                               BridgePort::value},
                      GateCase{"LOCALHOST in capitals is denied", "GET", "/state",
                               "LOCALHOST:17366", std::nullopt, std::nullopt, "", deny},
                      GateCase{"the loopback address without a port is denied", "GET", "/state",
                               "127.0.0.1", std::nullopt, std::nullopt, "", deny},
                      GateCase{"the IPv6 loopback address with the port is denied", "GET", "/state",
                               "[::1]:17366", std::nullopt, std::nullopt, "", deny},
                      GateCase{"a missing Host is denied", "GET", "/state", std::nullopt,
                               std::nullopt, std::nullopt, "", deny},
                      GateCase{"an empty Host is denied", "GET", "/state", "", std::nullopt,
                               std::nullopt, "", deny},
                      GateCase{"the other loopback port is denied", "GET", "/state",
                               "127.0.0.1:17365", std::nullopt, std::nullopt, "", deny},
                      GateCase{"a longer port that starts with ours is denied", "GET", "/state",
                               "127.0.0.1:173660", std::nullopt, std::nullopt, "", deny},
                      GateCase{"a port with a leading zero is denied", "GET", "/state",
                               "127.0.0.1:017366", std::nullopt, std::nullopt, "", deny},
                      GateCase{"a name that ends in localhost is denied", "GET", "/state",
                               "evil.localhost:17366", std::nullopt, std::nullopt, "", deny},
                      GateCase{"a Host with a blank around it is denied", "GET", "/state",
                               " 127.0.0.1:17366", std::nullopt, std::nullopt, "", deny},
                      GateCase{"a bad Host is denied before a preflight is allowed", "OPTIONS",
                               "/state", "example.com:17366", extension, std::nullopt, "", deny}),
    CaseNames::byName);

// A missing Origin is allowed and gives nothing to echo, but once the header is there it must
// begin with the Safari extension scheme in lower case; "" and "null" are denied like any web
// page. The preflight cases pass an expected token and no bearer: OPTIONS is judged by Host and
// Origin alone, although a POST to the same path would need the token.
INSTANTIATE_TEST_SUITE_P(
    Origins, BridgeGateEvaluates,
    ::testing::Values(
        GateCase{"a request without an Origin is allowed without a CORS origin", "GET", "/state",
                 "127.0.0.1:17366", std::nullopt, std::nullopt, "", allowed},
        GateCase{"a Safari extension's origin is echoed", "GET", "/state", "127.0.0.1:17366",
                 extension, std::nullopt, "", allowedWithOrigin},
        GateCase{"a web page's https origin is denied", "GET", "/state", "127.0.0.1:17366",
                 "https://example.com", std::nullopt, "", deny},
        GateCase{"a Chromium extension's origin is denied", "GET", "/state", "127.0.0.1:17366",
                 "chrome-extension://abcdefghijklmnop", std::nullopt, "", deny},
        GateCase{"an empty Origin header is denied", "GET", "/state", "127.0.0.1:17366", "",
                 std::nullopt, "", deny},
        GateCase{"the null origin of a sandboxed page is denied", "GET", "/state",
                 "127.0.0.1:17366", "null", std::nullopt, "", deny},
        GateCase{"the extension scheme is case-sensitive", "GET", "/state", "127.0.0.1:17366",
                 "Safari-Web-Extension://0A1B", std::nullopt, "", deny},
        GateCase{"a preflight is allowed with its CORS origin", "OPTIONS", "/block-event",
                 "127.0.0.1:17366", extension, std::nullopt, token, allowedWithOrigin},
        GateCase{"a preflight from a web page is denied", "OPTIONS", "/block-event",
                 "127.0.0.1:17366", "https://example.com", std::nullopt, token, deny}),
    CaseNames::byName);

// Only the pair of POST and /block-event asks for a bearer, as the last two cases show by changing
// one half each. The bearer must equal the expected token in full. An empty expected token closes
// the path altogether: a missing bearer, an empty one and "anything" are all denied, so a plain
// string comparison, by which "" equals "", would fail here. A right token does not make up for a
// wrong Host or Origin.
INSTANTIATE_TEST_SUITE_P(
    BlockEvents, BridgeGateEvaluates,
    ::testing::Values(
        GateCase{"a block event without a bearer is denied", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, std::nullopt, token, deny},
        GateCase{"a block event with the expected token is allowed", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, token, token, allowed},
        GateCase{"a block event from the extension echoes its origin", "POST", "/block-event",
                 "localhost:17366", extension, token, token, allowedWithOrigin},
        GateCase{"a block event with another token is denied", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, "3f9c2a7e-tokeN", token, deny},
        GateCase{"a block event with a prefix of the token is denied", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, "3f9c2a7e", token, deny},
        GateCase{"a block event with the token and more is denied", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, "3f9c2a7e-token-", token, deny},
        GateCase{"a block event with an empty bearer is denied", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, "", token, deny},
        GateCase{"an empty bearer does not match an empty expected token", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, "", "", deny},
        GateCase{"no bearer does not match an empty expected token", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, std::nullopt, "", deny},
        GateCase{"any bearer is denied by a server without a token", "POST", "/block-event",
                 "127.0.0.1:17366", std::nullopt, "anything", "", deny},
        GateCase{"the right token from a web page is still denied", "POST", "/block-event",
                 "127.0.0.1:17366", "https://example.com", token, token, deny},
        GateCase{"the right token on a wrong host is still denied", "POST", "/block-event",
                 "127.0.0.2:17366", std::nullopt, token, token, deny},
        GateCase{"a post to another path is allowed", "POST", "/state", "127.0.0.1:17366",
                 std::nullopt, std::nullopt, token, allowed},
        GateCase{"a get of the block event path needs no token", "GET", "/block-event",
                 "127.0.0.1:17366", std::nullopt, std::nullopt, token, allowed}),
    CaseNames::byName);

// The Hosts table writes 17365 out as text, so a new value here has to be carried over to it.
TEST(BridgePort, IsTheMainApplicationsBridgePort) { EXPECT_EQ(BridgePort::value, 17365); }

// The gate tables are only as strict as this operator. If it ignored the origin, a case that
// expects an echoed origin would also pass when none was returned.
TEST(BridgeGateDecision, ComparesByCaseAndOrigin) {
  EXPECT_EQ(deny, BridgeGate::Decision::deny());
  EXPECT_NE(allowed, deny);
  // Both are allowed, so only the presence of an origin can make them differ; the next line has an
  // origin on both sides and only its text differs.
  EXPECT_NE(allowed, allowedWithOrigin);
  EXPECT_NE(allowedWithOrigin, BridgeGate::Decision::allow("safari-web-extension://other"));
  EXPECT_FALSE(deny.corsOrigin());
}

// ---- request targets

struct TargetCase {
  const char* name;
  // A std::string and not a character pointer, like the values in the query, one of which holds a
  // NUL byte that would end a C string.
  std::string target;
  std::string path;
  // Being a map, it holds one value for a name and no order, so the cases can state which of two
  // equal names wins but not where a piece stood.
  Query query;
};

class BridgeTargetSplits : public ::testing::TestWithParam<TargetCase> {};

// Compares path and query together, so a piece that ends up on the wrong side of the question mark
// fails the case even if the other half is right.
TEST_P(BridgeTargetSplits, IntoPathAndQuery) {
  const TargetCase& c = GetParam();
  EXPECT_EQ(BridgeRequest::splitTarget(c.target),
            (BridgeRequest::Target{.path = c.path, .query = c.query}));
}

// The target is cut at its first question mark, the query at each ampersand, and a piece at its
// first equals sign, all before decoding. So "/s?=v&a" gives the pieces "=v", dropped for its
// empty name, and "a", kept with an empty value. The test for an empty name looks at the raw text,
// and "+" survives as a name of one space. Text that cannot be decoded is kept exactly as
// received, its plus signs included: "x+%zz" stays as it is and does not become "x %zz".
INSTANTIATE_TEST_SUITE_P(
    Targets, BridgeTargetSplits,
    ::testing::Values(
        TargetCase{"the extension's poll has two entries",
                   "/state?client=zorv-ext&x=1",
                   "/state",
                   {{"client", "zorv-ext"}, {"x", "1"}}},
        TargetCase{"a path alone has no query", "/state", "/state", {}},
        TargetCase{"an empty target is an empty path", "", "", {}},
        TargetCase{"a question mark alone gives no entries", "/s?", "/s", {}},
        TargetCase{"a nameless piece is dropped and a piece without value is empty",
                   "/s?=v&a",
                   "/s",
                   {{"a", ""}}},
        TargetCase{"empty pieces are dropped", "/s?&&a=1&", "/s", {{"a", "1"}}},
        TargetCase{"the later of two equal names wins", "/s?a=1&a=2", "/s", {{"a", "2"}}},
        TargetCase{"plus is a space and escapes are decoded", "/s?a=b+c%21", "/s", {{"a", "b c!"}}},
        TargetCase{"an escaped plus stays a plus", "/s?a=%2B+", "/s", {{"a", "+ "}}},
        TargetCase{"a name is decoded like a value", "/s?d%20x+y=1", "/s", {{"d x y", "1"}}},
        TargetCase{
            "escapes of UTF-8 decode to it", "/blocked?d=%C3%A9.com", "/blocked", {{"d", "é.com"}}},
        TargetCase{"an escape with no hex digits keeps the raw piece",
                   "/s?a=x+%zz",
                   "/s",
                   {{"a", "x+%zz"}}},
        TargetCase{
            "an escape that is not UTF-8 keeps the raw piece", "/s?a=%FF", "/s", {{"a", "%FF"}}},
        TargetCase{"a lone lead byte keeps the raw piece", "/s?a=%C3+b", "/s", {{"a", "%C3+b"}}},
        TargetCase{"a cut-off escape keeps the raw piece", "/s?a=%4", "/s", {{"a", "%4"}}},
        TargetCase{"a raw name that does not decode is kept",
                   "/s?%zz=1&%=2",
                   "/s",
                   {{"%zz", "1"}, {"%", "2"}}},
        TargetCase{"a name that decodes to a space is not empty", "/s?+=1", "/s", {{" ", "1"}}},
        TargetCase{"a name that decodes to nothing is still skipped", "/s?=1&=2", "/s", {}},
        TargetCase{
            "a value splits at its first equals sign only", "/s?a=1=2", "/s", {{"a", "1=2"}}},
        TargetCase{"the target splits at its first question mark only",
                   "/s?a?b=c?d",
                   "/s",
                   {{"a?b", "c?d"}}},
        TargetCase{"the path is not decoded", "/p%20q+r?x", "/p%20q+r", {{"x", ""}}},
        TargetCase{"an escaped NUL decodes", "/s?a=%00", "/s", {{"a", "\0"s}}}),
    CaseNames::byName);

// The query is given already split and decoded, as isExtensionPoll takes it. How it comes out of a
// raw target is checked separately, after this table.
struct PollCase {
  const char* name;
  const char* method;
  const char* path;
  Query query;
  std::optional<std::string_view> origin;
  bool expected;
};

// Needs no set-up, since the answer depends on the four arguments alone.
class BridgeExtensionPoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(BridgeExtensionPoll, IsRecognised) {
  const PollCase& c = GetParam();
  EXPECT_EQ(BridgeRequest::isExtensionPoll(c.method, c.path, c.query, c.origin), c.expected);
}

// The mark that is enough by itself on a GET of /state. The negative cases reuse it so that the
// method or the path is the only thing left to turn them down.
const Query marked = {{"client", "zorv-ext"}};

// Method and path must match exactly, and then either mark is enough: the client entry in the
// query or an Origin with the Safari extension scheme. The case with client=page and an extension
// origin shows that a different client does not cancel the origin. The POST carries both marks and
// is still not a poll.
INSTANTIATE_TEST_SUITE_P(
    Polls, BridgeExtensionPoll,
    ::testing::Values(
        PollCase{"a get marked by its query", "GET", "/state", marked, std::nullopt, true},
        PollCase{"a get from a Safari extension", "GET", "/state", {}, extension, true},
        PollCase{"a get from an extension with another client",
                 "GET",
                 "/state",
                 {{"client", "page"}},
                 extension,
                 true},
        PollCase{"a plain get is not", "GET", "/state", {}, std::nullopt, false},
        PollCase{"a post is not", "POST", "/state", marked, extension, false},
        PollCase{"a lower-case get is not", "get", "/state", marked, std::nullopt, false},
        PollCase{"a trailing slash is not", "GET", "/state/", marked, std::nullopt, false},
        PollCase{"another path is not", "GET", "/blocked", marked, extension, false},
        PollCase{"the client value is case-sensitive",
                 "GET",
                 "/state",
                 {{"client", "ZORV-EXT"}},
                 std::nullopt,
                 false},
        PollCase{"the client name is case-sensitive",
                 "GET",
                 "/state",
                 {{"Client", "zorv-ext"}},
                 std::nullopt,
                 false},
        PollCase{"a web page's origin is not", "GET", "/state", {}, "https://example.com", false}),
    CaseNames::byName);

// Joins the two functions the way a raw request needs them. In the second target %2D decodes to
// the dash of zorv-ext, and in the third the later client entry replaces "other", so both count as
// marked only if the split has done its work first.
TEST(BridgeExtensionPollTarget, ReadsTheQueryAsSplitFromTheTarget) {
  for (const char* target : {"/state?client=zorv-ext", "/state?x=1&client=zorv%2Dext",
                             "/state?client=other&client=zorv-ext"}) {
    const auto split = BridgeRequest::splitTarget(target);
    EXPECT_TRUE(BridgeRequest::isExtensionPoll("GET", split.path, split.query, std::nullopt))
        << target;
  }
  // Pinned as literal text because the targets above spell the same two words out, as a polling
  // extension has to do.
  EXPECT_EQ(BridgeRequest::extensionClientParam, "client");
  EXPECT_EQ(BridgeRequest::extensionClientValue, "zorv-ext");
}

// ---- bridge state

struct StateBytesCase {
  const char* name;
  BridgeState state;
  // The exact text, with key order and number form included. It serves as the expected output of
  // encoding and as the input of decoding.
  std::string bytes;
};

// One set of cases serves both directions, so a state cannot be written in a form that is not read
// back as equal.
class BridgeStateEncodes : public ::testing::TestWithParam<StateBytesCase> {};

// The first check compares bytes and the second compares values. A change to the number format or
// the key order can break the first while the second still passes.
TEST_P(BridgeStateEncodes, ToSortedCompactJsonAndBack) {
  const StateBytesCase& c = GetParam();
  EXPECT_EQ(c.state.encoded(), c.bytes);
  EXPECT_EQ(BridgeState::decode(c.bytes), c.state);
}

// Keys come out in alphabetical order, with domains ahead of endsAtEpoch, although the struct
// declares domains last. Members left out of an initialiser take their defaults, written as false,
// 0.0 and an empty list. The fractions used, .25 and .5, are exact in binary, so they print
// without rounding digits. Quotes are escaped, while letters outside ASCII are written as they
// are.
INSTANTIATE_TEST_SUITE_P(
    States, BridgeStateEncodes,
    ::testing::Values(
        // A double keeps its point even when whole: 0 is written 0.0.
        StateBytesCase{"the idle state writes its zeros as 0.0", BridgeState::idle(),
                       R"({"active":false,"domains":[],"endsAtEpoch":0.0,"startedAtEpoch":0.0})"},
        StateBytesCase{
            "a running lockdown",
            {.active = true,
             .endsAtEpoch = 1700000000.25,
             .startedAtEpoch = 1699996400.5,
             .domains = {"example.com", "news.example"}},
            R"({"active":true,"domains":["example.com","news.example"],"endsAtEpoch":1700000000.25,"startedAtEpoch":1699996400.5})"},
        StateBytesCase{
            "whole epochs keep a point",
            {.active = true, .endsAtEpoch = 1700000000, .startedAtEpoch = 100000},
            R"({"active":true,"domains":[],"endsAtEpoch":1700000000.0,"startedAtEpoch":100000.0})"},
        StateBytesCase{
            "a break carries the end but no domains",
            {.active = false, .endsAtEpoch = 1700000000.5},
            R"({"active":false,"domains":[],"endsAtEpoch":1700000000.5,"startedAtEpoch":0.0})"},
        StateBytesCase{
            "domains are written as JSON strings, not ASCII-escaped",
            {.domains = {"b\"q.com", "例え.テスト"}},
            R"({"active":false,"domains":["b\"q.com","例え.テスト"],"endsAtEpoch":0.0,"startedAtEpoch":0.0})"}),
    CaseNames::byName);

// The fallback equals the idle state by value and not by bytes: its keys are unsorted and its
// zeros have no point. Encoding the idle state gives 68 bytes, four more, because each of the two
// zeros is written 0.0. Hence the comparison goes through decode.
TEST(BridgeStateFallback, IsTheIdleStateIn64Bytes) {
  EXPECT_EQ(BridgeState::idleFallbackText.size(), 64u);
  EXPECT_EQ(BridgeState::idleFallbackText,
            R"({"active":false,"endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})");
  EXPECT_EQ(BridgeState::decode(BridgeState::idleFallbackText), BridgeState::idle());
}

// JSON has no form for NaN or infinity, and the byte FF cannot occur in UTF-8, so these states
// have no valid text. The casts to void only discard a result that is not expected to arrive.
TEST(BridgeStateEncoding, FailsOnlyAsJsonDoes) {
  EXPECT_THROW((void)BridgeState{.endsAtEpoch = std::nan("")}.encoded(), EncodingError);
  EXPECT_THROW(
      (void)BridgeState{.startedAtEpoch = std::numeric_limits<double>::infinity()}.encoded(),
      EncodingError);
  EXPECT_THROW((void)BridgeState{.domains = {"bad\xFF.com"}}.encoded(), EncodingError);
}

// Key order, number form and surrounding blanks must not matter to a reader. Here 5e2 and 500 both
// give the epoch 500, and the extra member "v" is passed over, so a writer may add members without
// breaking this decoder.
TEST(BridgeStateDecoding, ReadsNumbersOfAnyFormAndIgnoresUnknownMembers) {
  const BridgeState expected{
      .active = true, .endsAtEpoch = 500, .startedAtEpoch = 250.5, .domains = {"a.com"}};
  EXPECT_EQ(
      BridgeState::decode(
          R"({"domains":["a.com"],"endsAtEpoch":5e2,"startedAtEpoch":250.5,"active":true,"v":2})"),
      expected);
  // The same state once more with a blank before and after the object, which JSON allows around a
  // document.
  EXPECT_EQ(
      BridgeState::decode(
          R"( {"active":true,"endsAtEpoch":500,"startedAtEpoch":250.5,"domains":["a.com"]} )"),
      expected);
}

struct StrictCase {
  const char* name;
  std::string text;
  // Part of the expectation, so that a refusal for the wrong reason also fails the case.
  DecodingError::Kind kind;
};

class BridgeStateRefuses : public ::testing::TestWithParam<StrictCase> {};

// Written as a try block because EXPECT_THROW checks only the type of the exception, and the kind
// has to be compared too. An exception of another type is not caught here and gtest reports it as
// a failure.
TEST_P(BridgeStateRefuses, WhatIsNotAWholeState) {
  const StrictCase& c = GetParam();
  try {
    (void)BridgeState::decode(c.text);
    // Reached only when decoding succeeded. It ends the test with the offending text in the
    // message.
    FAIL() << "decoded " << c.text;
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), c.kind) << error.what();
  }
}

// These three short names keep the table readable. They separate a required member that is absent,
// a value of the wrong JSON type, and text that cannot be read as one JSON document with numbers
// that fit.
constexpr auto missing = DecodingError::Kind::keyNotFound;
constexpr auto mistyped = DecodingError::Kind::typeMismatch;
constexpr auto corrupted = DecodingError::Kind::dataCorrupted;

// All four members are required: the first four cases leave out one each, and no default fills the
// gap. A null is a wrong type, not a missing member, and nothing is converted, so 1 is no boolean
// and "1700000000" no number. Text that is not exactly one document is corrupted, and that comes
// before missing members: the two objects in a row also lack three members each. The number 1e400
// is valid JSON but lies beyond the largest double, about 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Texts, BridgeStateRefuses,
    ::testing::Values(
        StrictCase{"without active", R"({"endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})",
                   missing},
        StrictCase{"without endsAtEpoch", R"({"active":false,"startedAtEpoch":0,"domains":[]})",
                   missing},
        StrictCase{"without startedAtEpoch", R"({"active":false,"endsAtEpoch":0,"domains":[]})",
                   missing},
        StrictCase{"without domains", R"({"active":false,"endsAtEpoch":0,"startedAtEpoch":0})",
                   missing},
        StrictCase{"an empty object", "{}", missing},
        StrictCase{"active as a number",
                   R"({"active":1,"endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})", mistyped},
        StrictCase{"active as a string",
                   R"({"active":"true","endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})",
                   mistyped},
        StrictCase{"active null",
                   R"({"active":null,"endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})", mistyped},
        StrictCase{"an epoch as a string",
                   R"({"active":true,"endsAtEpoch":"1700000000","startedAtEpoch":0,"domains":[]})",
                   mistyped},
        StrictCase{"an epoch as a boolean",
                   R"({"active":true,"endsAtEpoch":0,"startedAtEpoch":false,"domains":[]})",
                   mistyped},
        StrictCase{"domains as one string",
                   R"({"active":true,"endsAtEpoch":0,"startedAtEpoch":0,"domains":"a.com"})",
                   mistyped},
        StrictCase{"a domain that is a number",
                   R"({"active":true,"endsAtEpoch":0,"startedAtEpoch":0,"domains":["a.com",1]})",
                   mistyped},
        StrictCase{"an array", "[]", mistyped}, StrictCase{"null", "null", mistyped},
        StrictCase{"empty text", "", corrupted},
        StrictCase{"a cut-off object", R"({"active":false,"endsAtEpoch":0,)", corrupted},
        StrictCase{"two objects", R"({"active":false}{"active":true})", corrupted},
        StrictCase{"an epoch past the range of a double",
                   R"({"active":true,"endsAtEpoch":1e400,"startedAtEpoch":0,"domains":[]})",
                   corrupted}),
    CaseNames::byName);

// ---- block message

struct SanitizeCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Serves two tables: Spacing for what is replaced, collapsed and trimmed, and Length for where the
// text is cut.
class BlockMessageSanitizes : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(BlockMessageSanitizes, IntoOneCleanLine) {
  const SanitizeCase& c = GetParam();
  EXPECT_EQ(BlockMessage::sanitize(c.text), c.expected);
}

// Repeats a piece of any byte length, so the count is in pieces and not in bytes: repeated("é",
// 300) has 300 characters and 600 bytes. Zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Two code points that a reader sees as one character, which tells a cut by characters from a cut
// by code points.
const std::string thumbsUpMediumSkin = "\U0001F44D\U0001F3FD";
// Three people held together by two zero-width joiners: five code points, yet one character until
// the joiners are replaced.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

INSTANTIATE_TEST_SUITE_P(
    Spacing, BlockMessageSanitizes,
    ::testing::Values(
        SanitizeCase{"tabs line breaks and runs of spaces become single spaces",
                     "\tGet back\r\n\n  to   work.\t\tYou\vcan\fdo it  ",
                     "Get back to work. You can do it"},
        SanitizeCase{"empty text stays empty", "", ""},
        SanitizeCase{"nothing but blanks becomes empty", " \t\r\n \u00A0\u3000", ""},
        SanitizeCase{"control characters become spaces",
                     "a\x01"
                     "b\x7F"
                     "c\u0085d\0e"s,
                     "a b c d e"},
        SanitizeCase{"format characters become spaces", "\uFEFFa\u200Bb\u00ADc\u202Ed\u2066e\u2060",
                     "a b c d e"},
        SanitizeCase{"a no-break space inside is kept", "a\u00A0b", "a\u00A0b"},
        SanitizeCase{"other spaces are not collapsed", "a \u00A0 b\u3000\u3000c",
                     "a \u00A0 b\u3000\u3000c"},
        SanitizeCase{"no-break spaces are trimmed at the ends", "\u00A0 a b \u00A0", "a b"},
        SanitizeCase{"every Zs space is trimmed at the ends", "\u2003\u202F\u3000a\u205F\u1680",
                     "a"},
        // U+2028 is neither a control character nor a space separator, so it stays.
        SanitizeCase{"a line separator stays", "a\u2028b", "a\u2028b"},
        SanitizeCase{"bytes that are not UTF-8 become replacement characters",
                     "a\xFF"
                     "b\xC3",
                     "a\uFFFDb\uFFFD"},
        SanitizeCase{"an emoji with a skin tone is kept whole", "  " + thumbsUpMediumSkin + "\n",
                     thumbsUpMediumSkin},
        // The joiners are format characters: the family falls apart into three people.
        SanitizeCase{"a joined emoji sequence is split into its parts", family,
                     "\U0001F468 \U0001F469 \U0001F467"},
        // A subdivision flag is spelled with tag characters, which are format characters too.
        SanitizeCase{"a subdivision flag loses its tags",
                     "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
                     "\U0001F3F4"}),
    CaseNames::byName);

// The limit is 280 characters as a reader sees them, so a letter with its accent, a toned emoji or
// a flag counts once. In the last case 150 letters with single spaces between them make 299
// characters, and the first 280 are 140 pairs of "a" and a space. The expected text therefore ends
// in a space: trimming happens before the cut and is not repeated after it.
INSTANTIATE_TEST_SUITE_P(
    Length, BlockMessageSanitizes,
    ::testing::Values(
        SanitizeCase{"300 letters come out as 280", repeated("a", 300), repeated("a", 280)},
        SanitizeCase{"280 letters stay", repeated("x", 280), repeated("x", 280)},
        SanitizeCase{"the cut counts characters not bytes", repeated("é", 300), repeated("é", 280)},
        SanitizeCase{"an accent counts with its letter", repeated("e\u0301", 300),
                     repeated("e\u0301", 280)},
        SanitizeCase{"an emoji with a skin tone counts as one", repeated(thumbsUpMediumSkin, 300),
                     repeated(thumbsUpMediumSkin, 280)},
        SanitizeCase{"a flag counts as one", repeated("\U0001F1EB\U0001F1F7", 281),
                     repeated("\U0001F1EB\U0001F1F7", 280)},
        SanitizeCase{"the last character is not split from its tone",
                     repeated("a", 279) + thumbsUpMediumSkin + "b",
                     repeated("a", 279) + thumbsUpMediumSkin},
        SanitizeCase{"the cut comes after the spacing", "  " + repeated("a\t\t", 150),
                     repeated("a ", 140)}),
    CaseNames::byName);

// The joiners become spaces before the cut, so each person of a family counts on its own.
TEST(BlockMessageSanitize, CountsASplitFamilyAsFiveCharacters) {
  // Three people and the two spaces that took the place of the joiners make five, while the
  // untouched sequence on the next line counts as one.
  EXPECT_EQ(Unicode::characterCount(BlockMessage::sanitize(family)), 5u);
  EXPECT_EQ(Unicode::characterCount(family), 1u);
  EXPECT_EQ(BlockMessage::maxLength, 280u);
}

// Whatever the file holds, the page gets well-formed text within the limit and with no
// control or format character left in it.
TEST(BlockMessageSanitize, AnyBytesGiveCleanTextWithinTheLimit) {
  // Chosen to collide when joined at random. None of the pieces starts with a continuation byte,
  // so the cut-off sequences stay ill-formed whatever follows them, and the accent and the skin
  // tone attach to whatever comes before them, which moves the character count.
  const std::string pieces[] = {"a",          " ",          "\t",     "\n",     "\xFF",
                                "\xC3",       "\xE2\x80",   "\u00A0", "\u200D", "\u0301",
                                "\U0001F44D", "\U0001F3FD", "\u2028"};
  // A fixed seed makes a failing round come back on the next run. The distributions are not
  // specified bit for bit, so another standard library may draw other texts.
  std::mt19937 random(16);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Counted in pieces, from none to 700. The upper end lies well above 280, so many rounds reach
    // the cut, and zero covers empty input.
    const auto length = std::uniform_int_distribution<int>(0, 700)(random);
    for (int i = 0; i < length; ++i)
      text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
    const std::string clean = BlockMessage::sanitize(text);
    // An assertion and not an expectation, so the test stops at the first bad text and does not
    // report up to 2000 of them. The input is printed through gtest because it may hold bytes that
    // are not valid UTF-8.
    ASSERT_TRUE(Unicode::isWellFormed(clean)) << testing::PrintToString(text);
    ASSERT_LE(Unicode::characterCount(clean), BlockMessage::maxLength);
    // The pair of spaces is searched for as well, since replacing neighbouring control characters
    // one by one would leave a run behind if the collapsing came first.
    for (const char* left : {"\t", "\n", "\u200D", "  "})
      ASSERT_EQ(clean.find(left), std::string::npos) << testing::PrintToString(text);
  }
}

// The expected text is written out in full, so the choice of entity counts too: the apostrophe has
// to come out as &#39; and in no other form.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;
};

class BlockMessageEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Tests the escaping alone; the text does not go through sanitize first.
TEST_P(BlockMessageEscapes, ForHtml) {
  EXPECT_EQ(BlockMessage::escapedForHTML(GetParam().text), GetParam().expected);
}

// Every ampersand in the input is escaped, even one that already begins an entity, so "&lt;" shows
// on the page as those four characters. The ampersands that escaping itself adds must not be
// escaped again: "<" has to give "&lt;", and replacing ampersands after the other characters would
// give "&amp;lt;".
INSTANTIATE_TEST_SUITE_P(
    Texts, BlockMessageEscapes,
    ::testing::Values(EscapeCase{"an entity's ampersand is escaped once", "&lt;", "&amp;lt;"},
                      EscapeCase{"all five characters", R"(<a href="x">Tom's & Jerry</a>)",
                                 "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;"},
                      EscapeCase{"a numeric entity is escaped too", "&#39;", "&amp;#39;"},
                      EscapeCase{"ampersands in a row", "&&", "&amp;&amp;"},
                      EscapeCase{"plain text is left alone", "Back to work, é 例え",
                                 "Back to work, é 例え"},
                      EscapeCase{"empty text", "", ""}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
