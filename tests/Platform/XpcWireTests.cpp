#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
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

// The daemon reads every request; one in the client's own form is read without the
// parser, to the very call the parser reads from it. Any other form is the parser's.
TEST(XpcWireTest, RequestsInTheClientsFormAreReadDirectlyAsTheParserReadsThem) {
  const auto* add = HelperProtocol::method("addDomains:reply:");
  const auto* start = HelperProtocol::method("startLockdownWithDomains:durationSeconds:reply:");
  const std::vector<XpcCall> calls = {
      {HelperProtocol::method("statusWithReply:"), {}},
      {add, {Texts{"a.com", "b\u00e9.org", "quote\"d", "back\\slash"}}},
      {start, {Texts{}, std::int64_t{-1}}},
  };
  for (const auto& call : calls) {
    const std::string body = encodeRequest(call);
    const auto direct = readPlainRequest(body);
    ASSERT_TRUE(direct) << body;
    const XpcCall parsed = decodeRequestByParser(body);
    EXPECT_EQ(direct->method, parsed.method) << body;
    EXPECT_EQ(direct->arguments, parsed.arguments) << body;
    EXPECT_EQ(direct->arguments, call.arguments) << body;
  }
  // Read, but by the parser alone: the same call in other spellings.
  for (const std::string body : {
           R"({"selector":"addDomains:reply:","arguments":[["a.com"]]})",
           R"({"arguments":[["a.com"]] ,"selector":"addDomains:reply:"})",
           R"({"arguments":[["a.com"]],"selector":"addDomains\u003areply:"})",
           R"({"arguments":[["a.com"]],"id":1,"selector":"addDomains:reply:"})",
           R"({"arguments":[["a.com"]],"selector":"addDomains:reply:"} )",
       }) {
    EXPECT_EQ(readPlainRequest(body), std::nullopt) << body;
    const XpcCall call = decodeRequest(body);
    EXPECT_EQ(call.method, add) << body;
    EXPECT_EQ(call.arguments, (WireValues{Texts{"a.com"}})) << body;
  }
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
      // The same faults in the client's own order, which is read without the parser.
      R"({"arguments":[1],"selector":"statusWithReply:"})",
      R"({"arguments":[],"selector":"statusWithReply"})",
      R"({"arguments":[],"selector":"terminate:"})",
      R"({"arguments":[["a.com"],1],"selector":"addDomains:reply:"})",
      R"({"arguments":["a.com"],"selector":"addDomains:reply:"})",
      "{\"arguments\":[[\"a\xff.com\"]],\"selector\":\"addDomains:reply:\"}",
      R"({"arguments":[["a.com"]],"selector":"addDomains:reply:"}x)",
      R"({"arguments":[["a.com"],"selector":"addDomains:reply:"})",
      R"({"arguments":[],"selector":"})",
      R"(,"selector":"statusWithReply:"})",
  };
  for (const auto& body : bodies) EXPECT_THROW(decodeRequest(body), WireError) << body;
  // Members beyond the two are left alone, as in every other record here.
  EXPECT_NO_THROW(decodeRequest(R"({"selector":"statusWithReply:","arguments":[],"id":1})"));
}

// A list of `count` copies of `text`, as JSON.
std::string listOf(std::size_t count, const std::string& text) {
  std::string list = "[";
  list.reserve(2 + count * (text.size() + 3));
  for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + text + "\"";
  return list + "]";
}

