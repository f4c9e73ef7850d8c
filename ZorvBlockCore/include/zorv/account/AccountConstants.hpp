#pragma once

#include <string_view>

namespace zorv {

// Settings the account code shares with peers outside this system. Each must be the same
// text there: changing one breaks every request or hand-off made with the old one.
struct AccountConstants {
  // Starts the text whose SHA-256 is a Mac access request's challenge; the phone and the
  // server that checks a redemption build the same text.
  static constexpr std::string_view challengeLabel = "zorv-mac-access-v2:";
  // The shared info of the key derivation of a sign-in hand-off; the account web site
  // uses it when it seals its answer.
  static constexpr std::string_view handoffLabel = "zorv-native-handoff-v1";
  // The account web site, over HTTPS, that serves the sign-in, sign-up and hand-off pages.
  static constexpr std::string_view webSiteHost = "account.zorv.app";
};

}  // namespace zorv
