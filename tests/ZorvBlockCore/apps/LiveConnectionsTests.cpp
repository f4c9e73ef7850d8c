/*
 * Checks how lsof text becomes a list of live remote connections, and how command names and IPv4
 * addresses are judged. parseLsof carries the latest command forward and pairs it with the remote
 * end of the name lines after it; the parseRemote cases show which name lines have a usable remote
 * end. isBrowser and slash24 are tried separately on plain strings. The last test feeds the parsed
 * sample to severableIPs and expects no address back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorv/apps/LiveConnections.hpp"

namespace zorv {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in zorv
// itself; inside the unnamed namespace below they would not be found and failures would print less
// readably.
void PrintTo(const LiveConnections::Remote& remote, std::ostream* out) {
  *out << remote.ip << " port " << remote.port;
}
void PrintTo(const LiveConnection& connection, std::ostream* out) {
  *out << connection.process << ": " << connection.remoteIP << " port " << connection.remotePort;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Remote = LiveConnections::Remote;

// What "lsof -nP -iTCP -F pcn" prints: a process set (p, c) followed by its files (f, n).
constexpr const char* lsofOutput =
    "p412\n"
    "cGoogle Chrome Helper\n"
    "f23\n"
    "n192.168.1.20:52144->142.250.74.14:443\n"
    "f24\n"
    "n*:5353\n"
    "f25\n"
    "n[fe80::1%en0]:52145->[2607:f8b0:4004:c1b::65]:443\n"
    "\n"
    "p980\n"
    "cSafari\n"
    "f7\n"
    "n10.0.0.5:60000->93.184.216.34:80 (ESTABLISHED)\n"
    "f8\n"
    "n10.0.0.5:60001->93.184.216.34:http\n"
    "p1001\n"
    "c\n"
    "f3\n"
    "n10.0.0.5:60002->1.1.1.1:443\n"
    "p1002\n"
    "cfirefox\n"
    "n10.0.0.5:60003->8.8.8.8:853\n";

TEST(LiveConnections, ParsesLsofFieldOutput) {
  // Seven name lines give four connections. "*:5353" has no remote end, ":http" is not a numeric
  // port, and process 1001 has an empty command. The firefox entry counts although no f line
  // precedes its name line.
  EXPECT_THAT(LiveConnections::parseLsof(lsofOutput),
              ElementsAre(LiveConnection{"Google Chrome Helper", "142.250.74.14", 443},
                          LiveConnection{"Google Chrome Helper", "2607:f8b0:4004:c1b::65", 443},
                          LiveConnection{"Safari", "93.184.216.34", 80},
                          LiveConnection{"firefox", "8.8.8.8", 853}));
}

TEST(LiveConnections, NameLinesNeedACommandFirst) {
  // The first name line comes before any command and is dropped, and the later "cA" does not reach
  // back to it.
  EXPECT_THAT(LiveConnections::parseLsof("n1.2.3.4:1->5.6.7.8:443\ncA\nn1.2.3.4:1->5.6.7.9:80\n"),
              ElementsAre(LiveConnection{"A", "5.6.7.9", 80}));
  EXPECT_THAT(LiveConnections::parseLsof(""), IsEmpty());
  EXPECT_THAT(LiveConnections::parseLsof("\n\n\n"), IsEmpty());
}

TEST(LiveConnections, ParseRemote) {
  struct Case {
    const char* name;
    std::optional<Remote> expected;
  };
  // The remote end starts after the first "->", stops at the first blank, and has its port after
  // the last colon: "x->::1:443" gives ::1 and 443. Brackets are removed only as a pair, so "[::1"
  // keeps its bracket. The port is a signed number without a range check, hence -1, but one too
  // large to hold gives nothing.
  for (const Case& c : {
           Case{"10.0.0.5:60000->93.184.216.34:443", Remote{"93.184.216.34", 443}},
           Case{"10.0.0.5:60000->93.184.216.34:443 (ESTABLISHED)", Remote{"93.184.216.34", 443}},
           Case{"a->b->c.example:80", Remote{"b->c.example", 80}},
           Case{"x->[::1]:8080", Remote{"::1", 8080}},
           Case{"x->[2001:db8::1]:443\t(CLOSE_WAIT)", Remote{"2001:db8::1", 443}},
           Case{"x->::1:443", Remote{"::1", 443}},
           Case{"x->host.example:+443", Remote{"host.example", 443}},
           Case{"x->host.example:-1", Remote{"host.example", -1}},
           Case{"x->[::1:443", Remote{"[::1", 443}},
           Case{"*:5353", std::nullopt},
           Case{"127.0.0.1:8080", std::nullopt},
           Case{"x->1.2.3.4:https", std::nullopt},
           Case{"x->1.2.3.4:", std::nullopt},
           Case{"x->1.2.3.4:+", std::nullopt},
           Case{"x->1.2.3.4:4 43", Remote{"1.2.3.4", 4}},  // cut at the first blank
           Case{"x->1.2.3.4:99999999999999999999", std::nullopt},
           Case{"x->1.2.3.4", std::nullopt},
           Case{"x->[]:443", std::nullopt},
           Case{"x->:443", std::nullopt},
           Case{"x-> 1.2.3.4:443", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(LiveConnections::parseRemote(c.name), c.expected) << c.name;
  }
}

TEST(LiveConnections, IsBrowser) {
  // Takes the names from the list itself, so a command added there is covered without a change
  // here.
  for (const std::string& name : LiveConnections::browserCommands())
    EXPECT_TRUE(LiveConnections::isBrowser(name)) << name;
  // A listed command may be followed by a space and anything after it, even nothing.
  for (const char* name : {"Google Chrome Helper (Renderer)", "Arc Helper", "firefox -P work",
                           "com.apple.WebKit.Networking "})
    EXPECT_TRUE(LiveConnections::isBrowser(name)) << name;
  // Without that space a longer name is another program: "Arc Helper" passes, "Arcade" does not. A
  // tab does not replace the space, and case and leading blanks matter.
  for (const char* name : {"Arcade", "Safari2", "Google Chrom", "google chrome", " Safari", "",
                           "Operator", "Zenith", "firefox-bin", "Google Chrome\tHelper"})
    EXPECT_FALSE(LiveConnections::isBrowser(name)) << name;
}

TEST(LiveConnections, Slash24) {
  struct Case {
    const char* address;
    std::optional<std::string> expected;
  };
  for (const Case& c : {
           Case{"93.184.216.34", "93.184.216"},
           Case{"0.0.0.0", "0.0.0"},
           Case{"255.255.255.255", "255.255.255"},
           Case{"10.01.2.3", "10.01.2"},
           Case{".1.2..3.4.", "1.2.3"},  // empty segments are skipped
           Case{"1.2.3.4.5", std::nullopt},
           Case{"1.2.3", std::nullopt},
           Case{"1.2.3.256", std::nullopt},
           Case{"1.2.3.-4", std::nullopt},
           Case{"1.2.3.+4", std::nullopt},
           Case{"1.2.3.4a", std::nullopt},
           Case{"1.2.3.99999999999", std::nullopt},
           Case{"www.example.co.uk", std::nullopt},
           Case{"2001:db8::1", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(LiveConnections::slash24(c.address), c.expected) << c.address;
  }
}

TEST(LiveConnections, SelectsNothingToCut) {
  EXPECT_EQ(LiveConnections::severablePorts(), (std::set<std::int64_t>{80, 443}));
  const auto live = LiveConnections::parseLsof(lsofOutput);
  // If the sample parsed to nothing, the empty selection below would prove nothing.
  ASSERT_FALSE(live.empty());
  // Both addresses are live in the sample, on ports 443 and 80, which are in severablePorts, and
  // still none is selected.
  EXPECT_THAT(LiveConnections::severableIPs({"142.250.74.14", "93.184.216.34"}, live), IsEmpty());
  EXPECT_THAT(LiveConnections::severableIPs({}, {}), IsEmpty());
}

}  // namespace
}  // namespace zorv
