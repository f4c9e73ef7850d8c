// The block page server's answers on real request bytes, compared whole: the router's
// route table, its header matching, the `d` parameter and the block address.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CaseNames.hpp"
#include "zorv/blocker/BlockPageServer.hpp"

namespace zorv {
namespace {

using namespace std::string_literals;

// Checks the block page router as a pure function: literal request bytes and a `BridgeState` go
// in, and the whole response string is compared, so a changed header, order or length fails a row.
// The builders below assemble the expected answers, with `forbidden` standing for every refusal.
// Parameterized tables cover routing, the decoding of `d` and the peer address check. The block
// URL is tested from both ends, first against fixed text and then read back through the router's
// own decoder. No socket is opened here.
const std::string forbidden =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 9\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "forbidden";

// The end time comes before the start time in this initializer; the two lie 3,600 seconds apart,
// so swapping them would show in the JSON.
const BridgeState published{true, 1700003600, 1700000000, {"example.com", "news.example"}};
// The comparison is by text, so the form matters as much as the values: keys in alphabetical
// order, no blanks, and whole seconds written with a trailing `.0`.
const std::string publishedJSON =
    R"({"active":true,"domains":["example.com","news.example"],"endsAtEpoch":1700003600.0,"startedAtEpoch":1700000000.0})";

// Content-Length is taken from the body, so a row only supplies JSON. An empty `allowOrigin` drops
// the CORS line altogether instead of leaving an empty one, and a given origin goes between
// Cache-Control and Connection, the place the router must use.
std::string stateAnswer(const std::string& body, const std::string& allowOrigin = "") {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: application/json; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Cache-Control: no-store\r\n" +
         (allowOrigin.empty() ? "" : "Access-Control-Allow-Origin: " + allowOrigin + "\r\n") +
         "Connection: close\r\n"
         "\r\n" +
         body;
}

// The test's page names the domain it was made for, so a row shows which domain reached it.
std::string pageFor(std::string_view domain) { return "<p>" + std::string(domain) + "</p>"; }

// The length counts bytes, not characters. For no domain the body is `<p></p>`, so the answer is
// still a 200, with Content-Length 7. There is no CORS line in any page answer.
std::string pageAnswer(std::string_view domain) {
  const std::string body = pageFor(domain);
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

// Takes a view with its own length, so a NUL inside a request reaches the router instead of ending
// it. `pageFor` stands in for the page renderer, which keeps these tests independent of the page's
// real text.
std::string respond(std::string_view request, const BridgeState& state = published) {
  return BlockPageRouter::respond(request, state, pageFor);
}

// The request is a `std::string` because one row carries a NUL byte, which a plain C string would
// end at.
struct RouteCase {
  const char* name;
  std::string request;
  std::string response;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

// Each row is answered with the `published` state, so a state row differs from another through its
// request alone.
TEST_P(Routes, AnswerWithTheseBytes) {
  EXPECT_EQ(respond(GetParam().request), GetParam().response);
}

// Carries its own CRLF, so the extra CRLF that a row appends is the blank line that ends the
// headers.
const std::string host = "Host: 127.0.0.1:17366\r\n";
const std::string extension = "safari-web-extension://x";

// Rows that expect a refusal mostly change one thing in a request that would otherwise pass, so
// keep the rest valid when adding one. In the bare LF row the text up to the CRLF inside `host` is
// a single line, so no Host header is found. The C1 row holds U+0085 as valid UTF-8, which shows
// that the control character is refused and not the encoding. The NUL row needs its `s` suffix:
// without it the literal would be cut at the NUL.
INSTANTIATE_TEST_SUITE_P(
    BlockPageRouter, Routes,
    ::testing::Values(
        RouteCase{"state with the numeric host and no origin has no CORS line",
                  "GET /state HTTP/1.1\r\n" + host + "\r\n", stateAnswer(publishedJSON)},
        RouteCase{
            "state from a Safari extension echoes its origin before Connection",
            "GET /state HTTP/1.1\r\nHost: localhost:17366\r\nOrigin: " + extension + "\r\n\r\n",
            stateAnswer(publishedJSON, extension)},
        RouteCase{"state from a web page origin is forbidden",
                  "GET /state HTTP/1.1\r\n" + host + "Origin: https://example.com\r\n\r\n",
                  forbidden},
        RouteCase{"state by POST is forbidden", "POST /state HTTP/1.1\r\n" + host + "\r\n",
                  forbidden},
        RouteCase{"state by OPTIONS is forbidden",
                  "OPTIONS /state HTTP/1.1\r\n" + host + "Origin: " + extension + "\r\n\r\n",
                  forbidden},
        RouteCase{"state with a query is still state",
                  "GET /state?x=1 HTTP/1.1\r\n" + host + "\r\n", stateAnswer(publishedJSON)},
        RouteCase{"state without a Host is forbidden", "GET /state HTTP/1.1\r\n\r\n", forbidden},
        RouteCase{"state for another port is forbidden",
                  "GET /state HTTP/1.1\r\nHost: 127.0.0.1:17367\r\n\r\n", forbidden},
        RouteCase{"blocked with a percent-encoded domain",
                  "GET /blocked?d=news%2Eexample%2Dsite%2Ecom HTTP/1.1\r\n" + host + "\r\n",
                  pageAnswer("news.example-site.com")},
        RouteCase{"a lower-case header name and the localhost host",
                  "GET /blocked?d=example%2Ecom HTTP/1.1\r\nhost: localhost:17366\r\n\r\n",
                  pageAnswer("example.com")},
        RouteCase{"an upper-case header name",
                  "GET /blocked?d=a HTTP/1.1\r\nHOST: 127.0.0.1:17366\r\n\r\n", pageAnswer("a")},
        RouteCase{"a blank before the colon is no Host header",
                  "GET /blocked?d=a HTTP/1.1\r\nHost : 127.0.0.1:17366\r\n\r\n", forbidden},
        RouteCase{"spaces and tabs around the Host value are trimmed",
                  "GET /blocked?d=a HTTP/1.1\r\nHost:\t 127.0.0.1:17366 \t\r\n\r\n",
                  pageAnswer("a")},
        RouteCase{"the first Host line decides",
                  "GET / HTTP/1.1\r\nHost: example.com\r\n" + host + "\r\n", forbidden},
        RouteCase{"a Host without the port is forbidden",
                  "GET /blocked?d=a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", forbidden},
        RouteCase{"an upper-case Host value is forbidden",
                  "GET /blocked?d=a HTTP/1.1\r\nHost: LOCALHOST:17366\r\n\r\n", forbidden},
        RouteCase{"an Origin on the page route is forbidden",
                  "GET /blocked?d=a HTTP/1.1\r\n" + host + "Origin: " + extension + "\r\n\r\n",
                  forbidden},
        RouteCase{"an empty Origin on the page route is forbidden",
                  "GET /blocked?d=a HTTP/1.1\r\n" + host + "Origin:\r\n\r\n", forbidden},
        RouteCase{"another header ending in Origin is no Origin",
                  "GET /blocked?d=a HTTP/1.1\r\n" + host + "X-Origin: https://example.com\r\n\r\n",
                  pageAnswer("a")},
        RouteCase{"the page by POST is forbidden", "POST /blocked?d=a HTTP/1.1\r\n" + host + "\r\n",
                  forbidden},
        RouteCase{"a lower-case method is forbidden",
                  "get /blocked?d=a HTTP/1.1\r\n" + host + "\r\n", forbidden},
        RouteCase{"any other path gets the page for no domain",
                  "GET / HTTP/1.1\r\n" + host + "\r\n", pageAnswer("")},
        RouteCase{"a target that is only a query gets the page for its domain",
                  "GET ?d=x HTTP/1.1\r\n" + host + "\r\n", pageAnswer("x")},
        RouteCase{"runs of spaces in the request line and no version",
                  "GET   /state\r\n" + host + "\r\n", stateAnswer(publishedJSON)},
        RouteCase{"lines split at a bare LF are one line", "GET / HTTP/1.1\n" + host + "\n",
                  forbidden},
        RouteCase{"an empty request is forbidden", "", forbidden},
        RouteCase{"a request line alone is forbidden", "GET /state HTTP/1.1", forbidden},
        RouteCase{"bytes that are not UTF-8 are the empty request",
                  "GET /blocked?d=a HTTP/1.1\r\n" + host + "X-Note: \xFF\r\n\r\n", forbidden},
        RouteCase{
            "an Origin holding LF cannot add a header line",
            "GET /state HTTP/1.1\r\n" + host + "Origin: " + extension + "\nSet-Cookie: a=b\r\n\r\n",
            forbidden},
        RouteCase{"an Origin holding CR cannot add a header line",
                  "GET /state HTTP/1.1\r\n" + host + "Origin: " + extension + "\rX: y\r\n\r\n",
                  forbidden},
        RouteCase{"an Origin holding a C1 control is forbidden",
                  "GET /state HTTP/1.1\r\n" + host + "Origin: " + extension + "\xC2\x85x\r\n\r\n",
                  forbidden},
        RouteCase{"a Host holding LF is forbidden",
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1:17366\nX: y\r\n\r\n", forbidden},
        RouteCase{"a Host holding NUL is forbidden",
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1:17366\0\r\n\r\n"s, forbidden}),
    CaseNames::byName);

// JSON has no way to write NaN, so the encoder has to give up. The state is active on purpose,
// which makes the switch to an idle answer visible. The fallback also has another key order and
// bare zeros, so it can't be mistaken for encoded output.
TEST(BlockPageRouter, AStateThatCannotBeEncodedIsServedAsTheIdleFallback) {
  const BridgeState broken{true, std::nan(""), 0, {}};
  EXPECT_EQ(respond("GET /state HTTP/1.1\r\n" + host + "\r\n", broken),
            stateAnswer(R"({"active":false,"endsAtEpoch":0,"startedAtEpoch":0,"domains":[]})"));
}

// The server reads at most 8,192 bytes: what lies beyond is never seen, an Origin included.
TEST(BlockPageRouter, ARequestCutAtTheReadLimitIsJudgedOnWhatArrived) {
  const std::string head = "GET /blocked?d=a HTTP/1.1\r\n" + host + "X-Pad: ";
  // The padding alone is as long as the read limit, so with `head` before it the cut is sure to
  // fall inside the padding, ahead of the Origin line.
  std::string request = head + std::string(BlockPageServer::maxRequestBytes, 'p') +
                        "\r\nOrigin: https://example.com\r\n\r\n";
  // Uncut, the Origin is seen and refused on the page route. This shows that the router applies no
  // limit itself and that the next answer changes because of the cut.
  EXPECT_EQ(respond(request), forbidden);
  // Drops the Origin together with the CRLF and the blank line, so the request now ends in the
  // middle of a header. The Host line before it still counts, and the page is served.
  request.resize(BlockPageServer::maxRequestBytes);
  EXPECT_EQ(respond(request), pageAnswer("a"));
}

// An empty `domain` is the expected result both when `d` is missing and when its value can't be
// decoded.
struct DomainCase {
  const char* target;
  const char* domain;
};

class DomainParam : public ::testing::TestWithParam<DomainCase> {};

// The first `d` piece with a value wins: `d=&d=second` gives `second`, while `d=one&d=two` gives
// `one`.
TEST_P(DomainParam, IsTheDecodedFirstDPiece) {
  EXPECT_EQ(BlockPageRouter::domainParam(GetParam().target), GetParam().domain);
}

// The query starts at the first question mark and later ones are plain text: `a=1?d=2&d=3` splits
// into `a=1?d=2` and `d=3`, giving `3`. A piece splits at its first equals sign, so `d=a=b` gives
// `a=b`. A plus stays a plus, and a broken escape or invalid UTF-8 empties the whole value. The
// `cher.de` literal is separate because `c` is a hex digit and would be read as part of `\xBC`.
INSTANTIATE_TEST_SUITE_P(
    BlockPageRouter, DomainParam,
    ::testing::Values(DomainCase{"/blocked", ""}, DomainCase{"/blocked?", ""},
                      DomainCase{"?d=x", "x"}, DomainCase{"/blocked?d=a=b", "a=b"},
                      DomainCase{"/blocked?d=", ""}, DomainCase{"/blocked?=d", ""},
                      DomainCase{"/blocked?d=&d=second", "second"},
                      DomainCase{"/blocked?d=one&d=two", "one"},
                      DomainCase{"/blocked?x=1&&d=y", "y"}, DomainCase{"/blocked?D=upper", ""},
                      DomainCase{"/blocked?dd=x", ""}, DomainCase{"/blocked?d=a+b", "a+b"},
                      DomainCase{"/blocked?d=b%C3%BCcher%2ede",
                                 "b\xC3\xBC"
                                 "cher.de"},
                      DomainCase{"/blocked?d=%FF", ""}, DomainCase{"/blocked?d=%C3", ""},
                      DomainCase{"/blocked?d=a%2", ""}, DomainCase{"/blocked?d=%zz", ""},
                      DomainCase{"/blocked?q?d=x", ""}, DomainCase{"/x?y?d=z", ""},
                      DomainCase{"/blocked?a=1?d=2&d=3", "3"}),
    CaseNames::numberedBy(&DomainCase::target));

struct URLCase {
  const char* domain;
  const char* url;
};

class BlockURL : public ::testing::TestWithParam<URLCase> {};

// Letters here means ASCII ones: the two bytes of `ü` become `%C3%BC`. Dots and hyphens are
// escaped too, though URLs allow them bare.
TEST_P(BlockURL, EncodesEveryByteButLettersAndDigits) {
  EXPECT_EQ(BlockPageServer::blockURL(GetParam().domain), GetParam().url);
}

// Hex digits are upper-case. A domain that isn't valid UTF-8 yields the same address as an empty
// one, with nothing kept of its readable part `bad`.
INSTANTIATE_TEST_SUITE_P(
    BlockPageServer, BlockURL,
    ::testing::Values(
        URLCase{"example.com", "http://127.0.0.1:17366/blocked?d=example%2Ecom"},
        URLCase{"my-site.co.uk", "http://127.0.0.1:17366/blocked?d=my%2Dsite%2Eco%2Euk"},
        URLCase{"a b/c?d&e=f+g%", "http://127.0.0.1:17366/blocked?d=a%20b%2Fc%3Fd%26e%3Df%2Bg%25"},
        URLCase{"b\xC3\xBC"
                "cher.de",
                "http://127.0.0.1:17366/blocked?d=b%C3%BCcher%2Ede"},
        URLCase{"", "http://127.0.0.1:17366/blocked?d="},
        URLCase{"bad\xFF", "http://127.0.0.1:17366/blocked?d="}),
    CaseNames::numberedBy(&URLCase::domain));

// Guards the encoder and decoder against drifting apart. Left bare, the `&` in the third domain
// would end the `d` piece early and lose `e=f+g%=`.
TEST(BlockPageServer, ABlockURLReadsBackAsItsDomainThroughTheRouter) {
  for (const std::string domain : {"example.com", "my-site.co.uk", "a b/c?d&e=f+g%=",
                                   "b\xC3\xBC"
                                   "cher.de"}) {
    const std::string url = BlockPageServer::blockURL(domain);
    // `domainParam` takes a request target, not a full URL, so the scheme, host and port are cut
    // off first.
    EXPECT_EQ(BlockPageRouter::domainParam(url.substr(url.find("/blocked"))), domain);
  }
}

struct PeerCase {
  const char* address;
  bool loopback;
};

class Peers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Peers, AreLoopbackOnlyAsExactlyThisMachine) {
  EXPECT_EQ(BlockPageRouter::isLoopback(GetParam().address), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(BlockPageRouter, Peers,
                         ::testing::Values(PeerCase{"127.0.0.1", true}, PeerCase{"::1", true},
                                           PeerCase{"127.0.0.2", false},
                                           PeerCase{"::ffff:127.0.0.1", false},
                                           PeerCase{"10.0.0.1", false}, PeerCase{"", false}),
                         CaseNames::numberedBy(&PeerCase::address));

}  // namespace
}  // namespace zorv
