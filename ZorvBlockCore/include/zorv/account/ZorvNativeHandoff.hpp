#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "zorv/account/Crypto.hpp"
#include "zorv/text/Url.hpp"

namespace zorv {

// A callback that is not the answer to this hand-off: another scheme, host or path, a
// state that does not match, an item missing or repeated, or a value that is not base64url.
class ZorvNativeHandoffError : public std::runtime_error {
 public:
  enum class Kind { invalidCallback };

  explicit ZorvNativeHandoffError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One sign-in through the account web site in a browser. The application opens
// `authURL`, whose "next" page carries this hand-off's public key and state; the site
// seals its answer to that key and sends the browser to "zorv://auth/handoff" with its own
// public key and the box, and `open` checks that callback and returns the answer's bytes.
//
//   const ZorvNativeHandoff handoff;
//   openInBrowser(handoff.signInURL().text());
//   …
//   const std::string answer = handoff.open(callbackText);
//
// The private key lives only in this value: keep the same one from the URL to the
// callback, and make a new one for each sign-in.
class ZorvNativeHandoff {
 public:
  // A fresh key pair and state.
  ZorvNativeHandoff();
  // A hand-off with a given key and state, so that a test can open a box sealed elsewhere.
  static ZorvNativeHandoff forTesting(X25519PrivateKey key, std::string state);

  // 32 lower-case hexadecimal digits: a random UUID without its hyphens.
  const std::string& state() const { return state_; }

  // The sign-up page when `create`, else the sign-in page, of the account web site, with
  // the hand-off page as its only item "next".
  Url authURL(bool create) const;
  Url signInURL() const { return authURL(false); }

  // The plaintext the callback carries. Throws ZorvNativeHandoffError for a callback that
  // is not for this hand-off, and CryptoError when the server's key or the box fail (a key
  // not 32 bytes or of low order, a box too short or that fails its authentication).
  std::string open(std::string_view callbackUrl) const;

 private:
  ZorvNativeHandoff(X25519PrivateKey key, std::string state);

  struct Callback {
    std::string serverKey;
    std::string sealed;
  };
  // The decoded values of a callback for this hand-off; throws invalidCallback.
  Callback readCallback(std::string_view callbackUrl) const;

  X25519PrivateKey key_;
  std::string state_;
};

}  // namespace zorv
