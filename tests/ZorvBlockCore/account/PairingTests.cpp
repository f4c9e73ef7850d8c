/*
 * Fixes the pairing rules as tables of input and expected result: how a typed code is cleaned, how
 * answers to the mint, redeem and status requests are classified, how many seconds a mint has left
 * and when unpairing is allowed. Each classify call takes an HTTP status and a body and turns them
 * into one outcome, so the tests need no transport. The tables share one shape: a case struct, a
 * parameterized suite with a single comparison, and rows named through CaseNames.
 */
#include "zorv/account/Pairing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CaseNames.hpp"

namespace zorv {
namespace {

struct NormalizeCase {
  const char* name;
  std::string typed;
  // Empty for text that must be refused; there is no partial result.
  std::optional<std::string> code;
};

class PairingCodeNormalized : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(PairingCodeNormalized, TrimsUpperCasesAndKeepsOnlySixSymbols) {
  EXPECT_EQ(PairingCode::normalized(GetParam().typed), GetParam().code);
}

// Blanks are trimmed at the ends only, Unicode ones such as the no-break space included. After
// upper-casing, all six symbols must come from an alphabet without O, 0, I, 1 and L, so abcdel
// fails on its last letter. ABC-23 has the right length and is refused for its hyphen alone. The
// row with the accented letter has six characters but seven bytes in UTF-8. The byte ff never
// occurs in UTF-8 and must give an empty result, not an exception.
INSTANTIATE_TEST_SUITE_P(
    Typed, PairingCodeNormalized,
    ::testing::Values(NormalizeCase{"six symbols", "ABC234", "ABC234"},
                      NormalizeCase{"lower case with blanks around", "  abc234\t\n", "ABC234"},
                      NormalizeCase{"no-break and ideographic spaces around", "\u00a0xyz789\u3000",
                                    "XYZ789"},
                      NormalizeCase{"mixed case", "aBcDeF", "ABCDEF"},
                      NormalizeCase{"a letter O", "ABCDEO", std::nullopt},
                      NormalizeCase{"a digit 0", "ABCDE0", std::nullopt},
                      NormalizeCase{"a letter I", "ABCDEI", std::nullopt},
                      NormalizeCase{"a digit 1", "ABCDE1", std::nullopt},
                      NormalizeCase{"a letter L typed small", "abcdel", std::nullopt},
                      NormalizeCase{"five symbols", "ABC23", std::nullopt},
                      NormalizeCase{"seven symbols", "ABC2345", std::nullopt},
                      NormalizeCase{"a blank inside", "ABC 234", std::nullopt},
                      NormalizeCase{"a hyphen inside", "ABC-23", std::nullopt},
                      NormalizeCase{"a letter outside ASCII", "ABC23\u00c9", std::nullopt},
                      NormalizeCase{"ill-formed bytes", "ABC23\xff", std::nullopt},
                      NormalizeCase{"only blanks", "   ", std::nullopt},
                      NormalizeCase{"nothing", "", std::nullopt}),
    CaseNames::byName);

// The same instant that goodMint spells as text, so rows can compare parsed dates with it.
const Date expiry = Date::fromSecondsSince1970(1767225600);

struct MintCase {
  const char* name;
  // Empty means that no answer arrived, as opposed to an answer with an error status.
  std::optional<int> status;
  std::string body;
  PairingMintOutcome outcome;
};

class PairingMintClassify : public ::testing::TestWithParam<MintCase> {};

TEST_P(PairingMintClassify, GivesTheOutcomeOfItsRow) {
  EXPECT_EQ(PairingMint::classify(GetParam().status, GetParam().body), GetParam().outcome);
}

const std::string goodMint = R"({"code":"ABC234","expiresAt":"2026-01-01T00:00:00Z"})";
const PairingMintOutcome readyAtExpiry = PairingMintOutcome::ready({"ABC234", expiry});

// The status outranks the body: a good mint gives ready at 200 only, so 201 and a missing answer
// fail, and 401 means an invalid token. At 200 the body must be an object with a non-empty string
// code and a date as text; the extra member x is ignored. The code is kept exactly as sent, blanks
// included, without the normalizing done for typed codes. The fraction .250 is exact in binary, so
// it can be compared for equality.
INSTANTIATE_TEST_SUITE_P(
    Answers, PairingMintClassify,
    ::testing::Values(
        MintCase{"no answer", std::nullopt, goodMint, PairingMintOutcome::failed()},
        MintCase{"200 with a mint", 200, goodMint, readyAtExpiry},
        MintCase{"200 with a fractional date", 200,
                 R"({"code":"ABC234","expiresAt":"2026-01-01T00:00:00.250Z","x":1})",
                 PairingMintOutcome::ready({"ABC234", expiry + 0.25})},
        MintCase{"200 with a code taken as sent", 200,
                 R"({"code":" lo0 ","expiresAt":"2026-01-01T00:00:00Z"})",
                 PairingMintOutcome::ready({" lo0 ", expiry})},
        MintCase{"200 with an empty code", 200, R"({"code":"","expiresAt":"2026-01-01T00:00:00Z"})",
                 PairingMintOutcome::failed()},
        MintCase{"200 with a numeric code", 200, R"({"code":5,"expiresAt":"2026-01-01T00:00:00Z"})",
                 PairingMintOutcome::failed()},
        MintCase{"200 without expiresAt", 200, R"({"code":"ABC234"})",
                 PairingMintOutcome::failed()},
        MintCase{"200 with expiresAt no date", 200, R"({"code":"ABC234","expiresAt":"tomorrow"})",
                 PairingMintOutcome::failed()},
        MintCase{"200 with expiresAt a number", 200, R"({"code":"ABC234","expiresAt":1767225600})",
                 PairingMintOutcome::failed()},
        MintCase{"200 with an array", 200, "[" + goodMint + "]", PairingMintOutcome::failed()},
        MintCase{"200 with no JSON", 200, "<html>", PairingMintOutcome::failed()},
        MintCase{"200 with nothing", 200, "", PairingMintOutcome::failed()},
        MintCase{"401", 401, goodMint, PairingMintOutcome::invalidToken()},
        MintCase{"201 with a mint", 201, goodMint, PairingMintOutcome::failed()},
        MintCase{"500", 500, "", PairingMintOutcome::failed()}),
    CaseNames::byName);

// Rounding up keeps the count above zero until the mint has really expired: 0.2 seconds left give
// 1, 59.5 give 60. At expiry + 30 the difference is -30 and is held at 0.
TEST(PairingMint, RemainingSecondsRoundUpAndStopAtZero) {
  const PairingMint mint{"ABC234", expiry};
  EXPECT_EQ(mint.remainingSeconds(expiry - 0.2), 1);
  EXPECT_EQ(mint.remainingSeconds(expiry - 60), 60);
  EXPECT_EQ(mint.remainingSeconds(expiry - 59.5), 60);
  EXPECT_EQ(mint.remainingSeconds(expiry), 0);
  EXPECT_EQ(mint.remainingSeconds(expiry + 30), 0);
  // NaN passes no ordered comparison and has no integer value, so a clock without a number needs a
  // defined result, here 0.
  EXPECT_EQ(mint.remainingSeconds(Date::fromSecondsSince1970(NAN)), 0);
}

using Redeemed = PairingRedemption::Case;

struct RedeemCase {
  const char* name;
  std::optional<int> status;
  // Passed in already parsed, while the mint and status classifiers get the raw text.
  std::optional<nlohmann::json> json;
  PairingRedemption redemption;
};

class PairingRedeemClassify : public ::testing::TestWithParam<RedeemCase> {};

TEST_P(PairingRedeemClassify, GivesTheRedemptionOfItsRow) {
  EXPECT_EQ(PairingRedeemResponse::classify(GetParam().status, GetParam().json),
            GetParam().redemption);
}

// nlohmann reads a list holding one pair that starts with a string as an object, so this gives a
// single member whatever type value has.
nlohmann::json object(const char* key, nlohmann::json value) {
  return nlohmann::json{{key, value}};
}

// Error words count only together with their status: device_revoked at 403 but not at 400,
// invalid_code at 400 but not at 401 or 403, and the letter case must match. A 200 needs a string
// token with something left after trimming, and the trimmed text is kept. 429 means rate limited
// whatever the body says. What fits none of the known answers ends as unreachable, the same as no
// answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, PairingRedeemClassify,
    ::testing::Values(
        RedeemCase{"no answer", std::nullopt, object("token", "t"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"200 with a token", 200, object("token", "dev-token"),
                   PairingRedemption::paired("dev-token")},
        RedeemCase{"200 with a token in blanks", 200, object("token", " \tdev-token\n"),
                   PairingRedemption::paired("dev-token")},
        RedeemCase{"200 with a blank token", 200, object("token", " \n "),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"200 with a numeric token", 200, object("token", 7),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"200 without a token", 200, object("error", "x"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"200 with an empty object", 200, nlohmann::json::object(),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"200 with no object", 200, std::nullopt,
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"200 with an array", 200, nlohmann::json::array({"token"}),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"400 invalid code", 400, object("error", "invalid_code"),
                   PairingRedemption::of(Redeemed::invalidCode)},
        RedeemCase{"400 malformed", 400, object("error", "malformed"),
                   PairingRedemption::of(Redeemed::malformed)},
        RedeemCase{"400 invalid code in capitals", 400, object("error", "Invalid_Code"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"400 another code", 400, object("error", "device_revoked"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"400 a numeric error", 400, object("error", 400),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"400 without an error", 400, object("token", "t"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"400 with no object", 400, std::nullopt,
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"403 device revoked", 403, object("error", "device_revoked"),
                   PairingRedemption::of(Redeemed::deviceRevoked)},
        RedeemCase{"403 invalid code", 403, object("error", "invalid_code"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"403 with no object", 403, std::nullopt,
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"429", 429, std::nullopt, PairingRedemption::of(Redeemed::rateLimited)},
        RedeemCase{"429 with a token", 429, object("token", "t"),
                   PairingRedemption::of(Redeemed::rateLimited)},
        RedeemCase{"500 with a token", 500, object("token", "t"),
                   PairingRedemption::of(Redeemed::unreachable)},
        RedeemCase{"401", 401, object("error", "invalid_code"),
                   PairingRedemption::of(Redeemed::unreachable)}),
    CaseNames::byName);

struct StatusCase {
  const char* name;
  std::optional<int> status;
  std::string body;
  PairingStatusOutcome outcome;
};

class PairingStatusClassify : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PairingStatusClassify, GivesTheOutcomeOfItsRow) {
  EXPECT_EQ(PairingStatus::classify(GetParam().status, GetParam().body), GetParam().outcome);
}

using enum PairingStatusOutcome;

// 400, 401 and 403 end the polling whatever the body holds: the 403 row says redeemed and still
// stops. Success needs status 200 and the JSON value true, so 1 and the string "true" do not
// count. A lost answer, a 500 or an unreadable body keeps polling, so a passing failure does not
// end the wait.
INSTANTIATE_TEST_SUITE_P(
    Answers, PairingStatusClassify,
    ::testing::Values(
        StatusCase{"no answer", std::nullopt, R"({"redeemed":true})", keepPolling},
        StatusCase{"400", 400, "", stopPolling}, StatusCase{"401", 401, "", stopPolling},
        StatusCase{"403", 403, R"({"redeemed":true})", stopPolling},
        StatusCase{"200 redeemed", 200, R"({"redeemed":true,"x":null})", paired},
        StatusCase{"200 not yet redeemed", 200, R"({"redeemed":false})", keepPolling},
        StatusCase{"200 without redeemed", 200, R"({})", keepPolling},
        StatusCase{"200 with redeemed a number", 200, R"({"redeemed":1})", keepPolling},
        StatusCase{"200 with redeemed a string", 200, R"({"redeemed":"true"})", keepPolling},
        StatusCase{"200 with no JSON", 200, "redeemed", keepPolling},
        StatusCase{"200 with an array", 200, "[true]", keepPolling},
        StatusCase{"402", 402, R"({"redeemed":true})", keepPolling},
        StatusCase{"404", 404, "", keepPolling}, StatusCase{"500", 500, "", keepPolling}),
    CaseNames::byName);

TEST(UnpairPolicy, AllowsOnlyWhenNoSessionRunsHereOrThere) {
  using enum ServerLiveness;
  using enum UnpairDecision;
  // A local session is decisive on its own: the server's state must not change the answer, not
  // even when a session is live there too.
  for (const ServerLiveness server : {live, nothingLive, unknown})
    EXPECT_EQ(UnpairPolicy::decide(true, server), refusedLocalSessionLive);
  EXPECT_EQ(UnpairPolicy::decide(false, live), refusedServerSessionLive);
  EXPECT_EQ(UnpairPolicy::decide(false, nothingLive), allowed);
  // Not knowing is a reason to refuse, so unpairing needs a definite answer that nothing is live.
  EXPECT_EQ(UnpairPolicy::decide(false, unknown), refusedCannotVerify);
}

}  // namespace
}  // namespace zorv