// Each frame holds what every call and reply of a session at its bound uses, and is refused
// one step past it, in the client's own form (read directly) and in any other spelling
// (read by the parser), before its values are built.
TEST(XpcWireTest, FramesAreBoundedAtWhatASessionAtItsBoundUses) {
  const std::string add = R"("selector":"addDomains:reply:")";
  const std::string status = R"("selector":"statusWithReply:")";
  const auto direct = [&](const std::string& list) {
    return R"({"arguments":[)" + list + "]," + add + "}";
  };
  const auto parsed = [&](const std::string& list) {
    return "{" + add + R"(,"arguments":[)" + list + "]}";
  };
  // A status request with members beyond its two, the last holding `extra`.
  const auto statusWith = [&](std::size_t members, const std::string& extra) {
    std::string body = R"({"arguments":[],)" + status;
    for (std::size_t i = 3; i <= members; ++i)
      body += ",\"m" + std::to_string(i) + "\":" + (i == members ? extra : "0");
    return body + "}";
  };
  const std::string site(maxSiteTextBytes, 'a');
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  const std::vector<Case> requests = {
      {"a session's names", direct(listOf(maxRequestNames, "")), true},
      {"one name more", direct(listOf(maxRequestNames + 1, "")), false},
      {"a session's names, parsed", parsed(listOf(maxRequestNames, "")), true},
      {"one name more, parsed", parsed(listOf(maxRequestNames + 1, "")), false},
      {"the longest site text", direct(listOf(1, site)), true},
      {"a byte longer", direct(listOf(1, site + "a")), false},
      {"the longest site text, parsed", parsed(listOf(1, site)), true},
      {"a byte longer, parsed", parsed(listOf(1, site + "a")), false},
      {"members up to the longest list of values", statusWith(12, "0"), true},
      {"one member more", statusWith(13, "0"), false},
      {"a member nested as deep as the frame", statusWith(3, "[1]"), true},
      {"a member nested deeper", statusWith(3, "[[1]]"), false},
  };
  for (const auto& c : requests) {
    if (c.accepted)
      EXPECT_NO_THROW(decodeRequest(c.body)) << c.what;
    else
      EXPECT_THROW(decodeRequest(c.body), WireError) << c.what;
  }
  // The direct reader refuses an overlong list itself, rather than hand it to the parser.
  EXPECT_THROW(readPlainRequest(direct(listOf(maxRequestNames + 1, ""))), WireError);

  const auto& statusReply = *HelperProtocol::method("statusWithReply:");
  const auto& uninstall = *HelperProtocol::method("uninstallWithReply:");
  const auto names = [](std::size_t count, const std::string& before = "") {
    return "{" + before + R"("reply":[true,1,2,)" + listOf(count, "") + "]}";
  };
  const std::vector<std::pair<Case, const HelperMethodSignature*>> replies = {
      {{"the names a frame can list", names(maxStatusNames), true}, &statusReply},
      {{"one name more", names(maxStatusNames + 1), false}, &statusReply},
      {{"one name more, parsed", names(maxStatusNames + 1, R"("x":1,)"), false}, &statusReply},
      {{"a reply nested as deep as its list", R"({"reply":[false,0,0,[]],"x":[[1]]})", true},
       &statusReply},
      {{"nested deeper", R"({"reply":[false,0,0,[]],"x":[[[1]]]})", false}, &statusReply},
      {{"a reply without a list", R"({"reply":[true,false,null],"x":[1]})", true}, &uninstall},
      {{"nested as a list", R"({"reply":[true,false,null],"x":[[1]]})", false}, &uninstall},
  };
  for (const auto& [c, method] : replies) {
    if (c.accepted)
      EXPECT_NO_THROW(decodeReply(*method, c.body)) << c.what;
    else
      EXPECT_THROW(decodeReply(*method, c.body), WireError) << c.what;
  }
}

TEST(XpcWireTest, RepliesOfTheWrongShapeAreRefused) {
  const auto& status = *HelperProtocol::method("statusWithReply:");
  for (const char* body : {R"({"reply":[false,0,0]})", R"({"reply":[0,0,0,[]]})",
                           R"({"result":[false,0,0,[]]})", R"([false,0,0,[]])"})
    EXPECT_THROW(decodeReply(status, body), WireError) << body;
  EXPECT_EQ(decodeReply(status, R"({"reply":[false,0,0,[]]})"),
            (WireValues{false, 0.0, 0.0, Texts{}}));
}

// The direct reader against the parser: what it reads must be what the parser reads, to
// the sign of a zero (compared through the encoder, which writes -0.0 and 0.0 apart).
void expectSameAsParser(const HelperMethodSignature& method, std::string_view body,
                        const WireValues& direct) {
  WireValues parsed;
  ASSERT_NO_THROW(parsed = decodeReplyByParser(method, body)) << body;
  EXPECT_EQ(direct, parsed) << body;
  EXPECT_EQ(encodeReply(method, direct), encodeReply(method, parsed)) << body;
}

