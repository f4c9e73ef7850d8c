// The WebSocket client's frames, against the examples of the protocol's own definition,
// and its reader against what a hostile local server could send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/blocker/LoopbackClient.hpp"
#include "zorv/blocker/WebSocketFrames.hpp"

namespace zorv::websocket {
namespace {

// Takes ints so that values above 0x7F need no cast at the call, and appends them one by one so
// that zero bytes stay in the string, where a C string literal would end at the first.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (const int value : values) text.push_back(static_cast<char>(value));
  return text;
}

TEST(WebSocketFramesTest, AClientFrameIsFinalMaskedAndMinimallySized) {
  // 0x81 is the final bit plus the text opcode, and 0x85 the mask bit plus length 5. The key
  // repeats every four bytes: 'H' 0x48 ^ 0x37 gives 0x7f, and the fifth byte, 'o' 0x6f, meets 0x37
  // again and gives 0x58.
  EXPECT_EQ(clientFrame(Opcode::text, "Hello", {0x37, 0xfa, 0x21, 0x3d}),
            bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  // 256 is past the 125 that seven bits may state, so 0xFE (mask bit plus 126) announces a
  // two-byte length, 0x01 0x00. The header is then 2 + 2 + 4 = 8 bytes.
  const std::string medium = clientFrame(Opcode::binary, std::string(256, 'a'), {0, 0, 0, 0});
  EXPECT_EQ(medium.substr(0, 8), bytes({0x82, 0xFE, 0x01, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(medium.size(), 8u + 256u);
  // 65536 is the first length that sixteen bits can't hold, so 0xFF (mask bit plus 127) announces
  // eight length bytes and the payload starts at 2 + 8 + 4 = 14.
  const std::string large = clientFrame(Opcode::binary, std::string(65536, 'a'), {1, 2, 3, 4});
  EXPECT_EQ(large.substr(0, 14), bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(static_cast<unsigned char>(large[14]), 'a' ^ 1);
}

TEST(WebSocketFramesTest, TheAcceptKeyIsTheOneTheProtocolGivesForItsSampleNonce) {
  EXPECT_EQ(devtools::webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// `payload` and `consumed` are compared only when `status` is `frame`, so the other cases leave
// them at their defaults.
struct FrameCase {
  const char* name;
  std::string input;
  std::size_t limit;
  FrameStatus status;
  std::string payload = {};
  std::size_t consumed = 0;
};

class ServerFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ServerFrameTest, ReadsOnlyFramesAServerMaySend) {
  const FrameCase& c = GetParam();
  const FrameRead read = readServerFrame(c.input, c.limit);
  EXPECT_EQ(read.status, c.status);
  if (c.status != FrameStatus::frame) return;
  EXPECT_EQ(read.frame.payload, c.payload);
  EXPECT_EQ(read.consumed, c.consumed);
}

const std::string hello = "Hello";

// `consumed` counts header and payload: 2 + 5 = 7 with "tail" left over, 2 + 2 + 256 = 260, and 2
// + 8 + 65536 = 65546. The invalid cases each break one rule: 0x09 is a ping without the final
// bit, and 126 bytes is one more than a control frame may carry. The last case has only a header,
// whose length of 256 exceeds the limit of 255, so it must be refused at once and not answered
// with `needMore`.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFrameTest,
    ::testing::Values(
        FrameCase{"unmasked_text", bytes({0x81, 0x05}) + hello + "tail", 100, FrameStatus::frame,
                  hello, 7},
        FrameCase{"sixteen_bit_length", bytes({0x82, 0x7E, 0x01, 0x00}) + std::string(256, 'x'),
                  1000, FrameStatus::frame, std::string(256, 'x'), 260},
        FrameCase{"sixty_four_bit_length",
                  bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}) + std::string(65536, 'y'), 1 << 20,
                  FrameStatus::frame, std::string(65536, 'y'), 65546},
        FrameCase{"empty_input", "", 100, FrameStatus::needMore},
        FrameCase{"header_only", bytes({0x81, 0x05}) + "Hel", 100, FrameStatus::needMore},
        FrameCase{"extended_length_not_all_there", bytes({0x82, 0x7F, 0, 0}), 1 << 20,
                  FrameStatus::needMore},
        FrameCase{"masked_by_the_server", bytes({0x81, 0x85, 1, 2, 3, 4}) + hello, 100,
                  FrameStatus::invalid},
        FrameCase{"reserved_bit", bytes({0xC1, 0x05}) + hello, 100, FrameStatus::invalid},
        FrameCase{"unknown_opcode", bytes({0x83, 0x00}), 100, FrameStatus::invalid},
        FrameCase{"fragmented_ping", bytes({0x09, 0x00}), 100, FrameStatus::invalid},
        FrameCase{"long_ping", bytes({0x89, 0x7E, 0x00, 0x7E}) + std::string(126, 'p'), 1000,
                  FrameStatus::invalid},
        FrameCase{"sixteen_bit_length_that_fits_in_seven", bytes({0x81, 0x7E, 0x00, 0x05}) + hello,
                  100, FrameStatus::invalid},
        FrameCase{"sixty_four_bit_length_that_fits_in_sixteen",
                  bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0x01, 0x00}), 1 << 20, FrameStatus::invalid},
        FrameCase{"top_bit_of_the_length", bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1 << 20,
                  FrameStatus::invalid},
        FrameCase{"longer_than_the_limit_before_it_arrives", bytes({0x82, 0x7E, 0x01, 0x00}), 255,
                  FrameStatus::invalid}),
    CaseNames::byName);

// Takes events until the reader has none to give, which may also mean that it holds part of a
// frame and waits for more bytes.
std::vector<Event> drain(MessageReader& reader) {
  std::vector<Event> events;
  while (auto event = reader.next()) events.push_back(std::move(*event));
  return events;
}

TEST(MessageReaderTest, JoinsFragmentsAroundAPingAndKeepsPartialFramesForLater) {
  // The ping sits between the two halves of "Hello". It comes out first, because the message is
  // complete only when the final continuation, 0x80, arrives.
  MessageReader reader(100);
  const std::string stream = bytes({0x01, 0x03}) + "Hel" + bytes({0x89, 0x02}) + "pi" +
                             bytes({0x80, 0x02}) + "lo" + bytes({0x81, 0x01}) + "!";
  // Byte by byte: nothing may be taken before it is all there.
  std::vector<Event> events;
  for (const char byte : stream) {
    reader.append(std::string(1, byte));
    for (auto& event : drain(reader)) events.push_back(std::move(event));
  }
  // Stops the test here on a wrong count, since the lines below index the vector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Event::Kind::ping);
  EXPECT_EQ(events[0].payload, "pi");
  EXPECT_EQ(events[1].kind, Event::Kind::message);
  EXPECT_EQ(events[1].payload, "Hello");
  EXPECT_EQ(events[2].payload, "!");
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::size_t limit;
};

class BrokenStreamTest : public ::testing::TestWithParam<StreamCase> {};

// A valid text frame follows each broken stream. If the reader carried on after the error, the
// last event would be the message "x" and not `invalid`. Events before the error are allowed.
TEST_P(BrokenStreamTest, EndsInOneInvalidEventAndNothingAfter) {
  MessageReader reader(GetParam().limit);
  reader.append(GetParam().stream);
  reader.append(bytes({0x81, 0x01}) + "x");
  const auto events = drain(reader);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, Event::Kind::invalid);
}

// In the last case each fragment fits the limit of 8 by itself, and so do the first two together
// (3 + 3 = 6); the third brings the total to 9. The limit must therefore hold for the joined
// message and not just for single frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenStreamTest,
    ::testing::Values(StreamCase{"continuation_without_a_start", bytes({0x80, 0x01}) + "x", 100},
                      StreamCase{"new_message_inside_a_fragmented_one",
                                 bytes({0x01, 0x01}) + "a" + bytes({0x81, 0x01}) + "b", 100},
                      StreamCase{"fragments_together_past_the_limit",
                                 bytes({0x01, 0x03}) + "abc" + bytes({0x00, 0x03}) + "def" +
                                     bytes({0x80, 0x03}) + "ghi",
                                 8}),
    CaseNames::byName);

TEST(MessageReaderTest, ACloseFrameEndsTheStream) {
  MessageReader reader(100);
  // The close frame carries the two-byte status 0x03E8, which is 1000. The text frame behind it is
  // already in the reader's input, yet it must not come out as an event.
  reader.append(bytes({0x88, 0x02, 0x03, 0xE8}) + bytes({0x81, 0x01}) + "x");
  const auto events = drain(reader);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::close);
}

}  // namespace
}  // namespace zorv::websocket
