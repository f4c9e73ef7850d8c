#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zorv/platform/XpcWire.hpp"

namespace zorv::platform {
namespace {

using enum WireType;
using Texts = std::vector<std::string>;

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe?", 4), "AP/+Pw=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64::encode(bytes), text);
    EXPECT_EQ(Base64::decode(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64::decode(Base64::encode(all)), all);
}

TEST(Base64Test, RefusesAnythingButOneCanonicalEncoding) {
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\n",
                           " Zm9v", "Zm9-", "Zm9_", "Zh==", "Zm9=Zm9v", "Zm+="})
    EXPECT_EQ(Base64::decode(text), std::nullopt) << text;
}

// Every method's arguments and replies survive the trip through JSON text.
TEST(XpcWireTest, RequestsAndRepliesRoundTripForEveryMethod) {
  auto sample = [](WireType type, int variant) -> WireValue {
    switch (type) {
      case flag:
        return variant % 2 == 0;
      case integer:
        return variant ? std::numeric_limits<std::int64_t>::min() : std::int64_t{86400};
      case real:
        return variant ? 1765869000.123456789 : 0.0;
      case text:
        return std::string(variant ? "Gerät – “ok” ×" : "");
      case optionalText:
        return variant ? WireValue(std::string("a sentence.")) : WireValue(nullptr);
      case buffer:
        return WireBytes{variant ? std::string("{\"x\":\0}", 7) : ""};
      case optionalBuffer:
        return variant ? WireValue(WireBytes{"{}"}) : WireValue(nullptr);
      case textList:
        return variant ? Texts{"a.com", "b.org"} : Texts{};
    }
    return nullptr;
  };
  for (const auto& method : HelperProtocol::methods()) {
    for (int variant = 0; variant < 2; ++variant) {
      XpcCall call{&method, {}};
      for (WireType type : method.arguments) call.arguments.push_back(sample(type, variant));
      const XpcCall back = decodeRequest(encodeRequest(call));
      EXPECT_EQ(back.method, &method);
      EXPECT_EQ(back.arguments, call.arguments) << method.selector;

      WireValues reply;
      for (WireType type : method.reply) reply.push_back(sample(type, variant));
      EXPECT_EQ(decodeReply(method, encodeReply(method, reply)), reply) << method.selector;
    }
  }
}

TEST(XpcWireTest, TheRequestFormIsPlainJson) {
  const auto* start = HelperProtocol::method("startLockdownWithDomains:durationSeconds:reply:");
  EXPECT_EQ(
      encodeRequest({start, {Texts{"a.com"}, std::int64_t{60}}}),
      R"({"arguments":[["a.com"],60],"selector":"startLockdownWithDomains:durationSeconds:reply:"})");
  const auto* exchange = HelperProtocol::method("exchangeSyncSessionWithData:origin:reply:");
  EXPECT_EQ(encodeReply(*exchange, {WireBytes{"{}"}, nullptr}), R"({"reply":["e30=",null]})");
}

// What each type accepts from the wire beyond its own form, and what it refuses.
TEST(XpcWireTest, EachTypeRefusesEveryOtherForm) {
  struct Case {
    WireType type;
    const char* json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {flag, "true", true},
      {flag, "1", false},
      {flag, "0", false},
      {flag, "null", false},
      {flag, "\"true\"", false},
      {integer, "-9223372036854775808", true},
      {integer, "3.0", true},
      {integer, "2.5", false},
      {integer, "true", false},
      {integer, "\"1\"", false},
      {integer, "9223372036854775808", false},
      {integer, "null", false},
      {real, "2.5", true},
      {real, "2", true},
      {real, "false", false},
      {real, "null", false},
      {real, "\"2.5\"", false},
      {text, "\"\"", true},
      {text, "null", false},
      {text, "7", false},
      {text, "[\"a\"]", false},
      {optionalText, "null", true},
      {optionalText, "false", false},
      {buffer, "\"e30=\"", true},
      {buffer, "null", false},
      {buffer, "\"e30\"", false},
      {buffer, "\"not base64!\"", false},
      {buffer, "[123]", false},
      {optionalBuffer, "null", true},
      {optionalBuffer, "\"e30\"", false},
      {textList, "[]", true},
      {textList, "[\"a\",\"b\"]", true},
      {textList, "[\"a\",1]", false},
      {textList, "[\"a\",null]", false},
      {textList, "[[\"a\"]]", false},
      {textList, "null", false},
      {textList, "\"a\"", false},
  };
  for (const auto& c : cases) {
    const auto array = nlohmann::json::parse(std::string("[") + c.json + "]");
    if (c.accepted)
      EXPECT_NO_THROW(decodeWireValues({c.type}, array)) << c.json;
    else
      EXPECT_THROW(decodeWireValues({c.type}, array), WireError) << c.json;
  }
}