// A status reply whose fourth value is a list of texts, read directly: readable as
// `readable` says, refused by the parser as well when it is not, and otherwise holding
// `expected` as the parser reads it.
void expectTextListRead(const HelperMethodSignature& method, const std::string& list, bool readable,
                        const WireTexts& expected) {
  const std::string body = "{\"reply\":[true,1,2," + list + "]}";
  const auto direct = readPlainReply(method, body);
  ASSERT_EQ(direct.has_value(), readable) << body;
  if (!direct) {
    EXPECT_THROW(decodeReplyByParser(method, body), WireError) << body;
    return;
  }
  EXPECT_EQ(std::get<WireTexts>(direct->at(3)), expected) << body;
  expectSameAsParser(method, body, *direct);
}

TEST(XpcReplyReaderTest, ReadsEveryReplyTheEncoderWritesWithoutTheParser) {
  const std::vector<WireValue> samples[] = {
      {true, std::int64_t{0}, 0.0, std::string(), nullptr, WireBytes{}, Texts{}},
      {false, std::numeric_limits<std::int64_t>::min(), -0.0, std::string("Gerät – “ok” ×"),
       std::string("a\"b\\c\nd\x01\x1f/"), WireBytes{std::string("\0\xff{", 3)},
       Texts{"a.com", "www.a.com", "é.example", "tab\there"}},
      {true, std::numeric_limits<std::int64_t>::max(), 1765869000.123456789, std::string("\x7f"),
       std::string(""), WireBytes{"x"}, Texts{""}},
      {false, std::int64_t{-1}, 5e-324, std::string("\xf0\x9f\x98\x80"), std::string(300, 'q'),
       WireBytes{std::string(100, '\0')}, Texts(50, "site.example")},
      {true, std::int64_t{25}, -1.7976931348623157e308, std::string("\xc2\x80"), nullptr,
       WireBytes{"ab"}, Texts{"\xef\xbf\xbf"}},
  };
  auto sample = [&](WireType type, const std::vector<WireValue>& row) -> WireValue {
    switch (type) {
      case flag:
        return row[0];
      case integer:
        return row[1];
      case real:
        return row[2];
      case text:
        return row[3];
      case optionalText:
        return row[4];
      case buffer:
        return row[5];
      case optionalBuffer:
        return std::holds_alternative<std::nullptr_t>(row[4]) ? WireValue(nullptr) : row[5];
      case textList:
        return row[6];
    }
    return nullptr;
  };
  for (const auto& method : HelperProtocol::methods()) {
    for (const auto& row : samples) {
      WireValues values;
      for (WireType type : method.reply) values.push_back(sample(type, row));
      const std::string body = encodeReply(method, values);
      const auto direct = readPlainReply(method, body);
      ASSERT_TRUE(direct.has_value()) << body;
      EXPECT_EQ(*direct, values) << body;
      expectSameAsParser(method, body, *direct);
    }
  }
}

