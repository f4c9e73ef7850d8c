/*
 * Checks the client's half of a browser sign-in: the URLs that carry a public key and a state out,
 * and the opening of the callback that brings the sealed answer back. A fixed private key and
 * state make the result repeatable, so an answer sealed elsewhere can be compared byte for byte.
 * The callback builders start from three good items and vary them. Failures fall into two groups:
 * a callback of the wrong form gives ZorvNativeHandoffError, while a well-formed one that cannot
 * be decrypted gives CryptoError.
 */
#include "zorv/account/ZorvNativeHandoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaseNames.hpp"
#include "HexBytes.hpp"
#include "zorv/text/Base64.hpp"

namespace zorv {
namespace {

// A hand-off sealed outside this code (python's cryptography package): the server's key
// agreement with the client's public key, HKDF-SHA256 with the state as salt and the
// hand-off label as info, then AES-256-GCM under the nonce 000102…0b.
constexpr const char* clientKey =
    "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
constexpr const char* clientPublic = "HJ_Yj0VgbZMqgMcYJK4VHRXXPnfeOOjgAIUuYU-ucBk";
constexpr const char* state = "5b0e7f0c3a514f7b8e0b6f3c2d1a9b8e";
constexpr const char* serverPublic = "lf9lQCdSAW_BobhtfigtAOLWF14D9MNdIpPX_ecJMBo";
// These 98 characters decode to 73 bytes: 12 of nonce, 45 of ciphertext and 16 of GCM tag. 98
// leaves a remainder of 2 when divided by 4, which is valid for unpadded Base64.
constexpr const char* sealed =
    "AAECAwQFBgcICQoL1ztDBa8p6klh_bKt_"
    "anI5jpWDB2QmKI2Z6VSpPgIV1UfWvQNZvARTIXGS83XbrlWC1GmcbJ0JI0k1zbS4w";
// The same answer sealed to another client key under the same state.
constexpr const char* sealedForAnother =
    "AAECAwQFBgcICQoL4yfrVqdItC1nl-jf0hPnMt8zIvmy1Y81aGonhP5LwQI-"
    "YWetyJT9qBiQk9rivlmgXenjQuqRL7SmVCZsrQ";
// The bytes c3 a9 are one UTF-8 character, so an exact match also shows that opening leaves
// non-ASCII text unaltered.
const std::string plaintext = "{\"access_token\":\"t0k\xc3\xa9n\",\"refresh_token\":\"r\"}";

ZorvNativeHandoff knownHandoff() {
  return ZorvNativeHandoff::forTesting(X25519PrivateKey::fromRaw(hexBytes(clientKey)), state);
}

std::string callback(const std::vector<QueryItem>& items) {
  return Url{.scheme = "zorv", .host = "auth", .path = "/handoff", .queryItems = items}.text();
}

std::vector<QueryItem> goodItems() {
  return {{"state", state}, {"server_key", serverPublic}, {"sealed", sealed}};
}

TEST(ZorvNativeHandoff, SignInUrlCarriesTheKeyAndStateInOneNextItem) {
  const auto handoff = knownHandoff();
  // The inner "=" and "&" have to be escaped. A bare "&" would end the next item and turn state
  // into a second item of the outer query.
  const std::string next =
      std::string("/auth/zorv-native?key%3D") + clientPublic + "%26state%3D" + state;
  EXPECT_EQ(handoff.signInURL().text(), "https://account.zorv.app/sign-in?next=" + next);
  EXPECT_EQ(handoff.authURL(false), handoff.signInURL());
  EXPECT_EQ(handoff.authURL(true).text(), "https://account.zorv.app/sign-up?next=" + next);

  // Parsing back removes one level of escaping from the value of next. What remains is a path
  // without scheme or host, whose own query holds the key and the state in that order.
  const auto outer = Url::parseStrict(handoff.signInURL().text());
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->queryItems->size(), 1u);
  const auto inner = Url::parseStrict(*outer->soleQueryValue("next"));
  ASSERT_TRUE(inner);
  EXPECT_FALSE(inner->scheme);
  EXPECT_FALSE(inner->host);
  EXPECT_EQ(inner->path, "/auth/zorv-native");
  EXPECT_EQ(inner->queryItems, (std::vector<QueryItem>{{"key", clientPublic}, {"state", state}}));
}

TEST(ZorvNativeHandoff, AFreshHandoffHasItsOwnKeyAndALowerCaseState) {
  const ZorvNativeHandoff a;
  const ZorvNativeHandoff b;
  ASSERT_EQ(a.state().size(), 32u);
  EXPECT_EQ(a.state().find_first_not_of("0123456789abcdef"), std::string::npos) << a.state();
  EXPECT_NE(a.state(), b.state());
  const auto key = [](const ZorvNativeHandoff& h) {
    return *Url::parseStrict(*h.signInURL().soleQueryValue("next"))->soleQueryValue("key");
  };
  // A 32-byte key is 256 bits; at 6 bits a character that takes 43 characters, with no "=" added.
  EXPECT_EQ(key(a).size(), 43u);
  EXPECT_EQ(key(a).find_first_of("+/="), std::string::npos) << key(a);
  EXPECT_NE(key(a), key(b));
}

TEST(ZorvNativeHandoff, OpensTheAnswerSealedOutsideWithItsItemsInAnyOrder) {
  const auto handoff = knownHandoff();
  EXPECT_EQ(handoff.open(std::string("zorv://auth/handoff?state=") + state +
                         "&server_key=" + serverPublic + "&sealed=" + sealed),
            plaintext);
  // An item with an unknown name is ignored, even when it has no value, and the order of the three
  // known items does not matter.
  EXPECT_EQ(
      handoff.open(callback(
          {{"sealed", sealed}, {"other", {}}, {"server_key", serverPublic}, {"state", state}})),
      plaintext);
}

struct CallbackCase {
  const char* name;
  std::string url;
};

class HandoffRefusesCallback : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(HandoffRefusesCallback, AsInvalid) {
  EXPECT_THROW(knownHandoff().open(GetParam().url), ZorvNativeHandoffError);
}

// Drops the good item named by without, then puts extra at the end. Giving the same name in both
// replaces an item; leaving without empty keeps all three, so an extra "state" becomes a
// duplicate.
std::string withItems(std::vector<QueryItem> extra, const char* without = "") {
  std::vector<QueryItem> items;
  for (QueryItem& item : goodItems())
    if (item.name != without) items.push_back(std::move(item));
  items.insert(items.end(), extra.begin(), extra.end());
  return callback(items);
}

// Keeps the part from "?" on, so that a case can put a good query behind a different scheme, host
// or path and fail for that reason alone.
std::string goodQuery() {
  return callback(goodItems()).substr(std::string("zorv://auth/handoff").size());
}

// A repeated item is refused even when both values agree, and a broken escape is refused even in
// an item that would otherwise be ignored. For the Base64 cases, 43 + 2 = 45 characters and a cut
// to 97 both leave a remainder of 1 when divided by 4; one spare character holds 6 bits, too few
// for a byte.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, HandoffRefusesCallback,
    ::testing::Values(
        CallbackCase{"scheme in capitals", "ZORV://auth/handoff" + goodQuery()},
        CallbackCase{"another host", "zorv://connect-mac/handoff" + goodQuery()},
        CallbackCase{"another path", "zorv://auth/handoff/" + goodQuery()},
        CallbackCase{"no path", "zorv://auth" + goodQuery()},
        CallbackCase{"a port", "zorv://auth:1/handoff" + goodQuery()},
        CallbackCase{"https", "https://auth/handoff" + goodQuery()},
        CallbackCase{"no query", "zorv://auth/handoff"},
        CallbackCase{"not a URL", "zorv://auth/handoff ?state=x"},
        CallbackCase{"a broken escape", withItems({}) + "&x=%g0"},
        CallbackCase{"state in upper case", callback({{"state", "5B0E7F0C3A514F7B8E0B6F3C2D1A9B8E"},
                                                      {"server_key", serverPublic},
                                                      {"sealed", sealed}})},
        CallbackCase{"an earlier hand-off's state",
                     callback({{"state", "00000000000000000000000000000000"},
                               {"server_key", serverPublic},
                               {"sealed", sealed}})},
        CallbackCase{"state missing", withItems({}, "state")},
        CallbackCase{"state twice", withItems({{"state", state}})},
        CallbackCase{"state without a value", withItems({{"state", {}}}, "state")},
        CallbackCase{"server key twice with the same value",
                     withItems({{"server_key", serverPublic}})},
        CallbackCase{"sealed twice", withItems({{"sealed", sealed}})},
        CallbackCase{"server key missing", withItems({}, "server_key")},
        CallbackCase{"sealed missing", withItems({}, "sealed")},
        CallbackCase{"server key without a value", withItems({{"server_key", {}}}, "server_key")},
        CallbackCase{"server key with a remainder of 1",
                     withItems({{"server_key", std::string(serverPublic) + "AA"}}, "server_key")},
        CallbackCase{"sealed with a remainder of 1",
                     withItems({{"sealed", std::string(sealed).substr(0, 97)}}, "sealed")},
        CallbackCase{"sealed with padding",
                     withItems({{"sealed", std::string(sealed) + "=="}}, "sealed")},
        CallbackCase{"server key in the standard alphabet",
                     withItems({{"server_key", "lf9lQCdSAW/BobhtfigtAOLWF14D9MNdIpPX/ecJMBo"}},
                               "server_key")}),
    CaseNames::byName);