TEST(XpcWireTest, ValuesThatDoNotFitTheirTypesAreNotSent) {
  const auto* start = HelperProtocol::method("startLockdownWithDomains:durationSeconds:reply:");
  const auto* adopt = HelperProtocol::method("adoptSyncSessionWithData:reply:");
  const auto* status = HelperProtocol::method("statusWithReply:");
  const std::vector<XpcCall> calls = {
      {start, {Texts{"a.com"}}},                         // too few
      {start, {Texts{"a.com"}, std::int64_t{1}, true}},  // too many
      {start, {Texts{"a.com"}, 60.0}},                   // a real for an integer
      {start, {Texts{"a.com"}, true}},                   // a flag for an integer
      {start, {nullptr, std::int64_t{60}}},              // nil for a list
      {adopt, {std::string("{}")}},                      // a text for a buffer
      {adopt, {nullptr}},                                // nil for a buffer
      {start, {Texts{"\xff"}, std::int64_t{60}}},        // not UTF-8
      {nullptr, {}},
  };
  for (const auto& call : calls) EXPECT_THROW(encodeRequest(call), WireError);
  EXPECT_THROW(encodeReply(*status, {false, std::nan(""), 0.0, Texts{}}), WireError);
  EXPECT_THROW(encodeReply(*status, {false, std::numeric_limits<double>::infinity(), 0.0, Texts{}}),
               WireError);
}

TEST(XpcWireTest, RequestsOfTheWrongFormAreRefused) {
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      "null",
      R"({"selector":"statusWithReply:","arguments":[]} trailing)",
      R"({"arguments":[]})",
      R"({"selector":7,"arguments":[]})",
      R"({"selector":"statusWithReply:"})",
      R"({"selector":"statusWithReply:","arguments":{}})",
      R"({"selector":"statusWithReply:","arguments":[1]})",
      R"({"selector":"statusWithReply","arguments":[]})",
      R"({"selector":"terminate:","arguments":[]})",
      R"({"selector":"addDomains:reply:","arguments":[["a.com"],1]})",
      R"({"selector":"addDomains:reply:","arguments":["a.com"]})",
      "{\"selector\":\"addDomains:reply:\",\"arguments\":[[\"a\xff.com\"]]}",
  };
  for (const auto& body : bodies) EXPECT_THROW(decodeRequest(body), WireError) << body;
  // Members beyond the two are left alone, as in every other record here.
  EXPECT_NO_THROW(decodeRequest(R"({"selector":"statusWithReply:","arguments":[],"id":1})"));
}

TEST(XpcWireTest, RepliesOfTheWrongShapeAreRefused) {
  const auto& status = *HelperProtocol::method("statusWithReply:");
  for (const char* body : {R"({"reply":[false,0,0]})", R"({"reply":[0,0,0,[]]})",
                           R"({"result":[false,0,0,[]]})", R"([false,0,0,[]])"})
    EXPECT_THROW(decodeReply(status, body), WireError) << body;
  EXPECT_EQ(decodeReply(status, R"({"reply":[false,0,0,[]]})"),
            (WireValues{false, 0.0, 0.0, Texts{}}));
}

TEST(XpcWireTest, FramesCarryALittleEndianLengthAndAreCapped) {
  EXPECT_EQ(frame("{}"), std::string("\x02\x00\x00\x00{}", 6));
  const std::string body(0x010203, 'x');
  const std::string framed = frame(body);
  EXPECT_EQ(framed.substr(0, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(framed.size(), body.size() + 4);

  EXPECT_NO_THROW(frame(std::string(maxFrameBytes, 'x')));
  EXPECT_THROW(frame(std::string(maxFrameBytes + 1, 'x')), WireError);

  // The cap's own length, and one more, little-endian.
  const auto headerOf = [](std::size_t n) {
    return std::array<unsigned char, 4>{
        static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  };
  const auto atCapBytes = headerOf(maxFrameBytes), aboveCapBytes = headerOf(maxFrameBytes + 1);
  unsigned char atCap[4], aboveCap[4];
  std::copy(atCapBytes.begin(), atCapBytes.end(), atCap);
  std::copy(aboveCapBytes.begin(), aboveCapBytes.end(), aboveCap);
  const unsigned char huge[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(frameBodyLength(atCap), maxFrameBytes);
  EXPECT_THROW(frameBodyLength(aboveCap), WireError);
  EXPECT_THROW(frameBodyLength(huge), WireError);
}

}  // namespace
}  // namespace zorv::platform