// Texts of the reply's form written by hand: each is either read directly, to the parser's
// values, or left to the parser, whatever the parser then makes of it.
TEST(XpcReplyReaderTest, ReadsWhatItCanAsTheParserDoesAndLeavesTheRest) {
  const auto& uninstall = *HelperProtocol::method("uninstallWithReply:");  // flag flag text?
  const auto& exchange =
      *HelperProtocol::method("exchangeSyncSessionWithData:origin:reply:");  // buffer? text?
  const auto& status = *HelperProtocol::method("statusWithReply:");          // flag real real list
  const auto& plan = *HelperProtocol::method("statusWithPlanWithReply:");    // ... integer
  const auto planBody = [](const char* cycles) {
    return std::string(R"({"reply":[true,1,2,["a"],false,0,0,)") + cycles + ",3.5,true]}";
  };
  struct Case {
    const HelperMethodSignature* method;
    std::string body;
    bool direct;
  };
  const std::vector<Case> cases = {
      {&uninstall, R"({"reply":[true,false,null]})", true},
      {&uninstall, " \t\r\n{ \"reply\" :\n[ true , false , \"x\" ] }\n ", true},
      {&uninstall, R"({"reply":[true,false,"\"\\\/\b\f\n\r\t\u00e9\u0000\u20AC"]})", true},
      {&uninstall, R"({"reply":[true,false,"\ud83d\ude00"]})", false},  // a surrogate pair
      {&uninstall, R"({"reply":[true,false,"\ud800"]})", false},        // a lone surrogate
      {&uninstall, R"({"reply":[true,false,"\udc00\ud800"]})", false},  // the wrong order
      {&uninstall, R"({"reply":[true,false,"\u12"]})", false},
      {&uninstall, R"({"reply":[true,false,"\u12g4"]})", false},
      {&uninstall, R"({"reply":[true,false,"\x"]})", false},
      {&uninstall, "{\"reply\":[true,false,\"a\tb\"]}", false},  // a raw control
      {&uninstall, "{\"reply\":[true,false,\"\x7f\"]}", true},
      {&uninstall, "{\"reply\":[true,false,\"\xff\"]}", false},
      {&uninstall, "{\"reply\":[true,false,\"\xc0\x80\"]}", false},          // overlong
      {&uninstall, "{\"reply\":[true,false,\"\xed\xa0\x80\"]}", false},      // a UTF-8 surrogate
      {&uninstall, "{\"reply\":[true,false,\"\xf4\x90\x80\x80\"]}", false},  // past U+10FFFF
      {&uninstall, "{\"reply\":[true,false,\"\xe2\x82\"]}", false},          // cut short
      {&uninstall, "{\"reply\":[true,false,\"\xe2\x82\\n\"]}", false},       // cut by an escape
      {&uninstall, R"({"reply":[true,false,"open)", false},
      {&uninstall, R"({"reply":[true,false,"a\)", false},
      {&uninstall, "\xef\xbb\xbf{\"reply\":[true,false,null]}", false},  // a byte-order mark
      {&uninstall, R"({"reply":[true,false,null]} x)", false},
      {&uninstall, R"({"reply":[true,false,null]}{})", false},
      {&uninstall, R"({"reply":[true,false,null],"id":1})", false},
      {&uninstall, R"({"id":1,"reply":[true,false,null]})", false},
      {&uninstall, R"({"reply":[true,false,null],"reply":[false,false,null]})", false},
      {&uninstall, R"({"repl\u0079":[true,false,null]})", false},
      {&uninstall, R"({"reply":[true,false,null],})", false},
      {&uninstall, R"({"reply":[true,false,null,]})", false},
      {&uninstall, R"({"reply":[true,false]})", false},
      {&uninstall, R"({"reply":[true,false,null,null]})", false},
      {&uninstall, R"({"reply":[truex,false,null]})", false},
      {&uninstall, R"({"reply":[True,false,null]})", false},
      {&uninstall, R"({"reply":[1,false,null]})", false},
      {&uninstall, R"({"reply":[true,false,nul]})", false},
      {&uninstall, R"({"reply":[true,false,7]})", false},
      {&uninstall, R"({"reply":[true,false,null])", false},
      {&uninstall, R"({"reply":[true,false,null})", false},
      {&uninstall, "", false},
      {&exchange, R"({"reply":["e30=",null]})", true},
      {&exchange, R"({"reply":[null,"x"]})", true},
      {&exchange, R"({"reply":["e30",null]})", false},
      {&exchange, R"({"reply":["e3\u0030=",null]})", true},
      {&status, R"({"reply":[false,0,0,[]]})", true},
      {&status, R"({"reply":[false,-0,0,[ ]]})", true},
      {&status, R"({"reply":[false,-0.0,0,[]]})", true},
      {&status, R"({"reply":[false,1E2,1e-2,[]]})", true},
      {&status, R"({"reply":[false,-1.5e+3,0.1,[]]})", true},
      {&status, R"({"reply":[false,123456789012345678,0,[]]})", true},
      {&status, R"({"reply":[false,-9223372036854775808,9223372036854775807,[]]})", true},
      {&status, R"({"reply":[false,-9223372036854775809,9223372036854775808,[]]})", false},
      {&status, R"({"reply":[false,1e400,0,[]]})", false},
      {&status, R"({"reply":[false,-1e400,0,[]]})", false},
      {&status, R"({"reply":[false,01,0,[]]})", false},
      {&status, R"({"reply":[false,1.,0,[]]})", false},
      {&status, R"({"reply":[false,.5,0,[]]})", false},
      {&status, R"({"reply":[false,+1,0,[]]})", false},
      {&status, R"({"reply":[false,-,0,[]]})", false},
      {&status, R"({"reply":[false,1e,0,[]]})", false},
      {&status, R"({"reply":[false,1e+,0,[]]})", false},
      {&status, R"({"reply":[false,0x10,0,[]]})", false},
      {&status, R"({"reply":[false,Infinity,0,[]]})", false},
      {&status, R"({"reply":[false,"1",0,[]]})", false},
      {&status, R"({"reply":[true,1,2,["a" , "b"]]})", true},
      {&status, R"({"reply":[true,1,2,["a",]]})", false},
      {&status, R"({"reply":[true,1,2,[,"a"]]})", false},
      {&status, R"({"reply":[true,1,2,["a" "b"]]})", false},
      {&status, R"({"reply":[true,1,2,["a",1]]})", false},
      {&status, R"({"reply":[true,1,2,[["a"]]]})", false},
      {&status, R"({"reply":[true,1,2,"a"]})", false},
      {&status, R"({"reply":[true,1,2,null]})", false},
      {&plan, planBody("12"), true},
      {&plan, planBody("-0"), true},
      {&plan, planBody("-9"), true},
      {&plan, planBody("3.0"), false},  // an integer written as a real: the parser's to judge
      {&plan, planBody("3e2"), false},
      {&plan, planBody("2.5"), false},
      {&plan, planBody("9223372036854775807"), true},
      {&plan, planBody("9223372036854775808"), false},
      {&plan, planBody("-9223372036854775809"), false},
      {&plan, planBody("true"), false},
  };
  for (const auto& c : cases) {
    const auto direct = readPlainReply(*c.method, c.body);
    EXPECT_EQ(direct.has_value(), c.direct) << c.body;
    if (direct) expectSameAsParser(*c.method, c.body, *direct);
  }
  // Left to the parser, these still read as before.
  EXPECT_EQ(decodeReply(uninstall, R"({"reply":[true,false,"\ud83d\ude00"],"id":1})"),
            (WireValues{true, false, std::string("\xf0\x9f\x98\x80")}));
  EXPECT_EQ(decodeReply(plan, planBody("3e2")).at(7), WireValue(std::int64_t{300}));
  EXPECT_THROW(decodeReply(uninstall, "{\"reply\":[true,false,\"\xff\"]}"), WireError);
}

