/*
 * Checks a framing in which each payload follows a four-byte length, lowest byte first. Frames are
 * built, read back from a buffer that may hold too little or too much, and taken off the front one
 * by one by the count of bytes consumed.
 */
#include "zorv/bridge/NativeMessageFraming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CaseNames.hpp"

namespace zorv {
namespace {

using namespace std::string_literals;
using Message = NativeMessageFraming::Message;

TEST(NativeMessageFramingFrame, PutsTheLengthLeastSignificantByteFirstBeforeThePayload) {
  EXPECT_EQ(NativeMessageFraming::frame("{}"), "\x02\0\0\0{}"s);
  EXPECT_EQ(NativeMessageFraming::frame(""), "\0\0\0\0"s);
  // 66051 bytes, a length whose three low bytes all differ, so any mix-up in their order shows in
  // the header.
  const std::string payload(0x010203, 'x');
  EXPECT_EQ(NativeMessageFraming::frame(payload), "\x03\x02\x01\0"s + payload);
}

struct ReadCase {
  std::string name;
  std::string received;
  std::optional<Message> expected;
};

class NativeMessageFramingRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NativeMessageFramingRead, FindsTheFirstWholeMessageOrNothing) {
  EXPECT_EQ(NativeMessageFraming::readMessage(GetParam().received), GetParam().expected);
}

// The number in an expected message is the header plus the payload: 4 + 2 = 6 for "{}". In 32
// bits, 4 + FFFFFFFF would wrap to 3 and look like a message that has already arrived.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeMessageFramingRead,
    ::testing::Values(
        ReadCase{"nothing received", "", std::nullopt},
        ReadCase{"a short header", "\x02\0\0"s, std::nullopt},
        ReadCase{"an empty payload is a whole message", "\0\0\0\0"s, Message{"", 4}},
        ReadCase{"a whole message", "\x02\0\0\0{}"s, Message{"{}", 6}},
        ReadCase{"a short body", "\x0A\0\0\0"s + std::string(9, 'a'), std::nullopt},
        ReadCase{"a message with a second behind it", "\x02\0\0\0{}\x01\0\0\0["s, Message{"{}", 6}},
        ReadCase{"a message with part of a second behind it", "\x01\0\0\0[\x05\0"s,
                 Message{"[", 5}},
        ReadCase{"the largest length with three more bytes does not wrap",
                 "\xFF\xFF\xFF\xFF"
                 "abc"s,
                 std::nullopt},
        ReadCase{"the largest length alone does not wrap", "\xFF\xFF\xFF\xFF"s, std::nullopt},
        ReadCase{"the high byte counts",
                 "\x00\x00\x00\x01"
                 "abcd"s,
                 std::nullopt}),
    CaseNames::byName);

// Erasing exactly the consumed bytes must leave the next header at the front. The second frame is
// empty, yet its four header bytes still have to be consumed.
TEST(NativeMessageFramingRead, TwoFramesBackToBackComeOutInTurn) {
  std::string buffer = NativeMessageFraming::frame("first") + NativeMessageFraming::frame("");
  const auto first = NativeMessageFraming::readMessage(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "first");
  buffer.erase(0, first->consumed);
  const auto second = NativeMessageFraming::readMessage(buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "");
  buffer.erase(0, second->consumed);
  EXPECT_TRUE(buffer.empty());
}

// The length is reported even if the body is not there yet: the last header announces 1048577
// bytes and one follows.
TEST(NativeMessageFramingAnnouncedLength, ReadsTheHeaderAsUnsigned) {
  EXPECT_EQ(NativeMessageFraming::announcedLength("\x01\x02\x03"s), std::nullopt);
  EXPECT_EQ(NativeMessageFraming::announcedLength("\xFF\xFF\xFF\xFF"s), 0xFFFFFFFFu);
  EXPECT_EQ(NativeMessageFraming::announcedLength("\x01\x00\x10\x00z"s), 0x100001u);
}

}  // namespace
}  // namespace zorv
