/*
 * Checks PropertyList from both directions: values are written with binary() and read back with
 * parse(), and a literal XML document goes through that same parse(). Malformed bytes and values
 * the format cannot carry must both surface as PropertyListError. A table-driven suite at the end
 * pins down when number() and integer() answer and when they give nullopt.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "CaseNames.hpp"
#include "zorv/storage/PropertyList.hpp"

namespace zorv {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

TEST(PropertyList, BinaryFormKeepsEveryKindOfValue) {
  const PropertyList value(Dictionary{
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"negative", -5},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"real", 2.5},
      {"wholeReal", 3.0},
      {"text", "héllo — ×"},
      {"emptyText", ""},
      {"date", Date::fromSecondsSince1970(1765000000.123456)},
      {"before2001", Date::fromSecondsSinceReferenceDate(-86400.25)},
      {"data", PropertyList::Data{0, 1, 0xFF}},
      {"list", PropertyList::Array{1, "two", PropertyList::Array{}}},
      {"nested", Dictionary{{"inner", Dictionary{{"deep", 1.5}}}}},
  });

  EXPECT_EQ(PropertyList::parse(value.binary()), value);
  // The binary format opens with these eight bytes, a magic word followed by a two-digit version.
  EXPECT_EQ(value.binary().substr(0, 8), "bplist00");
}

TEST(PropertyList, ReadsTheXmlForm) {
  const auto value = PropertyList::parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>count</key><integer>-7</integer>
  <key>ratio</key><real>0.25</real>
  <key>on</key><true/>
  <key>name</key><string>zorv</string>
  <key>when</key><date>2025-01-01T00:00:00Z</date>
  <key>sites</key><array><string>a.com</string></array>
</dict>
</plist>)");

  // 1735689600 is 2025-01-01T00:00:00Z in Unix seconds, so the date must be read as UTC.
  EXPECT_EQ(value, PropertyList(Dictionary{
                       {"count", -7},
                       {"ratio", 0.25},
                       {"on", true},
                       {"name", "zorv"},
                       {"when", Date::fromSecondsSince1970(1735689600)},
                       {"sites", PropertyList::Array{"a.com"}},
                   }));
}

TEST(PropertyList, BytesThatAreNotAPropertyListAreRefused) {
  // A binary property list ends in a 32-byte trailer that locates its objects. Twenty bytes keep
  // the valid header but cannot hold that trailer, so a check of the magic alone would not catch
  // this input.
  const std::string truncated = PropertyList(Dictionary{{"a", "b"}}).binary().substr(0, 20);
  for (const std::string& bytes : {std::string(), std::string("garbage"), std::string("bplist00"),
                                   truncated, std::string("{\"a\": 1}")}) {
    EXPECT_THROW(PropertyList::parse(bytes), PropertyListError) << bytes;
  }
}

TEST(PropertyList, ValuesTheFormatCannotHoldFailTheWrite) {
  // Building these values must succeed, since it happens outside EXPECT_THROW; the error belongs
  // to binary(). In the first string 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot
  // continue. The explicit length 10 keeps the text after the NUL, which a plain C string would
  // drop. The last entry hides its bad date two containers deep.
  const PropertyList unwritable[] = {
      PropertyList(std::string("\xC3\x28", 2)),
      PropertyList(std::string("nul\0inside", 10)),
      PropertyList(Dictionary{{std::string("\xFF"), 1}}),
      PropertyList(Date::fromSecondsSince1970(std::nan(""))),
      PropertyList(Date::fromSecondsSince1970(std::numeric_limits<double>::infinity())),
      PropertyList(
          PropertyList::Array{Dictionary{{"k", Date::fromSecondsSince1970(-std::nan(""))}}}),
  };
  for (const auto& value : unwritable) EXPECT_THROW(value.binary(), PropertyListError);
}

struct NumberCase {
  const char* name;
  PropertyList value;
  std::optional<double> number;
  // An empty optional means the accessor must refuse the conversion, not return zero.
  std::optional<std::int64_t> integer;
};

class PropertyListNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(PropertyListNumbers, IntegersAndRealsServeEachOtherOnlyWhenExact) {
  EXPECT_EQ(GetParam().value.number(), GetParam().number);
  EXPECT_EQ(GetParam().value.integer(), GetParam().integer);
}

// 1e19 is whole but above the int64 maximum of about 9.22e18, so integer() must refuse it on
// range, while 2.5 is refused for its fraction. Booleans and numeric text do not count as numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyListNumbers,
    ::testing::Values(NumberCase{"integer", PropertyList(4), 4.0, 4},
                      NumberCase{"wholeReal", PropertyList(4.0), 4.0, 4},
                      NumberCase{"fractionalReal", PropertyList(2.5), 2.5, std::nullopt},
                      NumberCase{"hugeReal", PropertyList(1e19), 1e19, std::nullopt},
                      NumberCase{"boolean", PropertyList(true), std::nullopt, std::nullopt},
                      NumberCase{"text", PropertyList("4"), std::nullopt, std::nullopt}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
