/*
 * Checks how host names are read from the first bytes of a connection: the server name in a TLS
 * ClientHello and the Host of a plain HTTP request. Hellos made by OpenSSL are tried at each
 * length and cut into records, while handmade ones have single fields bent to test the bounds.
 * ClientHelloRecords::read joins the records, and the record it gives back goes to SNIParser.
 * HTTPHostParser is compared with a simple reading written out here, HTTPRequestHosts gathers the
 * hosts a request names, and OutboundPeek tells whether the bytes at hand are enough to judge.
 */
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
using test::inRecords;
using test::offsetOf;
using test::serverNameList;

// Each prefix goes into a heap block of exactly its size, so a read past its end is
// caught by AddressSanitizer.
std::optional<std::string> serverNameOfPrefix(const Bytes& bytes, std::size_t length) {
  // An empty prefix still gets a block of one byte, while the span handed to the parser says 0
  // bytes. The length must not exceed bytes.size(), since copy_n does not check it.
  auto exact = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  std::copy_n(bytes.begin(), length, exact.get());
  return SNIParser::serverName(std::span<const std::uint8_t>(exact.get(), length));
}

// Does for the HTTP parser what serverNameOfPrefix does for the TLS one, with the same exact block
// and the same bound on length.
std::optional<std::string> hostOfPrefix(const Bytes& bytes, std::size_t length) {
  auto exact = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  std::copy_n(bytes.begin(), length, exact.get());
  return HTTPHostParser::host(std::span<const std::uint8_t>(exact.get(), length));
}

// One set of options for a hello that OpenSSL writes. The options also hold the expected answer:
// the tests compare what was read with options.serverName, and nullopt there means that no name
// may be found.
struct RealHello {
  const char* name;
  HelloOptions options;
};

// Three TEST_P bodies use this suite, two of them further down with the record tests, so a case
// added to the table below runs through all three.
class RealClientHellos : public testing::TestWithParam<RealHello> {};

// The name comes back exactly from the prefix that holds its whole extension on: the
// extension ends with the name, since OpenSSL sends one entry.
TEST_P(RealClientHellos, NameIsFoundExactlyWhenItsExtensionIsInsideTheBytes) {
  const HelloOptions& options = GetParam().options;
  const Bytes hello = clientHello(options);
  // The loop below ends at hello.size(), so one more than that is a length it never reaches, and a
  // hello without a name must give nullopt throughout.
  std::size_t extensionEnd = hello.size() + 1;  // never, without a name
  if (options.serverName) {
    const auto& name = *options.serverName;
    // The name stands in the hello as plain bytes, so a byte search finds where it starts. Adding
    // its size gives the first length at which it must be read: a 15-byte name at offset 100 is
    // expected from length 115 on.
    const auto at = std::search(hello.begin(), hello.end(), name.begin(), name.end());
    ASSERT_NE(at, hello.end());
    extensionEnd = static_cast<std::size_t>(at - hello.begin()) + name.size();
  }
  // The bound is inclusive so that the whole hello is tried as well as each shorter prefix, down
  // to no bytes at all.
  for (std::size_t length = 0; length <= hello.size(); ++length) {
    const auto found = serverNameOfPrefix(hello, length);
    if (length >= extensionEnd)
      ASSERT_EQ(found, options.serverName) << "cut at " << length;
    else
      ASSERT_EQ(found, std::nullopt) << "cut at " << length;
  }
}

// Both protocol versions are tried with and without a name, and the two flags are varied so that
// the name is not always found among the same extensions. The mixed-case name must come back with
// its case kept.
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
  // Bytes 3 and 4 are the record length, here 0x4000 or 16,384. Bytes 6 to 8 are the handshake
  // length, set to the same number. Only the lengths change, so the name stays where it was.
  hello[3] = 0x40, hello[4] = 0x00;
  hello[6] = 0x00, hello[7] = 0x40, hello[8] = 0x00;
  // The filler brings the peek to 4096 bytes, far fewer than the 16,389 that the record with its
  // header claims. The parser must bound its reads by the bytes it has, and still not refuse the
  // record for being cut.
  hello.resize(4096, 0xEE);
  EXPECT_EQ(SNIParser::serverName(std::span<const std::uint8_t>(hello)), "long.example");
}

// A handmade hello and the name it must give. In expected, nullopt means that no name was found,
// while an empty string is a name that was found and is empty.
struct BoundsCase {
  const char* name;
  Bytes bytes;
  std::optional<std::string> expected;
};

