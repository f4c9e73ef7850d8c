#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zorv/text/Base64.hpp"

namespace zorv {
namespace {

TEST(Base64UrlSafe, EncodesWithoutPaddingAndDecodesEveryRemainder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {std::string("\0\1\2\3\4", 5), "AAECAwQ"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64::encodeUrlSafe(bytes), text);
    EXPECT_EQ(Base64::decodeUrlSafe(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string text = Base64::encodeUrlSafe(all);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(Base64::decodeUrlSafe(text), all);
}

TEST(Base64UrlSafe, RefusesEveryTextButTheOneEncoding) {
  for (const char* text : {
           "Z",      // a remainder of 1 holds no whole byte
           "Zm9vY",  // the same after whole groups
           "Zh",     // stray bits under the last character of one byte
           "Zm9",    // stray bits under the last character of two bytes
           "Zg==",   // the standard form's padding
           "Zm8=",
           "+_8",
           "-/8",  // the standard form's alphabet
           "Zm 9v",
           "Zm9v\n",
           "Zm9v.",
       })
    EXPECT_EQ(Base64::decodeUrlSafe(text), std::nullopt) << text;
}

}  // namespace
}  // namespace zorv
