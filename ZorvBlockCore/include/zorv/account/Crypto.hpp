#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// The few cryptographic primitives the account code needs, over the system's OpenSSL.
// Byte strings are std::string holding raw bytes. Every failure, whatever its cause in the
// library, is a CryptoError; nothing here returns a partial result.
//
//   const X25519PrivateKey mine = X25519PrivateKey::generate();
//   const std::string shared = mine.sharedSecret(theirPublicKey);
//   const std::string key = Crypto::hkdfSha256(shared, salt, info, 32);
//   const std::string plain = Crypto::aes256GcmOpen(key, box);
namespace zorv {

// The cryptography failed: a key or a box of the wrong size, a key agreement that gave no
// secret, a box whose authentication failed, or the library itself.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Crypto {
  static constexpr std::size_t sha256Bytes = 32;
  static constexpr std::size_t aesKeyBytes = 32;
  static constexpr std::size_t gcmNonceBytes = 12;
  static constexpr std::size_t gcmTagBytes = 16;

  // The SHA-256 digest of `bytes`, 32 raw bytes.
  static std::string sha256(std::string_view bytes);
  // `count` bytes from the system's cryptographic random source.
  static std::string randomBytes(std::size_t count);
  // Each byte as two lower-case hexadecimal digits, in order, no separators.
  static std::string hexLowercase(std::string_view bytes);

  // HKDF (extract, then expand) with SHA-256; `length` bytes of output key material.
  static std::string hkdfSha256(std::string_view inputKey, std::string_view salt,
                                std::string_view info, std::size_t length);

  // AES-256-GCM without additional data. A box is the 12-byte nonce, the ciphertext, then
  // the 16-byte tag. Opening a box shorter than 28 bytes, or one that fails its
  // authentication, throws; the key must be 32 bytes.
  static std::string aes256GcmOpen(std::string_view key, std::string_view box);
  static std::string aes256GcmSeal(std::string_view key, std::string_view plaintext,
                                   std::string_view nonce);
};

// An X25519 private key, held as its 32 raw bytes and wiped when the value goes.
class X25519PrivateKey {
 public:
  static constexpr std::size_t keyBytes = 32;

  // A fresh key from the system's random source.
  static X25519PrivateKey generate();
  // The key whose raw form is `raw`; throws CryptoError unless it has 32 bytes.
  static X25519PrivateKey fromRaw(std::string_view raw);

  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
  ~X25519PrivateKey();

  // The 32 raw bytes of the matching public key.
  std::string publicKey() const;
  // The key agreement with the peer's raw public key. Throws CryptoError for a key that
  // is not 32 bytes, and for one of low order, whose shared secret is all zeros.
  std::string sharedSecret(std::string_view peerPublicKey) const;

 private:
  explicit X25519PrivateKey(std::string_view raw);

  std::array<unsigned char, keyBytes> raw_{};
};

}  // namespace zorv