// Real replies with bytes changed at random: whatever the direct reader reads, the parser
// reads the same; nothing it reads is refused by the parser.
TEST(XpcReplyReaderTest, AgreesWithTheParserOnDamagedReplies) {
  const auto& status = *HelperProtocol::method("statusWithTimingWithReply:");
  const auto& exchange = *HelperProtocol::method("exchangeSyncSessionWithData:origin:reply:");
  const std::vector<std::pair<const HelperMethodSignature*, std::string>> originals = {
      {&status, encodeReply(status, {true, 1.8e9, 1799996400.5, Texts{"a.com", "www.a.com"}, true,
                                     1.8e9, 5000.25, std::int64_t{4}, 3600.0, true,
                                     std::int64_t{25}, std::int64_t{5}})},
      {&exchange, encodeReply(exchange, {WireBytes{"{\"v\":1}"}, std::string("Gerät \"x\"\n")})},
  };
  static constexpr char bytes[] =
      "{}[],:\"\\/ \t\n0123456789-+.eEtrufalsnbu\x7f\x80\xbf\xc3\xe2\xed\xf0\xff";
  std::mt19937 random(20261216);
  std::size_t readDirectly = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto& [method, original] = originals[round % originals.size()];
    std::string body = original;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = random() % body.size();
      const char c = bytes[random() % (sizeof bytes - 1)];
      switch (random() % 3) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          body.erase(at, 1);
      }
    }
    const auto direct = readPlainReply(*method, body);
    if (!direct) continue;
    ++readDirectly;
    expectSameAsParser(*method, body, *direct);
    if (::testing::Test::HasFailure()) break;
  }
  // The damage left many of them readable: the comparison was really made.
  EXPECT_GT(readDirectly, 1000u);
}