// Takes the bytes by value, so the shared plainHello stays as it is and calls can be nested to
// change two bytes. The index is not checked and must lie inside the bytes.
Bytes withByte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// The base that the tables bend. Byte 0 is the record type, 3 and 4 the record length, 5 the
// handshake type and 6 to 8 the handshake length. Byte 43 is the session ID length, after 5 bytes
// of record header, 4 of handshake header, 2 of version and 32 of random. An edit by index counts
// on this layout.
const Bytes plainHello = handmadeHello(extension(0, serverNameList({{0, "a.example"}})));

class SNIBounds : public testing::TestWithParam<BoundsCase> {};

// Passes the full size, so the bytes are copied into a block that ends where they end, and a
// length field pointing further shows up as a bad read and not just as a wrong answer.
TEST_P(SNIBounds, Answer) {
  const Bytes& b = GetParam().bytes;
  EXPECT_EQ(serverNameOfPrefix(b, b.size()), GetParam().expected);
}

// Each refused case breaks one step of the walk. A record length of 3 is one short of the 4-byte
// handshake header, and a handshake length of 20 cannot hold the 34 bytes of version and random.
// In nameRunsPastList the entry claims 9 bytes where 2 follow. Text that is not UTF-8 gives no
// name: 0xC3 needs a continuation byte and gets a bracket, and 0xC0 0xAF is an overlong form.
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
                     // Two other extensions come first, one of them with no data, so the parser
                     // has to step by each declared length, zero included, to reach the name.
                     Bytes e = extension(0x000b, {1, 0});
                     test::append(e, extension(0x0a0a, {}));
                     test::append(e, extension(0, serverNameList({{0, "late.example"}})));
                     return e;
                   }()),
                   "late.example"},
        BoundsCase{"overlongExtensionBefore", handmadeHello([] {
                     // The first extension declares 0x7fff, or 32,767, bytes but only 2 of its own
                     // follow. Stepping over it would leave the hello, so the walk ends there, and
                     // the well-formed name behind it is not reported.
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

// The request is a std::string and not a C string because one case carries a zero byte in its
// body, which would otherwise end the text early.
struct HttpCase {
  const char* name;
  std::string request;
  std::optional<std::string> expected;
};

class HTTPHost : public testing::TestWithParam<HttpCase> {};

// The request goes through hostOfPrefix at its full size, so a parser looking for a line end past
// a cut request is caught as well.
TEST_P(HTTPHost, Answer) {
  const Bytes b = bytesOf(GetParam().request);
  EXPECT_EQ(hostOfPrefix(b, b.size()), GetParam().expected);
}

// The method must match in case and be followed by a blank, while the header name may have any
// case. Here lines end with CR LF only. The value is trimmed and then cut at its first colon, so
// "[::1]:8080" gives "[" and ":8080" gives an empty string, whereas a value of blanks gives
// nullopt. Bytes that are not UTF-8 spoil the Host value they stand in but not the lines around
// it. A combining mark joins the character before it, so that blank or colon no longer counts.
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
  // The method list is the parser's own, so a method added there is known to this reading too, and
  // the comparison stays one of how lines and values are read.
  for (auto m : HTTPHostParser::methods) method = method || text.starts_with(m);
  if (!method) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    // Without a further CR LF, find gives npos and min turns that into the end of the text, so a
    // last line that was cut is read too. In "GET / HTTP/1.1\r\nHost: a.exam" the first line ends
    // at 14, the next starts at 16 and runs to the end at 28.
    const std::size_t end = std::min(text.find("\r\n", start), text.size());
    std::string line = text.substr(start, end - start);
    // An empty line ends the headers, so a Host after it is body. A text that stops right after a
    // CR LF arrives here too, with nothing left to read.
    if (line.empty()) return std::nullopt;
    // The lower-case copy serves the comparison alone. The value is cut from the untouched line,
    // so the host keeps its case.
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("host:")) {
      // Five is the length of "host:", so the value starts right after the colon, with or without
      // a blank there.
      std::string value = line.substr(5);
      const auto first = value.find_first_not_of(" \t");
      if (first == std::string::npos)
        value.clear();
      else
        value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
      // This comes before the check for an empty value, and the order matters: ":8080" gives an
      // empty host, while a value of blanks gives nullopt. The blanks were trimmed before the cut,
      // so one left in front of the colon stays in the result.
      if (const auto colon = value.find(':'); colon != std::string::npos)
        return value.substr(0, colon);
      if (value.empty()) return std::nullopt;
      return value;
    }
    // The line just read was the last one, so no Host can follow. Otherwise a CR LF stands at end,
    // and stepping over its two bytes cannot pass the end of the text.
    if (end == text.size()) return std::nullopt;
    start = end + 2;
  }
}

