/*
 * Wraps OpenSSL for hashing, random bytes, HKDF, AES-256-GCM and X25519 key agreement, with
 * std::string as the carrier of raw bytes. OpenSSL objects are held in unique_ptrs, so they are
 * freed when a step throws. Library failures go through one helper that throws CryptoError with
 * the library's reason, and wrong sizes are mostly rejected before the library sees them. A sealed
 * box is laid out as nonce, ciphertext and tag, and the seal and open functions must agree on that
 * order.
 */
#include "zorv/account/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

namespace zorv {
namespace {

// The library's own reason, when it left one, after what we were doing; the library's
// error queue is emptied so that a later failure does not report this one.
[[noreturn]] void fail(const std::string& what) {
  // The oldest queued entry is the one reported. With an empty queue the message is only the
  // caller's text.
  std::string message = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  throw CryptoError(message);
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// The cipher calls take their lengths as int, and a plain cast of a larger size would turn into a
// wrong or negative length.
int intSize(std::string_view text, const char* what) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw CryptoError(std::string(what) + " is too long");
  return static_cast<int>(text.size());
}

// These deleters hold no state, so each unique_ptr stays the size of a plain pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Erases a secret held in a string before the memory is given back.
struct Wiped {
  std::string bytes;
  // Runs when an exception passes through as well. OPENSSL_cleanse is used because the compiler
  // may drop a plain memset on memory that is about to be freed.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> gcmContext(std::string_view key,
                                                              std::string_view nonce,
                                                              bool encrypt) {
  // Both lengths must be checked before the cipher starts, because it receives bare pointers and
  // reads the full key and nonce from them.
  if (key.size() != Crypto::aesKeyBytes) throw CryptoError("an AES-256 key must be 32 bytes");
  if (nonce.size() != Crypto::gcmNonceBytes) throw CryptoError("a GCM nonce must be 12 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) fail("cannot make a cipher context");
  // The default GCM nonce length is 12, the one the box carries.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce),
                        encrypt ? 1 : 0) != 1)
    fail("cannot start AES-256-GCM");
  return context;
}

}  // namespace

// Returns the raw digest bytes; hexLowercase makes them printable.
std::string Crypto::sha256(std::string_view bytes) {
  std::string digest(sha256Bytes, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), bytesOf(digest), &length, EVP_sha256(), nullptr) !=
          1 ||
      length != sha256Bytes)
    fail("SHA-256 failed");
  return digest;
}

std::string Crypto::randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // The limit is tested first, so the cast to int never sees a count that does not fit.
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(bytesOf(bytes), static_cast<int>(count)) != 1)
    fail("the random source failed");
  return bytes;
}

std::string Crypto::hexLowercase(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the unsigned type a byte from 0x80 up could be negative and index before the table.
    // For 0xAF, the shift gives 10, "a", and the mask gives 15, "f".
    const auto byte = static_cast<unsigned char>(c);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Runs extract and expand in one call, the library's default mode. HKDF with SHA-256 yields at
// most 255 blocks of 32 bytes, so a length over 8160 makes the derivation fail.
std::string Crypto::hkdfSha256(std::string_view inputKey, std::string_view salt,
                               std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) fail("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) fail("cannot make an HKDF context");
  char digest[] = "SHA256";
  // The library takes the buffers as non-const but only reads them.
  auto octets = [](const char* name, std::string_view bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(bytes.data()), bytes.size());
  };
  // Room for digest, key, salt, info and the end marker. Without a salt one slot stays unused, and
  // the marker follows the last entry that was set.
  OSSL_PARAM params[5];
  std::size_t count = 0;
  // A size of 0 makes the library measure the string itself.
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, inputKey);
  // An empty salt is the digest's length of zeros, which the library uses when none is set.
  if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(context.get(), bytesOf(out), out.size(), params) != 1) fail("HKDF failed");
  return out;
}

