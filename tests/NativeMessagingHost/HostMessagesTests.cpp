/*
 * Checks the code that turns state text into a browser message, takes the host out of an event
 * payload, writes an event line, and splits a byte stream into payloads. The first three are
 * driven by tables: a parameterized test calls one function per row and compares the whole result,
 * with an absent optional meaning that the input was refused. The stream tests run through a small
 * probe that owns a reader and stores payloads in arrival order, so they can check both the output
 * and the reader's byte counts however the input is cut.
 */
#include "zorv/nmhost/HostMessages.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "HostTestSupport.hpp"
#include "zorv/bridge/Bridge.hpp"

namespace zorv {
namespace {

using namespace std::string_literals;

struct StateCase {
  std::string name;
  // Absent means there is no state file, which is kept apart from an empty one, though both must
  // give the idle message.
  std::optional<std::string> stateText;
  std::string expected;
};

// The leading :: is needed: inside zorv, plain testing means zorv::testing, not GoogleTest's
// namespace.
class DesktopStateMessage : public ::testing::TestWithParam<StateCase> {};

TEST_P(DesktopStateMessage, ShowsADecodableStateAndTheIdleOneForAnythingElse) {
  EXPECT_EQ(desktopStateMessage(GetParam().stateText), GetParam().expected);
}

const std::string idle(testing::idleDesktopState);

// The expected text is compared byte for byte, so member order and number form count. In the first
// row the members come out sorted, 1700003600 becomes 1700003600.0, 1700000000.5 stays as it is
// and a type is added. One bad member gives the whole idle message, never a partly filled one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopStateMessage,
    ::testing::Values(
        StateCase{"a running lockdown",
                  R"({"active":true,"endsAtEpoch":1700003600,"startedAtEpoch":1700000000.5,)"
                  R"("domains":["a.com","b.org"]})",
                  R"({"active":true,"domains":["a.com","b.org"],"endsAtEpoch":1700003600.0,)"
                  R"("startedAtEpoch":1700000000.5,"type":"desktopState"})"},
        StateCase{"unknown members are left out",
                  R"({"active":false,"endsAtEpoch":0,"startedAtEpoch":0,"domains":[],"x":1})",
                  idle},
        StateCase{"the idle state's own text", std::string(BridgeState::idleFallbackText), idle},
        StateCase{"no state file", std::nullopt, idle}, StateCase{"an empty file", "", idle},
        StateCase{"not JSON", "{\"active\":", idle}, StateCase{"not an object", "[true]", idle},
        StateCase{"a missing member", R"({"active":true,"endsAtEpoch":1,"startedAtEpoch":0})",
                  idle},
        StateCase{"active as a number",
                  R"({"active":1,"endsAtEpoch":1,"startedAtEpoch":0,"domains":[]})", idle},
        StateCase{"an epoch as text",
                  R"({"active":true,"endsAtEpoch":"1","startedAtEpoch":0,"domains":[]})", idle},
        StateCase{"a domain that is not text",
                  R"({"active":true,"endsAtEpoch":1,"startedAtEpoch":0,"domains":[1]})", idle},
        StateCase{"a null member",
                  R"({"active":true,"endsAtEpoch":null,"startedAtEpoch":0,"domains":[]})", idle}),
    CaseNames::byName);

struct EventCase {
  std::string name;
  std::string payload;
  // Absent means the payload is refused; an empty string is a host that was really sent, so the
  // two must stay distinct.
  std::optional<std::string> host;
};

class BlockEventHost : public ::testing::TestWithParam<EventCase> {};

TEST_P(BlockEventHost, TakesTheHostOfABlockEventAndNothingElse) {
  EXPECT_EQ(blockEventHost(GetParam().payload), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockEventHost,
    ::testing::Values(
        EventCase{"a block event", R"({"type":"blockEvent","host":"a.com"})", "a.com"},
        EventCase{"members in any order", R"({"host":"a.com","type":"blockEvent"})", "a.com"},
        EventCase{"an empty host", R"({"type":"blockEvent","host":""})", ""},
        EventCase{"other members are ignored",
                  R"({"tab":{"host":"x","type":"y"},"type":"blockEvent","n":[1,{}],"host":"a"})",
                  "a"},
        EventCase{"the later of two hosts counts", R"({"type":"blockEvent","host":"a","host":"b"})",
                  "b"},
        EventCase{"escapes are decoded", R"({"type":"blockEvent","host":"a\"\\\u00e9"})",
                  "a\"\\\u00e9"},
        EventCase{"a host that is a number", R"({"type":"blockEvent","host":1})", std::nullopt},
        EventCase{"a host that is null", R"({"type":"blockEvent","host":null})", std::nullopt},
        EventCase{"a host that is an object", R"({"type":"blockEvent","host":{"a":"b"}})",
                  std::nullopt},
        EventCase{"a text host replaced by an array",
                  R"({"type":"blockEvent","host":"a","host":["b"]})", std::nullopt},
        EventCase{"no host", R"({"type":"blockEvent"})", std::nullopt},
        EventCase{"another type", R"({"type":"desktopState","host":"a.com"})", std::nullopt},
        EventCase{"a type in another case", R"({"type":"BlockEvent","host":"a.com"})",
                  std::nullopt},
        EventCase{"a type that is not text", R"({"type":["blockEvent"],"host":"a.com"})",
                  std::nullopt},
        EventCase{"no type", R"({"host":"a.com"})", std::nullopt},
        EventCase{"an array", R"([{"type":"blockEvent","host":"a.com"}])", std::nullopt},
        EventCase{"a bare string", R"("blockEvent")", std::nullopt},
        EventCase{"not JSON", R"({"type":"blockEvent","host":"a.com")", std::nullopt},
        EventCase{"bytes after the object", R"({"type":"blockEvent","host":"a.com"}x)",
                  std::nullopt},
        EventCase{"text that is not UTF-8", "{\"type\":\"blockEvent\",\"host\":\"a\xFF\"}",
                  std::nullopt},
        EventCase{"a lone surrogate escape", R"({"type":"blockEvent","host":"\ud800"})",
                  std::nullopt},
        EventCase{"a number beyond a double", R"({"type":"blockEvent","host":"a.com","n":1e999})",
                  std::nullopt},
        EventCase{"an empty payload", "", std::nullopt}),
    CaseNames::byName);