// Encoding the raw bytes here keeps the callback well formed, so a failure comes from the key
// itself and not from its Base64 text.
std::string withServerKey(const std::string& raw) {
  return withItems({{"server_key", Base64::encodeUrlSafe(raw)}}, "server_key");
}
std::string withBox(const std::string& box) {
  return withItems({{"sealed", Base64::encodeUrlSafe(box)}}, "sealed");
}

TEST(ZorvNativeHandoff, AFailureOfTheCryptographyIsPassedOnAsItself) {
  const auto handoff = knownHandoff();
  const std::string box = *Base64::decodeUrlSafe(sealed);
  // Flips each of the 73 * 8 = 584 bits in turn, so nonce, ciphertext and tag are all covered. Bit
  // 13, for example, is in byte 1 under the mask 1 << 5.
  for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
    std::string flipped = box;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_THROW(handoff.open(withBox(flipped)), CryptoError) << "bit " << bit;
  }
  const std::string serverKey = *Base64::decodeUrlSafe(serverPublic);
  // A box needs at least 12 + 16 = 28 bytes for nonce and tag, so 27 is one too few. An empty
  // sealed value is still a value and fails here, unlike an item without one, which is refused as
  // a bad callback. Keys of 31 and 33 bytes miss the X25519 length by one on either side. The last
  // box is intact, but this client's key agreement leads to a different AES key.
  for (const std::string& url : {
           withBox(box.substr(0, 27)),
           withBox(""),
           withServerKey(serverKey.substr(0, 31)),
           withServerKey(serverKey + "\x01"),
           withServerKey(std::string(32, '\0')),
           withItems({{"sealed", sealedForAnother}}, "sealed"),
       })
    EXPECT_THROW(handoff.open(url), CryptoError) << url;
}

}  // namespace
}  // namespace zorv