// Splits the box from both ends and returns the plaintext only if the tag matches. With the
// 12-byte nonce, a box 5 bytes longer than nonce and tag together has its 5 bytes of ciphertext at
// offset 12. A box of just nonce and tag is valid input and stands for an empty plaintext.
std::string Crypto::aes256GcmOpen(std::string_view key, std::string_view box) {
  if (box.size() < gcmNonceBytes + gcmTagBytes)
    throw CryptoError("a sealed box holds at least its nonce and its tag");
  const std::string_view nonce = box.substr(0, gcmNonceBytes);
  const std::string_view ciphertext =
      box.substr(gcmNonceBytes, box.size() - gcmNonceBytes - gcmTagBytes);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(box.substr(box.size() - gcmTagBytes));
  const auto context = gcmContext(key, nonce, false);
  Wiped plain{std::string(ciphertext.size(), '\0')};
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), bytesOf(plain.bytes), &written, bytesOf(ciphertext),
                        intSize(ciphertext, "the ciphertext")) != 1)
    fail("AES-256-GCM failed");
  // The tag has to be in place before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagBytes),
                          tag.data()) != 1)
    fail("cannot set the GCM tag");
  int finalWritten = 0;
  // Until this succeeds the decrypted bytes are unauthenticated and must not leave the function.
  // On failure the throw lets Wiped erase them.
  if (EVP_DecryptFinal_ex(context.get(), bytesOf(plain.bytes) + written, &finalWritten) != 1)
    fail("the sealed box failed its authentication");
  return std::move(plain.bytes);
}

// Encrypts straight into the box, behind the nonce. The caller must never use the same nonce twice
// with one key, since GCM then loses both secrecy and authenticity.
std::string Crypto::aes256GcmSeal(std::string_view key, std::string_view plaintext,
                                  std::string_view nonce) {
  // Comes first because it rejects a nonce of the wrong length, on which the layout below depends.
  const auto context = gcmContext(key, nonce, true);
  std::string box(nonce);
  box.resize(gcmNonceBytes + plaintext.size() + gcmTagBytes);
  unsigned char* out = bytesOf(box) + gcmNonceBytes;
  int written = 0;
  if (EVP_EncryptUpdate(context.get(), out, &written, bytesOf(plaintext),
                        intSize(plaintext, "the plaintext")) != 1)
    fail("AES-256-GCM failed");
  int finalWritten = 0;
  if (EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1)
    fail("AES-256-GCM failed");
  // The tag exists only after the final step. GCM ciphertext is as long as its plaintext, so the
  // tag's place starts right after it and fills the box to its end.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagBytes),
                          out + plaintext.size()) != 1)
    fail("cannot read the GCM tag");
  return box;
}

// Copies without checking the length, so raw must be exactly keyBytes long; both factories below
// ensure that.
X25519PrivateKey::X25519PrivateKey(std::string_view raw) {
  std::copy(raw.begin(), raw.end(), raw_.begin());
}

X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

X25519PrivateKey X25519PrivateKey::generate() {
  // Wiped erases this temporary copy once the key object holds its own.
  const Wiped raw{Crypto::randomBytes(keyBytes)};
  return X25519PrivateKey(raw.bytes);
}

// The length is the only condition, as X25519 fixes the special bits of the scalar itself.
X25519PrivateKey X25519PrivateKey::fromRaw(std::string_view raw) {
  if (raw.size() != keyBytes) throw CryptoError("an X25519 private key must be 32 bytes");
  return X25519PrivateKey(raw);
}

namespace {

// Builds a new library key for each call, so the object itself keeps only the raw bytes.
Pkey privatePkey(const std::array<unsigned char, X25519PrivateKey::keyBytes>& raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  if (!key) fail("cannot load the X25519 private key");
  return key;
}

}  // namespace

// The public half is not stored; the library computes it from the private key each time.
std::string X25519PrivateKey::publicKey() const {
  const Pkey key = privatePkey(raw_);
  std::string out(keyBytes, '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytesOf(out), &length) != 1 || length != keyBytes)
    fail("cannot read the X25519 public key");
  return out;
}

std::string X25519PrivateKey::sharedSecret(std::string_view peerPublicKey) const {
  // The load below passes keyBytes as the length whatever the view holds, so a shorter view would
  // be read past its end.
  if (peerPublicKey.size() != keyBytes) throw CryptoError("an X25519 public key must be 32 bytes");
  const Pkey key = privatePkey(raw_);
  const Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPublicKey), keyBytes));
  if (!peer) fail("cannot load the X25519 public key");
  const std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
      EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
    fail("cannot start the X25519 key agreement");
  std::string secret(keyBytes, '\0');
  std::size_t length = secret.size();
  // The library refuses a peer of low order, whose secret would be all zeros; the check
  // after it holds whatever the library version does.
  if (EVP_PKEY_derive(context.get(), bytesOf(secret), &length) != 1 || length != keyBytes)
    fail("the X25519 key agreement failed");
  static constexpr std::array<unsigned char, keyBytes> zeros{};
  // Compares in constant time, so the duration does not tell how many leading bytes of the secret
  // are zero.
  if (CRYPTO_memcmp(secret.data(), zeros.data(), keyBytes) == 0)
    throw CryptoError("the X25519 key agreement gave no secret");
  return secret;
}

}  // namespace zorv