TEST(BlockEventHostNesting, AMegabyteOfNestingInAnotherMemberCostsNothingAndKeepsTheHost) {
  // One level per bracket makes 1,000,000 bracket bytes in the first payload, placed before the
  // host so that they must be passed to reach it. A parser that recursed per level could exhaust
  // the stack here. The second payload never closes its brackets and is refused.
  const std::size_t depth = 500'000;
  const std::string payload = R"({"type":"blockEvent","x":)" + std::string(depth, '[') +
                              std::string(depth, ']') + R"(,"host":"a.com"})";
  EXPECT_EQ(blockEventHost(payload), "a.com");
  EXPECT_EQ(blockEventHost(std::string(depth, '[')), std::nullopt);
}

struct LineCase {
  std::string name;
  std::string host;
  double wall;
  std::optional<std::string> expected;
};

class BlockEventLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(BlockEventLine, WritesTheHostThenTheTimeOnOneLine) {
  const auto line = blockEventLine(GetParam().host, Date::fromSecondsSince1970(GetParam().wall));
  EXPECT_EQ(line, GetParam().expected);
  // EXPECT_EQ does not stop the test, so a missing line must not be dereferenced below.
  if (!line) return;
  // The last byte is the newline that ends the record. The ordered variant keeps members as
  // written; plain json sorts its keys and would report "host" first in either order.
  const auto parsed = nlohmann::ordered_json::parse(line->substr(0, line->size() - 1));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.begin().key(), "host");
  EXPECT_EQ(parsed["host"], GetParam().host);
  EXPECT_EQ(parsed["tsEpoch"].get<double>(), GetParam().wall);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockEventLine,
    ::testing::Values(LineCase{"a whole second ends in point zero", "a.com", 1700000000,
                               "{\"host\":\"a.com\",\"tsEpoch\":1700000000.0}\n"},
                      LineCase{"a fraction is written shortest", "a.com", 1700000000.25,
                               "{\"host\":\"a.com\",\"tsEpoch\":1700000000.25}\n"},
                      LineCase{"an empty host", "", 1, "{\"host\":\"\",\"tsEpoch\":1.0}\n"},
                      LineCase{"quotes and backslashes are escaped", "a\"b\\c", 2,
                               "{\"host\":\"a\\\"b\\\\c\",\"tsEpoch\":2.0}\n"},
                      LineCase{"a line break stays inside the line", "a\nb\x01", 2,
                               "{\"host\":\"a\\nb\\u0001\",\"tsEpoch\":2.0}\n"},
                      LineCase{"non-ASCII text is kept as it is", "\u00e9.com", 2,
                               "{\"host\":\"\u00e9.com\",\"tsEpoch\":2.0}\n"}),
    CaseNames::byName);