TEST(HTTPHostParser, AgreesWithTheWholeTextReadingWhereverThatReadingWorks) {
  // The first two name a host, one with a port and one between a tab and a blank. The third hides
  // its Host behind a bare line feed, which does not end a line here, and the fourth puts it after
  // the empty line, so neither of these names one.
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
      // The byte replaced is the last one of the cut. As the cut grows, each position in the
      // request is in turn the last and takes each of these values, which makes and breaks line
      // ends, colons and blanks right at the edge of the text.
      for (char odd : {'\r', '\n', ':', ' ', '\t', 'H'}) {
        // An empty cut has no last byte, and length - 1 would wrap around to a huge index.
        if (length == 0) continue;
        std::string changed = cut;
        changed[length - 1] = odd;
        ASSERT_EQ(HTTPHostParser::host(changed), wholeTextReading(changed)) << changed;
      }
    }
  }
}

using State = ClientHelloRecords::State;

// What a server reads from a hello cut into records: the same name, wherever the cuts lie.
TEST_P(RealClientHellos, CutIntoRecordsAnywhereReadsAsTheWholeHello) {
  const HelloOptions& options = GetParam().options;
  const Bytes hello = clientHello(options);
  // The cuts count bytes of the handshake message, so the 5 bytes of the hello's own record header
  // are taken off.
  const std::size_t message = hello.size() - 5;
  // EXPECT is used because ASSERT returns without a value, which a function that returns the name
  // cannot do. The record of the reading is given to SNIParser as if the hello had come in one
  // piece.
  const auto nameOf = [](const Bytes& bytes) {
    const auto reading = ClientHelloRecords::read(bytes);
    EXPECT_EQ(reading.state, State::complete);
    return SNIParser::serverName(reading.record);
  };
  // Cuts run from 1 to message - 1, so both parts hold at least one byte. They fall inside the
  // 4-byte message header, inside length fields and inside the name.
  for (std::size_t cut = 1; cut < message; ++cut) {
    ASSERT_EQ(nameOf(inRecords(hello, {cut})), options.serverName) << "cut at " << cut;
    // Two cuts make three parts: a cut of 10 puts them at 5 and 10. A cut of 1 puts them at 0 and
    // 1, which also tries a part without bytes.
    ASSERT_EQ(nameOf(inRecords(hello, {cut / 2, cut}, true)), options.serverName)
        << "cut at " << cut / 2 << " and " << cut << " after an empty record";
  }
  // With a cut after each byte but the last, each record carries a single byte of the message, so
  // no field longer than one byte arrives whole.
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < message; ++cut) everyByte.push_back(cut);
  EXPECT_EQ(nameOf(inRecords(hello, everyByte)), options.serverName) << "a record for each byte";
  EXPECT_EQ(nameOf(hello), options.serverName) << "as it was";
}

// Bytes cut short of the second record: the name only once its bytes have come, and the
// hello partial until its last byte.
TEST_P(RealClientHellos, ASplitHelloCutShortIsPartialWithTheNameOnlyOnceItCame) {
  const HelloOptions& options = GetParam().options;
  const Bytes hello = clientHello(options);
  // Forty bytes cover the message header, version and random, 38 in all, and end before the
  // extensions. The name therefore lies unbroken in the second record, where offsetOf can find it.
  const std::size_t cut = 40;
  const Bytes split = inRecords(hello, {cut});
  // As above, a length the loop does not reach stands for a name that never comes. Offsets are
  // taken in the split bytes, which include the second record header.
  std::size_t nameEnd = split.size() + 1;
  if (options.serverName)
    nameEnd = offsetOf(split, *options.serverName) + options.serverName->size();
  // Starts with one whole record header, since a header that is itself cut has its own case in the
  // table below.
  for (std::size_t length = 5; length <= split.size(); ++length) {
    const auto reading =
        ClientHelloRecords::read(std::span<const std::uint8_t>(split.data(), length));
    ASSERT_EQ(reading.state, length == split.size() ? State::complete : State::partial)
        << "cut at " << length;
    // The name is asked of a partial reading too: a reading must hand over the bytes joined so
    // far, not just say that more are needed.
    const auto name = SNIParser::serverName(reading.record);
    if (length >= nameEnd)
      ASSERT_EQ(name, options.serverName) << "cut at " << length;
    else
      ASSERT_EQ(name, std::nullopt) << "cut at " << length;
  }
}

// The name is checked in each state, since a partial hello, or one beyond reach, may already hold
// it.
struct ReadingCase {
  const char* name;
  Bytes bytes;
  State state;
  std::optional<std::string> serverName;
};

