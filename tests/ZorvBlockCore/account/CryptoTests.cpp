/*
 * Checks hashing, random bytes, hex output, X25519 key agreement, HKDF and AES-256-GCM against
 * fixed vectors, and checks that bad input is refused with CryptoError. Keys, digests and boxes
 * are raw bytes held in std::string; hexBytes turns the vectors into that form, and hexLowercase
 * turns many results back so that a failure is readable. A sealed box is one string made of the
 * nonce, the ciphertext and the tag, and the size checks in the tests follow from that layout.
 */
#include "zorv/account/Crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "HexBytes.hpp"

namespace zorv {
namespace {

// Every vector below was computed outside this code (the openssl command line and
// python's cryptography package) or comes from the standard that defines the primitive.

TEST(Crypto, Sha256OfKnownTexts) {
  EXPECT_EQ(Crypto::hexLowercase(Crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Crypto::hexLowercase(Crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, RandomBytesHaveTheLengthAskedForAndDiffer) {
  EXPECT_EQ(Crypto::randomBytes(0), "");
  const std::string a = Crypto::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(a, Crypto::randomBytes(32));
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The byte 0a checks the leading zero, and ff a byte that is negative where char is
  // signed.
  EXPECT_EQ(Crypto::hexLowercase(std::string("\x00\x0a\xff\x10", 4)), "000aff10");
  EXPECT_EQ(Crypto::hexLowercase(""), "");
}

// RFC 7748, section 6.1.
TEST(X25519, AgreesOnTheSecretOfTheStandardsVector) {
  const auto alice = X25519PrivateKey::fromRaw(
      hexBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = X25519PrivateKey::fromRaw(
      hexBytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(Crypto::hexLowercase(alice.publicKey()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Crypto::hexLowercase(bob.publicKey()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(Crypto::hexLowercase(alice.sharedSecret(bob.publicKey())), shared);
  EXPECT_EQ(Crypto::hexLowercase(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, RefusesKeysOfTheWrongSizeAndPeersOfLowOrder) {
  const auto key = X25519PrivateKey::generate();
  // Keys are 32 bytes; 31 is tried for the private key, and both 31 and 33 for the peer's.
  EXPECT_THROW(X25519PrivateKey::fromRaw(std::string(31, '\1')), CryptoError);
  EXPECT_THROW(key.sharedSecret(std::string(31, '\1')), CryptoError);
  EXPECT_THROW(key.sharedSecret(std::string(33, '\1')), CryptoError);
  // Points of small order: every private key agrees with them on the all-zero secret.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"})
    EXPECT_THROW(key.sharedSecret(hexBytes(point)), CryptoError) << point;
  EXPECT_NE(key.publicKey(), X25519PrivateKey::generate().publicKey());
}

// RFC 5869, test cases 1 (salt and info) and 3 (neither).
TEST(Crypto, HkdfSha256MatchesTheStandardsVectors) {
  const std::string ikm = hexBytes("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // The 42 bytes asked for are more than one SHA-256 block of 32, so the expansion has to run a
  // second round and keep only 10 bytes of it.
  EXPECT_EQ(Crypto::hexLowercase(Crypto::hkdfSha256(ikm, hexBytes("000102030405060708090a0b0c"),
                                                    hexBytes("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(Crypto::hexLowercase(Crypto::hkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The published AES-GCM known-answer vectors 15 (AES-256, 64 bytes) and 13 (AES-256, nothing).
constexpr const char* gcmKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// Twelve bytes, which take up the front of the box.
constexpr const char* gcmNonce = "cafebabefacedbaddecaf888";
constexpr const char* gcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25"
    "b16aedf5aa0de657ba637b391aafd255";
// The ciphertext is as long as the plaintext, 64 bytes; the last line is the 16-byte tag.
constexpr const char* gcmSealed =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
    "38"
    "c5f61e6393ba7a0abcc9f662898015ad"
    "b094dac5d93471bdec1a502270e3cc6c";

TEST(Crypto, AesGcmSealsAndOpensTheStandardsVectors) {
  const std::string box = hexBytes(std::string(gcmNonce) + gcmSealed);
  // The nonce is passed in here, which makes the output repeatable and lets the whole box be
  // compared.
  EXPECT_EQ(Crypto::aes256GcmSeal(hexBytes(gcmKey), hexBytes(gcmPlain), hexBytes(gcmNonce)), box);
  EXPECT_EQ(Crypto::aes256GcmOpen(hexBytes(gcmKey), box), hexBytes(gcmPlain));
  // With no plaintext the box is only nonce and tag, 12 + 16 = 28 bytes, the shortest that can
  // open.
  const std::string emptyBox = std::string(12, '\0') + hexBytes("530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(Crypto::aes256GcmOpen(std::string(32, '\0'), emptyBox), "");
}

TEST(Crypto, AesGcmRefusesEveryFlippedBitAShortBoxAndAWrongKey) {
  const std::string key = hexBytes(gcmKey);
  const std::string box = hexBytes(std::string(gcmNonce) + gcmSealed);
  // The box has 12 + 64 + 16 = 92 bytes, so this makes 736 attempts and reaches the nonce, the
  // ciphertext and the tag alike. Bit 13, for example, is bit 5 of byte 1.
  for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
    std::string flipped = box;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_THROW(Crypto::aes256GcmOpen(key, flipped), CryptoError) << "bit " << bit;
  }
  // One byte short of the 28 that a nonce and a tag need.
  EXPECT_THROW(Crypto::aes256GcmOpen(key, box.substr(0, 27)), CryptoError);
  // Long enough to be split up, but the last 16 bytes are no longer the tag, so authentication has
  // to catch it.
  EXPECT_THROW(Crypto::aes256GcmOpen(key, box.substr(0, box.size() - 1)), CryptoError);
  std::string otherKey = key;
  otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
  EXPECT_THROW(Crypto::aes256GcmOpen(otherKey, box), CryptoError);
  // Sixteen bytes would be a proper key for AES-128, so the size has to be checked against 32
  // rather than left to the cipher.
  EXPECT_THROW(Crypto::aes256GcmOpen(key.substr(0, 16), box), CryptoError);
  EXPECT_THROW(Crypto::aes256GcmSeal(key, "x", "short"), CryptoError);
}

}  // namespace
}  // namespace zorv