TEST(BlockEventLineRefusals, AHostThatIsNotUTF8OrATimeThatIsNotFiniteWritesNoLine) {
  EXPECT_EQ(blockEventLine("a\xFF", Date::fromSecondsSince1970(1)), std::nullopt);
  // JSON has no way to write NaN or infinity, so these times are refused rather than written in
  // some other form.
  for (const double wall :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(blockEventLine("a.com", Date::fromSecondsSince1970(wall)), std::nullopt);
}

// Feeds a reader and collects what it hands out.
struct ReaderProbe {
  NativeMessageReader reader;
  std::vector<std::string> payloads;

  explicit ReaderProbe(std::size_t maxPayload = NativeMessageReader::defaultMaxPayloadBytes)
      : reader(maxPayload) {}
  void receive(std::string_view bytes) {
    // The view is copied into a string of its own, so a stored payload stays good after receive
    // returns.
    reader.receive(bytes, [this](std::string_view payload) { payloads.emplace_back(payload); });
  }
};

TEST(NativeMessageReader, HandsOutEveryWholeMessageInOrderHoweverTheBytesArrive) {
  // The empty message in the middle is a bare length header and must still be handed out. The
  // stream is 7 + 4 + 9 = 20 bytes, so the second probe gets 20 calls and sees each header split
  // across four of them.
  const std::string stream = NativeMessageFraming::frame("one") + NativeMessageFraming::frame("") +
                             NativeMessageFraming::frame("three");
  ReaderProbe together;
  together.receive(stream);
  ReaderProbe byteByByte;
  for (const char c : stream) byteByByte.receive(std::string_view(&c, 1));

  const std::vector<std::string> expected = {"one", "", "three"};
  EXPECT_EQ(together.payloads, expected);
  EXPECT_EQ(byteByByte.payloads, expected);
  EXPECT_EQ(byteByByte.reader.bufferedBytes(), 0u);
}

TEST(NativeMessageReader, AMessageAtTheCapIsTakenAndOneAboveItIsSkippedWithoutBeingHeld) {
  const std::size_t cap = 1000;
  ReaderProbe probe(cap);
  probe.receive(NativeMessageFraming::frame(std::string(cap, 'a')));
  ASSERT_EQ(probe.payloads.size(), 1u);

  const std::string oversized = NativeMessageFraming::frame(std::string(cap + 1, 'b'));
  // The frame is 4 + 1001 = 1005 bytes, sent as ten slices of 100 and one of 5. A reader that held
  // the payload would grow past 100 bytes at the second slice.
  for (std::size_t at = 0; at < oversized.size(); at += 100) {
    probe.receive(std::string_view(oversized).substr(at, 100));
    EXPECT_LE(probe.reader.bufferedBytes(), 100u);
  }
  // Skipping must end exactly at the frame's last byte, or the next header would be read from the
  // wrong place.
  EXPECT_EQ(probe.reader.bytesToSkip(), 0u);
  probe.receive(NativeMessageFraming::frame("next"));
  EXPECT_EQ(probe.payloads.back(), "next");
  EXPECT_EQ(probe.payloads.size(), 2u);
}

TEST(NativeMessageReader, AnOversizedMessageInOneReadWithOthersAroundItIsSkippedAlone) {
  ReaderProbe probe(10);
  // The middle payload is 11 bytes against a cap of 10. The skip starts and ends within a single
  // call, which must then go on to the third frame.
  probe.receive(NativeMessageFraming::frame("before") + NativeMessageFraming::frame("0123456789x") +
                NativeMessageFraming::frame("after"));
  EXPECT_EQ(probe.payloads, (std::vector<std::string>{"before", "after"}));
}

TEST(NativeMessageReader, TheLargestAnnouncedLengthIsSkippedNotWaitedFor) {
  ReaderProbe probe;
  // The literal is in two pieces because a hex escape takes as many hex digits as follow, and a, b
  // and c are hex digits.
  probe.receive(
      "\xFF\xFF\xFF\xFF"
      "abc"s);
  EXPECT_EQ(probe.reader.bufferedBytes(), 0u);
  // The three payload bytes that came with the header are already dropped, which leaves 4294967295
  // - 3 = 4294967292.
  EXPECT_EQ(probe.reader.bytesToSkip(), 0xFFFFFFFFull - 3);
  EXPECT_TRUE(probe.payloads.empty());
}

}  // namespace
}  // namespace zorv