// Copies the first length bytes. The length must not exceed bytes.size(), as the iterators are not
// checked.
Bytes prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Writes the 24-bit handshake length, highest byte first, and leaves the record length alone. With
// 16,384 the three bytes become 0x00, 0x40, 0x00.
Bytes withDeclaredLength(Bytes record, std::size_t length) {
  record[6] = static_cast<std::uint8_t>(length >> 16);
  record[7] = static_cast<std::uint8_t>(length >> 8);
  record[8] = static_cast<std::uint8_t>(length);
  return record;
}

class ClientHelloReading : public testing::TestWithParam<ReadingCase> {};

TEST_P(ClientHelloReading, Answer) {
  const auto& c = GetParam();
  const auto reading = ClientHelloRecords::read(c.bytes);
  EXPECT_EQ(reading.state, c.state);
  EXPECT_EQ(SNIParser::serverName(reading.record), c.serverName);
}

// A reading is partial while more bytes could complete the hello, even with nothing but empty
// records so far. An alert record in the middle puts it beyond reach, as the hello cannot go on
// after that. The declared length leaves out the 4-byte message header: maxHelloBytes - 4 makes a
// message of exactly the bound, which is still waited for, and maxHelloBytes - 3 is one byte too
// many.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientHelloReading,
    testing::Values(
        ReadingCase{"nothing", {}, State::notAHello, std::nullopt},
        ReadingCase{"applicationData", withByte(plainHello, 0, 23), State::notAHello, std::nullopt},
        ReadingCase{"serverHello", withByte(plainHello, 5, 2), State::notAHello, std::nullopt},
        ReadingCase{"oneRecord", plainHello, State::complete, "a.example"},
        ReadingCase{"headerCut", Bytes{22, 3, 1, 0}, State::partial, std::nullopt},
        ReadingCase{"onlyEmptyRecords", Bytes{22, 3, 1, 0, 0, 22, 3, 1, 0, 0}, State::partial,
                    std::nullopt},
        ReadingCase{"messageHeaderAcrossRecords", inRecords(plainHello, {2}), State::complete,
                    "a.example"},
        ReadingCase{"anotherMessageAfterTheHello",
                    [] {
                      Bytes b = plainHello;
                      // Makes the record longer by 4 so that it covers the message appended next,
                      // a type byte and a length of zero. The sum has no carry into byte 3, so the
                      // low byte must stay below 252.
                      b[4] = static_cast<std::uint8_t>(b[4] + 4);
                      b.insert(b.end(), {20, 0, 0, 0});
                      return b;
                    }(),
                    State::complete, "a.example"},
        ReadingCase{
            "alertBeforeTheRest",
            concatenated({prefix(inRecords(plainHello, {30}), 35), Bytes{21, 3, 1, 0, 2, 2, 40}}),
            State::beyondReach, std::nullopt},
        ReadingCase{"declaredPastTheBound",
                    withDeclaredLength(plainHello, ClientHelloRecords::maxHelloBytes - 3),
                    State::beyondReach, "a.example"},
        ReadingCase{"declaredAtTheBound",
                    withDeclaredLength(plainHello, ClientHelloRecords::maxHelloBytes - 4),
                    State::partial, "a.example"}),
    CaseNames::byName);

// The hosts are compared as a list, so their order counts: the one in the request target comes
// first, then those of the Host headers as they stand.
struct RequestHostsCase {
  const char* name;
  const char* request;
  std::vector<std::string> hosts;
};

class RequestHosts : public testing::TestWithParam<RequestHostsCase> {};

