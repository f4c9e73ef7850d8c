/*
 * Checks the reading of property lists in binary and XML form and the writing of the binary form.
 * The first half compares results with bytes and text that Python's plistlib produced, then tries
 * markup and text encodings. The second half feeds in nesting, shared references, long lists and
 * damaged bytes, and expects PropertyListError for each one that goes past a limit or breaks the
 * format. Several tests sit on both sides of a limit, so the helpers' exact counts of levels and
 * values matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "HandMadePropertyLists.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;
using testing::arrayOfOne;
using testing::asciiObject;
using testing::binaryPropertyList;
using testing::deepBinaryPropertyList;

// Takes two digits at a time, so "ff" becomes the single byte 0xFF. An odd digit at the end is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// `<array>` nested `depth` deep in the XML form.
std::string nestedXmlArrays(std::size_t depth) {
  std::string xml;
  // Each level costs 15 characters, 7 to open and 8 to close, which the megabyte test divides by.
  // A depth of 0 gives empty text.
  for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
  for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
  return xml;
}

// Wraps an empty array `depth` times, so the result holds depth + 1 arrays: nestedArrays(512)
// equals what nestedXmlArrays(513) spells out.
PropertyList nestedArrays(std::size_t depth) {
  PropertyList value = Array{};
  for (std::size_t i = 0; i < depth; ++i) value = Array{std::move(value)};
  return value;
}

// ---- what another writer wrote ----

// Python's plistlib (3.11) wrote these, as plistlib.dumps({"d": date}) in both forms.
// The binary form holds the exact double; the XML form holds whole seconds, so plistlib
// wrote half a second before 2001 as the whole second before it.
struct DateCase {
  const char* name;
  double secondsSince2001;
  const char* plistlibBinary;
  const char* plistlibXmlDate;
  // Differs from secondsSince2001 only where that has a fraction: -0.5 is written as the second
  // before it, -1.0.
  double xmlSecondsSince2001;
};

constexpr const char* plistlibXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
    "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
    "version=\"1.0\">\n<dict>\n\t<key>d</key>\n\t<date>";
constexpr const char* plistlibXmlTail = "</date>\n</dict>\n</plist>\n";

class PropertyListDates : public ::testing::TestWithParam<DateCase> {};

// The binary form is held to plistlib both ways, down to the same bytes when written. The XML form
// is only read, and against its own whole-second value.
TEST_P(PropertyListDates, ReadAndWriteAsPlistlibDoes) {
  const DateCase& c = GetParam();
  const PropertyList expected(
      Dictionary{{"d", Date::fromSecondsSinceReferenceDate(c.secondsSince2001)}});
  EXPECT_EQ(PropertyList::parse(fromHex(c.plistlibBinary)), expected);
  EXPECT_EQ(expected.binary(), fromHex(c.plistlibBinary));
  const std::string xml = std::string(plistlibXmlHead) + c.plistlibXmlDate + plistlibXmlTail;
  EXPECT_EQ(
      PropertyList::parse(xml),
      PropertyList(Dictionary{{"d", Date::fromSecondsSinceReferenceDate(c.xmlSecondsSince2001)}}));
}

// Reference-date seconds count from 2001, so 1169176448 plus the 978307200 seconds between 1970
// and 2001 is 2147483648, one more than a signed 32-bit integer holds. The other cases reach far
// to both sides of 2001, where a narrow type or a wrong leap-year rule would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyListDates,
    ::testing::Values(
        DateCase{"year1900", -3187296000.0,
                 "62706c6973743030d10102516433c1e7bf48e0000000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "1900-01-01T00:00:00Z", -3187296000.0},
        DateCase{"halfASecondBefore2001", -0.5,
                 "62706c6973743030d10102516433bfe0000000000000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "2000-12-31T23:59:59Z", -1.0},
        DateCase{"pastTheSigned32BitSecond", 1169176448.0,
                 "62706c6973743030d1010251643341d16c0de0000000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "2038-01-19T03:14:08Z", 1169176448.0},
        DateCase{"year2100", 3124137600.0,
                 "62706c6973743030d1010251643341e746d1d0000000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "2100-01-01T00:00:00Z", 3124137600.0},
        DateCase{"lastSecondOf9999", 252423993599.0,
                 "62706c6973743030d10102516433424d62d23c7f8000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "9999-12-31T23:59:59Z", 252423993599.0},
        DateCase{"tenBillionSecondsAfter2001", 1e10,
                 "62706c6973743030d101025164334202a05f20000000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "2317-11-21T17:46:40Z", 1e10},
        DateCase{"tenBillionSecondsBefore2001", -1e10,
                 "62706c6973743030d10102516433c202a05f20000000080b0d000000000000010100000000000000"
                 "0300000000000000000000000000000016",
                 "1684-02-11T06:13:20Z", -1e10}),
    CaseNames::byName);

TEST(PropertyList, ReadsEveryKindOfValueAsPlistlibWritesIt) {
  const PropertyList expected(Dictionary{
      {"ascii", "plain"},
      {"big", std::int64_t{1} << 40},
      {"data", PropertyList::Data{0, 1, 0xFF}},
      {"emoji", "a\xF0\x9F\x98\x80"},
      {"f", false},
      {"list", Array{1, "two", Array{}}},
      {"n", -5},
      {"nested", Dictionary{{"inner", Dictionary{{"deep", 1.5}}}}},
      {"r", 2.5},
      {"t", true},
      {"text", "héllo — ×"},
      {"when", Date::fromSecondsSinceReferenceDate(3124137600.0)},
  });
  // plistlib shares one object among equal values and writes non-ASCII text as UTF-16.
  const std::string binary = fromHex(
      "62706c6973743030dc0102030405060708090a0b0c0d0e0f10111216171c1d1e1f5561736369695362696754"
      "6461746155656d6f6a695166546c697374516e566e6573746564517251745474657874547768656e55706c61"
      "696e130000010000000000430001ff630061d83dde0008a313141510015374776fa013fffffffffffffffbd11"
      "81955696e6e6572d11a1b5464656570233ff80000000000002340040000000000000969006800e9006c006c00"
      "6f00202014002000d73341e746d1d00000000821272b3036383d3f46484a4f545a63676e6f7375797a83868c"
      "8f949da6a7ba00000000000001010000000000000020000000000000000000000000000000c3");
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ascii</key>
	<string>plain</string>
	<key>big</key>
	<integer>1099511627776</integer>
	<key>data</key>
	<data>
	AAH/
	</data>
	<key>emoji</key>
	<string>a😀</string>
	<key>f</key>
	<false/>
	<key>list</key>
	<array>
		<integer>1</integer>
		<string>two</string>
		<array/>
	</array>
	<key>n</key>
	<integer>-5</integer>
	<key>nested</key>
	<dict>
		<key>inner</key>
		<dict>
			<key>deep</key>
			<real>1.5</real>
		</dict>
	</dict>
	<key>r</key>
	<real>2.5</real>
	<key>t</key>
	<true/>
	<key>text</key>
	<string>héllo — ×</string>
	<key>when</key>
	<date>2100-01-01T00:00:00Z</date>
</dict>
</plist>
)";
  EXPECT_EQ(PropertyList::parse(binary), expected);
  EXPECT_EQ(PropertyList::parse(xml), expected);
  // The writer is held to a round trip here, not to the same bytes as plistlib.
  EXPECT_EQ(PropertyList::parse(expected.binary()), expected);
}

TEST(PropertyList, XmlMarkupAroundTheValuesIsRead) {
  // Each piece is legal XML that a simple scan would trip over: a byte order mark, a `>` inside a
  // quoted entity value, comments between and inside values, CDATA whose `&markup;` must stay
  // literal, and a space in the closing `</dict >`. Values may carry surrounding space, hex digits
  // (0x1F is 31) or a plus sign. Of two equal keys the later one wins.
  const auto value = PropertyList::parse(
      "\xEF\xBB\xBF<?xml version='1.0'?>\n"
      "<!DOCTYPE plist [ <!ENTITY x \"a>b\"> ]>\n<!-- before -->\n"
      "<plist version=\"1.0\"><dict>"
      "<key>escaped</key><string>&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; "
      "&#233;&#x2014;</string>"
      "<key>cdata</key><string><![CDATA[<not> &markup;]]> and <!-- gone -->more</string>"
      "<!-- between --><key>empty</key><string/>"
      "<key>spaced</key><integer> 0x1F </integer>"
      "<key>plus</key><real>+1e3</real>"
      "<key>infinite</key><real>-inf</real>"
      "<key>yes</key><true></true>"
      "<key/><data>AA\n  EC\tAw==</data>"
      "<key>dup</key><integer>1</integer><key>dup</key><integer>2</integer>"
      "</dict ></plist>\n<!-- after -->\n");
  EXPECT_EQ(value, PropertyList(Dictionary{
                       {"escaped", "<a> & \"b\" 'c' é—"},
                       {"cdata", "<not> &markup; and more"},
                       {"empty", ""},
                       {"spaced", 31},
                       {"plus", 1000.0},
                       {"infinite", -std::numeric_limits<double>::infinity()},
                       {"yes", true},
                       {"", PropertyList::Data{0, 1, 2, 3}},
                       {"dup", 2},
                   }));
}

TEST(PropertyList, TextOutsideAsciiIsWrittenAsUtf16AndReadBack) {
  const PropertyList value(Dictionary{{"ключ", Array{"a\xF0\x9F\x98\x80", "ü", "plain"}}});
  const std::string bytes = value.binary();
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The two bytes are U+00FC, high byte first.
  EXPECT_NE(bytes.find(std::string("\x00\xFC", 2)), std::string::npos) << "ü as UTF-16";
  EXPECT_EQ(PropertyList::parse(bytes), value);
}

TEST(PropertyList, EqualTextsShareOneObject) {
  const Dictionary record{{"CFBundleIdentifier", "x"}};
  const std::string bytes = PropertyList(Array(100, record)).binary();
  // The first and the last occurrence coincide, so the key is stored once for 100 records. Both
  // searches would also agree if it were absent; the round trip below rules that out.
  EXPECT_EQ(bytes.find("CFBundleIdentifier"), bytes.rfind("CFBundleIdentifier"));
  EXPECT_EQ(PropertyList::parse(bytes), PropertyList(Array(100, record)));
}

// ---- hostile files ----

TEST(PropertyList, NestingUpToTheLimitReadsAndBeyondItIsRefused) {
  // The limit allows 513 arrays inside one another, the innermost empty. Writing keeps the same
  // limit as reading, so the writer refuses what could not be read back.
  EXPECT_EQ(PropertyList::parse(nestedArrays(512).binary()), nestedArrays(512));
  EXPECT_EQ(PropertyList::parse(nestedXmlArrays(513)), nestedArrays(512));
  EXPECT_THROW(nestedArrays(513).binary(), PropertyListError);
  EXPECT_THROW(PropertyList(Dictionary{{"k", nestedArrays(600)}}).binary(), PropertyListError);
  EXPECT_THROW(PropertyList::parse(nestedXmlArrays(514)), PropertyListError);
  std::vector<std::string> objects;
  // Each array refers to the next object, and the empty array added last makes 514 levels, one too
  // many. The references are two bytes wide because the indexes go past 255.
  for (int i = 0; i < 513; ++i) objects.push_back(arrayOfOne(i + 1, 2));
  objects.push_back("\xA0");
  EXPECT_THROW(PropertyList::parse(binaryPropertyList(objects, 0, 2)), PropertyListError);
}

// What a user can plant as a bundle's Info.plist: a megabyte of nesting in either form,
// which once ran the daemon's stack out.
TEST(PropertyList, AMegabyteOfNestingIsRefusedWithoutRunningTheStackOut) {
  const std::string binary = deepBinaryPropertyList(1 << 20, "com.tinyspeck.slackmacgap");
  // Makes sure the input really is about a megabyte, at most 7 bytes short, so the refusal below
  // is of the depth meant.
  EXPECT_GT(binary.size(), (1u << 20) - 8);
  EXPECT_LE(binary.size(), 1u << 20);
  EXPECT_THROW(PropertyList::parse(binary), PropertyListError);
  // That is 69905 levels in 1048575 characters. The same text is then put under a dictionary key,
  // so the limit must hold there too.
  EXPECT_THROW(PropertyList::parse(nestedXmlArrays((1 << 20) / 15)), PropertyListError);
  EXPECT_THROW(
      PropertyList::parse("<dict><key>a</key>" + nestedXmlArrays((1 << 20) / 15) + "</dict>"),
      PropertyListError);
}

// Objects that refer to one another twice over would, expanded, double at every level.
TEST(PropertyList, SharedReferencesCannotMultiplyTheWork) {
  // Sixty arrays, each naming the next one twice, take 181 bytes but would expand to 2^60 values.
  // The depth of 60 is well within the nesting limit, so something other than depth has to stop
  // it.
  std::vector<std::string> objects;
  for (int i = 0; i < 60; ++i)
    objects.push_back("\xA2" + testing::bigEndian(i + 1, 1) + testing::bigEndian(i + 1, 1));
  objects.push_back("\x09");
  EXPECT_THROW(PropertyList::parse(binaryPropertyList(objects, 0, 1)), PropertyListError);
  // Sharing on a small scale is what writers do, and reads.
  const auto shared = binaryPropertyList({"\xA3\x01\x01\x01", "\x09"}, 0, 1);
  EXPECT_EQ(PropertyList::parse(shared), PropertyList(Array{true, true, true}));
}

// A list of one shared `true` referred to `count` times: a value for each byte.
std::string sharedTrues(std::size_t count) {
  // The marker's low four bits are all set, which means that the count follows as an integer of
  // its own, here in four bytes. Each 0x01 byte after it is a reference to object 1, the `true`.
  return binaryPropertyList(
      {"\xAF\x12" + testing::bigEndian(count, 4) + std::string(count, '\x01'), "\x09"}, 0, 1, 4);
}

// Every value read takes memory of its own; a megabyte of such references once asked for a
// million of them. Nothing is written that could not be read back.
TEST(PropertyList, AListOfMoreValuesThanTheBoundIsNeitherReadNorWritten) {
  constexpr std::size_t bound = 1 << 16;
  // The array counts as a value too: 65535 elements and the array make 65536, which is still read,
  // and one element more is refused.
  EXPECT_EQ(PropertyList::parse(sharedTrues(bound - 1)).array()->size(), bound - 1);
  EXPECT_THROW(PropertyList::parse(sharedTrues(bound)), PropertyListError);
  EXPECT_THROW(PropertyList::parse(sharedTrues((1 << 20) - 64)), PropertyListError);

  std::string xml = "<array>";
  for (std::size_t i = 0; i < bound; ++i) xml += "<true/>";
  EXPECT_THROW(PropertyList::parse(xml + "</array>"), PropertyListError);

  // Keys count as the reader counts them.
  const PropertyList atTheBound(Array{Dictionary{{"k", Array(bound - 4, true)}}});
  // Outer array, dictionary, key and inner array make 4, and the bound - 4 elements fill it up to
  // exactly 65536. One more element below takes it over, and then the writer throws.
  EXPECT_EQ(PropertyList::parse(atTheBound.binary()), atTheBound);
  EXPECT_THROW(PropertyList(Array{Dictionary{{"k", Array(bound - 3, true)}}}).binary(),
               PropertyListError);
}

TEST(PropertyList, DamagedBinaryFilesAreRefused) {
  // Shown to be readable first, so that a refusal of a copy with one byte altered comes from that
  // byte.
  const std::string good = binaryPropertyList({"\xA1\x01", asciiObject("ok")}, 0, 1);
  ASSERT_EQ(PropertyList::parse(good), PropertyList(Array{"ok"}));
  // Counts back from the end of the file, 1 being its last byte. The 32-byte trailer is
  // big-endian, so 1, 9 and 17 are the low bytes of the table's offset, the top object and the
  // object count, and 25 is the reference width.
  const auto withTrailerByte = [&](std::size_t fromEnd, char byte) {
    std::string bytes = good;
    bytes[bytes.size() - fromEnd] = byte;
    return bytes;
  };
  // Counts and references are set against what is there: 14 entries with one reference behind
  // them, or a text of 240 characters with three. That text is split in two literals, since "abc"
  // would otherwise be read as more hex digits of \xF0. The integer has 1 in its high eight bytes,
  // making 2^64, beyond 64 bits. A table offset of 3 lies in the 8-byte header.
  const std::pair<const char*, std::string> damaged[] = {
      {"containsItself", binaryPropertyList({"\xA1\x00"}, 0, 1)},
      {"containsItselfFurtherDown", binaryPropertyList({"\xA1\x01", "\xA1\x00"}, 0, 1)},
      {"referenceOutOfRange", binaryPropertyList({"\xA1\x05", "\x09"}, 0, 1)},
      {"countPastTheEnd", binaryPropertyList({"\xAE\x01", "\x09"}, 0, 1)},
      {"hugeCount", binaryPropertyList({"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}, 0, 1)},
      {"textPastTheEnd", binaryPropertyList({"\x5F\x10\xF0"
                                             "abc"},
                                            0, 1)},
      {"nonAsciiInAsciiText", binaryPropertyList({"\x52\xC3\xA9"}, 0, 1)},
      {"loneSurrogate", binaryPropertyList({std::string("\x61\xD8\x3D", 3)}, 0, 1)},
      {"keyIsNotText", binaryPropertyList({"\xD1\x01\x01", "\x09"}, 0, 1)},
      {"unsupportedObject", binaryPropertyList({"\x80\x01"}, 0, 1)},
      {"integerOutOfRange",
       binaryPropertyList({"\x14" + std::string(7, '\0') + "\x01" + std::string(8, '\0')}, 0, 1)},
      {"topObjectMissing", withTrailerByte(9, 5)},
      {"zeroReferenceWidth", withTrailerByte(25, 0)},
      {"tooManyObjects", withTrailerByte(17, 0x7F)},
      {"offsetTableInsideTheHeader", withTrailerByte(1, 3)},
      {"offsetTableInsideTheTrailer", withTrailerByte(1, static_cast<char>(good.size() - 20))},
      {"wrongVersion", "bplist01" + good.substr(8)},
  };
  for (const auto& [name, bytes] : damaged)
    EXPECT_THROW(PropertyList::parse(bytes), PropertyListError) << name;
}

TEST(PropertyList, DamagedXmlIsRefused) {
  // Covers broken structure, bad references and text, values that do not parse to their end, and
  // markup left open. Dates must exist and carry neither a fraction nor an offset other than Z.
  // 9223372036854775808 is one more than a signed 64-bit integer holds. A document needs exactly
  // one value and nothing but markup after it.
  const char* const damaged[] = {
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string><true/></dict></plist>",
      "<plist><array><string>a</array></plist>",
      "<plist><string>a<b/></string></plist>",
      "<plist><string>&bogus;</string></plist>",
      "<plist><string>&#0;</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><string>&amp</string></plist>",
      "<plist><string>\xC3\x28</string></plist>",
      "<plist><integer>12x</integer></plist>",
      "<plist><integer>9223372036854775808</integer></plist>",
      "<plist><real>1.5.</real></plist>",
      "<plist><date>2025-02-30T00:00:00Z</date></plist>",
      "<plist><date>2025-01-01T00:00:00.5Z</date></plist>",
      "<plist><date>2025-01-01T00:00:00+01:00</date></plist>",
      "<plist><data>AA*A</data></plist>",
      "<plist><uid>1</uid></plist>",
      "<plist><true/><true/></plist>",
      "<plist/>",
      "<plist><true/>",
      "<!-- unterminated <plist><true/></plist>",
      "<!DOCTYPE plist [ <plist><true/></plist>",
      "<plist><true/></plist>trailing",
  };
  for (const char* xml : damaged) EXPECT_THROW(PropertyList::parse(xml), PropertyListError) << xml;
  // The negative limit has the same digits as the refused number above but does fit, so the sign
  // must be taken into account before the range is judged.
  EXPECT_EQ(PropertyList::parse("<integer>-9223372036854775808</integer>"),
            PropertyList(std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace zorv
