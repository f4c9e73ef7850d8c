/*
 * Pins how a Mac access request is made, written as a URL, read back and judged expired. The tests
 * build requests through make or field by field, compare their URL, JSON bodies and confirmation
 * code with fixed values, and feed altered URLs to fromUrl. They share one instant, device and
 * secret and the challenge digest computed from them, so changing one of these constants makes the
 * digest stale. The secret stays with the request that was made; one read from a URL has none.
 */
#include "zorv/account/MacAccessRequest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CaseNames.hpp"

namespace zorv {
namespace {

// A fixed clock keeps the digest constant: nowSeconds + 300 is 1767225900, the expiry in the
// hashed text below.
constexpr std::int64_t nowSeconds = 1767225600;
const Date now = Date::fromSecondsSince1970(nowSeconds);
constexpr const char* device = "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E";
constexpr const char* secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// SHA-256 of "zorv-mac-access-v2:" + secret + ":" + device + ":1767225900", by the openssl
// command line.
constexpr const char* challenge =
    "d099846ec65d3f212c297bee5c65f9631db45e2902748b363cf08bfff15f3b0a";

std::string urlWith(const std::string& query) { return "zorv://connect-mac?" + query; }
// Rows move the expiry while the challenge stays the same. The digest then no longer matches,
// which fromUrl cannot notice because it has no secret to hash.
std::string goodQuery(std::int64_t expires = nowSeconds + 300) {
  return std::string("v=2&challenge=") + challenge + "&device=" + device +
         "&expires=" + std::to_string(expires);
}

TEST(MacAccessRequest, ChallengeIsTheDigestOfLabelSecretDeviceAndExpiry) {
  EXPECT_EQ(MacAccessRequest::challengeFor(secret, device, nowSeconds + 300), challenge);
  // The fraction must be dropped, not rounded: 0.75 rounded up would give an expiry 301 seconds
  // after the whole second, one more than fromUrl accepts.
  const auto request = MacAccessRequest::make(device, now + 0.75);
  ASSERT_TRUE(request.secret);
  EXPECT_EQ(request.secret->size(), 64u);
  EXPECT_EQ(request.secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(request.expires, nowSeconds + 300);
  EXPECT_EQ(request.deviceId, device);
  EXPECT_EQ(request.challenge,
            MacAccessRequest::challengeFor(*request.secret, device, request.expires));
  // Both calls fall in the same second for the same device, so a secret derived from those inputs
  // would repeat.
  EXPECT_NE(MacAccessRequest::make(device, now).secret, request.secret);
}

TEST(MacAccessRequest, ReadsBackFromItsOwnUrlWithoutTheSecret) {
  const auto request = MacAccessRequest::make(device, now);
  const auto scanned = MacAccessRequest::fromUrl(request.url().text(), now);
  ASSERT_TRUE(scanned);
  // The scanned copy must equal the request in every field but the secret, so that one is cleared
  // first.
  MacAccessRequest expected = request;
  expected.secret.reset();
  EXPECT_EQ(*scanned, expected);
  EXPECT_EQ(scanned->redemptionBody(), std::nullopt);
}

TEST(MacAccessRequest, UrlAndBodiesHaveTheirExactShapes) {
  const MacAccessRequest request{
      .challenge = challenge, .deviceId = device, .expires = nowSeconds + 300, .secret = secret};
  EXPECT_EQ(request.url().text(), urlWith(goodQuery()));
  EXPECT_EQ(request.approvalBody(),
            (nlohmann::json{
                {"challenge", challenge}, {"deviceId", device}, {"expires", nowSeconds + 300}}));
  // nlohmann compares 5 and 5.0 as equal, so the comparison above would also pass with a
  // floating-point expiry.
  EXPECT_TRUE(request.approvalBody()["expires"].is_number_integer());
  EXPECT_EQ(
      request.redemptionBody(),
      (nlohmann::json{{"secret", secret}, {"deviceId", device}, {"expires", nowSeconds + 300}}));
  EXPECT_EQ(request.confirmationCode(), "D09984");
  // Eight characters in, six out: the code is the start of the challenge in capitals and needs no
  // other field.
  EXPECT_EQ(MacAccessRequest{.challenge = "0a1b2c3d"}.confirmationCode(), "0A1B2C");
}

struct UrlCase {
  const char* name;
  std::string url;
  bool accepted;
};

class MacAccessRequestUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MacAccessRequestUrl, IsAcceptedOnlyWhenEveryCheckHolds) {
  const UrlCase& c = GetParam();
  const auto request = MacAccessRequest::fromUrl(c.url, now);
  EXPECT_EQ(request.has_value(), c.accepted) << c.url;
  // Refused rows have no request to look into. Accepted rows share one challenge, also the row
  // that writes its first two characters as %64%30.
  if (request) {
    EXPECT_EQ(request->challenge, challenge);
    EXPECT_EQ(request->secret, std::nullopt);
  }
}

const std::string deviceItem = std::string("&device=") + device;
const std::string challengeItem = std::string("&challenge=") + challenge;
const std::string expiresItem = "&expires=" + std::to_string(nowSeconds + 300);

// The query must hold v, challenge, device and expires once each, in whatever order. Counting is
// not enough: the row with the device twice has four items but no expiry. The expiry must lie 1 to
// 300 seconds after now, so both 0 and 301 are refused. Challenge digits are lower case only,
// while the device may use either case but needs its hyphens. The twenty-digit expiry exceeds a
// 64-bit integer and must be refused, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Urls, MacAccessRequestUrl,
    ::testing::Values(
        UrlCase{"the request's own form", urlWith(goodQuery()), true},
        UrlCase{"items in another order",
                urlWith("expires=" + std::to_string(nowSeconds + 300) + deviceItem + challengeItem +
                        "&v=2"),
                true},
        UrlCase{"a percent-encoded challenge",
                urlWith("v=2&challenge=%64%30" + std::string(challenge).substr(2) + deviceItem +
                        expiresItem),
                true},
        UrlCase{"a lower-case device",
                urlWith("v=2" + challengeItem + "&device=5b0e7f0c-3a51-4f7b-8e0b-6f3c2d1a9b8e" +
                        expiresItem),
                true},
        UrlCase{"expires with a plus sign",
                urlWith("v=2" + challengeItem + deviceItem + "&expires=+" +
                        std::to_string(nowSeconds + 300)),
                true},
        UrlCase{"expires at now plus 1", urlWith(goodQuery(nowSeconds + 1)), true},
        UrlCase{"expires at now", urlWith(goodQuery(nowSeconds)), false},
        UrlCase{"expires at now plus 301", urlWith(goodQuery(nowSeconds + 301)), false},
        UrlCase{"expired long ago", urlWith(goodQuery(-5)), false},
        UrlCase{"a fifth item", urlWith(goodQuery() + "&x=1"), false},
        UrlCase{"a fifth item without a value", urlWith(goodQuery() + "&x"), false},
        UrlCase{"a repeated name in place of another",
                urlWith("v=2" + challengeItem + deviceItem + deviceItem), false},
        UrlCase{"a repeated name beside the four", urlWith(goodQuery() + "&v=2"), false},
        UrlCase{"the version missing", urlWith(challengeItem.substr(1) + deviceItem + expiresItem),
                false},
        UrlCase{"the device missing", urlWith("v=2" + challengeItem + expiresItem), false},
        UrlCase{"version 3", urlWith("v=3" + challengeItem + deviceItem + expiresItem), false},
        UrlCase{"a version without a value",
                urlWith("v" + challengeItem + deviceItem + expiresItem), false},
        UrlCase{"a challenge with an upper-case digit",
                urlWith("v=2&challenge=D" + std::string(challenge).substr(1) + deviceItem +
                        expiresItem),
                false},
        UrlCase{
            "a challenge of 63 characters",
            urlWith("v=2&challenge=" + std::string(challenge).substr(1) + deviceItem + expiresItem),
            false},
        UrlCase{"a challenge of 65 characters",
                urlWith("v=2&challenge=0" + std::string(challenge) + deviceItem + expiresItem),
                false},
        UrlCase{"a device that is no UUID",
                urlWith("v=2" + challengeItem + "&device=5B0E7F0C3A514F7B8E0B6F3C2D1A9B8E" +
                        expiresItem),
                false},
        UrlCase{"a device without a value",
                urlWith("v=2" + challengeItem + "&device" + expiresItem), false},
        UrlCase{"an empty expiry", urlWith("v=2" + challengeItem + deviceItem + "&expires="),
                false},
        UrlCase{"an expiry with a fraction",
                urlWith("v=2" + challengeItem + deviceItem +
                        "&expires=" + std::to_string(nowSeconds + 300) + ".0"),
                false},
        UrlCase{"an expiry with two signs",
                urlWith("v=2" + challengeItem + deviceItem + "&expires=+-1767225900"), false},
        UrlCase{"an expiry beyond the integer range",
                urlWith("v=2" + challengeItem + deviceItem + "&expires=99999999999999999999"),
                false},
        UrlCase{"the scheme in capitals", "ZORV://connect-mac?" + goodQuery(), false},
        UrlCase{"another host", "zorv://connect-phone?" + goodQuery(), false},
        UrlCase{"the host in capitals", "zorv://Connect-Mac?" + goodQuery(), false},
        UrlCase{"a root path", "zorv://connect-mac/?" + goodQuery(), false},
        UrlCase{"a path", "zorv://connect-mac/x?" + goodQuery(), false},
        UrlCase{"a port", "zorv://connect-mac:80?" + goodQuery(), false},
        UrlCase{"a broken escape", urlWith(goodQuery() + "%"), false},
        UrlCase{"no query", "zorv://connect-mac", false}),
    CaseNames::byName);

// At now + 0.9 the clock counts as nowSeconds: an expiry there has 0 seconds left and is refused,
// one 300 seconds later is still within the limit.
TEST(MacAccessRequest, ReadingCutsNowToWholeSeconds) {
  EXPECT_FALSE(MacAccessRequest::fromUrl(urlWith(goodQuery(nowSeconds)), now + 0.9));
  EXPECT_TRUE(MacAccessRequest::fromUrl(urlWith(goodQuery(nowSeconds + 300)), now + 0.9));
  // Converting NaN to an integer is undefined in C++, so such a clock has to be refused before the
  // cut.
  EXPECT_FALSE(MacAccessRequest::fromUrl(urlWith(goodQuery()), Date::fromSecondsSince1970(NAN)));
}

// The expiry second itself counts as expired, in line with fromUrl refusing an expiry equal to
// now.
TEST(MacAccessRequest, ExpiresAtItsExpirySecond) {
  const MacAccessRequest request{
      .challenge = challenge, .deviceId = device, .expires = nowSeconds + 300};
  EXPECT_FALSE(request.expired(now + 299));
  EXPECT_FALSE(request.expired(now + 299.99));
  EXPECT_TRUE(request.expired(now + 300));
  EXPECT_TRUE(request.expired(now + 1e9));
  // Ordered comparisons with NaN are false, so a plain test for now >= expires would report this
  // request as not expired.
  EXPECT_TRUE(request.expired(Date::fromSecondsSince1970(NAN)));
  // An infinite clock has no whole second to add 300 to, so make throws instead of returning a
  // request.
  EXPECT_THROW(MacAccessRequest::make(device, Date::fromSecondsSince1970(INFINITY)),
               std::invalid_argument);
}

}  // namespace
}  // namespace zorv