TEST_P(RequestHosts, Answer) {
  EXPECT_EQ(HTTPRequestHosts::hosts(std::string_view(GetParam().request)), GetParam().hosts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHosts,
    testing::Values(
        RequestHostsCase{"crLf", "GET / HTTP/1.1\r\nHost: a.example:80\r\n\r\n", {"a.example"}},
        RequestHostsCase{
            "bareLineFeeds", "GET / HTTP/1.1\nHost: a.example\nAccept: */*\n\n", {"a.example"}},
        RequestHostsCase{
            "mixedLineEnds", "GET / HTTP/1.1\nAccept: */*\r\nhOsT:\tA.example \n\n", {"A.example"}},
        RequestHostsCase{"everyHostHeader",
                         "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n",
                         {"a.example", "b.example"}},
        RequestHostsCase{"absoluteTarget",
                         "GET http://b.example/x?y HTTP/1.1\r\nHost: a.example\r\n\r\n",
                         {"b.example", "a.example"}},
        RequestHostsCase{"absoluteTargetWithUserAndPort",
                         "GET HTTPS://u:p@b.example:8443#f HTTP/1.1\r\n\r\n",
                         {"b.example"}},
        RequestHostsCase{
            "connectAuthority", "CONNECT b.example:443 HTTP/1.1\r\n\r\n", {"b.example"}},
        RequestHostsCase{"originFormNamesNoHost", "GET /http://b.example/ HTTP/1.1\r\n\r\n", {}},
        RequestHostsCase{
            "foldedHostValue", "GET / HTTP/1.1\r\nHost:\r\n  b.example\r\n\r\n", {"b.example"}},
        RequestHostsCase{
            "blanksBeforeTheColon", "GET / HTTP/1.1\r\nHost : b.example\r\n\r\n", {"b.example"}},
        RequestHostsCase{"afterTheHeadersIsBody",
                         "POST / HTTP/1.1\r\nHost: a.example\r\n\r\nHost: b.example\r\n",
                         {"a.example"}},
        RequestHostsCase{"cutInsideTheHeaders", "GET / HTTP/1.1\nX: y\nHost: b.exa", {"b.exa"}},
        RequestHostsCase{"notARequest", "SSH-2.0\r\nHost: b.example\r\n\r\n", {}},
        RequestHostsCase{"hostnameIsNotHost", "GET / HTTP/1.1\r\nHostname: b.example\r\n\r\n", {}}),
    CaseNames::byName);

// A peek and whether it can be judged now. False means that more bytes have to be waited for.
struct PeekCase {
  const char* name;
  Bytes bytes;
  bool decidable;
};

class Decidable : public testing::TestWithParam<PeekCase> {};

TEST_P(Decidable, Answer) {
  EXPECT_EQ(OutboundPeek::isDecidable(GetParam().bytes), GetParam().decidable);
}

// A hello whose server_name extension is followed by another, so that a cut right after
// the name leaves the record partial.
const Bytes helloWithMore = handmadeHello(concatenated(
    {extension(0, serverNameList({{0, "a.example"}})), extension(16, Bytes(20, 0x61))}));

// In plainHello the name is the last thing in the bytes, so keeping 3 fewer than its size cuts the
// name itself short.
Bytes cutHello(std::size_t keep) { return prefix(plainHello, keep); }

// A hello can be judged once its name is there, or once no more of it can come: a whole record
// without a name, or an alert after a header that promised 256 bytes. The name "a.example" has 9
// bytes, so a cut 9 past its start is enough and one at 8 is not. The cut at 45 keeps the first
// record whole, 5 header bytes and 40 of the message. Bytes that can begin neither a hello nor a
// known method are judged at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decidable,
    testing::Values(
        PeekCase{"nothing", {}, false}, PeekCase{"recordHeaderCut", {22, 3, 1}, false},
        PeekCase{"helloWithName", plainHello, true},
        PeekCase{"helloCutBeforeName", cutHello(plainHello.size() - 3), false},
        PeekCase{"wholeRecordWithoutName", handmadeHello({}), true},
        PeekCase{"methodCut", bytesOf("GE"), false},
        PeekCase{"headersCut", bytesOf("GET / HTTP/1.1\r\nHost: a.exa"), false},
        PeekCase{"headersEnded", bytesOf("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), true},
        PeekCase{"headersEndedByBareLineFeeds", bytesOf("GET / HTTP/1.1\nHost: a\n\n"), true},
        PeekCase{"headersEndedByMixedLineEnds", bytesOf("GET / HTTP/1.1\nHost: a\n\r\n"), true},
        PeekCase{"bareLineFeedHeadersCut", bytesOf("GET / HTTP/1.1\nHost: a\n"), false},
        PeekCase{"partialRecordHoldingItsName",
                 prefix(helloWithMore, offsetOf(helloWithMore, "a.example") + 9), true},
        PeekCase{"partialRecordCutInItsName",
                 prefix(helloWithMore, offsetOf(helloWithMore, "a.example") + 8), false},
        PeekCase{"firstOfTwoRecordsWithoutTheName", prefix(inRecords(plainHello, {40}), 45), false},
        PeekCase{"secondRecordBringsTheName", inRecords(plainHello, {40}), true},
        PeekCase{"anEmptyRecordOnly", Bytes{22, 3, 1, 0, 0}, false},
        PeekCase{"anAlertBeforeTheHelloEnds",
                 concatenated({Bytes{22, 3, 1, 0, 4, 1, 0, 1, 0}, Bytes{21, 3, 1, 0, 2, 2, 40}}),
                 true},
        PeekCase{"otherProtocol", bytesOf("SSH-2.0-OpenSSH_9.2\r\n"), true},
        PeekCase{"lowerCaseMethod", bytesOf("ge"), true}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
