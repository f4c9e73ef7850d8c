/*
 * Runs CurlHttpTransport against a local HTTPS server with certificates made for the run. The
 * suite setup writes the trust files and starts the server, whose answers respond() picks by
 * request path; each test then sends through a new transport. Results are judged by the response
 * or TransportError, and by the server's list of received requests where it matters whether
 * anything was sent. The last test forks a child without a usable network to try plain HTTP to a
 * foreign host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "CaseNames.hpp"
#include "HttpsTestServer.hpp"
#include "TemporaryDirectory.hpp"
#include "zorv/platform/HttpTransport.hpp"

namespace zorv::platform {
namespace {

using ::testing::HasSubstr;
using zorv::testing::HttpsTestServer;
using zorv::testing::ReceivedRequest;
using zorv::testing::TemporaryDirectory;
using zorv::testing::TestCertificates;

// Starts at the status code, without an HTTP version. Each header in extra must bring its own line
// break, because the blank line that ends the headers follows at once. A 302 with the body "moved"
// gets Content-Length 5.
std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// The request back as text, for the tests that look at what was sent.
std::string echo(const ReceivedRequest& request) {
  std::string text = request.method + " " + request.target + "\n";
  // One header to a line, then a blank line and the body. For a request without a body the text
  // therefore ends in two line breaks, which the GET test relies on.
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  return text + "\n" + request.body;
}

std::optional<std::string> respond(const ReceivedRequest& request) {
  const std::string& target = request.target;
  // The prefix is 8 characters long, so "/status/409" leaves "409", used both as the status and in
  // the body "answer 409". The cookie is there for the test that checks it does not come back.
  if (target.starts_with("/status/"))
    return answer(std::stoi(target.substr(8)), "answer " + target.substr(8),
                  "Set-Cookie: session=1; Path=/\r\n");
  if (target == "/echo") return answer(200, echo(request));
  if (target == "/redirect") return answer(302, "moved", "Location: /status/200\r\n");
  if (target == "/cap") return answer(200, std::string(HttpTransport::maxBodyBytes, 'x'));
  if (target == "/over-cap-declared")
    return answer(200, std::string(HttpTransport::maxBodyBytes + 1, 'x'));
  // Gives no length, so the body ends when the connection closes and the client can find the
  // excess only while reading.
  if (target == "/over-cap-undeclared")
    return "200 X\r\nConnection: close\r\n\r\n" + std::string(HttpTransport::maxBodyBytes + 1, 'x');
  return std::nullopt;  // "/silent": never answers
}

// One authority signs the server's certificate; another, unrelated, is what a wrong
// trust store holds.
class CurlHttpTransportTest : public ::testing::Test {
 protected:
  // Runs once for each suite, including those derived from this fixture, since certificates and a
  // server are too costly to make for each test. The same authority is written to ca.pem and signs
  // the server, which is what makes the default transport accept it.
  static void SetUpTestSuite() {
    // Loopback is reached directly, whatever proxy the environment names.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    temp = new TemporaryDirectory;
    const auto ca = TestCertificates::authority("Zorv Test CA");
    TestCertificates::writePem(ca, *temp / "ca.pem");
    TestCertificates::writePem(TestCertificates::authority("Another CA"), *temp / "other.pem");
    server = new HttpsTestServer(TestCertificates::loopbackServer(ca), respond);
  }
  static void TearDownTestSuite() {
    // The pointers are not reset; the setup of the next suite assigns both before its tests use
    // them.
    delete server;
    delete temp;
  }

  // Ten seconds leave room for a slow machine. Tests about deadlines overwrite the value.
  static HttpRequest get(const std::string& path) {
    return {.method = "GET", .url = server->url(path), .timeout = std::chrono::seconds(10)};
  }

  static inline TemporaryDirectory* temp = nullptr;
  static inline HttpsTestServer* server = nullptr;
  // Not static, so each test starts with a new transport. It is built after the suite setup, when
  // temp already points to the directory.
  CurlHttpTransport transport{{.caFile = *temp / "ca.pem"}};
};

class CurlHttpTransportStatusTest : public CurlHttpTransportTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(CurlHttpTransportStatusTest, EveryStatusIsAnAnswer) {
  const int status = GetParam();
  EXPECT_EQ(transport.send(get("/status/" + std::to_string(status))),
            (HttpResponse{status, "answer " + std::to_string(status)}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, CurlHttpTransportStatusTest,
                         ::testing::Values(200, 202, 409, 500),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(CurlHttpTransportTest, ARedirectIsReturnedNotFollowed) {
  const auto before = server->received().size();
  EXPECT_EQ(transport.send(get("/redirect")), (HttpResponse{302, "moved"}));
  // Following the redirect would have brought a second request, for /status/200, and a difference
  // of 2.
  EXPECT_EQ(server->received().size(), before + 1);
}

TEST_F(CurlHttpTransportTest, SendsTheMethodHeadersAndBodyAsGiven) {
  const std::string body(3000, 'b');  // past the size at which a client would wait for 100
  const auto response = transport.send(
      {.method = "PUT",
       .url = server->url("/echo"),
       .headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}},
       .body = body});
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr("PUT /echo\n"));
  EXPECT_THAT(response.body, HasSubstr("authorization: Bearer t0k\n"));
  EXPECT_THAT(response.body, HasSubstr("content-type: application/json\n"));
  // The length is that of the 3000 byte body; the test passes no such header itself.
  EXPECT_THAT(response.body, HasSubstr("content-length: 3000\n"));
  EXPECT_THAT(response.body, ::testing::Not(HasSubstr("expect:")));
  // The body must follow the blank line unchanged and with nothing after it.
  EXPECT_TRUE(response.body.ends_with("\n\n" + body));
}

TEST_F(CurlHttpTransportTest, ABodyWithoutATypeGoesWithoutOne) {
  const auto response =
      transport.send({.method = "POST", .url = server->url("/echo"), .body = "x=1"});
  EXPECT_THAT(response.body, HasSubstr("POST /echo\n"));
  // libcurl adds a form content type to a POST by itself unless told otherwise, so its absence has
  // to be arranged.
  EXPECT_THAT(response.body, ::testing::Not(HasSubstr("content-type")));
}

TEST_F(CurlHttpTransportTest, AZeroTimeoutStillHasADeadline) {
  HttpRequest request = get("/silent");
  // To libcurl a timeout of 0 means no limit. Passed on as it is, the request to the silent server
  // would never end and this test would hang.
  request.timeout = std::chrono::milliseconds(0);
  EXPECT_THROW(transport.send(request), TransportError);
}

TEST_F(CurlHttpTransportTest, AGetHasNoBodyAndNoCookieFromAnEarlierAnswer) {
  transport.send(get("/status/200"));  // sets a cookie
  // Uses the same transport as the line above, so a cookie kept between requests would show up
  // here. Its Path=/ covers /echo too.
  const auto response = transport.send(get("/echo"));
  EXPECT_THAT(response.body, ::testing::Not(HasSubstr("cookie")));
  EXPECT_THAT(response.body, ::testing::Not(HasSubstr("content-length")));
  EXPECT_TRUE(response.body.ends_with("\n\n"));
}

TEST_F(CurlHttpTransportTest, ABodyOfExactlyTheCapIsTaken) {
  // The limit is inclusive; the next tests send one byte more and must fail.
  EXPECT_EQ(transport.send(get("/cap")).body.size(), HttpTransport::maxBodyBytes);
}

class CurlHttpTransportOverCapTest : public CurlHttpTransportTest,
                                     public ::testing::WithParamInterface<std::string> {};

TEST_P(CurlHttpTransportOverCapTest, ABodyOverTheCapIsATransportError) {
  EXPECT_THROW(transport.send(get(GetParam())), TransportError);
}

// One body announces its excess in Content-Length, the other does not, so a check of the header
// alone would miss the second.
INSTANTIATE_TEST_SUITE_P(Lengths, CurlHttpTransportOverCapTest,
                         ::testing::Values("/over-cap-declared", "/over-cap-undeclared"),
                         [](const auto& info) { return CaseNames::identifier(info.param); });

TEST_F(CurlHttpTransportTest, ACertificateOfAnotherAuthorityIsRefused) {
  CurlHttpTransport wrongCa({.caFile = *temp / "other.pem"});
  EXPECT_THROW(wrongCa.send(get("/status/200")), TransportError);
  // Built without a CA file, so it relies on the system's store, which does not hold the authority
  // made for this run. The server and path are ones the fixture's transport accepts; only the
  // trust differs.
  CurlHttpTransport systemStore;
  EXPECT_THROW(systemStore.send(get("/status/200")), TransportError);
}

// The one test on the real clock: what it checks is a real deadline.
TEST_F(CurlHttpTransportTest, ASilentServerEndsInATransportErrorAtTheDeadline) {
  HttpRequest request = get("/silent");
  request.timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(transport.send(request), TransportError);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The lower bound rules out an early failure, such as a refused connection, which would throw
  // the same error type. The upper bound leaves half a second of slack over the one second
  // deadline.
  EXPECT_GT(took.count(), 0.5);
  EXPECT_LT(took.count(), 1.5);
}

struct RefusedCase {
  std::string name;
  std::string path;  // on the test's server, which must not hear of it
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
};

class CurlHttpTransportRefusedTest : public CurlHttpTransportTest,
                                     public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CurlHttpTransportRefusedTest, IsRefusedBeforeAnythingIsSent) {
  HttpRequest request = get(GetParam().path);
  request.method = GetParam().method;
  request.headers = GetParam().headers;
  // The server is shared by the suite and its list keeps growing, so the count is compared with
  // the one before rather than with zero.
  const auto before = server->received().size();
  EXPECT_THROW(transport.send(request), TransportError);
  EXPECT_EQ(server->received().size(), before);
}

// The value with the nul is built with its length 3, because a string made from the bare literal
// would stop at the nul and hold just "a". The line break case would otherwise add a second header
// to the request.
INSTANTIATE_TEST_SUITE_P(
    Requests, CurlHttpTransportRefusedTest,
    ::testing::Values(RefusedCase{"a header value with a line break",
                                  "/status/200",
                                  "GET",
                                  {{"Authorization", "Bearer a\r\nX-Injected: y"}}},
                      RefusedCase{"a header value with a nul",
                                  "/status/200",
                                  "GET",
                                  {{"Authorization", std::string("a\0b", 3)}}},
                      RefusedCase{
                          "a header name with a blank", "/status/200", "GET", {{"Bad Name", "v"}}},
                      RefusedCase{"a method with a blank", "/status/200", "GET /x"}),
    CaseNames::byName);

TEST_F(CurlHttpTransportTest, OnlyHttpsOrPlainHttpToLoopbackIsTaken) {
  // The last two have no scheme at all: a bare path and an empty URL must fail like a foreign
  // scheme.
  for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "/v2/session", ""})
    EXPECT_THROW(transport.send({.url = url}), TransportError) << url;
}

// Run where no address but a downed loopback exists, so a mistake here cannot reach out.
TEST(CurlHttpTransportNetworkTest, PlainHttpOffLoopbackIsRefusedAsSuch) {
  // A child process takes the change of network namespace, so the test process and the tests after
  // it keep their network.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Needs a privilege the test user may lack. Exit code 2 reports that to the parent, which then
    // skips the test instead of failing it.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    try {
      // A failed connection would throw TransportError too, so the child checks the start of the
      // message: 0 means refused for its scheme, 1 covers another error or no error. It leaves by
      // _exit, which keeps the copied test runner from running its exit handlers a second time.
      CurlHttpTransport().send({.url = "http://192.0.2.1/x", .timeout = std::chrono::seconds(1)});
    } catch (const TransportError& error) {
      ::_exit(std::string(error.what()).starts_with("refused scheme") ? 0 : 1);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace";
  // A child ended by a signal has no exit code and fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zorv::platform