// The reader takes a name eight bytes at a time. Each byte that ends or escapes a text,
// or must be checked as UTF-8, at every place in a word and near the end of the body:
// what it reads is what the parser reads, and a text the parser refuses is never read.
TEST(XpcReplyReaderTest, FindsEveryStopWhereverItFallsInAWord) {
  const auto& status = *HelperProtocol::method("statusWithReply:");
  struct Special {
    const char* what;
    std::string raw;      // as it stands in the body
    std::string decoded;  // the text it stands for
    bool readable;        // by the direct reader, and by the parser
  };
  const std::vector<Special> specials = {
      {"an escaped quote", "\\\"", "\"", true},
      {"an escaped backslash", "\\\\", "\\", true},
      {"an escaped line end", "\\n", "\n", true},
      {"an escaped character", "\\u00e9", "\xc3\xa9", true},
      {"a two-byte character", "\xc3\xa9", "\xc3\xa9", true},
      {"a four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"the last ASCII byte", "\x7f", "\x7f", true},
      {"a byte never in UTF-8", "\xff", "", false},
      {"a character cut short", "\xc3", "", false},
      {"a raw line end", "\n", "", false},
      {"a raw NUL", std::string(1, '\0'), "", false},
  };
  for (const auto& special : specials) {
    SCOPED_TRACE(special.what);
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string head(before, 'a'), tail(after, 'z');
        // The text under test between two others, and last in the body.
        for (const bool last : {false, true}) {
          const std::string list = last ? "[\"x\",\"" + head + special.raw + tail + "\"]"
                                        : "[\"" + head + special.raw + tail + "\",\"yy\"]";
          const std::string text = head + special.decoded + tail;
          expectTextListRead(status, list, special.readable,
                             last ? WireTexts{"x", text} : WireTexts{text, "yy"});
        }
      }
    }
  }
}

// A list is read sixteen bytes at a time, each block copied before its stop is known, and
// escapes shrink a text behind the bytes read. A stop anywhere in the first three blocks of
// a long text, after a run of escapes or not, with the body's end at every distance, and a
// neighbour's byte in the same block: the texts read are the parser's, and a text the
// parser refuses is never read.
TEST(XpcReplyReaderTest, ReadsLongTextsBlockByBlock) {
  const auto& status = *HelperProtocol::method("statusWithReply:");
  struct Special {
    const char* what;
    std::string raw;
    std::string decoded;
    bool readable;
  };
  const std::string escapes = "\\u00e9\\n\\\"\\u20AC\\/";
  const std::string unescaped = "\xc3\xa9\n\"\xe2\x82\xac/";
  const std::vector<Special> specials = {
      {"nothing", "", "", true},
      {"an escaped quote", "\\\"", "\"", true},
      {"a run of escapes", escapes, unescaped, true},
      {"a two-byte character", "\xc3\xa9", "\xc3\xa9", true},
      {"a byte never in UTF-8", "\xff", "", false},
      {"a character cut short", "\xe2\x82", "", false},
      {"a raw tab", "\t", "", false},
      {"a raw byte 0x1f", "\x1f", "", false},
  };
  for (const auto& special : specials) {
    SCOPED_TRACE(special.what);
    for (std::size_t before = 0; before <= 48; before += (before < 18 ? 3 : 1)) {
      for (std::size_t after = 0; after <= 20; ++after) {
        const std::string head(before, 'h'), tail(after, 't');
        const std::string raw = head + special.raw + tail;
        for (const bool last : {false, true}) {
          const std::string list =
              last ? "[\"x\",\"" + raw + "\"]" : "[\"" + raw + "\",\"" + escapes + "y\"]";
          const std::string text = head + special.decoded + tail;
          expectTextListRead(status, list, special.readable,
                             last ? WireTexts{"x", text} : WireTexts{text, unescaped + "y"});
        }
      }
    }
  }
  // A long list cut short anywhere, inside a block or between texts, is never read.
  const std::string whole = "{\"reply\":[true,1,2,[\"" + std::string(40, 'a') + escapes + "\",\"" +
                            std::string(33, 'b') + "\xc3\xa9\"]]}";
  ASSERT_TRUE(readPlainReply(status, whole).has_value());
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::string body = whole.substr(0, cut);
    EXPECT_FALSE(readPlainReply(status, body).has_value()) << body;
    EXPECT_THROW(decodeReply(status, body), WireError) << body;
  }
  // What follows a text in its block is judged with the text it belongs to.
  const std::vector<std::pair<std::string, bool>> neighbours = {
      {"[\"abc\",\"\xff\"]", false},    {"[\"abc\",\"\xc3\xa9\"]", true},
      {"[\"\xc3\xa9\",\"abc\"]", true}, {"[\"abc\",\"d\te\"]", false},
      {"[\"abc\"\t,\"de\"]", true},
  };
  for (const auto& [list, readable] : neighbours) {
    const std::string body = "{\"reply\":[true,1,2," + list + "]}";
    const auto direct = readPlainReply(status, body);
    EXPECT_EQ(direct.has_value(), readable) << body;
    if (direct) expectSameAsParser(status, body, *direct);
  }
}

