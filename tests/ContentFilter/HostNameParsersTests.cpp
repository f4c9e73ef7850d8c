#include "CaseNames.hpp"
#include "zorv/contentfilter/HostNameParsers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ClientHellos.hpp"

namespace zorv {
namespace {

using test::Bytes;
using test::bytesOf;
using test::clientHello;
using test::extension;
using test::handmadeHello;
using test::HelloOptions;
using test::serverNameList;

// Each prefix goes into a heap block of exactly its size, so a read past its end is
// caught by AddressSanitizer.
std::optional<std::string> serverNameOfPrefix(const Bytes& bytes, std::size_t length) {
  auto exact = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  std::copy_n(bytes.begin(), length, exact.get());
  return SNIParser::serverName(std::span<const std::uint8_t>(exact.get(), length));
}

std::optional<std::string> hostOfPrefix(const Bytes& bytes, std::size_t length) {
  auto exact = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  std::copy_n(bytes.begin(), length, exact.get());
  return HTTPHostParser::host(std::span<const std::uint8_t>(exact.get(), length));
}

struct RealHello {
  const char* name;
  HelloOptions options;
};

class RealClientHellos : public testing::TestWithParam<RealHello> {};

// The name comes back exactly from the prefix that holds its whole extension on: the
// extension ends with the name, since OpenSSL sends one entry.
TEST_P(RealClientHellos, NameIsFoundExactlyWhenItsExtensionIsInsideTheBytes) {
  const HelloOptions& options = GetParam().options;
  const Bytes hello = clientHello(options);
  std::size_t extensionEnd = hello.size() + 1;  // never, without a name
  if (options.serverName) {
    const auto& name = *options.serverName;
    const auto at = std::search(hello.begin(), hello.end(), name.begin(), name.end());
    ASSERT_NE(at, hello.end());
    extensionEnd = static_cast<std::size_t>(at - hello.begin()) + name.size();
  }
  for (std::size_t length = 0; length <= hello.size(); ++length) {
    const auto found = serverNameOfPrefix(hello, length);
    if (length >= extensionEnd)
      ASSERT_EQ(found, options.serverName) << "cut at " << length;
    else
      ASSERT_EQ(found, std::nullopt) << "cut at " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OpenSsl, RealClientHellos,
    testing::Values(
        RealHello{"tls12", {TLS1_2_VERSION, "blocked.example", false, false}},
        RealHello{"tls13", {TLS1_3_VERSION, "Mixed.Case.Example.com", false, false}},
        RealHello{"tls12NoName", {TLS1_2_VERSION, std::nullopt, false, false}},
        RealHello{"tls13NoName", {TLS1_3_VERSION, std::nullopt, true, true}},
        RealHello{"tls12Grease", {TLS1_2_VERSION, "grease.example", true, false}},
        RealHello{"tls13ManyExtensions", {TLS1_3_VERSION, "many.example.org", true, true}},
        RealHello{"tls12ManyExtensions", {TLS1_2_VERSION, "www.many.example", false, true}}),
    CaseNames::byName);

TEST(SNIParser, PeekShorterThanTheRecordClaimsStillGivesTheName) {
  // The record and handshake lengths claim 16 kB; the 4096 bytes at hand hold the name.
  Bytes hello = handmadeHello(extension(0, serverNameList({{0, "long.example"}})));
  hello[3] = 0x40, hello[4] = 0x00;
  hello[6] = 0x00, hello[7] = 0x40, hello[8] = 0x00;
  hello.resize(4096, 0xEE);
  EXPECT_EQ(SNIParser::serverName(std::span<const std::uint8_t>(hello)), "long.example");
}

struct BoundsCase {
  const char* name;
  Bytes bytes;
  std::optional<std::string> expected;
};

Bytes withByte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

const Bytes plainHello = handmadeHello(extension(0, serverNameList({{0, "a.example"}})));

class SNIBounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(SNIBounds, Answer) {
  const Bytes& b = GetParam().bytes;
  EXPECT_EQ(serverNameOfPrefix(b, b.size()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SNIBounds,
    testing::Values(
        BoundsCase{"plain", plainHello, "a.example"},
        BoundsCase{"fourBytes", Bytes{22, 3, 1, 0}, std::nullopt},
        BoundsCase{"notHandshake", withByte(plainHello, 0, 23), std::nullopt},
        BoundsCase{"recordLengthZero", withByte(withByte(plainHello, 3, 0), 4, 0), std::nullopt},
        BoundsCase{"recordTooShortForHandshakeHeader", withByte(withByte(plainHello, 3, 0), 4, 3),
                   std::nullopt},
        BoundsCase{"serverHello", withByte(plainHello, 5, 2), std::nullopt},
        BoundsCase{"handshakeLengthBelowHeader", withByte(withByte(plainHello, 7, 0), 8, 20),
                   std::nullopt},
        BoundsCase{"sessionIdPastHello", withByte(plainHello, 43, 255), std::nullopt},
        BoundsCase{"withSessionId",
                   handmadeHello(extension(0, serverNameList({{0, "s.example"}})), 32),
                   "s.example"},
        BoundsCase{"afterOtherExtensions", handmadeHello([] {
                     Bytes e = extension(0x000b, {1, 0});
                     test::append(e, extension(0x0a0a, {}));
                     test::append(e, extension(0, serverNameList({{0, "late.example"}})));
                     return e;
                   }()),
                   "late.example"},
        BoundsCase{"overlongExtensionBefore", handmadeHello([] {
                     Bytes e{0x00, 0x0b, 0x7f, 0xff, 1, 0};
                     test::append(e, extension(0, serverNameList({{0, "hidden.example"}})));
                     return e;
                   }()),
                   std::nullopt},
        BoundsCase{
            "secondEntryIsTheHostName",
            handmadeHello(extension(0, serverNameList({{1, "other"}, {0, "second.example"}}))),
            "second.example"},
        BoundsCase{"onlyOtherNameTypes",
                   handmadeHello(extension(0, serverNameList({{1, "other"}}))), std::nullopt},
        BoundsCase{"nameRunsPastList", handmadeHello(extension(0, Bytes{0, 5, 0, 0, 9, 'a', 'b'})),
                   std::nullopt},
        BoundsCase{"invalidUtf8", handmadeHello(extension(0, serverNameList({{0, "a\xC3("}}))),
                   std::nullopt},
        BoundsCase{"overlongUtf8", handmadeHello(extension(0, serverNameList({{0, "\xC0\xAF"}}))),
                   std::nullopt},
        BoundsCase{"utf8Name", handmadeHello(extension(0, serverNameList({{0, "bücher.de"}}))),
                   "bücher.de"},
        BoundsCase{"emptyName", handmadeHello(extension(0, serverNameList({{0, ""}}))), ""},
        BoundsCase{"emptyServerNameExtension", handmadeHello(extension(0, {})), std::nullopt},
        BoundsCase{"noExtensions", handmadeHello({}), std::nullopt}),
    CaseNames::byName);

struct HttpCase {
  const char* name;
  std::string request;
  std::optional<std::string> expected;
};

class HTTPHost : public testing::TestWithParam<HttpCase> {};

TEST_P(HTTPHost, Answer) {
  const Bytes b = bytesOf(GetParam().request);
  EXPECT_EQ(hostOfPrefix(b, b.size()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPHost,
    testing::Values(
        HttpCase{"get", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"post", "POST /x HTTP/1.1\r\nHost: a.example\r\n\r\nbody", "a.example"},
        HttpCase{"head", "HEAD / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"put", "PUT / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"delete", "DELETE / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"options", "OPTIONS * HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"patch", "PATCH / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"connect", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n",
                 "a.example"},
        HttpCase{"trace", "TRACE / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"lowerCaseMethod", "get / HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
        HttpCase{"unknownMethod", "BREW / HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
        HttpCase{"methodWithoutBlank", "GET\t/ HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
        HttpCase{"lowerCaseHeader", "GET / HTTP/1.1\r\nhost: a.example\r\n\r\n", "a.example"},
        HttpCase{"capitalHeader", "GET / HTTP/1.1\r\nHOST: a.example\r\n\r\n", "a.example"},
        HttpCase{"afterOtherHeaders",
                 "GET / HTTP/1.1\r\nUser-Agent: x\r\nAccept: */*\r\nHost: a.example\r\n\r\n",
                 "a.example"},
        HttpCase{"hostWithPortKeepsCase", "GET / HTTP/1.1\r\nHost: WwW.Example.COM:8080\r\n\r\n",
                 "WwW.Example.COM"},
        HttpCase{"blanksTrimmed", "GET / HTTP/1.1\r\nHost: \t a.example \t\r\n\r\n", "a.example"},
        HttpCase{"unicodeSpacesTrimmed",
                 "GET / HTTP/1.1\r\nHost:\xC2\xA0"
                 "a.example\xE3\x80\x80\r\n\r\n",
                 "a.example"},
        HttpCase{"noBlankAfterColon", "GET / HTTP/1.1\r\nHost:a.example\r\n\r\n", "a.example"},
        HttpCase{"onlyLineFeeds", "GET / HTTP/1.1\nHost: a.example\n\n", std::nullopt},
        HttpCase{"loneCarriageReturns", "GET / HTTP/1.1\rHost: a.example\r\r", std::nullopt},
        HttpCase{"afterEndOfHeaders", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: a.example\r\n",
                 std::nullopt},
        HttpCase{"blankValue", "GET / HTTP/1.1\r\nHost:  \t \r\n\r\n", std::nullopt},
        HttpCase{"valueStartsWithColon", "GET / HTTP/1.1\r\nHost: :8080\r\n\r\n", ""},
        HttpCase{"ipv6Literal", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "["},
        HttpCase{"hostLikeHeaderName", "GET / HTTP/1.1\r\nHostile: a.example\r\n\r\n",
                 std::nullopt},
        HttpCase{"noHostYet", "GET / HTTP/1.1\r\nUser-Agent: curl", std::nullopt},
        HttpCase{"hostLineIsLastCutLine", "GET / HTTP/1.1\r\nHost: a.exam", "a.exam"},
        HttpCase{"binaryBody",
                 std::string("POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 4\r\n\r\n"
                             "\xFF\xFE\x00\x80",
                             60),
                 "a.example"},
        HttpCase{"peekCutInsideCharacter",
                 "GET / HTTP/1.1\r\nHost: a.example\r\nReferer: https://x/\xE2\x82", "a.example"},
        HttpCase{"latin1HeaderBeforeHost",
                 "GET / HTTP/1.1\r\nX-Name: caf\xE9\r\nHost: a.example\r\n\r\n", "a.example"},
        HttpCase{"hostValueNotUtf8", "GET / HTTP/1.1\r\nHost: a\xFF.example\r\n\r\n", std::nullopt},
        HttpCase{"combiningMarkJoinsTheMethodBlank",
                 "GET \xCC\x81/ HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
        HttpCase{"combiningMarkJoinsTheHeaderColon",
                 "GET / HTTP/1.1\r\nHost:\xCC\x81x\r\nHost: b.example\r\n\r\n", "b.example"}),
    CaseNames::byName);

// The reading the parser mends: the whole peek decoded as text first, giving up when it
// is not UTF-8. On every input that reading accepts, both must answer alike.
std::optional<std::string> wholeTextReading(const std::string& text) {
  const auto bytes = bytesOf(text);
  // Valid UTF-8 with no combining marks in play: the cases below are built that way.
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;
  bool method = false;
  for (auto m : HTTPHostParser::methods) method = method || text.starts_with(m);
  if (!method) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find("\r\n", start), text.size());
    std::string line = text.substr(start, end - start);
    if (line.empty()) return std::nullopt;
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("host:")) {
      std::string value = line.substr(5);
      const auto first = value.find_first_not_of(" \t");
      if (first == std::string::npos)
        value.clear();
      else
        value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
      if (const auto colon = value.find(':'); colon != std::string::npos)
        return value.substr(0, colon);
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (end == text.size()) return std::nullopt;
    start = end + 2;
  }
}

TEST(HTTPHostParser, AgreesWithTheWholeTextReadingWhereverThatReadingWorks) {
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: a.example:80\r\nAccept: */*\r\n\r\n",
      "POST /form HTTP/1.0\r\nContent-Type: x\r\nhOsT:\t b.example \r\n\r\nk=v",
      "PUT / HTTP/1.1\nHost: c.example\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\n\r\nHost: d.example\r\n",
  };
  for (const auto& request : requests) {
    // Every cut of each request, and each with one byte replaced by a troublesome one.
    for (std::size_t length = 0; length <= request.size(); ++length) {
      const std::string cut = request.substr(0, length);
      ASSERT_EQ(HTTPHostParser::host(cut), wholeTextReading(cut)) << cut;
      for (char odd : {'\r', '\n', ':', ' ', '\t', 'H'}) {
        if (length == 0) continue;
        std::string changed = cut;
        changed[length - 1] = odd;
        ASSERT_EQ(HTTPHostParser::host(changed), wholeTextReading(changed)) << changed;
      }
    }
  }
}

struct PeekCase {
  const char* name;
  Bytes bytes;
  bool decidable;
};

class Decidable : public testing::TestWithParam<PeekCase> {};

TEST_P(Decidable, Answer) {
  EXPECT_EQ(OutboundPeek::isDecidable(GetParam().bytes), GetParam().decidable);
}

Bytes cutHello(std::size_t keep) {
  Bytes b = plainHello;
  b.resize(keep);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decidable,
    testing::Values(PeekCase{"nothing", {}, false}, PeekCase{"recordHeaderCut", {22, 3, 1}, false},
                    PeekCase{"helloWithName", plainHello, true},
                    PeekCase{"helloCutBeforeName", cutHello(plainHello.size() - 3), false},
                    PeekCase{"wholeRecordWithoutName", handmadeHello({}), true},
                    PeekCase{"methodCut", bytesOf("GE"), false},
                    PeekCase{"headersCut", bytesOf("GET / HTTP/1.1\r\nHost: a.exa"), false},
                    PeekCase{"headersEnded", bytesOf("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), true},
                    PeekCase{"otherProtocol", bytesOf("SSH-2.0-OpenSSH_9.2\r\n"), true},
                    PeekCase{"lowerCaseMethod", bytesOf("ge"), true}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
