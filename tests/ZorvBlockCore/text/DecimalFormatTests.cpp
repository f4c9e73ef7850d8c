#include "zorv/text/DecimalFormat.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "CaseNames.hpp"

namespace zorv {
namespace {

struct DecimalCase {
  std::string name;
  double value;
  std::string expected;
};

class FormatShortestDecimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(FormatShortestDecimal, WritesTheShortestFixedTextWithAPoint) {
  EXPECT_EQ(formatShortestDecimal(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatShortestDecimal,
    ::testing::Values(
        DecimalCase{"a round hundred thousand stays fixed", 100000, "100000.0"},
        DecimalCase{"a half", 250.5, "250.5"}, DecimalCase{"a negative whole", -1.0, "-1.0"},
        DecimalCase{"an epoch with a quarter second", 1700000000.25, "1700000000.25"},
        DecimalCase{"a tenth is not its binary expansion", 0.1, "0.1"},
        DecimalCase{"a small number stays fixed", 1e-7, "0.0000001"},
        DecimalCase{"zero", 0.0, "0.0"}, DecimalCase{"negative zero keeps its sign", -0.0, "-0.0"},
        DecimalCase{"an epoch with microseconds", 1700000000.123456, "1700000000.123456"},
        DecimalCase{"a large power of ten", 1e22, "10000000000000000000000.0"},
        DecimalCase{"not a number", std::numeric_limits<double>::quiet_NaN(), "nan"},
        DecimalCase{"infinity", std::numeric_limits<double>::infinity(), "inf"},
        DecimalCase{"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"}),
    CaseNames::byName);

TEST(FormatShortestDecimalRange, TheExtremesFitAndReadBack) {
  for (const double value :
       {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), std::nextafter(1.0, 2.0)}) {
    SCOPED_TRACE(value);
    const std::string text = formatShortestDecimal(value);
    EXPECT_EQ(text.find('e'), std::string::npos);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(result.ptr, text.data() + text.size());
    EXPECT_EQ(back, value);
  }
}

}  // namespace
}  // namespace zorv