TEST(XpcWireTest, ATextListIsItsTextsInOrder) {
  const std::vector<std::string> separate = {"a.com", "", "www.a.com", std::string(300, 'q'),
                                             std::string("nul\0inside", 10)};
  const WireTexts texts(separate);
  ASSERT_EQ(texts.size(), separate.size());
  for (std::size_t i = 0; i < separate.size(); ++i) EXPECT_EQ(texts[i], separate[i]) << i;
  EXPECT_EQ(texts.strings(), separate);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), separate);
  EXPECT_EQ(texts.end() - texts.begin(), 5);
  // Texts are told apart by where they end, not only by their bytes together.
  EXPECT_NE((WireTexts{"ab", "c"}), (WireTexts{"a", "bc"}));
  EXPECT_NE((WireTexts{""}), WireTexts{});
  EXPECT_EQ((WireTexts{"a", ""}), (WireTexts(std::vector<std::string>{"a", ""})));
}

// A list encoded once goes out shared, not copied, and the reply's bytes are those of
// the same reply with the list as it stands.
TEST(XpcWireTest, AnEncodedListIsSentAsItIsWithinTheSameBytes) {
  const auto& status = *HelperProtocol::method("statusWithAnchorWithReply:");
  const std::vector<std::vector<std::string>> lists = {
      {}, {"a.com"}, {"a.com", "www.a.com", "Gerät\t\"x\""}};
  for (const auto& list : lists) {
    const WireEncodedTexts encoded(list);
    const WireValues shared = {true, 1.5, 0.0, encoded, false, 0.0, -0.0};
    const WireValues plain = {true, 1.5, 0.0, list, false, 0.0, -0.0};
    const WireReplyPieces pieces = encodeReplyPieces(status, shared);
    EXPECT_EQ(pieces.joined(), encodeReply(status, plain));
    EXPECT_EQ(pieces.size(), pieces.joined().size());
    const auto all = pieces.pieces();
    EXPECT_EQ(std::count_if(
                  all.begin(), all.end(),
                  [&](std::string_view piece) { return piece.data() == encoded.json().data(); }),
              1);
  }
}

TEST(XpcWireTest, FramesCarryALittleEndianLengthAndAreCapped) {
  EXPECT_EQ(frame("{}"), std::string("\x02\x00\x00\x00{}", 6));
  const std::string body(0x010203, 'x');
  const std::string framed = frame(body);
  EXPECT_EQ(framed.substr(0, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(framed.size(), body.size() + 4);

  EXPECT_NO_THROW(frame(std::string(maxFrameBytes, 'x')));
  EXPECT_THROW(frame(std::string(maxFrameBytes + 1, 'x')), WireError);
  // The header sent beside a body is the one a frame of it starts with.
  for (const std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{0x010203}}) {
    const auto header = frameHeader(n);
    EXPECT_EQ(std::string(header.begin(), header.end()),
              frame(std::string(n, 'x')).substr(0, frameHeaderBytes))
        << n;
  }
  EXPECT_EQ(frameHeader(maxFrameBytes)[3], maxFrameBytes >> 24);
  EXPECT_THROW(frameHeader(maxFrameBytes + 1), WireError);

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
