/*
 * Checks the device connection calls against a fake transport that gives a prepared answer and
 * records what it was sent, so no network is used. A call turns its fields into a JSON body, posts
 * it below the host base, and then returns the body of a 200 or throws. Another status becomes a
 * Failure with a code, a malformed status reply a DecodingError, and an error of the transport
 * passes through. The answer has to be set before the call is made. The remaining tests cover the
 * texts for failure codes and peers and the reading of single records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CaseNames.hpp"
#include "FakeHttpTransport.hpp"
#include "zorv/account/DeviceConnectionAPI.hpp"
#include "zorv/sync/SyncRecords.hpp"

namespace zorv {
namespace {

using API = DeviceConnectionAPI;
using zorv::testing::FakeHttpTransport;

class DeviceConnectionAPITest : public ::testing::Test {
 protected:
  // The base ends in a slash while the expected addresses have a single one before "v2", so
  // joining must not double it.
  void SetUp() override { ZorvAPIHost::setBase("https://api.example.test/"); }
  // The base is set through static functions and outlives the fixture, so it is put back for the
  // tests that follow.
  void TearDown() override { ZorvAPIHost::resetBase(); }

  // The one request the transport was given.
  HttpRequest sent() {
    const auto requests = transport.requests();
    // An ASSERT cannot be used in a function that returns a value, so the test goes on after a
    // failure here; the empty request below keeps front() from being called on an empty list.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? HttpRequest{} : requests.front();
  }

  FakeHttpTransport transport;
};

TEST_F(DeviceConnectionAPITest, StatusPostsTheTokenAndDeviceAndReadsThePeers) {
  // The second peer carries an unknown key, which must be ignored rather than refused.
  transport.thenAnswer(200, R"({"peers":[{"id":"p1","name":"Ana's iPhone","online":true},)"
                            R"({"id":"p2","name":"Mac","online":false,"extra":1}]})");
  const auto status = API::status(transport, "tok", "dev-1");
  EXPECT_EQ(status.peers,
            (std::vector<API::Peer>{{"p1", "Ana's iPhone", true}, {"p2", "Mac", false}}));
  // The whole request is compared, timeout included. The body is compared as text, so the order of
  // its keys counts: deviceId comes before token.
  EXPECT_EQ(sent(), (HttpRequest{.method = "POST",
                                 .url = "https://api.example.test/v2/pair/connect/status",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = R"({"deviceId":"dev-1","token":"tok"})",
                                 .timeout = std::chrono::seconds(15)}));
}

TEST_F(DeviceConnectionAPITest, AcknowledgePostsTheChallengeAndIgnoresTheAnswer) {
  transport.thenAnswer(200, "not json at all");
  // The quote inside the challenge must arrive escaped, which shows that the body is written as
  // JSON and not pasted together.
  API::acknowledge(transport, "ch\"al", "tok", "dev-1");
  EXPECT_EQ(sent(),
            (HttpRequest{.method = "POST",
                         .url = "https://api.example.test/v2/pair/connect/ack",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"challenge":"ch\"al","deviceId":"dev-1","token":"tok"})",
                         .timeout = std::chrono::seconds(15)}));
}

TEST_F(DeviceConnectionAPITest, CallReturnsTheBodyOfA200AsItCame) {
  // These bytes are not JSON; call hands them back untouched and leaves any parsing to its caller,
  // as status does.
  transport.thenAnswer(200, "\x01raw");
  EXPECT_EQ(API::call(transport, "inspect", {{"k", {1, 2}}}), "\x01raw");
  EXPECT_EQ(sent().url, "https://api.example.test/v2/pair/connect/inspect");
  EXPECT_EQ(sent().body, R"({"k":[1,2]})");
}

TEST_F(DeviceConnectionAPITest, ABodyJsonCannotHoldIsRefusedBeforeSending) {
  // The byte FF cannot occur in UTF-8, so the body cannot be written. The error has to come before
  // the transport is used, which the empty request list confirms.
  EXPECT_THROW(API::call(transport, "status", {{"token", "\xFF"}}), EncodingError);
  EXPECT_TRUE(transport.requests().empty());
}

TEST_F(DeviceConnectionAPITest, ATransportErrorIsPassedOn) {
  transport.thenFail();
  EXPECT_THROW(API::status(transport, "tok", "dev"), TransportError);
}

// An answer other than a 200 and the failure code that should come of it.
struct RefusalCase {
  std::string name;
  int status;
  std::string body;
  std::string code;
};

// The parameter comes from WithParamInterface because the fixture is already a Test; TestWithParam
// would bring in a second Test base.
class DeviceConnectionRefusalTest : public DeviceConnectionAPITest,
                                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeviceConnectionRefusalTest, ThrowsAFailureWithTheCode) {
  transport.thenAnswer(GetParam().status, GetParam().body);
  try {
    API::status(transport, "tok", "dev");
    // Without this the test would pass when nothing is thrown. The catch is needed, rather than
    // EXPECT_THROW, to read the code from the exception.
    ADD_FAILURE() << "no failure";
  } catch (const API::Failure& failure) {
    EXPECT_EQ(failure.code(), GetParam().code);
  }
}

// A 202 is "pending" even when its body names another error. Any other status here yields the text
// under "error" at the top level of an object, and "unavailable" when there is none or it is not
// text. Only 200 counts as success, so a 201 with a valid peer list is refused, and a redirect is
// treated like any other refusal.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceConnectionRefusalTest,
    ::testing::Values(
        RefusalCase{"202 is pending whatever it says", 202, R"({"error":"code_expired"})",
                    "pending"},
        RefusalCase{"409 with its error", 409, R"({"error":"session_running"})", "session_running"},
        RefusalCase{"500 with html", 500, "<html>oops</html>", "unavailable"},
        RefusalCase{"an error that is a number", 400, R"({"error":5})", "unavailable"},
        RefusalCase{"an error list", 400, R"([{"error":"x"}])", "unavailable"},
        RefusalCase{"an empty body", 503, "", "unavailable"},
        RefusalCase{"a redirect", 302, R"({"error":"moved"})", "moved"},
        RefusalCase{"201 is not 200", 201, R"({"peers":[]})", "unavailable"}),
    CaseNames::byName);

class DeviceConnectionMalformedStatusTest : public DeviceConnectionAPITest,
                                            public ::testing::WithParamInterface<std::string> {};

TEST_P(DeviceConnectionMalformedStatusTest, IsADecodingError) {
  transport.thenAnswer(200, GetParam());
  EXPECT_THROW(API::status(transport, "tok", "dev"), DecodingError);
}

// The bodies miss a key, give one the wrong type, have the wrong outer shape, are empty, or carry
// text after the JSON. One bad peer spoils the whole reply. Test names may hold only letters,
// digits and underscores, so the cases are named by index, as in body_0.
INSTANTIATE_TEST_SUITE_P(Bodies, DeviceConnectionMalformedStatusTest,
                         ::testing::Values("{}", R"({"peers":{}})",
                                           R"({"peers":[{"id":"p","name":"n"}]})",
                                           R"({"peers":[{"id":"p","name":"n","online":"yes"}]})",
                                           R"({"peers":[{"id":1,"name":"n","online":true}]})", "[]",
                                           "", R"({"peers":[]} trailing)"),
                         [](const auto& info) { return "body_" + std::to_string(info.index); });

// Spelled in bytes: U+2019 is E2 80 99, U+00B7 is C2 B7.
const std::string generic = "Couldn\xE2\x80\x99t reach zorv. Check your connection and try again.";
// Shared by two codes that ask for the same step.
const std::string refresh = "This saved connection needs to be refreshed.";

class FailureDescriptionTest
    : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(FailureDescriptionTest, IsTheTextOfItsCode) {
  EXPECT_EQ(API::Failure(GetParam().first).errorDescription(), GetParam().second);
}

// Codes are compared exactly, so "Code_Expired" gets the generic text, as do the empty code and
// the two that the refusal tests expect for a 202 or an unreadable answer.
INSTANTIATE_TEST_SUITE_P(
    Codes, FailureDescriptionTest,
    ::testing::Values(
        std::pair<std::string, std::string>{
            "code_expired",
            "This code has expired. Choose New code on your Mac and scan it again."},
        std::pair<std::string, std::string>{
            "session_running", "Finish the current session before changing this connection."},
        std::pair<std::string, std::string>{
            "device_revoked", "This installation was disconnected. Reconnect with a new code."},
        std::pair<std::string, std::string>{
            "already_approved", "Another iPhone approved this code. Choose New code on your Mac."},
        std::pair<std::string, std::string>{"repair_required", refresh},
        std::pair<std::string, std::string>{"refresh_access", refresh},
        std::pair<std::string, std::string>{
            "connection_changed", "The connection changed while saving. Please try again."},
        std::pair<std::string, std::string>{"pending", generic},
        std::pair<std::string, std::string>{"unavailable", generic},
        std::pair<std::string, std::string>{"Code_Expired", generic},
        std::pair<std::string, std::string>{"", generic}),
    [](const auto& info) {
      // Test names must be unique within a suite; the index in front ensures that, whatever
      // identifier makes of codes that are empty or differ only in case.
      return std::to_string(info.index) + "_" + CaseNames::identifier(info.param.first);
    });

TEST(PeerTest, DescribesItsActivityWithAMiddleDot) {
  // The space after the escape is also what ends it, since a hex escape takes in as many hex
  // digits as follow.
  EXPECT_EQ((API::Peer{"p", "n", true}).activityDescription(), "Paired \xC2\xB7 Recently seen");
  EXPECT_EQ((API::Peer{"p", "n", false}).activityDescription(),
            "Paired \xC2\xB7 Not recently seen");
}

// An inspection needs both its keys. A grant needs only the token: a missing name is read as no
// value, not as an empty text.
TEST(DeviceConnectionRecordsTest, InspectionAndGrantReadTheirKeys) {
  EXPECT_EQ(API::Inspection::fromJson(nlohmann::json::parse(R"({"name":"Mac","hasAccess":true})")),
            (API::Inspection{"Mac", true}));
  EXPECT_EQ(API::Grant::fromJson(nlohmann::json::parse(R"({"token":"t"})")),
            (API::Grant{"t", std::nullopt}));
  EXPECT_EQ(API::Grant::fromJson(nlohmann::json::parse(R"({"token":"t","name":"n"})")),
            (API::Grant{"t", "n"}));
  EXPECT_THROW(API::Inspection::fromJson(nlohmann::json::parse(R"({"name":"Mac"})")),
               DecodingError);
  EXPECT_THROW(API::Grant::fromJson(nlohmann::json::parse(R"({"name":"n"})")), DecodingError);
}

}  // namespace
}  // namespace zorv
